#include "platform/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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

Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // mode 0777 less the umask
  if (ec) return os_error(ec.value());
  return {};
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

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return os_error(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (full_sync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  ::close(fd);

  if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error(errno);

  if (!folder.empty()) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return os_error(errno);
    if (full_sync(dir) != 0) {
      const int e = errno;
      ::close(dir);
      return os_error(e);
    }
    ::close(dir);
  }
  return {};
}

}  // namespace platform
