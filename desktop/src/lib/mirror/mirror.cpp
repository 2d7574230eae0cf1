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

// Hashes kept per path for writes the watcher may not have seen yet.
constexpr std::size_t kWritesInFlight = 16;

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

// After the mirror moved its file away: a later file at that path is not the
// mirror's write, but a notice of an earlier write may still be on its way,
// also of files written and moved away there before this one.
Result<void> forget_writes(MirrorState& state, const path& file) {
  return with_runtime(*state.shared, [&](MirrorRuntime& rt) {
    const auto it = rt.expected_writes.find(file.string());
    if (it == rt.expected_writes.end()) return;
    auto& moved = rt.moved_writes[it->first];
    moved.insert(moved.end(), it->second.begin(), it->second.end());
    while (moved.size() > kWritesInFlight) moved.pop_front();
    rt.expected_writes.erase(it);
  });
}

// Takes the watcher out under the lock; the caller stops it once the lock is
// released, since stopping waits for a callback that may wait for the lock.
Result<std::unique_ptr<mirror::Watcher>> reset_runtime(MirrorState& state, std::optional<path> vault,
                                                       std::unique_ptr<mirror::Watcher> watcher) {
  std::unique_ptr<mirror::Watcher> old;
  auto r = with_runtime(*state.shared, [&](MirrorRuntime& rt) {
    old = std::move(rt.watcher);
    rt.expected_writes.clear();
    rt.moved_writes.clear();
    rt.expected_removals.clear();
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
  return forget_writes(state, file);
}

// A note's file left behind by a move to a new name. It may hold edits made
// while the app was closed, so unless its bytes are the mirror's own last
// write there it goes to the trash instead of away. Only a lost runtime fails.
Result<void> retire_old_file(MirrorState& state, const path& vault, const path& file) {
  bool own = false;
  if (auto bytes = mirror::read_file(file)) {
    const auto hash = mirror::hash_bytes(bytes.value());
    auto r = with_runtime(*state.shared, [&](MirrorRuntime& rt) {
      const auto it = rt.expected_writes.find(file.string());
      own = it != rt.expected_writes.end() && !it->second.empty() && it->second.back() == hash;
    });
    if (!r) return r;
  }
  if (!own) {
    auto moved = move_to_trash(state, vault, file);
    return !moved && moved.error() == kUnavailable ? moved : Result<void>{};
  }
  if (auto r = expect_removal(state, file); !r) return r;
  if (::unlink(file.c_str()) != 0) {
    forget_removal(state, file);
    return {};
  }
  return forget_writes(state, file);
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

// On the watcher's thread: what another program did, as the page's event,
// unless it is the mirror's own write or removal. The event is emitted from
// the main loop, and only while the watcher that saw it is still the
// runtime's: none arrives after the watcher was stopped or replaced.
void on_change(const std::weak_ptr<MirrorShared>& weak, const MirrorEvents& events, const path& vault,
               std::uint64_t watcher, mirror::Watcher::Kind kind, const path& file) {
  if (mirror::should_ignore(vault, file)) return;
  const auto shared = weak.lock();
  if (!shared) return;
  const std::string key = file.string();
  platform::Json payload;
  if (kind == mirror::Watcher::Kind::changed) {
    auto text = mirror::read_text_file(file);
    if (!text) return;
    const auto hash = mirror::hash_bytes(text.value());
    bool moved_own = false;
    {
      std::lock_guard guard(shared->lock);
      const auto it =
          shared->unusable ? shared->runtime.expected_writes.end() : shared->runtime.expected_writes.find(key);
      if (it != shared->runtime.expected_writes.end()) {
        auto& hashes = it->second;
        const auto seen = std::find(hashes.begin(), hashes.end(), hash);
        if (seen != hashes.end()) {
          hashes.erase(hashes.begin(), seen);  // the earlier writes are behind us
          return;
        }
      }
      // The mirror's own write, read before the mirror moved its file away.
      const auto moved = shared->unusable ? shared->runtime.moved_writes.end() : shared->runtime.moved_writes.find(key);
      moved_own = moved != shared->runtime.moved_writes.end() &&
                  std::find(moved->second.begin(), moved->second.end(), hash) != moved->second.end();
    }
    // Gone or replaced since: the notice is of a file the mirror wrote and moved
    // away, and a later one reports what is there now. A file put back there
    // with those bytes is reported.
    if (moved_own) {
      struct stat st;
      if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return;
      auto now = mirror::read_text_file(file);
      if (!now || mirror::hash_bytes(now.value()) != hash) return;
    }
    payload = {{"kind", "changed"}, {"path", mirror::lossy_utf8(key)}, {"content", std::move(text.value())}};
  } else {
    {
      std::lock_guard guard(shared->lock);
      if (!shared->unusable && take_one(shared->runtime.expected_removals, key)) return;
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
  auto watcher = mirror::Watcher::start(folder, [weak = std::weak_ptr<MirrorShared>(state.shared), events, folder](
                                                    std::uint64_t id, mirror::Watcher::Kind kind, const path& file) {
    on_change(weak, events, folder, id, kind, file);
  });
  if (!watcher) return Error{watcher.error()};
  auto old = reset_runtime(state, folder, std::move(watcher.value()));
  if (!old) return Error{old.error()};
  return {};
}

Result<std::vector<mirror::MirrorFile>> mirror_scan(MirrorState& state) {
  auto vault = current_vault(state);
  if (!vault) return Error{vault.error()};
  std::vector<mirror::MirrorFile> files;
  if (auto r = mirror::collect_markdown_files(vault.value(), vault.value(), files); !r) return Error{r.error()};
  mirror::MirrorIndex index;
  for (const auto& file : files) {
    if (auto id = mirror::frontmatter_id(file.content)) index[*id] = file.path;
  }
  auto known = take_index(state, vault.value());
  if (!known) return Error{known.error()};
  const bool changed = index != known.value().files;
  known.value().files = std::move(index);
  if (auto r = put_index(state, vault.value(), std::move(known.value()), changed); !r) return Error{r.error()};
  return files;
}

Result<void> mirror_stop(MirrorState& state) {
  auto old = reset_runtime(state, std::nullopt, nullptr);
  if (!old) return Error{old.error()};
  return {};
}

Result<std::string> mirror_write_note(MirrorState& state, const std::string& id, const std::string& preferred_name,
                                      const std::string& content) {
  auto found = current_vault(state);
  if (!found) return Error{found.error()};
  const path vault = found.value();
  if (auto r = mirror::ensure_tavelo_dirs(vault); !r) return Error{r.error()};
  auto known = take_index(state, vault);
  if (!known) return Error{known.error()};
  mirror::MirrorIndex& index = known.value().files;
  auto vault_real = mirror::real_path(vault);
  if (!vault_real) return Error{vault_real.error()};

  const std::string name = mirror_file_name(preferred_name);
  std::string stem = name;
  while (stem.ends_with(".md")) stem.resize(stem.size() - 3);
  const std::string short_name = stem + "-" + short_id(id);
  const auto indexed = indexed_file(index, id, vault, vault_real.value());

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
  if (!target) return Error{kNoSafeName};

  if (indexed && *indexed != *target && mirror::file_frontmatter_id(*indexed) == id) {
    if (auto r = retire_old_file(state, vault, *indexed); !r) return Error{r.error()};
  }

  // Recorded before the write, so the watcher's notice of it always finds it.
  const auto hash = mirror::hash_bytes(content);
  auto recorded = with_runtime(*state.shared, [&](MirrorRuntime& rt) {
    auto& hashes = rt.expected_writes[target->string()];
    hashes.push_back(hash);
    if (hashes.size() > kWritesInFlight) hashes.pop_front();
  });
  if (!recorded) return Error{recorded.error()};
  if (auto written = platform::atomic_write(*target, content); !written) {
    auto r = with_runtime(*state.shared, [&](MirrorRuntime& rt) {
      const auto it = rt.expected_writes.find(target->string());
      if (it == rt.expected_writes.end()) return;
      if (!it->second.empty() && it->second.back() == hash) it->second.pop_back();
      if (it->second.empty()) rt.expected_writes.erase(it);
    });
    if (!r) return Error{r.error()};
    return Error{written.error()};
  }

  auto relative = mirror::relative_path(vault, *target);
  if (!relative) return Error{relative.error()};
  // A note typed into keeps its file: the index on disk already says so, and
  // rewriting it would cost two more syncs on every keystroke.
  const auto it = index.find(id);
  const bool changed = it == index.end() || it->second != relative.value();
  if (changed) index[id] = relative.value();
  if (auto r = put_index(state, vault, std::move(known.value()), changed); !r) return Error{r.error()};
  return relative.value();
}

Result<bool> mirror_trash_note(MirrorState& state, const std::string& id) {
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
