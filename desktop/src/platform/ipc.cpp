#include "platform/ipc.h"

#include <charconv>

#include "platform/json_read.h"

namespace platform {

void Reply::resolve(const Json& value) {
  if (answered_.exchange(true)) return;
  send_value(value);
}

void Reply::reject(const std::string& message) {
  if (answered_.exchange(true)) return;
  send_error(message);
}

namespace {

class MainThreadReply final : public Reply, public std::enable_shared_from_this<MainThreadReply> {
 public:
  MainThreadReply(std::unique_ptr<Reply> reply, MainLoop loop) : reply_(std::move(reply)), loop_(std::move(loop)) {}

 protected:
  void send_value(const Json& value) override {
    on_main([value](Reply& r) { r.resolve(value); });
  }
  void send_error(const std::string& message) override {
    on_main([message](Reply& r) { r.reject(message); });
  }

 private:
  void on_main(std::function<void(Reply&)> give) {
    if (loop_.is_current()) return give(*reply_);
    // The posted work holds the handle, so the reply outlives the answer.
    loop_.post([self = shared_from_this(), give = std::move(give)] { give(*self->reply_); });
  }

  std::unique_ptr<Reply> reply_;
  MainLoop loop_;
};

}  // namespace

std::shared_ptr<Reply> main_thread_reply(std::unique_ptr<Reply> reply, MainLoop loop) {
  auto* handle = new MainThreadReply(std::move(reply), loop);
  return std::shared_ptr<MainThreadReply>(handle, [loop](MainThreadReply* last) {
    if (loop.is_current()) {
      delete last;
    } else {
      loop.post([last] { delete last; });
    }
  });
}

std::optional<std::uint32_t> Channel::parse(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

Channel::Channel(std::uint32_t id, Runtime runtime, PageSink sink)
    : id_(id), runtime_(std::move(runtime)), sink_(std::move(sink)) {}

namespace {

// The start of a frame's text. Only numbers go in by hand; every value comes
// from the JSON library.
std::string frame_head(std::uint32_t id, std::uint64_t index) {
  return R"({"kind":"channel","id":)" + std::to_string(id) + R"(,"index":)" + std::to_string(index);
}

}  // namespace

Channel::~Channel() {
  std::lock_guard guard(lock_);
  bool first = false;
  {
    std::lock_guard waiting(outgoing_->lock);
    first = outgoing_->run.empty();
    outgoing_->end = frame_head(id_, next_index_++) + R"(,"end":true})";
  }
  if (first) post();
}

void Channel::send(const Json& message) {
  // Written on the sender's thread: the main loop only joins the texts.
  send_text(page_text(message));
}

void Channel::send_text(std::string_view text) {
  std::lock_guard guard(lock_);
  bool first = false;
  {
    std::lock_guard waiting(outgoing_->lock);
    first = outgoing_->run.empty();
    if (first) {
      outgoing_->run = frame_head(id_, next_index_) + R"(,"messages":[)";
    } else {
      outgoing_->run += ',';
    }
    outgoing_->run += text;
    ++next_index_;
  }
  if (first) post();
}

// Called with the channel's lock held when the first message (or the end mark)
// starts waiting, so runs reach the main loop in index order. The post thus
// comes before anything the sender posts after this message (a call's answer,
// say), and it hands over every message sent up to the moment it runs. It is
// made without the waiting messages' lock: a runtime may run the work at once.
void Channel::post() {
  runtime_.post_main([sink = sink_, outgoing = outgoing_] {
    std::string run;
    std::string end;
    {
      std::lock_guard taken(outgoing->lock);
      run.swap(outgoing->run);
      end.swap(outgoing->end);
    }
    if (!run.empty()) sink(run.append("]}"));
    if (!end.empty()) sink(std::move(end));
  });
}

std::string page_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace platform

namespace platform {
namespace {

// The code unit of a "\uXXXX" escape starting at text[i], or -1.
int escaped_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || (text[i + 1] != 'u' && text[i + 1] != 'U')) return -1;
  int value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

// The field `key` of the call's arguments; nullptr when it is absent or null.
Result<const Json*> field(const Json& args, const char* key) {
  if (!args.is_null() && !args.is_object()) return Error{"the arguments must be an object"};
  if (args.is_null()) return static_cast<const Json*>(nullptr);
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<std::string> text_field(const Json& args, const char* key) {
  auto v = field(args, key);
  if (!v) return Error{v.error()};
  if (v.value() == nullptr) return Error{std::string("missing argument `") + key + "`"};
  if (!v.value()->is_string()) return Error{std::string("argument `") + key + "` must be a string"};
  return v.value()->get<std::string>();
}

namespace {

std::string unescape_pointer_token(const std::string& token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size()) {
      out += token[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

// The repeats inside the message's "args", by argument and place within it.
std::map<std::string, RepeatedKeys, std::less<>> repeats_in_arguments(const RepeatedKeysByPointer& repeats) {
  std::map<std::string, RepeatedKeys, std::less<>> out;
  constexpr std::string_view kArgs = "/args/";
  for (const auto& [at, keys] : repeats) {
    if (!at.starts_with(kArgs)) continue;
    const std::string rest = at.substr(kArgs.size());
    const auto slash = rest.find('/');
    const std::string argument = unescape_pointer_token(rest.substr(0, slash));
    out[argument][slash == std::string::npos ? "" : rest.substr(slash)] = keys;
  }
  return out;
}

}  // namespace

bool read_call_message(std::string_view json_text, Invoke& call) {
  RepeatedKeysByPointer repeats;
  const auto message = read_json(replace_lone_surrogates(json_text), &repeats);
  const auto cmd = message.is_object() ? message.find("cmd") : message.end();
  if (cmd == message.end() || !cmd->is_string()) return false;
  call.command = cmd->get<std::string>();
  if (message.contains("bytes")) {
    call.bytes_payload = true;
  } else {
    const auto a = message.find("args");
    call.args = a != message.end() && a->is_object() ? *a : Json::object();
    call.repeated_keys = repeats_in_arguments(repeats);
  }
  return true;
}

void answer(Invoke& call, const Result<Json>& result) {
  if (result) {
    call.reply->resolve(result.value());
  } else {
    call.reply->reject(result.error());
  }
}

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    const int unit = escaped_unit(text, i);
    if (unit < 0) {  // another escape: copy it whole
      out += c;
      if (i + 1 < text.size()) out += text[++i];
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const int next = escaped_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out.append((high || low) ? std::string_view("\\ufffd") : text.substr(i, 6));
    i += 5;
  }
  return out;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: {
      std::string text = value.dump();
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

}  // namespace platform
