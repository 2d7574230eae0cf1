#include "platform/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {
namespace {

Error os_error(int error_number) { return Error{os_error_text(error_number)}; }

int full_sync(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// A folder's entries reach the device only when the folder itself is synced.
Result<void> sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.empty() ? "." : folder;
  const int dir = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error(errno);
  if (full_sync(dir) != 0) {
    const int e = errno;
    ::close(dir);
    return os_error(e);
  }
  ::close(dir);
  return {};
}

// Makes the missing folders from the top down (mode 0777 less the umask) and
// syncs the parent of each one made, so a new folder survives a power cut
// together with the file that goes into it.
Result<void> create_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const int e = errno;
      struct stat st;
      // Made by someone else meanwhile: as good as made here.
      if (e == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return os_error(e);
    }
    if (auto r = sync_folder(it->parent_path()); !r) return r;
  }
  return {};
}

// The permission bits of the file being replaced; nothing for a new target.
// A link is replaced by a plain file, so its own bits say nothing.
std::optional<mode_t> replaced_mode(const std::filesystem::path& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 0777;
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    if (auto r = create_folders(folder); !r) return r;
  }

  const std::filesystem::path tmp = temporary_path_for(target);
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_error(errno);
  // From here on the temporary file is ours: a failure removes it.
  const auto fail = [&](int error_number, bool open) -> Result<void> {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(error_number);
  };

  // Before any byte goes in, so a private file is never readable by others for a moment.
  if (const auto mode = replaced_mode(target); mode && ::fchmod(fd, *mode) != 0) return fail(errno, true);

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, true);
    }
    done += static_cast<std::size_t>(n);
  }
  if (full_sync(fd) != 0) return fail(errno, true);
  ::close(fd);

  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, false);

  if (!folder.empty()) return sync_folder(folder);
  return {};
}

}  // namespace platform
