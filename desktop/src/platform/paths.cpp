#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
  const char* value = std::getenv(name);
  // Relative values are invalid by the XDG rules and are ignored.
  if (value != nullptr && value[0] == '/') return value;
  return fallback;
}

}  // namespace

AppPaths app_paths(std::string_view identifier) {
  const char* home_env = std::getenv("HOME");
  const std::filesystem::path home = home_env != nullptr && home_env[0] != '\0' ? home_env : "/tmp";
  const std::string id(identifier);
  const auto runtime_fallback = std::filesystem::path("/tmp") / ("runtime-" + std::to_string(getuid()));
  return AppPaths{
      env_dir("XDG_CONFIG_HOME", home / ".config") / id,
      env_dir("XDG_DATA_HOME", home / ".local/share") / id,
      env_dir("XDG_CACHE_HOME", home / ".cache") / id,
      env_dir("XDG_RUNTIME_DIR", runtime_fallback),
  };
}

}  // namespace platform
