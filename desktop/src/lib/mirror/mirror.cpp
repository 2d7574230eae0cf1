#include "lib/mirror/mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "lib/mirror/hash.h"
#include "platform/atomic_write.h"

namespace tavelo {

using mirror::fs::path;
using platform::Error;
using platform::Result;

namespace {

constexpr const char* kUnavailable = "Mirror state is unavailable";
constexpr const char* kNotConfigured = "Mirror vault is not configured";
constexpr const char* kNotDirectory = "Mirror vault must be an existing directory";
constexpr const char* kNoSafeName = "Could not find a safe mirror filename";

// Writes remembered per path for notices the watcher may not have come to yet.
constexpr std::size_t kWritesKept = 16;

// Runs `change` under the runtime's lock. A failure part-way leaves the
// runtime unusable for good, as its fields may be half changed.
Result<void> with_runtime(MirrorShared& shared, const std::function<void(MirrorRuntime&)>& change) {
  std::lock_guard guard(shared.lock);
  if (shared.unusable) return Error{kUnavailable};
  try {
    change(shared.runtime);
  } catch (...) {
    shared.unusable = true;
    return Error{kUnavailable};
  }
  return {};
}

Result<path> current_vault(MirrorState& state) {
  std::optional<path> vault;
  if (auto r = with_runtime(*state.shared, [&](MirrorRuntime& rt) { vault = rt.vault_dir; }); !r) {
    return Error{r.error()};
  }
  if (!vault) return Error{kNotConfigured};
  return *vault;
}

bool take_one(std::multiset<std::string>& paths, const std::string& path) {
  const auto it = paths.find(path);
  if (it == paths.end()) return false;
  paths.erase(it);
  return true;
}

Result<void> expect_removal(MirrorState& state, const path& file) {
  return with_runtime(*state.shared, [&](MirrorRuntime& rt) { rt.expected_removals.insert(file.string()); });
}

void forget_removal(MirrorState& state, const path& file) {
  (void)with_runtime(*state.shared, [&](MirrorRuntime& rt) { take_one(rt.expected_removals, file.string()); });
}

// After the mirror moved its file into the trash. `moved_file`: the file where
// it went, whose change time a notice read during the move may carry.
Result<void> forget_writes(MirrorState& state, const path& file, const struct stat* moved_file) {
  return with_runtime(*state.shared, [&](MirrorRuntime& rt) {
    const auto it = rt.expected_writes.find(file.string());
    if (it == rt.expected_writes.end() || it->second.empty() || moved_file == nullptr) return;
    auto& own = it->second.back();
    if (moved_file->st_ino == own.inode && moved_file->st_dev == own.device) own.moved_changed = moved_file->st_ctim;
  });
}

bool still_named(const path& file, const mirror::FileStamp& seen) {
  const auto now = mirror::file_stamp(file);
  return now && now->device == seen.device && now->inode == seen.inode;
}

bool own_write(const MirrorRuntime& rt, const std::string& key, const mirror::FileStamp& seen, std::uint64_t hash) {
  const auto it = rt.expected_writes.find(key);
  return it != rt.expected_writes.end() &&
         std::any_of(it->second.begin(), it->second.end(), [&](const auto& own) { return own.made(seen, hash); });
}

// Takes the watcher out under the lock; the caller stops it once the lock is
// released, since stopping waits for a callback that may wait for the lock.
Result<std::unique_ptr<mirror::Watcher>> reset_runtime(MirrorState& state, std::optional<path> vault,
                                                       std::unique_ptr<mirror::Watcher> watcher) {
  std::unique_ptr<mirror::Watcher> old;
  auto r = with_runtime(*state.shared, [&](MirrorRuntime& rt) {
    old = std::move(rt.watcher);
    rt.expected_writes.clear();
    rt.expected_removals.clear();
    rt.moved_files.clear();
    rt.seen_ids.clear();
    rt.known_files.clear();
    rt.titled_files.clear();
    rt.index.reset();
    rt.vault_dir = std::move(vault);
    rt.watcher = std::move(watcher);
  });
  if (!r) return Error{r.error()};
  return old;
}

// The vault's index for one command: the one held in memory while the file
// is still the one it was read from or written to, else read afresh.
Result<mirror::StampedIndex> take_index(MirrorState& state, const path& vault) {
  std::optional<mirror::StampedIndex> held;
  if (auto r = with_runtime(*state.shared, [&](MirrorRuntime& rt) { held = std::exchange(rt.index, std::nullopt); });
      !r) {
    return Error{r.error()};
  }
  if (held && held->stamp && held->stamp == mirror::file_stamp(mirror::index_path(vault))) return std::move(*held);
  return mirror::read_stamped_index(vault);
}

// Held for the next command when it stands for the file as it is.
Result<void> hold_index(MirrorState& state, mirror::StampedIndex index) {
  if (!index.stamp) return {};
  return with_runtime(*state.shared, [&](MirrorRuntime& rt) { rt.index = std::move(index); });
}

// Writes the index unless its file already holds exactly these entries.
Result<void> put_index(MirrorState& state, const path& vault, mirror::StampedIndex index, bool changed) {
  if (changed || !index.stamp) {
    if (auto r = mirror::write_index(vault, index.files); !r) return r;
    index.stamp = mirror::file_stamp(mirror::index_path(vault));
  }
  return hold_index(state, std::move(index));
}

// "{stem}-{n}.md" after the name itself, the first that nothing holds.
path trash_destination(const path& trash, const path& file) {
  std::string name = file.filename().string();
  if (!mirror::valid_utf8(name)) name = "note.md";
  std::string stem = name;
  while (stem.ends_with(".md")) stem.resize(stem.size() - 3);
  path destination = trash / name;
  struct stat st;
  for (unsigned long n = 1; ::lstat(destination.c_str(), &st) == 0; ++n) {
    destination = trash / (stem + "-" + std::to_string(n) + ".md");
  }
  return destination;
}

Result<void> move_to_trash(MirrorState& state, const path& vault, const path& file) {
  const path destination = trash_destination(mirror::trash_dir(vault), file);
  if (auto r = expect_removal(state, file); !r) return r;
  if (::rename(file.c_str(), destination.c_str()) != 0) {
    const int e = errno;
    forget_removal(state, file);
    return Error{platform::os_error_text(e)};
  }
  struct stat moved;
  return forget_writes(state, file, ::lstat(destination.c_str(), &moved) == 0 ? &moved : nullptr);
}

// The index's path for the note, when it is one the mirror may use.
std::optional<path> indexed_file(const mirror::MirrorIndex& index, const std::string& id, const path& vault,
                                 const path& vault_real) {
  const auto it = index.find(id);
  if (it == index.end() || !mirror::usable_entry(it->second)) return std::nullopt;
  path file = vault / it->second;
  if (!mirror::parent_inside(vault_real, file)) return std::nullopt;
  return file;
}

// True when `file`, or a file below it, is one the mirror wrote or read.
bool known_at_or_below(const std::set<std::string>& known, const std::string& file) {
  const auto it = known.lower_bound(file);
  return it != known.end() && (*it == file || (it->starts_with(file) && (*it)[file.size()] == '/'));
}

// On the watcher's thread: what another program did, as the page's event,
// unless it is the mirror's own write or removal. A notice is the mirror's
// own only while the file there is the very one its latest write made,
// unchanged since: old bytes put back by another program are news. The event
// is emitted from the main loop, and only while the watcher that saw it is
// still the runtime's: none arrives after the watcher was stopped or replaced.
void on_change(const std::weak_ptr<MirrorShared>& weak, const MirrorEvents& events, const path& vault,
               std::uint64_t watcher, mirror::Watcher::Kind kind, const path& file, const path& from) {
  const auto shared = weak.lock();
  if (!shared) return;
  const std::string key = file.string();
  if (!from.empty()) {
    std::lock_guard guard(shared->lock);
    if (!shared->unusable) {
      auto& rt = shared->runtime;
      rt.moved_files[from.string()] = key;
      rt.moved_files.erase(key);  // a file moved back is where it was
      if (rt.known_files.erase(from.string()) > 0) rt.known_files.insert(key);
    }
  }
  if (mirror::should_ignore(vault, file)) return;
  platform::Json payload;
  if (kind == mirror::Watcher::Kind::changed) {
    std::optional<mirror::FileStamp> seen;
    auto text = mirror::read_text_file(file, &seen);
    if (!text || !seen) return;
    const auto hash = mirror::hash_bytes(text.value());
    {
      std::lock_guard guard(shared->lock);
      if (!shared->unusable) {
        auto& rt = shared->runtime;
        if (own_write(rt, key, *seen, hash)) return;
        // Read from a file that was replaced or removed meanwhile (the mirror's next write may
        // have renamed over it, which also moves its change time on): the notice of whatever
        // took its place follows, and that is the one to read.
        if (!still_named(file, *seen)) return;
        rt.known_files.insert(key);
        if (auto id = mirror::frontmatter_id(text.value())) rt.seen_ids[*id] = key;
      }
    }
    auto token = mirror::content_token(text.value());
    payload = {{"kind", "changed"},
               {"path", mirror::lossy_utf8(key)},
               {"content", std::move(text.value())},
               {"token", std::move(token)}};
  } else {
    std::optional<mirror::FileStamp> now;
    std::uint64_t now_hash = 0;
    if (auto bytes = mirror::read_file(file, &now)) now_hash = mirror::hash_bytes(bytes.value());
    {
      std::lock_guard guard(shared->lock);
      if (!shared->unusable) {
        auto& rt = shared->runtime;
        if (take_one(rt.expected_removals, key)) return;
        // The old file swapped out by the mirror's own replacement.
        if (now && own_write(rt, key, *now, now_hash)) return;
        if (!known_at_or_below(rt.known_files, key)) return;
        if (!now) rt.known_files.erase(key);
      }
    }
    payload = {{"kind", "removed"}, {"path", mirror::lossy_utf8(key)}, {"content", nullptr}};
  }
  events.post_main([weak, watcher, emit = events.emit, payload = std::move(payload)] {
    const auto shared = weak.lock();
    if (!shared) return;
    bool current;
    {
      std::lock_guard guard(shared->lock);
      current = shared->unusable || (shared->runtime.watcher && shared->runtime.watcher->id() == watcher);
    }
    if (current) emit(payload);
  });
}

// The folder as given, without trailing "/", so that every path formed from
// it reads the same byte for byte on both sides of the echo check.
path vault_folder(const std::string& vault) {
  std::string text = vault;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

MirrorState::~MirrorState() {
  std::unique_ptr<mirror::Watcher> watcher;
  {
    // Even an unusable runtime gives up its watcher here.
    std::lock_guard guard(shared->lock);
    watcher = std::move(shared->runtime.watcher);
  }
  // Stopped with the lock released.
}

std::string mirror_file_name(const std::string& preferred_name) {
  std::string name = preferred_name;
  for (char& c : name) {
    if (std::string_view("/\\:*?<>|\"").find(c) != std::string_view::npos) c = '-';
  }
  std::string_view trimmed = mirror::trim_space(name);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed.empty()) return "note.md";
  std::string result(trimmed);
  if (!result.ends_with(".md")) result += ".md";
  return result;
}

std::string short_id(const std::string& id) {
  if (id.size() <= 8) return id;
  std::size_t cut = 8;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return id.substr(0, cut);
}

Result<void> mirror_set_vault(const MirrorEvents& events, MirrorState& state, const std::string& vault) {
  struct stat st;
  if (::stat(vault.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error{kNotDirectory};
  const path folder = vault_folder(vault);
  if (auto r = mirror::ensure_tavelo_dirs(folder); !r) return r;
  mirror::use_token_keys(mirror::tavelo_dir(folder));
  auto watcher =
      mirror::Watcher::start(folder, [weak = std::weak_ptr<MirrorShared>(state.shared), events, folder](
                                         std::uint64_t id, mirror::Watcher::Kind kind, const path& file,
                                         const path& from) { on_change(weak, events, folder, id, kind, file, from); });
  if (!watcher) return Error{watcher.error()};
  auto old = reset_runtime(state, folder, std::move(watcher.value()));
  if (!old) return Error{old.error()};
  return {};
}

Result<std::vector<mirror::MirrorFile>> mirror_scan(MirrorState& state,
                                                    const std::map<std::string, std::string>& known_tokens) {
  std::lock_guard serial(state.shared->commands);
  auto vault = current_vault(state);
  if (!vault) return Error{vault.error()};
  std::vector<mirror::MirrorFile> files;
  if (auto r = mirror::collect_markdown_files(vault.value(), vault.value(), files); !r) return Error{r.error()};
  auto known = take_index(state, vault.value());
  if (!known) return Error{known.error()};
  // One file per id: the one the index already names keeps it (a copy made
  // beside it is not its edit, even when the note's own file lost its
  // frontmatter), else the first listed. The others are marked.
  std::map<std::string, std::size_t> owner;
  std::map<std::string, std::string> by_path;
  for (const auto& [id, file] : known.value().files) by_path[file] = id;
  std::vector<std::optional<std::string>> ids(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].skipped.empty()) ids[i] = mirror::frontmatter_id(files[i].content);
    if (!files[i].skipped.empty() || ids[i]) continue;
    const auto it = by_path.find(files[i].path);
    if (it != by_path.end() && owner.emplace(it->second, i).second) files[i].note_id = it->second;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!ids[i]) continue;
    const auto listed = by_path.find(files[i].path);
    const bool indexed = listed != by_path.end() && listed->second == *ids[i];
    const auto [it, first] = owner.emplace(*ids[i], i);
    if (!first && indexed) it->second = i;
  }
  mirror::MirrorIndex index;
  for (const auto& [id, i] : owner) index[id] = files[i].path;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& file = files[i];
    file.duplicate = ids[i] && owner.at(*ids[i]) != i;
    // Still the very bytes the page said it holds for its note's own file: their text need not
    // travel again, only the id they carry.
    const auto held = known_tokens.find(file.path);
    if (ids[i] && !file.duplicate && held != known_tokens.end() && held->second == file.token) {
      file.unchanged = true;
      file.note_id = *ids[i];
      file.content.clear();
      file.content.shrink_to_fit();
    }
  }
  auto r = with_runtime(*state.shared, [&](MirrorRuntime& rt) {
    // The index now says where every note's file is.
    rt.moved_files.clear();
    rt.seen_ids.clear();
    for (const auto& file : files) {
      if (file.skipped.empty()) rt.known_files.insert((vault.value() / file.path).string());
    }
  });
  if (!r) return Error{r.error()};
  const bool changed = index != known.value().files;
  known.value().files = std::move(index);
  if (auto put = put_index(state, vault.value(), std::move(known.value()), changed); !put) return Error{put.error()};
  return files;
}

Result<void> mirror_stop(MirrorState& state) {
  auto old = reset_runtime(state, std::nullopt, nullptr);
  if (!old) return Error{old.error()};
  return {};
}

namespace {

bool carries_id(const path& file, const std::string& id) { return mirror::file_frontmatter_id(file) == id; }

// The file the index gives the note is still its file unless it now names
// another note: one emptied or rewritten by another program without the id
// is the note's, edited (the write then asks the page to read it first).
bool still_the_notes(const path& file, const std::string& id) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = mirror::read_text_file(file);
  if (!text) return text.error() != platform::os_error_text(ENOENT);
  const auto owner = mirror::frontmatter_id(text.value());
  return !owner || *owner == id;
}

// Where the watcher saw the note's file go, following renames of the file
// and of the folders above it; none when it went nowhere the mirror saw.
std::optional<path> moved_to(MirrorState& state, const path& file) {
  std::optional<path> found;
  (void)with_runtime(*state.shared, [&](MirrorRuntime& rt) {
    std::string at = file.string();
    for (int step = 0; step < 64; ++step) {
      std::optional<std::string> next;
      for (std::string prefix = at;;) {
        const auto it = rt.moved_files.find(prefix);
        if (it != rt.moved_files.end()) {
          next = it->second + at.substr(prefix.size());
          break;
        }
        const auto slash = prefix.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        prefix.resize(slash);
      }
      if (!next || *next == at) break;
      at = *next;
      found = path(at);
    }
  });
  return found;
}

// The file `mirror_write_note` writes to: the note's own file where it is
// (the user may have moved it anywhere in the vault), else a name from the
// title that nothing else holds.
std::optional<path> note_target(MirrorState& state, const path& vault, const path& vault_real,
                                const mirror::MirrorIndex& index, const std::string& id,
                                const std::string& preferred_name, const std::optional<std::string>& adopt,
                                bool& by_title) {
  by_title = false;
  if (adopt) {
    if (!mirror::usable_entry(*adopt)) return std::nullopt;
    const path file = vault / *adopt;
    if (!mirror::parent_inside(vault_real, file)) return std::nullopt;
    return file;
  }
  const auto indexed = indexed_file(index, id, vault, vault_real);
  if (indexed) {
    if (still_the_notes(*indexed, id)) return indexed;
    struct stat st;
    if (::lstat(indexed->c_str(), &st) != 0) {
      if (const auto moved = moved_to(state, *indexed);
          moved && mirror::parent_inside(vault_real, *moved) && carries_id(*moved, id)) {
        return moved;
      }
      std::optional<path> seen;
      (void)with_runtime(*state.shared, [&](MirrorRuntime& rt) {
        const auto it = rt.seen_ids.find(id);
        if (it != rt.seen_ids.end()) seen = path(it->second);
      });
      if (seen && mirror::relative_path(vault, *seen) && mirror::parent_inside(vault_real, *seen) &&
          carries_id(*seen, id)) {
        return seen;
      }
    }
  }
  const std::string name = mirror_file_name(preferred_name);
  std::string stem = name;
  while (stem.ends_with(".md")) stem.resize(stem.size() - 3);
  const std::string short_name = stem + "-" + short_id(id);
  std::optional<path> target;
  const auto consider = [&](const path& candidate) {
    if (!target && mirror::path_available_for_id(candidate, id)) target = candidate;
  };
  // The id may come from a file's frontmatter and hold anything: a name
  // that is not one path component would lead elsewhere.
  const auto consider_name = [&](const std::string& file_name) {
    if (mirror::single_component(file_name)) consider(vault / file_name);
  };
  consider_name(name);
  if (indexed) consider(*indexed);
  consider_name(short_name + ".md");
  for (int n = 1; n <= 99 && !target; ++n) consider_name(short_name + "-" + std::to_string(n) + ".md");
  by_title = target && target != indexed;
  return target;
}

// The note's old file after it moved to a new title: gone when it still holds
// what the page read, else into the trash with whatever came in since.
void retire(MirrorState& state, const path& vault, const path& file, const std::string& read_token) {
  auto now = mirror::read_file(file);
  if (now && mirror::content_token(now.value()) == read_token) {
    if (!expect_removal(state, file)) return;
    if (::unlink(file.c_str()) != 0) forget_removal(state, file);
    return;
  }
  if (auto r = mirror::ensure_tavelo_dirs(vault); r) (void)move_to_trash(state, vault, file);
}

// What a refused write tells the page: the file's text to merge first, or why it cannot be read.
void describe_refusal(const path& file, WriteOutcome& outcome) {
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    outcome.skipped = "it is a link";
    return;
  }
  auto text = mirror::read_text_file(file);
  if (text) {
    outcome.token = mirror::content_token(text.value());
    outcome.content = std::move(text.value());
  } else if (text.error() == platform::os_error_text(EILSEQ)) {
    outcome.skipped = "it is not UTF-8 text";
  } else if (text.error() == platform::os_error_text(EFBIG)) {
    outcome.skipped = "it is larger than 16 MB";
  } else {
    outcome.skipped = text.error();
  }
}

}  // namespace

Result<WriteOutcome> mirror_write_note(MirrorState& state, const std::string& id, const std::string& preferred_name,
                                       const std::string& content, const std::optional<std::string>& replaces,
                                       const std::optional<std::string>& adopt) {
  std::lock_guard serial(state.shared->commands);
  auto found = current_vault(state);
  if (!found) return Error{found.error()};
  const path vault = found.value();
  if (auto r = mirror::ensure_tavelo_dirs(vault); !r) return Error{r.error()};
  auto known = take_index(state, vault);
  if (!known) return Error{known.error()};
  mirror::MirrorIndex& index = known.value().files;
  auto vault_real = mirror::real_path(vault);
  if (!vault_real) return Error{vault_real.error()};

  const auto hash = mirror::hash_bytes(content);
  // The file's bytes are read through the descriptor the replacement opened:
  // what it compares is exactly what it is about to replace.
  const auto still_expected = [&](int fd) {
    if (fd < 0) return true;  // nothing there: nobody's text is lost
    if (!replaces) return false;
    auto bytes = mirror::read_open_file(fd);
    return bytes && mirror::content_token(bytes.value()) == *replaces;
  };
  for (int attempt = 0;; ++attempt) {
    bool by_title = false;
    auto target = note_target(state, vault, vault_real.value(), index, id, preferred_name, adopt, by_title);
    // A file the mirror itself named from the title in this run follows a new title, once the
    // page has read what it holds; a file the user named or moved stays where it is.
    std::optional<path> leaving;
    if (target && !adopt && attempt == 0) {
      const std::string wanted_name = mirror_file_name(preferred_name);
      const path wanted = vault / wanted_name;
      bool titled = false;
      (void)with_runtime(*state.shared, [&](MirrorRuntime& rt) { titled = rt.titled_files.count(target->string()); });
      struct stat st;
      if (titled && mirror::single_component(wanted_name) && wanted != *target && ::lstat(wanted.c_str(), &st) != 0 &&
          errno == ENOENT) {
        auto old = mirror::read_text_file(*target);
        if (old && replaces && mirror::content_token(old.value()) == *replaces) {
          leaving = target;
          target = wanted;
          by_title = true;
        }
      }
    }
    if (!target) {
      (void)hold_index(state, std::move(known.value()));
      return Error{kNoSafeName};
    }
    const std::string key = target->string();
    std::optional<std::deque<mirror::OwnWrite>> before;
    auto r = with_runtime(*state.shared, [&](MirrorRuntime& rt) {
      const auto it = rt.expected_writes.find(key);
      if (it != rt.expected_writes.end()) before = it->second;
    });
    if (!r) return Error{r.error()};
    const auto restore = [&]() -> Result<void> {
      return with_runtime(*state.shared, [&](MirrorRuntime& rt) {
        if (before) {
          rt.expected_writes[key] = *before;
        } else {
          rt.expected_writes.erase(key);
        }
      });
    };
    // Recorded before the file goes in place, so the watcher's notice of it
    // always finds it; so is the removal that swapping the old file out shows as.
    Result<void> recorded;
    int swaps = 0;
    const auto placing = [&](const struct stat& st, bool swapping) {
      recorded = with_runtime(*state.shared, [&](MirrorRuntime& rt) {
        auto& writes = rt.expected_writes[key];
        writes.push_back(mirror::OwnWrite{st.st_dev, st.st_ino, st.st_size, st.st_mtim, hash, {}, {}});
        if (writes.size() > kWritesKept) writes.pop_front();
        if (swapping) {
          rt.expected_removals.insert(key);
          ++swaps;
        }
      });
    };
    auto replaced = platform::atomic_replace(*target, content, still_expected, placing);
    if (!recorded) return Error{recorded.error()};
    // A swap that did not happen, or was undone, leaves no removal to expect.
    const int swapped = replaced && replaced.value() == platform::Replaced::written && swaps > 0 ? 1 : 0;
    for (int k = swapped; k < swaps; ++k) forget_removal(state, *target);
    if (!replaced) {
      if (auto undo = restore(); !undo) return Error{undo.error()};
      return Error{replaced.error()};
    }
    auto relative = mirror::relative_path(vault, *target);
    if (!relative) return Error{relative.error()};
    if (replaced.value() == platform::Replaced::refused) {
      if (auto undo = restore(); !undo) return Error{undo.error()};
      // A file another program just made under a name from the title is not
      // this note's: another name is looked for.
      const bool notes_own = indexed_file(index, id, vault, vault_real.value()) == target ? still_the_notes(*target, id)
                                                                                          : carries_id(*target, id);
      if (!adopt && attempt < 3 && !notes_own) continue;
      WriteOutcome outcome{relative.value(), false, "", std::nullopt, ""};
      describe_refusal(*target, outcome);
      if (auto held = hold_index(state, std::move(known.value())); !held) return Error{held.error()};
      return outcome;
    }
    // Once in place its change time is known: the file put back after a move
    // away has another, and is no longer taken for this write.
    struct stat placed;
    const bool looked = ::lstat(key.c_str(), &placed) == 0;
    if (leaving) retire(state, vault, *leaving, *replaces);
    if (auto r2 = with_runtime(*state.shared,
                               [&](MirrorRuntime& rt) {
                                 rt.known_files.insert(key);
                                 if (by_title) rt.titled_files.insert(key);
                                 if (leaving) rt.titled_files.erase(leaving->string());
                                 auto own = rt.expected_writes.find(key);
                                 if (looked && own != rt.expected_writes.end() && !own->second.empty() &&
                                     own->second.back().inode == placed.st_ino &&
                                     own->second.back().device == placed.st_dev) {
                                   own->second.back().changed = placed.st_ctim;
                                 }
                               });
        !r2) {
      return Error{r2.error()};
    }
    // A note typed into keeps its file: the index on disk already says so, and
    // rewriting it would cost two more syncs on every keystroke.
    const auto it = index.find(id);
    const bool changed = it == index.end() || it->second != relative.value();
    if (changed) index[id] = relative.value();
    if (auto put = put_index(state, vault, std::move(known.value()), changed); !put) return Error{put.error()};
    return WriteOutcome{relative.value(), true, mirror::content_token(content), std::nullopt, ""};
  }
}

Result<bool> mirror_trash_note(MirrorState& state, const std::string& id) {
  std::lock_guard serial(state.shared->commands);
  auto found = current_vault(state);
  if (!found) return Error{found.error()};
  const path vault = found.value();
  auto known = take_index(state, vault);
  if (!known) return Error{known.error()};
  mirror::MirrorIndex& index = known.value().files;
  auto vault_real = mirror::real_path(vault);
  if (!vault_real) return Error{vault_real.error()};
  const auto file = indexed_file(index, id, vault, vault_real.value());
  if (!file) {
    // The index file is not touched.
    if (auto r = hold_index(state, std::move(known.value())); !r) return Error{r.error()};
    return false;
  }
  index.erase(id);

  struct stat st;
  if (::stat(file->c_str(), &st) != 0) {
    if (auto r = put_index(state, vault, std::move(known.value()), true); !r) return Error{r.error()};
    return false;
  }
  if (auto r = mirror::ensure_tavelo_dirs(vault); !r) return Error{r.error()};
  if (auto r = move_to_trash(state, vault, *file); !r) return Error{r.error()};
  if (auto r = put_index(state, vault, std::move(known.value()), true); !r) return Error{r.error()};
  return true;
}

}  // namespace tavelo
