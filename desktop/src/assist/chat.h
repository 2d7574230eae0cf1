#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assist/http.h"
#include "platform/ipc.h"
#include "platform/result.h"

namespace tavelo::assist {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct AssistChatRequest {
  std::string request_id;
  std::string workspace_id;
  std::string provider;
  std::optional<std::string> base_url;
  std::string model;
  std::string system;
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
};

struct ChatUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

struct ChatResponse {
  std::string content;
  std::optional<ChatUsage> usage;
  std::optional<std::string> stop_reason;
};

// The page's request, as an object with camelCase keys or an array of the
// values in order; the error is the JSON reader's text. `repeated` holds the
// keys the page's text gave twice in the request or its messages (by their
// place in the request); a field among them is refused.
platform::Result<AssistChatRequest> read_chat_request(const platform::Json& value,
                                                      const platform::RepeatedKeys& repeated = {});

platform::Json to_json(const ChatResponse& response);

// The URL and JSON body of a chat for an endpoint.
HttpRequest chat_request(const Endpoint& endpoint, const AssistChatRequest& request);

// The channel message of one piece of answer text, {"type":"token","text":piece},
// as JSON text. Written by hand: a chat sends thousands of them.
std::string token_event(std::string_view piece);

// Reads a provider's event stream fed in pieces of any size, sending every
// piece of answer text to `on_token` as soon as its line is complete.
class StreamReader {
 public:
  StreamReader(bool openai_format, std::string host, std::function<void(const std::string&)> on_token);
  // False once the stream carried an error; `error` then says it.
  bool feed(std::string_view chunk);
  const std::optional<std::string>& error() const { return error_; }
  ChatResponse response() const;

 private:
  void line(std::string_view bytes);

  bool openai_format_;
  std::string host_;
  std::function<void(const std::string&)> on_token_;
  std::string buffer_;
  std::string content_;
  std::optional<std::string> stop_reason_;
  ChatUsage usage_;
  bool usage_seen_ = false;
  std::optional<std::string> error_;
};

// What a chat or model list came to: its value, a failure text, or a stop by Abort.
template <class T>
struct Outcome {
  bool cancelled = false;
  platform::Result<T> result = platform::Error{"cancelled"};
};

// Sends the chat and reads its stream; tokens go to `on_token` in order.
Outcome<ChatResponse> run_chat(const AssistChatRequest& request, const Abort& abort,
                               const std::function<void(const std::string&)>& on_token);

// The provider's model ids, filtered for OpenAI, sorted and without repeats.
Outcome<std::vector<std::string>> list_models(const std::string& workspace_id, const std::string& provider,
                                              const std::optional<std::string>& base_url, const Abort& abort);

// Model ids as the model list keeps them.
std::vector<std::string> model_ids(const platform::Json& list, bool official_openai);

}  // namespace tavelo::assist
