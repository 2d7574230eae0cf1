#pragma once

// The page <-> shell bridge as the rest of the shell sees it: a call with its
// JSON arguments and one answer, channels from the shell to the page, and the
// work runtime that async commands run on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

using Json = nlohmann::ordered_json;

// The one answer of a call. Resolving or rejecting twice answers only once.
class Reply {
 public:
  virtual ~Reply() = default;
  void resolve(const Json& value);
  void reject(const std::string& message);
  bool answered() const { return answered_.load(); }

 protected:
  virtual void send_value(const Json& value) = 0;
  virtual void send_error(const std::string& message) = 0;

 private:
  std::atomic<bool> answered_{false};
};

// Runs work off the main thread and brings results back to it.
struct Runtime {
  std::function<void(std::function<void()>)> spawn;      // on a worker thread
  std::function<void(std::function<void()>)> post_main;  // on the main loop, in posting order
};

// The main loop as a reply sees it: running work there (the work is also
// destroyed there) and telling whether the caller is on it.
struct MainLoop {
  std::function<void(std::function<void()>)> post;
  std::function<bool()> is_current;
};

// The handle of a call's reply for a backend whose replies may be touched on
// the main thread only. Any thread may hold, answer and drop the handle: an
// answer is carried to the main loop and given there, and `reply` is deleted
// there once the last holder has let go, wherever that was.
std::shared_ptr<Reply> main_thread_reply(std::unique_ptr<Reply> reply, MainLoop loop);

// Delivers one message to the page (main thread only), already written as
// JSON text, so the main loop that carries it only moves bytes.
using PageSink = std::function<void(std::string json_text)>;

// JSON text of a value for the page; texts that are not UTF-8 get replacement
// characters instead of failing the whole message.
std::string page_text(const Json& value);

// A one-way stream to the page made for one call. Messages are numbered from
// 0 in sending order; the end mark follows when the last holder lets go.
// May be used from any thread: delivery goes through the main loop.
//
// On the wire, the messages sent before the main loop takes them go over as
// one run: {"kind":"channel","id":I,"index":N,"messages":[mN, mN+1, ...]},
// message k of the run having index N+k; the end mark is its own frame
// {"kind":"channel","id":I,"index":N,"end":true}. A streamed answer's tokens
// thus cost the page one frame per burst instead of one per token.
class Channel {
 public:
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  // "__CHANNEL__:<id>" with a decimal id from 0 to 4294967295 ("+" allowed).
  static std::optional<std::uint32_t> parse(std::string_view text);

  Channel(std::uint32_t id, Runtime runtime, PageSink sink);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::uint32_t id() const { return id_; }
  void send(const Json& message);
  // A message already written as JSON text in UTF-8, for senders that write
  // many of one shape themselves.
  void send_text(std::string_view json_text);

 private:
  // What waits for the main loop: the open run of messages (its frame's text
  // without the closing "]}"; empty when none) and the end mark. One post
  // carries all of it: a post per message would cost more than the messages.
  struct Outgoing {
    std::mutex lock;
    std::string run;
    std::string end;
  };
  void post();

  std::uint32_t id_;
  Runtime runtime_;
  PageSink sink_;
  std::mutex lock_;
  std::uint64_t next_index_ = 0;
  std::shared_ptr<Outgoing> outgoing_ = std::make_shared<Outgoing>();
};

class Window;

// The keys an object of a call's arguments holds more than once, by the
// object's JSON pointer within one argument's value ("" for the value itself),
// each in the order its repeat came. The JSON value keeps the last of them;
// a reader of a record refuses a field given twice.
using RepeatedKeys = std::map<std::string, std::vector<std::string>>;

// One call of the page.
struct Invoke {
  std::string command;                                             // "mirror_scan", or "plugin:<service>|<operation>"
  Json args;                                                       // an object, unless `bytes_payload`
  bool bytes_payload = false;                                      // the page sent raw bytes instead of an object
  std::map<std::string, RepeatedKeys, std::less<>> repeated_keys;  // by argument key; most calls have none
  Window* window = nullptr;                                        // the calling window
  std::shared_ptr<Reply> reply;
  Runtime runtime;
  PageSink sink;  // for channels made from the arguments
};

}  // namespace platform

namespace platform {

// Reading a service operation's arguments: the field `key`, nullptr when it
// is absent or null; and a field that must be a text.
Result<const Json*> field(const Json& args, const char* key);
Result<std::string> text_field(const Json& args, const char* key);

// Reads one message of the page's bridge, {"cmd", "args"} or {"cmd", "bytes"},
// into the call's command, arguments and payload kind; false when the text is
// not such a message.
bool read_call_message(std::string_view json_text, Invoke& call);

// Resolves the call with the value, or rejects it with the error text.
void answer(Invoke& call, const Result<Json>& result);

// JSON text from the page may hold a lone UTF-16 surrogate escape ("\ud800"),
// which JSON readers refuse; each becomes U+FFFD so the call still goes through.
std::string replace_lone_surrogates(std::string_view json_text);

// How the JSON reader names a value it did not expect: "null", "boolean `true`",
// "integer `42`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

}  // namespace platform
