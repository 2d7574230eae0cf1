/*
 * Turns a chat request from the page into an HTTP call to a model provider, passes the answer on
 * piece by piece, and fetches a provider's model list. read_chat_request checks the JSON,
 * chat_request makes the URL and body, and run_chat sends them while the key is still being read,
 * feeding each chunk to a StreamReader that cuts lines, forwards text and gathers the final
 * response. The endpoint's openai_format picks between two wire formats for both the body and the
 * stream. Stops and failures both come back in an Outcome, told apart by its `cancelled` flag.
 */
#include "assist/chat.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <initializer_list>
#include <limits>
#include <thread>

#include "assist/keys.h"

namespace tavelo::assist {
namespace {

using platform::Error;
using platform::Json;
using platform::Result;
using Plain = nlohmann::json;  // writes its members in ascending key order

Error wrong_type(const Json& value, std::string_view expected) {
  return Error{"invalid type: " + platform::describe_json_value(value) + ", expected " + std::string(expected)};
}

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return wrong_type(value, "a string");
  return value.get<std::string>();
}

// An explicit null gives an empty optional. An absent key does not get this far, since read_record
// skips it, and the field keeps its empty default: both end the same.
Result<std::optional<std::string>> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return Error{text.error()};
  return std::optional<std::string>(text.value());
}

// Takes whole numbers from 0 to 4294967295. -1 and 4294967296 are an "invalid value", while 1.5 or
// "5" is an "invalid type".
Result<std::optional<std::uint32_t>> read_max_tokens(const Json& value) {
  if (value.is_null()) return std::optional<std::uint32_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return std::optional<std::uint32_t>(value.get<std::uint32_t>());
  }
  // A non-negative number may also be stored as signed, for instance when built in code from an
  // int. Unsigned ones are kept out because is_number_integer holds for them too, and a huge one
  // read as int64 would turn negative.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
  }
  if (value.is_number_integer()) {
    return Error{"invalid value: " + platform::describe_json_value(value) + ", expected u32"};
  }
  return wrong_type(value, "u32");
}

// A record read from an object by key or from an array by position; `fields`
// are in the record's order, each reading its value into the record and
// told the value's place in the request.
struct Field {
  const char* key;
  bool required;
  std::function<Result<void>(const Json&, const std::string& at)> read;
};

// Where a record's value sits in the request, and what the page gave twice there.
struct Place {
  const platform::RepeatedKeys& repeated;
  std::string at;  // JSON pointer within the request

  Place inside(const std::string& step) const { return {repeated, at + "/" + step}; }
};

// Fills a record through its fields' readers and answers the first error met. Keys that name no
// field are ignored. After an error the record may be partly filled, so callers drop it.
Result<void> read_record(const Json& value, const Place& place, std::string_view type_name,
                         const std::vector<Field>& fields) {
  const std::string expected = "struct " + std::string(type_name);
  if (value.is_array()) {
    // By position nothing can be left out: even an optional field needs its place, with null for
    // no value. A short array is refused before any value is read, but a long one only after its
    // known values were, so a bad value is reported ahead of the surplus.
    if (value.size() < fields.size()) {
      return Error{"invalid length " + std::to_string(value.size()) + ", expected " + expected + " with " +
                   std::to_string(fields.size()) + " elements"};
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto r = fields[i].read(value[i], place.inside(std::to_string(i)).at); !r) return r;
    }
    if (value.size() > fields.size()) {
      return Error{"invalid length " + std::to_string(value.size()) + ", expected fewer elements in array"};
    }
    return {};
  }
  if (!value.is_object()) return wrong_type(value, expected);
  // The value kept for a key given twice is only one of them: the record is refused.
  if (const auto repeats = place.repeated.find(place.at); repeats != place.repeated.end()) {
    // Only a repeated key that names a field counts; a key the record ignores may be repeated.
    for (const auto& key : repeats->second) {
      const bool field = std::any_of(fields.begin(), fields.end(), [&key](const Field& f) { return key == f.key; });
      if (field) return Error{"duplicate field `" + key + "`"};
    }
  }
  // Values are read before missing fields are looked for, so {"role": 5} is answered with the
  // wrong type of role, not with the missing content.
  for (const Field& f : fields) {
    const auto it = value.find(f.key);
    if (it == value.end()) continue;
    if (auto r = f.read(*it, place.inside(f.key).at); !r) return r;
  }
  for (const Field& f : fields) {
    if (f.required && !value.contains(f.key)) return Error{"missing field `" + std::string(f.key) + "`"};
  }
  return {};
}

// Makes a field reader that stores what `read` gives, and leaves the target as it was on an error.
// The target is held by reference, so it must outlive the returned function; here the targets are
// locals of the function that calls read_record.
template <class T, class Read>
std::function<Result<void>(const Json&, const std::string&)> into(T& target, Read read) {
  return [&target, read](const Json& v, const std::string&) -> Result<void> {
    auto r = read(v);
    if (!r) return Error{r.error()};
    target = std::move(r.value());
    return {};
  };
}

Result<ChatMessage> read_message(const Json& value, const Place& place) {
  ChatMessage m;
  auto r = read_record(value, place, "ChatMessage",
                       {{"role", true, into(m.role, read_text)}, {"content", true, into(m.content, read_text)}});
  if (!r) return Error{r.error()};
  return m;
}

// An empty array is accepted. The first bad message ends the reading and its error answers for the
// whole list.
Result<std::vector<ChatMessage>> read_messages(const Json& value, const Place& place) {
  if (!value.is_array()) return wrong_type(value, "a sequence");
  std::vector<ChatMessage> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto m = read_message(value[i], place.inside(std::to_string(i)));
    if (!m) return Error{m.error()};
    out.push_back(std::move(m.value()));
  }
  return out;
}

// The value at a path of object keys and array positions, or nullptr.
const Plain* at(const Plain& json, std::initializer_list<std::string_view> path) {
  const Plain* node = &json;
  for (const auto step : path) {
    if (node->is_object()) {
      const auto it = node->find(step);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      std::size_t index = 0;
      // The whole step must be a number below the array's size: "0" finds the first element, while
      // "0x" stops early and gives nullptr. In an object the same "0" would be looked up as a key.
      const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
      if (ec != std::errc() || end != step.data() + step.size() || index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
  }
  return node;
}

// The pointer leads into `json` itself, so it is good only while that value lives. A null or a
// number at the path counts as no text.
const std::string* text_at(const Plain& json, std::initializer_list<std::string_view> path) {
  const Plain* v = at(json, path);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A negative, fractional or null count is taken as absent, so a chunk with such a value leaves the
// count from an earlier one in place.
std::optional<std::uint64_t> count_at(const Plain& json, std::initializer_list<std::string_view> path) {
  const Plain* v = at(json, path);
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `trim` without the copy, for the stream's lines.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A provider may echo what it was sent; its key must not reach the page that way.
std::string without_key(std::string text, const Endpoint& endpoint) {
  // An empty key would be found at position 0 again and again, and the loop would insert text
  // without end.
  if (!endpoint.key || endpoint.key->empty()) return text;
  for (auto at = text.find(*endpoint.key); at != std::string::npos; at = text.find(*endpoint.key, at)) {
    text.replace(at, endpoint.key->size(), "[API key]");
  }
  return text;
}

// For failures whose text may come from the provider or the transfer. Errors from finding the
// endpoint or the key are returned without passing through here.
template <class T>
Outcome<T> failure(const std::string& text, const Endpoint& endpoint) {
  return {false, Error{without_key(text, endpoint)}};
}

template <class T>
Outcome<T> cancelled() {
  return {true, Error{"cancelled"}};
}

}  // namespace

Result<AssistChatRequest> read_chat_request(const Json& value, const platform::RepeatedKeys& repeated) {
  AssistChatRequest q;
  // `into` drops the place, but each message needs it to look up its own repeated keys. The first
  // message sits at "/messages/0" in a request given by keys and at "/6/0" in one given as an
  // array.
  const auto messages = [&q, &repeated](const Json& v, const std::string& at) -> Result<void> {
    auto r = read_messages(v, Place{repeated, at});
    if (!r) return Error{r.error()};
    q.messages = std::move(r.value());
    return {};
  };
  // The order here is part of the format: it sets each value's position in the array form, from
  // requestId at 0 to maxTokens at 7, and which of several bad values is reported.
  auto r = read_record(value, Place{repeated, ""}, "AssistChatRequest",
                       {
                           {"requestId", true, into(q.request_id, read_text)},
                           {"workspaceId", true, into(q.workspace_id, read_text)},
                           {"provider", true, into(q.provider, read_text)},
                           {"baseUrl", false, into(q.base_url, read_optional_text)},
                           {"model", true, into(q.model, read_text)},
                           {"system", true, into(q.system, read_text)},
                           {"messages", true, messages},
                           {"maxTokens", false, into(q.max_tokens, read_max_tokens)},
                       });
  if (!r) return Error{r.error()};
  return q;
}

// A missing usage or stop reason is written as null, not left out, so the answer has the same
// three keys each time.
Json to_json(const ChatResponse& response) {
  Json usage = nullptr;
  if (response.usage) usage = Json{{"input", response.usage->input}, {"output", response.usage->output}};
  return Json{{"content", response.content},
              {"usage", usage},
              {"stopReason", response.stop_reason ? Json(*response.stop_reason) : Json(nullptr)}};
}

// The system text goes in as the first message in the OpenAI format and as a field beside the
// messages in the other one. The key touches only the headers, which lets run_chat build the body
// before it has one.
HttpRequest chat_request(const Endpoint& endpoint, const AssistChatRequest& request) {
  const std::uint32_t max_tokens = request.max_tokens.value_or(4096);
  // Blank text is left out, but trimming only decides that: " Be brief " is sent with its spaces.
  const bool has_system = !trim(request.system).empty();
  Plain messages = Plain::array();
  if (endpoint.openai_format && has_system) messages.push_back({{"role", "system"}, {"content", request.system}});
  for (const auto& m : request.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  Plain body{{"model", request.model}, {"stream", true}, {"messages", std::move(messages)}};
  std::string url;
  if (!endpoint.openai_format) {
    url = endpoint.base + "/v1/messages";
    body["max_tokens"] = max_tokens;
    if (has_system) body["system"] = request.system;
  } else {
    url = endpoint.base + "/chat/completions";
    // The token limit has another name at the official endpoint, and only there is usage asked for
    // in the stream. Elsewhere the response has usage if the provider sends it unasked.
    if (endpoint.official_openai) {
      body["max_completion_tokens"] = max_tokens;
      body["stream_options"] = {{"include_usage", true}};
    } else {
      body["max_tokens"] = max_tokens;
    }
  }
  auto headers = auth_headers(endpoint);
  headers.insert(headers.begin(), "Content-Type: application/json");
  // Bytes that are not UTF-8 become the replacement character; with the default handler dump would
  // throw on them.
  return {"POST", url, headers, body.dump(-1, ' ', false, Plain::error_handler_t::replace)};
}

std::string token_event(std::string_view piece) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(piece.size() + 32);
  out += R"({"type":"token","text":")";
  // Bytes that need no escape are copied in runs. For a"b the quote at 1 first copies a, then adds
  // its escape and moves `plain` to 2, and the append after the loop brings b.
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < piece.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative and fall under the 0x20 test. As it
    // is they pass unchanged, which keeps UTF-8 characters whole.
    const auto c = static_cast<unsigned char>(piece[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(piece.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(piece.substr(plain));
  out += "\"}";
  return out;
}

StreamReader::StreamReader(bool openai_format, std::string host, std::function<void(const std::string&)> on_token)
    : openai_format_(openai_format), host_(std::move(host)), on_token_(std::move(on_token)) {}

// Text after the last newline waits in buffer_ for the next chunk, so a line, or a character cut
// in two by a chunk border, is whole when it is read. After an error every further call is refused
// at once.
bool StreamReader::feed(std::string_view chunk) {
  if (error_) return false;
  buffer_.append(chunk);
  std::size_t start = 0;
  for (auto end = buffer_.find('\n', start); end != std::string::npos; end = buffer_.find('\n', start)) {
    // The view points into buffer_, so `line` must not change the buffer, and the lines already
    // read are erased in one go after the loop.
    line(std::string_view(buffer_).substr(start, end + 1 - start));
    start = end + 1;
    if (error_) return false;
  }
  buffer_.erase(0, start);
  return true;
}

void StreamReader::line(std::string_view bytes) {
  // A line is copied only to mend bytes that are not UTF-8; a provider's lines are.
  std::string mended;
  // May come to view `mended`, which is therefore declared first and outside the branch that fills
  // it.
  std::string_view text = bytes;
  if (!is_utf8(bytes)) {
    mended = valid_utf8(bytes);
    text = mended;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Each data line is taken as one complete JSON value. Other lines, such as "event:" ones or the
  // blank lines between events, are skipped, and so is a payload that does not parse; the stream
  // goes on.
  if (text.size() < 5 || !text.starts_with("data:")) return;
  const std::string_view payload = trim_blanks(text.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  const auto json = Plain::parse(payload.data(), payload.data() + payload.size(), nullptr, false);
  if (json.is_discarded()) return;
  // Looked for in both formats before anything else. Setting error_ makes feed return false, which
  // ends the transfer, and run_chat then answers with this text even if pieces were already sent.
  if (const auto* message = text_at(json, {"error", "message"})) {
    error_ = host_ + ": " + *message;
    return;
  }
  const auto add = [this](const std::string& piece) {
    content_ += piece;
    on_token_(piece);
  };
  if (openai_format_) {
    if (const auto* piece = text_at(json, {"choices", "0", "delta", "content"}); piece && !piece->empty()) add(*piece);
    // A null finish_reason is not text, so chunks that carry one leave the stop reason alone.
    if (const auto* reason = text_at(json, {"choices", "0", "finish_reason"})) stop_reason_ = *reason;
    if (const auto n = count_at(json, {"usage", "prompt_tokens"})) {
      // Counts replace earlier ones and are not summed: 5 followed by 9 gives 9. The same holds
      // for the other format below.
      usage_.input = *n;
      usage_seen_ = true;
    }
    if (const auto n = count_at(json, {"usage", "completion_tokens"})) {
      usage_.output = *n;
      usage_seen_ = true;
    }
    return;
  }
  const auto* type = text_at(json, {"type"});
  if (!type) return;
  // Here the counts arrive apart: input with the start of the message, output with its delta.
  if (*type == "message_start") {
    if (const auto n = count_at(json, {"message", "usage", "input_tokens"})) {
      usage_.input = *n;
      usage_seen_ = true;
    }
  } else if (*type == "message_delta") {
    if (const auto* reason = text_at(json, {"delta", "stop_reason"})) stop_reason_ = *reason;
    if (const auto n = count_at(json, {"usage", "output_tokens"})) {
      usage_.output = *n;
      usage_seen_ = true;
    }
  } else if (*type == "content_block_delta") {
    // A delta without text at this path adds nothing to the answer.
    if (const auto* piece = text_at(json, {"delta", "text"})) add(*piece);
  }
}

// One count is enough for usage to be present; the other then stays 0, so 12 prompt tokens alone
// give {12, 0}.
ChatResponse StreamReader::response() const {
  return {content_, usage_seen_ ? std::optional<ChatUsage>(usage_) : std::nullopt, stop_reason_};
}

Outcome<ChatResponse> run_chat(const AssistChatRequest& request, const Abort& abort,
                               const std::function<void(const std::string&)>& on_token) {
  if (abort.aborted()) return cancelled<ChatResponse>();
  // The key is read while the connection is made, which needs none: only the
  // request waits for it. Its answer still comes before any other: a keyring
  // failure, or no key where one is needed, answers the call whatever the
  // connection did, and then no request has gone out.
  // The read runs on a thread of its own that nothing waits for once the chat is stopped: a
  // keyring slow to answer does not hold up the stop.
  using KeyRead = Result<std::optional<std::string>>;
  // Shared with the thread, which may finish after this call has returned. For the same reason the
  // thread takes copies of the workspace and provider, not references.
  auto promise = std::make_shared<std::promise<KeyRead>>();
  auto reading = promise->get_future();
  std::thread([promise, workspace = request.workspace_id, provider = request.provider] {
    promise->set_value(read_key(workspace, provider));
  }).detach();
  // Waits for the key or for a stop, whichever comes first: false when stopped.
  const auto key_read = [&reading, &abort] {
    // Once taken, the future holds nothing more to wait for.
    while (reading.valid() && reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // The key is polled, so it may be noticed about 2 ms after it arrives.
      if (!abort.wait(std::chrono::milliseconds(2))) return false;
    }
    return true;
  };
  std::optional<Result<Endpoint>> endpoint;
  // A future can be read only once, so the endpoint is kept after the first call. Call key_read
  // first and go on only if it gave true: otherwise get() would block here and a stop would go
  // unheard.
  const auto resolve = [&]() -> const Result<Endpoint>& {
    if (!endpoint) endpoint = endpoint_with_key(request.provider, request.base_url, reading.get());
    return *endpoint;
  };
  const auto early = endpoint_before_key(request.provider, request.base_url);
  // The error is taken from resolve(), which has seen how the key read went, and not from `early`.
  // This relies on endpoint_with_key failing whenever endpoint_before_key does.
  if (!early) {
    if (!key_read()) return cancelled<ChatResponse>();
    return {false, Error{resolve().error()}};
  }
  HttpRequest http = chat_request(*early, request);
  // chat_request made its headers from an endpoint without a key. They are replaced here, and the
  // authentication headers follow from the function given to the send below.
  http.headers = {"Content-Type: application/json"};
  const std::string host = host_of(http.url);
  StreamReader reader(early->openai_format, host, on_token);
  const Sent sent = send_with_one_retry(
      http, abort, [&reader](std::string_view chunk) { return reader.feed(chunk); },
      [&]() -> std::optional<std::vector<std::string>> {
        // Giving nothing holds the request back, whether for a stop or for a bad key or endpoint;
        // the checks after the send find out which.
        if (!key_read() || !resolve()) return std::nullopt;
        return auth_headers(resolve().value());
      });
  // A stop outranks every other result, even a finished answer. key_read is asked again because a
  // connection can fail before the key is in: if it fails after 5 ms and the keyring reports an
  // error after 200 ms, the keyring error is the answer.
  if (sent.end == Sent::End::aborted || abort.aborted() || !key_read()) return cancelled<ChatResponse>();
  const auto& resolved = resolve();
  if (!resolved) return {false, Error{resolved.error()}};
  switch (sent.end) {
    case Sent::End::aborted:
    case Sent::End::withheld:
      return cancelled<ChatResponse>();
    case Sent::End::stopped:
      // feed returns false only with error_ set, so there is an error to read here.
      return failure<ChatResponse>(*reader.error(), resolved.value());
    case Sent::End::failed:
      return failure<ChatResponse>(sent.error, resolved.value());
    case Sent::End::broke_off:
      return failure<ChatResponse>("Stream from " + host + " broke off: " + sent.error, resolved.value());
    case Sent::End::done:
      break;
  }
  return {false, reader.response()};
}

// Anything but an object with a "data" array gives an empty list, and elements without a text id
// are passed over. For the official endpoint "gpt-4o" stays and "text-embedding-3-small" goes.
std::vector<std::string> model_ids(const Json& list, bool official_openai) {
  std::vector<std::string> ids;
  const auto data = list.is_object() ? list.find("data") : list.end();
  if (data == list.end() || !data->is_array()) return ids;
  for (const auto& element : *data) {
    const auto id = element.is_object() ? element.find("id") : element.end();
    if (id == element.end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    if (official_openai) {
      const bool chat_model = text.starts_with("gpt-") || text.starts_with("chatgpt-") || text.starts_with("o1") ||
                              text.starts_with("o3") || text.starts_with("o4");
      if (!chat_model) continue;
    }
    ids.push_back(text);
  }
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring repeats, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Unlike run_chat, this resolves the endpoint with its key before it connects, on the calling
// thread; a stop during that is noticed once it is done.
Outcome<std::vector<std::string>> list_models(const std::string& workspace_id, const std::string& provider,
                                              const std::optional<std::string>& base_url, const Abort& abort) {
  using Ids = std::vector<std::string>;
  auto endpoint = resolve_endpoint(workspace_id, provider, base_url);
  if (abort.aborted()) return cancelled<Ids>();
  if (!endpoint) return {false, Error{endpoint.error()}};
  const Endpoint& e = endpoint.value();
  const std::string url = e.openai_format ? e.base + "/models" : e.base + "/v1/models?limit=1000";
  const std::string host = host_of(url);
  // A model list is small; one far larger than any real one is not read on.
  constexpr std::size_t kCap = 64 << 20;
  std::string body;
  const Sent sent =
      send_with_one_retry({"GET", url, auth_headers(e), std::nullopt}, abort, [&body](std::string_view c) {
        // Checked before the append, so the body stays within 67108864 bytes. Returning false ends
        // the transfer as `stopped`, which is answered below as a list that is too large.
        if (body.size() + c.size() > kCap) return false;
        body.append(c);
        return true;
      });
  const std::string unreadable = host + " sent an unreadable model list: ";
  switch (sent.end) {
    case Sent::End::aborted:
    case Sent::End::withheld:  // no gate here
      return cancelled<Ids>();
    case Sent::End::stopped:
      return failure<Ids>(unreadable + "the list is larger than 64 MiB", e);
    case Sent::End::failed:
      return failure<Ids>(sent.error, e);
    case Sent::End::broke_off:
      return failure<Ids>(unreadable + sent.error, e);
    case Sent::End::done:
      break;
  }
  // Stray bytes are mended first so that they alone do not spoil the list. Parsing does not throw
  // here; a bad body comes back as discarded.
  const auto json = Json::parse(valid_utf8(body), nullptr, false);
  if (json.is_discarded()) return failure<Ids>(unreadable + "the body is not JSON", e);
  return {false, model_ids(json, e.official_openai)};
}

}  // namespace tavelo::assist
