#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc.h"
#include "platform/result.h"

namespace tavelo {

struct AssistState;
struct MirrorState;

// What the commands get from the shell besides the page's arguments.
struct CommandContext {
  MirrorState* mirror = nullptr;
  AssistState* assist = nullptr;
  // Broadcasts an event to every page (main thread only).
  std::function<void(const std::string& event, const platform::Json& payload)> emit = nullptr;
};

// The command dispatcher: true when the call names one of the shell's
// commands; the call is then answered by that command, now or later.
bool invoke_commands(platform::Invoke& call, CommandContext& context);

// Before the folder dialog's record existed, the mirror resumed in the folder the page kept in
// its settings file. On the first start with the record, that folder (if any) is taken as
// chosen and the record is written, so it is done once, before any page runs: later values in
// the page's settings never count.
platform::Result<void> adopt_earlier_mirror_folder(const std::filesystem::path& config_dir);

// Taking one argument out of a call; the error is the call's whole answer.
namespace args {
platform::Result<std::string> text(const platform::Invoke& call, std::string_view key);
// A text that names a file or folder: one holding NUL is refused, since the
// system's calls would end the path there and reach another file.
platform::Result<std::string> path(const platform::Invoke& call, std::string_view key);
platform::Result<std::optional<std::string>> optional_text(const platform::Invoke& call, std::string_view key);
platform::Result<platform::Json> record(const platform::Invoke& call, std::string_view key, std::string_view type_name);
platform::Result<std::shared_ptr<platform::Channel>> channel(const platform::Invoke& call, std::string_view key);
// The keys given more than once inside the argument `key` (see Invoke).
const platform::RepeatedKeys& repeated_keys(const platform::Invoke& call, std::string_view key);
}  // namespace args

}  // namespace tavelo
