#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/mirror/vault.h"
#include "lib/mirror/watcher.h"

namespace tavelo {

namespace assist {
class Abort;
}

// The vault mirror's state: no vault and no watcher until the page sets one.
struct MirrorRuntime {
  std::optional<std::filesystem::path> vault_dir;
  // For each file the mirror wrote, the hashes of its writes there that the
  // watcher may still see, newest last: the newest stays, older ones go once
  // the watcher has seen a later one.
  std::map<std::string, std::deque<std::uint64_t>> expected_writes;
  // The same, for files the mirror has since moved away (to the trash, or for
  // a new name), the last few moved from each path: the watcher may come to
  // one of those writes only after the move, with the bytes it read before it,
  // and after the mirror wrote and moved other files there.
  std::map<std::string, std::deque<std::uint64_t>> moved_writes;
  // Paths the mirror itself is about to delete or move away, once for each
  // removal (a path can be written and removed again before the watcher sees
  // the first removal).
  std::multiset<std::string> expected_removals;
  std::unique_ptr<mirror::Watcher> watcher;
  // "index.json" as the commands last read or wrote it, while its file is
  // still that one: with thousands of notes, reading it again would cost a
  // keystroke's write more than the write itself. A command takes it out and
  // puts it back when it is done; the watcher never touches it.
  std::optional<mirror::StampedIndex> index;
};

// The runtime behind its one mutex. `unusable` once a holder failed part-way.
struct MirrorShared {
  std::mutex lock;
  bool unusable = false;
  MirrorRuntime runtime;
};

struct MirrorState {
  std::shared_ptr<MirrorShared> shared = std::make_shared<MirrorShared>();

  MirrorState() = default;
  // Stops the watcher before its thread could be the last to let go of `shared`.
  ~MirrorState();
  MirrorState(const MirrorState&) = delete;
  MirrorState& operator=(const MirrorState&) = delete;
};

// The assistant's running chats, by request id. The lock is held only to
// insert, remove or abort an entry, never while a chat waits.
struct AssistState {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<assist::Abort>> running;
};

}  // namespace tavelo
