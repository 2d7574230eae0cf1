#pragma once

// The five mirror commands over `MirrorState`, and the watcher's handling of
// what it sees. Every path they write, delete or move lies inside the vault;
// the mirror's own writes and removals never come back as events.

#include <functional>
#include <string>
#include <vector>

#include "lib/mirror/vault.h"
#include "lib/states.h"
#include "platform/ipc.h"
#include "platform/result.h"

namespace tavelo {

constexpr const char* kMirrorEvent = "tavelo-mirror";

// How the watcher's events reach the page: `post_main` runs work on the main
// loop, where `emit` broadcasts a `MirrorEvent` payload as "tavelo-mirror".
struct MirrorEvents {
  std::function<void(std::function<void()>)> post_main;
  std::function<void(const platform::Json& payload)> emit;
};

platform::Result<void> mirror_set_vault(const MirrorEvents& events, MirrorState& state, const std::string& vault);
platform::Result<std::vector<mirror::MirrorFile>> mirror_scan(MirrorState& state);
platform::Result<void> mirror_stop(MirrorState& state);
platform::Result<std::string> mirror_write_note(MirrorState& state, const std::string& id,
                                                const std::string& preferred_name, const std::string& content);
platform::Result<bool> mirror_trash_note(MirrorState& state, const std::string& id);

// The file name `mirror_write_note` starts from: the characters that name
// other places or trip other systems become "-", blanks and dots go from both
// ends, ".md" is appended when missing; "note.md" when nothing is left.
std::string mirror_file_name(const std::string& preferred_name);
// The first 8 bytes of the id, cut back to a whole character.
std::string short_id(const std::string& id);

}  // namespace tavelo
