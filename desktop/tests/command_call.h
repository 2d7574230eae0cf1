#pragma once

#include <optional>
#include <string>

#include "fake_bridge.h"
#include "lib/commands.h"
#include "lib/states.h"

// One call of a shell command as the page makes it, through the dispatcher,
// with the worker and main-loop queues drained before it returns.
struct CommandAnswer {
  bool handled;
  std::optional<platform::Json> value;
  std::optional<std::string> error;
};

inline CommandAnswer call_command(FakeLoop& loop, const std::string& command, platform::Json args, bool bytes = false) {
  tavelo::MirrorState mirror;
  tavelo::AssistState assist;
  tavelo::CommandContext context{&mirror, &assist};
  auto reply = std::make_shared<RecordingReply>();
  reply->log = &loop.log;
  platform::Invoke invoke;
  invoke.command = command;
  invoke.args = std::move(args);
  invoke.bytes_payload = bytes;
  invoke.reply = reply;
  invoke.runtime = loop.runtime();
  invoke.sink = loop.sink();
  const bool handled = tavelo::invoke_commands(invoke, context);
  loop.drain();
  return {handled, reply->value, reply->error};
}

inline CommandAnswer call_command(const std::string& command, platform::Json args) {
  FakeLoop loop;
  return call_command(loop, command, std::move(args));
}
