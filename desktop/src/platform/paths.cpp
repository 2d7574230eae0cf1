/*
 * Works out the application's per-user folders from the environment and vets the one that is to
 * hold a socket. app_paths only computes names and makes nothing on disk; private_runtime_folder
 * then creates or checks the runtime folder, and its result decides whether that folder may be
 * used.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  // With no XDG variables, HOME=/home/u and id "a.b", config becomes /home/u/.config/a.b. The
  // runtime folder gets no id, so names placed in it must carry the identifier themselves.
  return AppPaths{
      env_dir("XDG_CONFIG_HOME", home / ".config") / id,
      env_dir("XDG_DATA_HOME", home / ".local/share") / id,
      env_dir("XDG_CACHE_HOME", home / ".cache") / id,
      env_dir("XDG_RUNTIME_DIR", runtime_fallback),
  };
}

Result<void> private_runtime_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat does not follow links, so a link fails the S_ISDIR test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error{folder.string() + ": " + std::strerror(errno)};
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0) {
      ::chmod(folder.c_str(), 0700);  // the umask may have taken bits away
    } else if (errno != EEXIST) {
      return Error{folder.string() + ": " + std::strerror(errno)};
    }
    // Looked at again after EEXIST too, so the checks judge what is there now.
    if (::lstat(folder.c_str(), &st) != 0) return Error{folder.string() + ": " + std::strerror(errno)};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return Error{folder.string() + " is not a private folder of this user"};
  }
  return {};
}

}  // namespace platform
