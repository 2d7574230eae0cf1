#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assist/endpoint.h"

namespace tavelo::assist {

// Stops one command's network work from another thread at once: a stalled
// read or the pause before a retry wakes as soon as `abort` is called.
class Abort {
 public:
  Abort();
  ~Abort();
  Abort(const Abort&) = delete;
  Abort& operator=(const Abort&) = delete;

  void abort();
  bool aborted() const { return aborted_.load(); }
  int fd() const { return fd_; }
  // Waits for the time given; false when aborted before or during the wait.
  bool wait(std::chrono::milliseconds time) const;

 private:
  std::atomic<bool> aborted_{false};
  int fd_;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
};

// The provider's authentication headers for an endpoint.
std::vector<std::string> auth_headers(const Endpoint& endpoint);

// How a sent request ended. A successful status's body goes to `on_body`
// piece by piece as it arrives; `on_body` answering false stops the transfer.
struct Sent {
  enum class End {
    done,       // a 2xx status whose whole body was read
    aborted,    // Abort::abort was called
    stopped,    // on_body asked to stop
    failed,     // no response, or a failing status: `error` words it
    broke_off,  // a 2xx status whose body could not be read to its end: `error` is why
    withheld,   // the gate let no request go out
  };
  End end = End::done;
  std::string error;
};

using BodySink = std::function<bool(std::string_view chunk)>;

// Asked on the first attempt once its connection is up, before the request
// goes out (the connection is made meanwhile): the headers to add to the
// request, this attempt's and a retry's, or nothing to send no request.
using Gate = std::function<std::optional<std::vector<std::string>>()>;

// One request, and once more after 600 ms when the first answer is a 5xx.
Sent send_with_one_retry(const HttpRequest& request, const Abort& abort, const BodySink& on_body,
                         const Gate& gate = nullptr);

// A failing status's text for the host, from the body bytes and its Content-Type.
std::string describe_failure(const std::string& host, long status, std::string_view body,
                             const std::string& content_type);

// Body bytes as UTF-8 text: a byte-order mark wins, then the charset of the
// Content-Type, then UTF-8; bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view body, const std::string& content_type);

// UTF-8 with invalid sequences (and NUL bytes) replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Whether valid_utf8 would give the bytes back unchanged.
bool is_utf8(std::string_view bytes);

}  // namespace tavelo::assist
