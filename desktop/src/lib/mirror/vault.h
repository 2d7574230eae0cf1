#pragma once

// The vault's plain file work: its layout (".tavelo" with "index.json" and
// "trash"), the index file, which paths the mirror looks at, the Markdown
// files below it and a file's note id. Nothing here keeps state.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tavelo::mirror {

namespace fs = std::filesystem;

// `MirrorIndex`: note id to the vault-relative path of its file, "/" between components.
using MirrorIndex = std::map<std::string, std::string>;

struct MirrorFile {
  std::string path;  // vault-relative, "/" between components
  std::string content;
};

constexpr std::string_view kTaveloDir = ".tavelo";

fs::path tavelo_dir(const fs::path& vault);
fs::path trash_dir(const fs::path& vault);
fs::path index_path(const fs::path& vault);

// ".tavelo/trash" with its parents; an existing folder is fine. Refused when
// ".tavelo" or its "trash" resolves outside the vault.
platform::Result<void> ensure_tavelo_dirs(const fs::path& vault);

// One version of a file: a new file renamed over it, or an edit in place,
// gives another stamp.
struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;

  bool operator==(const FileStamp& other) const;
};
std::optional<FileStamp> file_stamp(const fs::path& path);

// The index as read, with the stamp of the file it was read from when that
// file holds exactly `format_index` of its entries (none otherwise).
struct StampedIndex {
  MirrorIndex files;
  std::optional<FileStamp> stamp;
};

// Never fails: a missing, unreadable, non-UTF-8, malformed index, one holding
// a duplicated key or starting with a byte-order mark, reads as empty.
MirrorIndex read_index(const fs::path& vault);
StampedIndex read_stamped_index(const fs::path& vault);
MirrorIndex parse_index(std::string_view text);
// The file form: two-space indent, one entry a line, no final line break.
std::string format_index(const MirrorIndex& index);
platform::Result<void> write_index(const fs::path& vault, const MirrorIndex& index);

// True when the mirror must not look at `path`: a ".tavelo" component below
// the vault (the vault's own ancestors don't count), the extension "tmp", or
// an existing regular file whose extension is not exactly "md".
bool should_ignore(const fs::path& vault, const fs::path& path);
// The lexical half of `should_ignore`, for folders the watcher meets.
bool ignored_name(const fs::path& vault, const fs::path& path);

// `path` with the vault's components taken off the front, "/" between the
// rest; bytes that are not UTF-8 become U+FFFD. "prefix not found" otherwise.
platform::Result<std::string> relative_path(const fs::path& vault, const fs::path& path);

std::optional<std::string> frontmatter_id(std::string_view text);
std::optional<std::string> file_frontmatter_id(const fs::path& path);
// Free, or its file already carries `id` in its frontmatter.
bool path_available_for_id(const fs::path& path, std::string_view id);

// Appends every Markdown file below `folder` (depth first, listing order).
// The first failure ends the walk with its text.
platform::Result<void> collect_markdown_files(const fs::path& vault, const fs::path& folder,
                                              std::vector<MirrorFile>& files);

// The whole file; only regular files are read (a FIFO would block the reader).
// `seen`, when given, gets the stamp of the file as it was opened.
platform::Result<std::string> read_file(const fs::path& path, std::optional<FileStamp>* seen = nullptr);
// The same, refused with the system's EILSEQ text when not UTF-8.
platform::Result<std::string> read_text_file(const fs::path& path);

bool valid_utf8(std::string_view bytes);
// Without white space (as Unicode defines it) at either end; valid UTF-8 in.
std::string_view trim_space(std::string_view text);
// Bytes that are not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Confinement: an index entry is used only when it is relative, without
// empty, "." or ".." components and not under ".tavelo".
bool usable_entry(std::string_view relative);
// A name that stays one path component: no "/", no NUL, not "." or "..".
bool single_component(std::string_view name);
// True when the folder a note file at `path` lies in (or, while that is
// missing, its nearest existing ancestor) resolves inside the vault's real
// path and not under its ".tavelo".
bool parent_inside(const fs::path& vault_real, const fs::path& path);
// The vault's real path, or the system's error text.
platform::Result<fs::path> real_path(const fs::path& path);

// The fixed text for a write that would land outside the vault.
constexpr const char* kOutsideVault = "Mirror path is outside the vault";

}  // namespace tavelo::mirror
