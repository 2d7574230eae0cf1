#pragma once

// The vault's watcher: inotify over the vault folder and every folder below
// it, on a thread of its own. A file counts as changed when a writer closes
// it or it is moved in (never on its first write or bare creation, which
// would read a half-written file); a folder that appears gets watches for its
// whole subtree and its files count as changed; a move out of the tree
// counts as a removal. Links to folders are not followed; ".tavelo" and
// "*.tmp" folders are not watched.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "platform/result.h"

struct inotify_event;

namespace tavelo::mirror {

class Watcher {
 public:
  enum class Kind { changed, removed };
  // Called on the watcher's thread with the watcher's id and the path built
  // as the root joined with the path below it; `from` is the file's old path
  // when it changed by a rename inside the tree, empty otherwise.
  using Callback = std::function<void(std::uint64_t watcher, Kind kind, const std::filesystem::path& path,
                                      const std::filesystem::path& from)>;

  // Watches from now on; the system's error text when a watch cannot be made
  // (ENOSPC once the user's watches run out).
  static platform::Result<std::unique_ptr<Watcher>> start(const std::filesystem::path& root, Callback callback);
  // Stops and waits for the thread, so no callback runs once it returns.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::uint64_t id() const { return id_; }

 private:
  struct Move {
    std::uint32_t cookie;
    std::filesystem::path from;
    bool folder;
  };

  Watcher(std::filesystem::path root, Callback callback, int inotify, int stop);
  platform::Result<void> watch_tree(const std::filesystem::path& folder, bool report_files, bool strict);
  void forget_tree(const std::filesystem::path& folder, bool remove_watches);
  void run();
  void handle(const ::inotify_event& event);
  void moved_out(const Move& move);
  void moved(const Move& move, const std::filesystem::path& to);
  void report(Kind kind, const std::filesystem::path& path, const std::filesystem::path& from = {});

  const std::uint64_t id_;
  const std::filesystem::path root_;
  const Callback callback_;
  const int inotify_;
  const int stop_;
  std::atomic<bool> stopping_{false};
  std::map<int, std::filesystem::path> folders_;  // watch descriptor to its folder's path
  std::optional<Move> pending_;                   // a move out until its move in turns up
  std::thread thread_;
};

}  // namespace tavelo::mirror
