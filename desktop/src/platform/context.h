#pragma once

#include <string>
#include <vector>

#include "platform/asset_table.h"
#include "platform/permissions.h"

namespace platform {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// The settings of one window that differ between applications; everything else
// (resizable, closable, shadow, theme after the system …) is the platform default.
struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
};

// Everything known about the application before it runs; built once, never changed.
struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  Permissions permissions;
  AssetTable assets;
};

}  // namespace platform
