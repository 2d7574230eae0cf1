#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/app.h"

namespace platform {

// The recorded state of one window.
struct WindowState {
  WindowGeometry geometry;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState>;  // by window label

// Restores each window's size, position, maximized and full-screen state when
// it is made, and records them in ".window-state.json" in the config folder
// shortly after they change, when a window is hidden, and when the app ends.
Service window_state_service();

namespace window_state {
constexpr const char* kFileName = ".window-state.json";
WindowStates read(const std::filesystem::path& file);
Result<void> write(const std::filesystem::path& file, const WindowStates& states);
}  // namespace window_state

}  // namespace platform
