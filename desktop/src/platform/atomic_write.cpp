#include "platform/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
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

bool random_bytes(void* out, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

constexpr std::size_t kRandomDigits = 16;
constexpr std::string_view kTmpSuffix = ".tmp";

// The longest prefix of `name` of at most `limit` bytes that ends on a whole character.
std::string_view cut_to(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

std::size_t name_limit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::string random_digits() {
  unsigned char raw[kRandomDigits / 2];
  if (!random_bytes(raw, sizeof raw)) {
    // No entropy source: a counter with the process id still keeps names apart in this system.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string_view temporary_stem(const std::filesystem::path& target, std::string_view name) {
  return cut_to(name, name_limit(target.parent_path()) - 1 - kRandomDigits - kTmpSuffix.size());
}

// The temporary file, made here and now: never one that was already there, never through a link.
struct Temporary {
  std::filesystem::path path;
  int fd = -1;
};

Result<Temporary> create_temporary(const std::filesystem::path& target) {
  for (int attempt = 0;; ++attempt) {
    Temporary tmp{temporary_path_for(target)};
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (tmp.fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return os_error(errno);
    }
    struct stat st;
    if (::fstat(tmp.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int e = errno != 0 ? errno : EINVAL;
      ::close(tmp.fd);
      return os_error(e);
    }
    return tmp;
  }
}

int rename_with(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes and syncs the bytes into a fresh temporary file beside `target`.
Result<Temporary> prepare(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    if (auto r = create_folders(folder); !r) return Error{r.error()};
  }
  auto made = create_temporary(target);
  if (!made) return Error{made.error()};
  Temporary tmp = std::move(made.value());
  const auto fail = [&](int error_number) -> Result<Temporary> {
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return os_error(error_number);
  };
  // Before any byte goes in, so a private file is never readable by others for a moment.
  if (const auto mode = replaced_mode(target); mode && ::fchmod(tmp.fd, *mode) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (full_sync(tmp.fd) != 0) return fail(errno);
  return tmp;
}

Result<void> finish(const Temporary& tmp, const std::filesystem::path& target) {
  ::close(tmp.fd);
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) return sync_folder(folder);
  return {};
}

Result<Replaced> written_in_place(const Temporary& tmp, const std::filesystem::path& target) {
  if (auto r = finish(tmp, target); !r) return Error{r.error()};
  return Replaced::written;
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  std::string tmp(temporary_stem(target, name));
  tmp += '.';
  tmp += random_digits();
  tmp += kTmpSuffix;
  return target.parent_path() / tmp;
}

bool is_temporary_path_for(const std::filesystem::path& target, const std::filesystem::path& candidate) {
  if (candidate.parent_path() != target.parent_path()) return false;
  const std::string name = target.filename().string();
  const std::string other = candidate.filename().string();
  if (other == name + std::string(kTmpSuffix)) return true;
  const std::string_view stem = temporary_stem(target, name);
  const std::size_t digits_at = stem.size() + 1;
  if (other.size() != digits_at + kRandomDigits + kTmpSuffix.size() || !other.starts_with(stem) ||
      other[stem.size()] != '.' || !other.ends_with(kTmpSuffix)) {
    return false;
  }
  return std::all_of(other.begin() + static_cast<std::ptrdiff_t>(digits_at),
                     other.begin() + static_cast<std::ptrdiff_t>(digits_at + kRandomDigits),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  auto prepared = prepare(target, bytes);
  if (!prepared) return Error{prepared.error()};
  const Temporary& tmp = prepared.value();
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return os_error(e);
  }
  return finish(tmp, target);
}

Result<Replaced> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                                const StillExpected& still_expected, const Placing& placing) {
  auto prepared = prepare(target, bytes);
  if (!prepared) return Error{prepared.error()};
  const Temporary& tmp = prepared.value();
  const auto give_up = [&](std::optional<int> error_number) -> Result<Replaced> {
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    if (error_number) return os_error(*error_number);
    return Replaced::refused;
  };
  struct stat ours;
  if (::fstat(tmp.fd, &ours) != 0) return give_up(errno);
  const auto place = [&](bool swapping) {
    if (placing) placing(ours, swapping);
  };

  // A few rounds at most: each one only repeats when another program made or
  // removed the file just then.
  for (int round = 0; round < 4; ++round) {
    const int old = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (old < 0) {
      if (errno == ELOOP) return give_up(std::nullopt);  // a link is never the file we mean
      if (errno != ENOENT) return give_up(errno);
      if (!still_expected(-1)) return give_up(std::nullopt);
      place(false);
      // Only while there is still nothing there.
      if (rename_with(tmp.path, target, RENAME_NOREPLACE) == 0) return written_in_place(tmp, target);
      if (errno == EEXIST) continue;
      return give_up(errno);
    }
    struct stat before;
    const bool regular = ::fstat(old, &before) == 0 && S_ISREG(before.st_mode);
    const bool expected = regular && still_expected(old);
    ::close(old);
    if (!expected) return give_up(std::nullopt);
    place(true);
    if (rename_with(tmp.path, target, RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) continue;
      return give_up(errno);
    }
    // The old file now lies at the temporary name: it goes only when it is
    // still the one that was checked, holding what was checked.
    const int swapped = ::open(tmp.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat after;
    bool same = false;
    if (swapped >= 0) {
      same = ::fstat(swapped, &after) == 0 && same_file(after, before) && still_expected(swapped);
      ::close(swapped);
    }
    if (same) {
      ::unlink(tmp.path.c_str());
      return written_in_place(tmp, target);
    }
    // Someone else's file came in between: it goes back where it was, and ours goes.
    if (rename_with(tmp.path, target, RENAME_EXCHANGE) == 0) {
      struct stat back;
      if (::lstat(tmp.path.c_str(), &back) == 0 && same_file(back, ours)) ::unlink(tmp.path.c_str());
      ::close(tmp.fd);
      return Replaced::refused;
    }
    ::close(tmp.fd);
    return Replaced::refused;
  }
  return give_up(std::nullopt);
}

}  // namespace platform
