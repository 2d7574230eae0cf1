#pragma once

// A stand-in for an AI provider on loopback: each connection it accepts gets
// the next scripted answer, written step by step, and every request is kept
// for the test to read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Step {
  enum class Kind { send, pause, stall, gate };
  Kind kind;
  std::string bytes;  // send
  int ms = 0;         // pause
};

// What one connection is answered with.
using Script = std::vector<Step>;

inline Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes), 0}; }
inline Step pause(int ms) { return {Step::Kind::pause, "", ms}; }
// Writes nothing more until the client goes away.
inline Step stall() { return {Step::Kind::stall, "", 0}; }
// Waits until the test opens the gate.
inline Step gate() { return {Step::Kind::gate, "", 0}; }

// A whole response with a length; `headers` are extra "Name: value\r\n" lines.
inline Script answer(int status, const std::string& body, const std::string& headers = "") {
  // The length is counted from the body, so `answer(200, R"({"data":[]})")` sends Content-Length:
  // 11. Connection: close matches serve(), which handles one request per connection and then
  // closes it.
  return {send("HTTP/1.1 " + std::to_string(status) + " Status\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)};
}

// The head of a streamed response; the body follows until the connection closes.
inline Step stream_head(const std::string& type = "text/event-stream") {
  // With no Content-Length, later steps can pause, gate or stall in the middle of the body.
  return send("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n");
}

struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeProvider {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. Listening starts before
  // the constructor returns, so a client may connect at once. The thread starts in the body, after
  // members declared below acceptor_, such as lock_, have been constructed.
  explicit FakeProvider(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeProvider() {
    // The order matters: the flag releases stalled connections, the gate releases waiting ones,
    // and the shutdown wakes the blocked accept. Joining the acceptor first means connections_ can
    // no longer grow while it is walked. A pause still runs to its end.
    stopping_ = true;
    open_gate();
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listener_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<Recorded> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }
  void open_gate() {
    std::lock_guard guard(lock_);
    // The gate stays open once opened, so a gate step reached later passes straight through.
    gate_open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` connections have ended on the client's side or ours.
  void wait_closed(int count) {
    std::unique_lock guard(lock_);
    // There is no timeout: a count that is never reached blocks the test.
    changed_.wait(guard, [&] { return closed_ >= count; });
  }
  // Waits until `count` requests have come in.
  void wait_requests(std::size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return requests_.size() >= count; });
  }

 private:
  void accept_loop() {
    for (std::size_t n = 0;; ++n) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      // Scripts go by accept order, not by request. With two scripts, the third connection gets
      // status 599, and with an empty list the first one already does.
      Script script = n < scripts_.size() ? scripts_[n] : answer(599, "no more answers scripted");
      // The script moves into the thread's own closure, so serve() can hold a reference to it for
      // as long as it runs.
      connections_.emplace_back([this, fd, script = std::move(script)] { serve(fd, script); });
    }
  }

  void serve(int fd, const Script& script) {
    read_request(fd);
    for (const Step& step : script) {
      // MSG_NOSIGNAL keeps a client that has hung up from killing the test with SIGPIPE. The
      // result is dropped, and the script goes on to its next step.
      if (step.kind == Step::Kind::send) {
        (void)!::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
      } else if (step.kind == Step::Kind::pause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
      } else if (step.kind == Step::Kind::gate) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return gate_open_; });
      } else {
        char c;
        // Polls in 50 ms slices so that stopping_ is noticed even when the client stays silent.
        // Bytes that arrive are thrown away one at a time; a result of 0 or less from recv ends
        // the stall.
        while (!stopping_) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 50) > 0 && recv(fd, &c, 1, 0) <= 0) break;
        }
      }
    }
    close(fd);
    std::lock_guard guard(lock_);
    ++closed_;
    changed_.notify_all();
  }

  void read_request(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t head_end;
    // The head may arrive in several pieces, so the whole buffer is searched again after each
    // read. A client that leaves before the blank line is not recorded as a request.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, n);
    }
    Recorded r;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    // The target lies between the first and last space: in "POST /v1/x HTTP/1.1" these are at 4
    // and 10, which gives the 5 characters "/v1/x".
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      // The end moves on before the line is examined, so skipping a line without a colon cannot
      // loop forever. The last header has no line break left in head; npos then takes the rest and
      // ends the loop.
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    const std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // Body bytes that came along with the head are kept, and only the remainder is read. If the
    // client leaves early, the shorter body is still recorded.
    r.body = data.substr(head_end + 4);
    while (r.body.size() < length) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      r.body.append(buffer, n);
    }
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(r));
    changed_.notify_all();
  }

  std::vector<Script> scripts_;
  int listener_;
  int port_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Recorded> requests_;
  bool gate_open_ = false;
  int closed_ = 0;
};
