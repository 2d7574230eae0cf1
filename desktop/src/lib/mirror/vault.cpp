#include "lib/mirror/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "lib/mirror/hash.h"
#include "platform/atomic_write.h"

namespace tavelo::mirror {
namespace {

using platform::Error;
using platform::Result;

Error os_error(int error_number) { return Error{platform::os_error_text(error_number)}; }

// The length of the UTF-8 sequence starting at s[i] and whether it is valid;
// an invalid one is its maximal valid-looking prefix (at least one byte), the
// unit that one U+FFFD replaces.
std::pair<std::size_t, bool> utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false};
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return {k, false};
  }
  return {n, true};
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 1) return byte(0);
  char32_t cp = byte(0) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return cp;
}

// White space as Unicode's White_Space property has it.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    const auto [n, ok] = utf8_sequence(s, 0);
    if (!ok || !unicode_space(decode(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto [n, ok] = utf8_sequence(s, start);
    if (!ok || start + n != s.size() || !unicode_space(decode(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The part of the last component after its last dot; none for a name whose
// only dot leads it (".tmp").
std::optional<std::string> extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

// The components of `path`, without the empty one a trailing "/" leaves.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// The components of `path` below `vault`, or none when it is not below it.
std::optional<std::vector<std::string>> components_below(const fs::path& vault, const fs::path& path) {
  const auto base = components(vault);
  auto parts = components(path);
  if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base.size()));
  return parts;
}

bool has_tavelo(const std::vector<std::string>& parts) {
  return std::find(parts.begin(), parts.end(), kTaveloDir) != parts.end();
}

bool is_regular(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// JSON string escapes for the quotation mark, backslash and control characters only.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Reads the index straight into its map, as the JSON reader meets it: it
// sees every key, so a key given twice in any object (which a document
// reader would silently keep one of) makes the whole file unusable, and a
// wrong shape stops the reading at once.
struct IndexReader {
  MirrorIndex files;
  enum class Top { none, object, array } top = Top::none;
  int depth = 0;
  int map_depth = -1;  // the depth inside the files map, while in it
  bool next_is_map = false;
  int maps = 0;                             // files members, or array elements
  std::vector<std::set<std::string>> keys;  // of the open objects other than the map
  std::string key_in_map;

  bool complete() const { return depth == 0 && maps == 1 && top != Top::none; }

  bool scalar(const std::string* text) {
    if (depth == map_depth) return text != nullptr && files.emplace(key_in_map, *text).second;
    if (next_is_map || depth == 0 || (top == Top::array && depth == 1)) return false;
    return true;
  }
  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(nlohmann::json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return scalar(nullptr); }
  bool string(std::string& value) { return scalar(&value); }
  bool binary(nlohmann::json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (depth == map_depth) return false;  // a value of the map that is not a text
    const bool map = next_is_map || (top == Top::array && depth == 1);
    if (depth == 0) top = Top::object;
    if (map) {
      if (++maps > 1) return false;
      map_depth = depth + 1;
      next_is_map = false;
    } else {
      keys.emplace_back();
    }
    ++depth;
    return true;
  }
  bool key(std::string& name) {
    if (depth == map_depth) {
      key_in_map = name;
      return true;
    }
    if (!keys.back().insert(name).second) return false;
    if (top == Top::object && depth == 1 && name == "files") next_is_map = true;
    return true;
  }
  bool end_object() {
    if (depth == map_depth) {
      map_depth = -1;
    } else {
      keys.pop_back();
    }
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth == map_depth || next_is_map || (top == Top::array && depth == 1)) return false;
    if (depth == 0) top = Top::array;
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }
};

// A folder of ".tavelo" that is a link, or leads anywhere but its own place
// in the vault, would carry the index and the trash outside it.
Result<void> check_tavelo_dirs(const fs::path& vault) {
  auto vault_real = real_path(vault);
  if (!vault_real) return Error{vault_real.error()};
  for (const fs::path& folder : {tavelo_dir(vault), trash_dir(vault)}) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) continue;
    auto real = real_path(folder);
    if (!real) return Error{real.error()};
    if (real.value() != vault_real.value() / folder.lexically_relative(vault)) return Error{kOutsideVault};
  }
  return {};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

using Walk = std::vector<std::pair<dev_t, ino_t>>;

Result<void> collect(const fs::path& vault, const fs::path& folder, std::vector<MirrorFile>& files, Walk& walk) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_error(errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  struct stat self;
  if (::fstat(::dirfd(dir.get()), &self) != 0) return os_error(errno);
  // A folder reached twice (a bind mount) would make the walk endless.
  const std::pair<dev_t, ino_t> identity{self.st_dev, self.st_ino};
  if (std::find(walk.begin(), walk.end(), identity) != walk.end()) return {};
  walk.push_back(identity);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return os_error(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / name;
    if (ignored_name(vault, path)) continue;
    struct stat st;
    // Not followed: a link could lead out of the vault, to anything.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder that vanished or cannot be listed since is passed over; the vault itself counts.
      if (auto r = collect(vault, path, files, walk);
          !r && r.error() != platform::os_error_text(ENOENT) && r.error() != platform::os_error_text(EACCES)) {
        return r;
      }
      continue;
    }
    if (extension(path) != "md") continue;
    auto relative = relative_path(vault, path);
    if (!relative) return Error{relative.error()};
    MirrorFile file{std::move(relative.value()), "", "", "", false, ""};
    if (S_ISLNK(st.st_mode)) {
      file.skipped = "it is a link";
    } else if (!S_ISREG(st.st_mode)) {
      file.skipped = "it is not a regular file";
    } else if (auto text = read_text_file(path)) {
      file.token = content_token(text.value());
      file.content = std::move(text.value());
    } else if (text.error() == platform::os_error_text(ENOENT)) {
      continue;  // removed since it was listed
    } else {
      file.skipped = text.error() == platform::os_error_text(EILSEQ)  ? "it is not UTF-8 text"
                     : text.error() == platform::os_error_text(EFBIG) ? "it is larger than 16 MB"
                                                                      : text.error();
    }
    files.push_back(std::move(file));
  }
  walk.pop_back();
  return {};
}

}  // namespace

fs::path tavelo_dir(const fs::path& vault) { return vault / kTaveloDir; }
fs::path trash_dir(const fs::path& vault) { return tavelo_dir(vault) / "trash"; }
fs::path index_path(const fs::path& vault) { return tavelo_dir(vault) / "index.json"; }

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [n, ok] = utf8_sequence(bytes, i);
    if (!ok) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [n, ok] = utf8_sequence(bytes, i);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

Result<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return os_error(errno);
  return fs::path(resolved.get());
}

Result<void> ensure_tavelo_dirs(const fs::path& vault) {
  std::error_code ec;
  fs::create_directories(tavelo_dir(vault), ec);
  if (ec) return os_error(ec.value());
  if (auto r = check_tavelo_dirs(vault); !r) return r;
  fs::create_directories(trash_dir(vault), ec);
  if (ec) return os_error(ec.value());
  return check_tavelo_dirs(vault);
}

bool FileStamp::operator==(const FileStamp& other) const {
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified) &&
         same(changed, other.changed);
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

bool OwnWrite::made(const FileStamp& seen, std::uint64_t seen_hash) const {
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return seen.device == device && seen.inode == inode && seen.size == size && same(seen.modified, modified) &&
         (!changed || same(seen.changed, *changed) || (moved_changed && same(seen.changed, *moved_changed))) &&
         seen_hash == hash;
}

MirrorIndex read_index(const fs::path& vault) { return read_stamped_index(vault).files; }

StampedIndex read_stamped_index(const fs::path& vault) {
  StampedIndex index;
  std::optional<FileStamp> stamp;
  auto text = read_file(index_path(vault), &stamp);
  if (!text || !valid_utf8(text.value())) return index;
  index.files = parse_index(text.value());
  // Only a file in the writer's very form stands for its entries: any other is rewritten.
  if (format_index(index.files) == text.value()) index.stamp = stamp;
  return index;
}

MirrorIndex parse_index(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the index is written
  // without one, so one means the file is not the mirror's.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  IndexReader reader;
  if (!nlohmann::json::sax_parse(text, &reader) || !reader.complete()) return {};
  return std::move(reader.files);
}

std::string format_index(const MirrorIndex& index) {
  std::string out = "{\n  \"files\": ";
  if (index.empty()) return out + "{}\n}";
  out += "{\n";
  bool first = true;
  for (const auto& [id, path] : index) {
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    append_json_string(out, id);
    out += ": ";
    append_json_string(out, path);
  }
  return out + "\n  }\n}";
}

Result<void> write_index(const fs::path& vault, const MirrorIndex& index) {
  if (auto r = check_tavelo_dirs(vault); !r) return r;
  return platform::atomic_write(index_path(vault), format_index(index));
}

bool ignored_name(const fs::path& vault, const fs::path& path) {
  // Only the components below the vault count: a vault may itself lie in a folder named ".tavelo".
  const auto below = components_below(vault, path);
  if (has_tavelo(below ? *below : components(path))) return true;
  return extension(path) == "tmp";
}

bool should_ignore(const fs::path& vault, const fs::path& path) {
  if (ignored_name(vault, path)) return true;
  if (!is_regular(path)) return false;  // folders and vanished paths pass, so removals get through
  return extension(path) != "md";
}

Result<std::string> relative_path(const fs::path& vault, const fs::path& path) {
  const auto below = components_below(vault, path);
  if (!below) return Error{"prefix not found"};
  std::string joined;
  for (const auto& part : *below) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return lossy_utf8(joined);
}

std::optional<std::string> frontmatter_id(std::string_view text) {
  // Editors on some systems start a file with a byte-order mark; the frontmatter follows it.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.empty() || lines[0] != "---") return std::nullopt;
  // Only a closed frontmatter is one: the page reads the same.
  std::size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close == lines.size()) return std::nullopt;
  for (std::size_t i = 1; i < close; ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_space(lines[i].substr(0, colon)) != "id") continue;
    const auto value = trim_char(trim_char(trim_space(lines[i].substr(colon + 1)), '"'), '\'');
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> file_frontmatter_id(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return frontmatter_id(text.value());
}

bool path_available_for_id(const fs::path& path, std::string_view id) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  const auto owner = file_frontmatter_id(path);
  return owner && *owner == id;
}

Result<void> collect_markdown_files(const fs::path& vault, const fs::path& folder, std::vector<MirrorFile>& files) {
  Walk walk;
  return collect(vault, folder, files, walk);
}

Result<std::string> read_file(const fs::path& path, std::optional<FileStamp>* seen) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return os_error(errno);
  auto bytes = read_open_file(fd, seen);
  ::close(fd);
  return bytes;
}

Result<std::string> read_open_file(int fd, std::optional<FileStamp>* seen) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  // A sparse file of any length costs no disk, but reading it whole would cost its length in memory.
  if (st.st_size > static_cast<off_t>(kMaxNoteFileBytes)) return os_error(EFBIG);
  // Taken before the first byte is read: an edit made while reading gives a later stamp.
  if (seen != nullptr) *seen = stamp_of(st);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    at += n;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxNoteFileBytes) return os_error(EFBIG);  // grown while read
  }
  return bytes;
}

Result<std::string> read_text_file(const fs::path& path, std::optional<FileStamp>* seen) {
  auto bytes = read_file(path, seen);
  if (bytes && !valid_utf8(bytes.value())) return os_error(EILSEQ);
  return bytes;
}

bool usable_entry(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const auto end = relative.find('/', start);
    const auto part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part == kTaveloDir) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool parent_inside(const fs::path& vault_real, const fs::path& path) {
  // A folder still to be made is made below its nearest existing ancestor.
  fs::path folder = path.parent_path();
  struct stat st;
  while (!folder.empty() && ::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || folder == folder.parent_path()) return false;
    folder = folder.parent_path();
  }
  auto real = real_path(folder.empty() ? fs::path(".") : folder);
  if (!real) return false;
  const auto below = components_below(vault_real, real.value());
  return below && !has_tavelo(*below);
}

}  // namespace tavelo::mirror
