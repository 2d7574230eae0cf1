#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc.h"
#include "platform/result.h"

namespace tavelo {
struct AssistState;
}

namespace tavelo::assist {

struct AssistChatRequest;
class Abort;

// The bodies of the assistant's commands once their arguments are read.
platform::Result<platform::Json> has_key_command(const std::string& workspace_id, const std::string& provider);
platform::Result<platform::Json> set_key_command(const std::string& workspace_id, const std::string& provider,
                                                 const std::string& key);
platform::Result<platform::Json> delete_key_command(const std::string& workspace_id, const std::string& provider);
platform::Result<platform::Json> list_models_command(const std::string& workspace_id, const std::string& provider,
                                                     const std::optional<std::string>& base_url);
// Puts a new chat's stop under its request id, stopping an earlier chat held
// there. Done on the thread that takes the page's calls in the order they
// come, before the chat is handed to a worker: a cancel the page sends right
// behind the chat then always finds it.
std::shared_ptr<Abort> register_chat(AssistState& state, const std::string& request_id);
// Streams the answer's pieces on `channel` and answers the whole answer;
// "cancelled" when assist_cancel, or a second chat under the same id, stopped
// it, also before it began. `abort` is what register_chat gave for it.
platform::Result<platform::Json> chat_command(AssistState& state, const AssistChatRequest& request,
                                              std::shared_ptr<platform::Channel> channel, std::shared_ptr<Abort> abort);
// Both of the above at once, for a caller that is itself in the page's order.
platform::Result<platform::Json> chat_command(AssistState& state, const AssistChatRequest& request,
                                              std::shared_ptr<platform::Channel> channel);
platform::Result<platform::Json> cancel_command(AssistState& state, const std::string& request_id);

}  // namespace tavelo::assist
