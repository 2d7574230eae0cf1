#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Per-user folders of the application, named after its identifier.
struct AppPaths {
  std::filesystem::path config;   // settings file, database, window state
  std::filesystem::path data;     // browser storage
  std::filesystem::path cache;    // browser caches
  std::filesystem::path runtime;  // single-instance socket
};

// $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME and $XDG_RUNTIME_DIR, with
// the usual fallbacks under $HOME (and /tmp for the runtime folder).
AppPaths app_paths(std::string_view identifier);

}  // namespace platform
