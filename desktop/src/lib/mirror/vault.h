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
  // `content_token` of the bytes read; empty for a file that was not read.
  std::string token;
  // Why the file was not read (not UTF-8, too large, not a regular file, a
  // link); empty when it was. Such a file is named to the page, never written over.
  std::string skipped;
  // Carries an id whose note already has another file: not that note's edit.
  bool duplicate = false;
  // Without an id of its own, but the file the index gives that note: the
  // note's file, with its frontmatter taken out by another program. For an
  // `unchanged` file, the id its frontmatter carries.
  std::string note_id;
  // Holds the bytes the page said it knows for its note's own file (see
  // `mirror_scan`): `content` is left out.
  bool unchanged = false;
};

// The most a note file may hold for the mirror to read it.
constexpr std::size_t kMaxNoteFileBytes = 16 * 1024 * 1024;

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

// The mirror's latest write of a file: the file it made (its identity, size
// and modification time, which a rename does not change) and its bytes.
struct OwnWrite {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  std::uint64_t hash = 0;
  // The change time once the file is in place (a rename moves it on): none
  // until the write has looked.
  std::optional<timespec> changed;
  // The change time after the mirror moved the file away, for a notice read
  // while it moved.
  std::optional<timespec> moved_changed;

  bool made(const FileStamp& seen, std::uint64_t seen_hash) const;
};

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

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The `id` of a closed frontmatter (a first line "---", after a byte-order
// mark if any, up to the next "---" line): the first non-empty `id:` value,
// white space and quotation marks taken off. The page reads it the same way.
std::optional<std::string> frontmatter_id(std::string_view text);
std::optional<std::string> file_frontmatter_id(const fs::path& path);
// Free, or its file already carries `id` in its frontmatter.
bool path_available_for_id(const fs::path& path, std::string_view id);

// Appends every Markdown file below `folder` (depth first, listing order);
// links (to files or folders) are not followed. A Markdown file that cannot
// be read as text comes with its reason in `skipped`; only a folder that
// cannot be listed ends the walk with its text.
platform::Result<void> collect_markdown_files(const fs::path& vault, const fs::path& folder,
                                              std::vector<MirrorFile>& files);

// The whole file; only regular files are read (a FIFO would block the reader),
// never through a link at `path` itself, and none over `kMaxNoteFileBytes`.
// `seen`, when given, gets the stamp of the file as it was opened.
platform::Result<std::string> read_file(const fs::path& path, std::optional<FileStamp>* seen = nullptr);
// The same, refused with the system's EILSEQ text when not UTF-8.
platform::Result<std::string> read_text_file(const fs::path& path, std::optional<FileStamp>* seen = nullptr);
// The same over an open file, from its start.
platform::Result<std::string> read_open_file(int fd, std::optional<FileStamp>* seen = nullptr);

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
