/*
 * Remembers each window's geometry and flags by label, applies them when a window is created, and
 * keeps them in a JSON file. One Recorder, shared by the service's callbacks, holds the map of
 * states and the id of the pending save timer. Resize, move and close events update the map at
 * once but only start the timer, while the save operation and the exit hook record the open
 * windows and write straight away. The init callback has to run before the others, since it sets
 * the app pointer from which the file's path is built.
 */
#include "platform/services/window_state.h"

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/atomic_write.h"

namespace platform {
namespace window_state {

namespace {

// X11 keeps coordinates in 16 bits; nothing outside these is a real window.
constexpr int kMaxSize = 32767;
constexpr int kMinPosition = -32768;
constexpr int kMaxPosition = 32767;

// The file may have been written by someone else: a field of the wrong type
// counts as missing, and a number is brought into [low, high].
int number_field(const nlohmann::json& entry, const char* key, int low, int high) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return 0;
  // The clamp works on the double, before the cast, because converting a double outside int's
  // range is undefined. An x of 1e12 becomes 32767, and 12.9 becomes 12.
  return static_cast<int>(std::clamp(it->get<double>(), static_cast<double>(low), static_cast<double>(high)));
}

// No conversion is tried: 1 or "true" in the file gives the fallback, not true.
bool flag_field(const nlohmann::json& entry, const char* key, bool fallback) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// Has no way to report an error: a file that is absent or is not a JSON object gives an empty map,
// the same as a first run.
WindowStates read(const std::filesystem::path& file) {
  WindowStates states;
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  // The last argument turns exceptions off. Bad JSON then yields a discarded value, which is not
  // an object, so the next check covers it too.
  const auto doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!doc.is_object()) return states;
  for (const auto& [label, entry] : doc.items()) {
    // One bad entry costs only its own window; the others are still read.
    if (!entry.is_object()) continue;
    WindowState s;
    s.geometry.x = number_field(entry, "x", kMinPosition, kMaxPosition);
    s.geometry.y = number_field(entry, "y", kMinPosition, kMaxPosition);
    s.geometry.width = number_field(entry, "width", 0, kMaxSize);
    s.geometry.height = number_field(entry, "height", 0, kMaxSize);
    s.maximized = flag_field(entry, "maximized", false);
    s.visible = flag_field(entry, "visible", true);
    s.decorated = flag_field(entry, "decorated", true);
    s.fullscreen = flag_field(entry, "fullscreen", false);
    states[label] = s;
  }
  return states;
}

Result<void> write(const std::filesystem::path& file, const WindowStates& states) {
  // The ordered type keeps the fields in the order given below, while the labels come sorted from
  // the map.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    doc[label] = {{"width", s.geometry.width}, {"height", s.geometry.height}, {"x", s.geometry.x},
                  {"y", s.geometry.y},         {"maximized", s.maximized},    {"visible", s.visible},
                  {"decorated", s.decorated},  {"fullscreen", s.fullscreen}};
  }
  return atomic_write(file, doc.dump());
}

}  // namespace window_state

namespace {

constexpr guint kSaveDelayMs = 500;

struct Recorder {
  App* app = nullptr;
  WindowStates states;
  guint pending = 0;

  std::filesystem::path file() const { return app->paths().config / window_state::kFileName; }

  void record(Window& w) {
    // The entry is changed in place, so a window that is maximized now keeps the geometry recorded
    // while it was normal.
    WindowState& s = states[w.label()];
    s.visible = w.is_visible();
    s.maximized = w.is_maximized();
    s.fullscreen = w.is_fullscreen();
    s.decorated = w.config().decorations;
    // A hidden, maximized or full-screen window tells nothing about the size to come back to.
    if (s.visible && !s.maximized && !s.fullscreen) s.geometry = w.geometry();
  }

  void save() {
    // Drops the waiting timer, so that a direct save is not followed by a second write of the same
    // states.
    if (pending != 0) {
      g_source_remove(pending);
      pending = 0;
    }
    // Nothing to report on failure: the next change tries again.
    (void)window_state::write(file(), states);
  }

  void schedule() {
    // A running timer is not pushed back: changes at 0, 200 and 450 ms all go into the one write
    // at 500 ms, and a long drag is still saved along the way.
    if (pending != 0) return;
    pending = g_timeout_add(
        kSaveDelayMs,
        [](gpointer self) -> gboolean {
          auto* r = static_cast<Recorder*>(self);
          // Cleared first, or save would remove the very source that is being dispatched; the
          // return value removes it.
          r->pending = 0;
          r->save();
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

}  // namespace

Service window_state_service() {
  auto recorder = std::make_shared<Recorder>();
  Service s;
  s.name = "window-state";
  s.config_files = {window_state::kFileName};
  s.init = [recorder](App& app) -> Result<void> {
    recorder->app = &app;
    recorder->states = window_state::read(recorder->file());
    return {};
  };
  s.on_window_created = [recorder](App&, Window& w) {
    const auto it = recorder->states.find(w.label());
    if (it == recorder->states.end()) return;
    const WindowState& saved = it->second;
    // A missing width or height was read as 0. The whole geometry is then skipped, the position
    // included.
    if (saved.geometry.width > 0 && saved.geometry.height > 0) w.restore_geometry(saved.geometry);
    if (saved.maximized) w.maximize();
    if (saved.fullscreen) w.set_fullscreen();
    // A window recorded as hidden still opens: hiding it would leave nothing to click.
  };
  s.on_window_event = [recorder](App&, Window& w, const WindowEvent& event) {
    switch (event.kind) {
      case WindowEvent::Kind::resized:
      case WindowEvent::Kind::moved:
      case WindowEvent::Kind::close_requested:
        recorder->record(w);
        recorder->schedule();
        break;
      default:
        break;
    }
  };
  s.operations["filename"] = [](App&, Invoke& call) { call.reply->resolve(window_state::kFileName); };
  s.operations["save_window_state"] = [recorder](App& app, Invoke& call) {
    for (const auto& config : app.context().windows) {
      // The map is not emptied first, so a window that is no longer open keeps its last recorded
      // state.
      if (Window* w = app.get_window(config.label)) recorder->record(*w);
    }
    recorder->save();
    call.reply->resolve(nullptr);
  };
  s.operations["restore_state"] = [recorder](App& app, Invoke& call) {
    const auto label = call.args.find("label");
    // A missing label, one that is not a string and an unknown one all end in the same rejection.
    Window* w = label != call.args.end() && label->is_string() ? app.get_window(label->get<std::string>()) : nullptr;
    if (w == nullptr) return call.reply->reject("window not found");
    const auto it = recorder->states.find(w->label());
    // Only the geometry is put back here, not the maximized or full-screen flag. A window without
    // a record still gets a successful answer.
    if (it != recorder->states.end() && it->second.geometry.width > 0) w->restore_geometry(it->second.geometry);
    call.reply->resolve(nullptr);
  };
  s.on_exit = [recorder](App& app) {
    for (const auto& config : app.context().windows) {
      // Picks up state that changed without one of the three events handled above.
      if (Window* w = app.get_window(config.label)) recorder->record(*w);
    }
    recorder->save();
  };
  return s;
}

}  // namespace platform
