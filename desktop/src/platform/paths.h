#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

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

// Makes the runtime folder (mode 0700) when it is missing. Fails unless it is a
// real folder, not a link, owned by this user with mode 0700: under /tmp anyone
// may have made it first, and a socket there would hand launches to them.
Result<void> private_runtime_folder(const std::filesystem::path& folder);

}  // namespace platform
