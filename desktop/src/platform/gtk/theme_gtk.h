#pragma once

#include <gio/gio.h>

#include <functional>

#include "platform/app.h"

namespace platform::gtk {

// Follows the desktop's light/dark preference: the appearance portal first
// (GTK 3 does not follow it by itself), GtkSettings when there is no portal.
// Also sets GtkSettings' dark preference so web pages see the same
// `prefers-color-scheme`.
class ThemeWatcher {
 public:
  explicit ThemeWatcher(std::function<void(Theme)> on_change);
  ~ThemeWatcher();
  ThemeWatcher(const ThemeWatcher&) = delete;
  ThemeWatcher& operator=(const ThemeWatcher&) = delete;

  Result<Theme> current() const;

 private:
  static void on_portal_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                               gpointer self);
  static void on_gtk_setting(GObject*, GParamSpec*, gpointer self);
  void apply_portal_value(GVariant* value);
  void update();

  std::function<void(Theme)> on_change_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  int portal_scheme_ = -1;  // 0 no preference, 1 dark, 2 light; -1 no portal
  gulong settings_handlers_[2] = {0, 0};
  bool have_theme_ = false;
  Theme last_ = Theme::light;
};

}  // namespace platform::gtk
