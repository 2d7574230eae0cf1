#pragma once

// The five mirror commands over `MirrorState`, and the watcher's handling of
// what it sees. Every path they write, delete or move lies inside the vault;
// the mirror's own writes and removals never come back as events.

#include <functional>
#include <map>
#include <optional>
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

// What `mirror_write_note` did. A write is a compare-and-replace: the note's
// file is replaced only while it holds the bytes the page says it has read
// (`replaces`, a token the shell gave out for them); otherwise nothing is
// written and the page gets what the file holds, to merge first.
struct WriteOutcome {
  std::string path;  // vault-relative, "/" between components
  bool written = false;
  // Of the bytes the file now holds (the new ones when written); empty when
  // there is no readable file.
  std::string token;
  std::optional<std::string> content;  // when not written: the file's text, if it could be read
  std::string skipped;                 // when not written and unreadable: why
};

platform::Result<void> mirror_set_vault(const MirrorEvents& events, MirrorState& state, const std::string& vault);
// `known_tokens`: vault-relative paths with the token of the bytes the page
// holds for them; a file that still holds those bytes comes back `unchanged`,
// without its text.
platform::Result<std::vector<mirror::MirrorFile>> mirror_scan(
    MirrorState& state, const std::map<std::string, std::string>& known_tokens = {});
platform::Result<void> mirror_stop(MirrorState& state);
// `replaces`: the token of the note's file as the page last read or wrote it
// (none when it knows of no file). `adopt`: the vault-relative path of a file
// without the note's id that the page has read and gives to this note.
platform::Result<WriteOutcome> mirror_write_note(MirrorState& state, const std::string& id,
                                                 const std::string& preferred_name, const std::string& content,
                                                 const std::optional<std::string>& replaces = std::nullopt,
                                                 const std::optional<std::string>& adopt = std::nullopt);
platform::Result<bool> mirror_trash_note(MirrorState& state, const std::string& id);

// The file name `mirror_write_note` starts from: the characters that name
// other places or trip other systems become "-", blanks and dots go from both
// ends, ".md" is appended when missing; "note.md" when nothing is left.
std::string mirror_file_name(const std::string& preferred_name);
// The first 8 bytes of the id, cut back to a whole character.
std::string short_id(const std::string& id);

}  // namespace tavelo
