/*
 * Keeps one cached light/dark theme from two sources: the portal's color-scheme value, which wins
 * when it is 1 or 2, and the GTK settings otherwise. Construction subscribes, reads the portal
 * once and records a starting theme; afterwards both signal handlers end in update(), which calls
 * back only when the theme differs from the cached one. The handlers receive a raw pointer to the
 * watcher, so the destructor detaches them.
 */
#include "platform/gtk/theme_gtk.h"

#include <gtk/gtk.h>

#include <cstring>
#include <string_view>

namespace platform::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

// The portal nests the value in one or two variants depending on its version.
GVariant* unwrap(GVariant* value) {
  // Taking a reference first lets the loop release each layer alike; the caller keeps its own
  // reference and must unref the result. For example, <<uint32 1>> takes two rounds and yields
  // uint32 1.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  return v;
}

Result<Theme> theme_from_gtk_settings() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return Error{"no GTK settings"};
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  // Must be computed before g_free, since the view points into theme_name. The match is
  // case-sensitive: "Adwaita-dark" counts as dark, "Adwaita" does not.
  const bool dark_name = theme_name != nullptr && std::string_view(theme_name).ends_with("-dark");
  g_free(theme_name);
  return (prefer_dark || dark_name) ? Theme::dark : Theme::light;
}

}  // namespace

ThemeWatcher::ThemeWatcher(std::function<void(Theme)> on_change) : on_change_(std::move(on_change)) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ != nullptr) {
    // Subscribing before the read leaves no gap in which a change could be missed.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, "org.freedesktop.appearance",
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, on_portal_signal, this, nullptr);
    // `ReadOne` is missing from older portals; `Read` is everywhere.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, kSettingsInterface, "Read",
                                    g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    // The call blocks for up to 1000 ms; on failure or timeout portal_scheme_ stays -1 and
    // current() asks GTK.
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      apply_portal_value(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    settings_handlers_[0] =
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_gtk_setting), this);
    settings_handlers_[1] = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_gtk_setting), this);
  }
  update();
}

ThemeWatcher::~ThemeWatcher() {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (gulong id : settings_handlers_) {
      if (id != 0) g_signal_handler_disconnect(settings, id);
    }
  }
  if (bus_ != nullptr) {
    // The session bus connection is shared and may outlive this object, so dropping the reference
    // alone would not stop callbacks.
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

Result<Theme> ThemeWatcher::current() const {
  if (portal_scheme_ == 1) return Theme::dark;
  if (portal_scheme_ == 2) return Theme::light;
  return theme_from_gtk_settings();
}

void ThemeWatcher::apply_portal_value(GVariant* value) {
  GVariant* v = unwrap(value);
  // A value of another type leaves the previous scheme in place.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) portal_scheme_ = static_cast<int>(g_variant_get_uint32(v));
  g_variant_unref(v);
  // Keep GTK, and through it the web page's prefers-color-scheme, in step.
  if ((portal_scheme_ == 1 || portal_scheme_ == 2) && gtk_settings_get_default() != nullptr) {
    // This can run on_gtk_setting, and so update(), before it returns, which is why portal_scheme_
    // is assigned first. Going from light to dark, that nested update() reports dark and the one
    // in on_portal_signal then finds nothing new.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", portal_scheme_ == 1, nullptr);
  }
}

void ThemeWatcher::update() {
  const auto theme = current();
  const Theme now = theme.ok() ? theme.value() : Theme::light;
  if (have_theme_ && now == last_) return;
  const bool first = !have_theme_;
  have_theme_ = true;
  // Stored before the callback, so a nested update() compares against the new theme.
  last_ = now;
  if (!first && on_change_) on_change_(now);
}

void ThemeWatcher::on_portal_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                    GVariant* parameters, gpointer self) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // "&s" borrows both strings from parameters, while "v" returns a new reference, so only value is
  // released.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  auto* watcher = static_cast<ThemeWatcher*>(self);
  if (std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
    watcher->apply_portal_value(value);
    watcher->update();
  }
  g_variant_unref(value);
}

void ThemeWatcher::on_gtk_setting(GObject*, GParamSpec*, gpointer self) { static_cast<ThemeWatcher*>(self)->update(); }

}  // namespace platform::gtk
