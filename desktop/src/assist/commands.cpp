#include "assist/commands.h"

#include "assist/chat.h"
#include "assist/keys.h"
#include "lib/states.h"

namespace tavelo::assist {
namespace {

using platform::Error;
using platform::Json;
using platform::Result;

template <class T>
Result<Json> to_answer(const Result<T>& r) {
  if (!r) return Error{r.error()};
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(r.value());
  }
}

}  // namespace

Result<Json> has_key_command(const std::string& workspace_id, const std::string& provider) {
  return to_answer(has_key(workspace_id, provider));
}

Result<Json> set_key_command(const std::string& workspace_id, const std::string& provider, const std::string& key) {
  return to_answer(set_key(workspace_id, provider, key));
}

Result<Json> delete_key_command(const std::string& workspace_id, const std::string& provider) {
  return to_answer(delete_key(workspace_id, provider));
}

Result<Json> list_models_command(const std::string& workspace_id, const std::string& provider,
                                 const std::optional<std::string>& base_url) {
  // Nothing stops a model list; it still needs a handle to wait on.
  const Abort never;
  auto outcome = list_models(workspace_id, provider, base_url, never);
  return to_answer(outcome.result);
}

std::shared_ptr<Abort> register_chat(AssistState& state, const std::string& request_id) {
  auto abort = std::make_shared<Abort>();
  std::lock_guard guard(state.lock);
  auto& slot = state.running[request_id];
  if (slot) slot->abort();
  slot = abort;
  return abort;
}

Result<Json> chat_command(AssistState& state, const AssistChatRequest& request,
                          std::shared_ptr<platform::Channel> channel) {
  auto abort = register_chat(state, request.request_id);
  return chat_command(state, request, std::move(channel), std::move(abort));
}

Result<Json> chat_command(AssistState& state, const AssistChatRequest& request,
                          std::shared_ptr<platform::Channel> channel, std::shared_ptr<Abort> abort) {
  auto outcome =
      run_chat(request, *abort, [&channel](const std::string& piece) { channel->send_text(token_event(piece)); });
  bool cancelled = outcome.cancelled;
  {
    std::lock_guard guard(state.lock);
    // A second chat under the same id may hold the entry by now; it stays.
    const auto it = state.running.find(request.request_id);
    if (it != state.running.end() && it->second == abort) state.running.erase(it);
    // A cancel that came after the stream ended was still answered as a stop.
    cancelled = cancelled || abort->aborted();
  }
  if (cancelled) return Error{"cancelled"};
  if (!outcome.result) return Error{outcome.result.error()};
  return to_json(outcome.result.value());
}

Result<Json> cancel_command(AssistState& state, const std::string& request_id) {
  std::lock_guard guard(state.lock);
  const auto it = state.running.find(request_id);
  if (it == state.running.end()) return Json(nullptr);
  // Aborted before the lock goes, so a chat that ends meanwhile still sees it.
  it->second->abort();
  state.running.erase(it);
  return Json(nullptr);
}

}  // namespace tavelo::assist
