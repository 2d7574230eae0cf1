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
  // For each file the mirror wrote, its last few writes there, newest last.
  // A notice is the mirror's own only while the file it read is the very one
  // one of those writes made, unchanged since (also when read just as the
  // mirror replaced it or moved it into the trash): old bytes put back by
  // another program come in another file, or with another change time.
  std::map<std::string, std::deque<mirror::OwnWrite>> expected_writes;
  // Paths the mirror itself is about to delete or move away, once for each
  // removal (a path can be written and removed again before the watcher sees
  // the first removal).
  std::multiset<std::string> expected_removals;
  // Where the watcher saw files go when another program renamed them: old
  // absolute path to new, so a note whose file was moved follows it.
  std::map<std::string, std::string> moved_files;
  // The latest file the watcher read that carries each note id: where a note
  // whose file is gone from its place most likely went.
  std::map<std::string, std::string> seen_ids;
  // The Markdown files the mirror wrote or read: only their removal is news
  // to the page (an editor's swap and lock files come and go all the time).
  std::set<std::string> known_files;
  // Note files the mirror named from their note's title in this run: they follow a new
  // title; any other note file stays where it is.
  std::set<std::string> titled_files;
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
  // Held for the whole of a command's file work: the commands run on worker
  // threads, and each one reads, changes and writes the index file.
  std::mutex commands;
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
