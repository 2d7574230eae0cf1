/*
 * Lets one process per identifier own a Unix socket and has later launches pass their arguments to
 * it. At init, claim_in checks the folder and claim either forwards the request, becomes the
 * listener, or gives up and runs alone. A primary wraps its socket in a Server, whose GLib sources
 * accept connections, collect bytes until end of stream and pass the decoded request to the
 * callback. Server::State owns the connections, and each source's callback gets a raw pointer into
 * it, so sources are destroyed before the data they point to.
 */
#include "platform/services/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <nlohmann/json.hpp>

namespace platform {
namespace single_instance {
namespace {

// Two seconds for each blocking socket call of the launching side, so a stuck instance cannot hang
// a new launch.
constexpr timeval kIoTimeout{2, 0};

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 bytes is the longest
  // path taken.
  if (p.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

int new_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIoTimeout, sizeof kIoTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
  }
  return fd;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would end the
    // process. A send may take only part of the text, hence the loop.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands the request to the running instance; errno of the connect on failure.
int forward(const sockaddr_un& addr, const LaunchRequest& request) {
  const int fd = new_socket();
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, as close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return e;
  }
  // Once a listener has the connection, the request is its to handle: this
  // launch ends even when the running instance is busy for a moment.
  const bool sent = write_all(fd, encode(request));
  const int e = sent ? 0 : errno;
  ::close(fd);
  // claim reads ENOENT and ECONNREFUSED as "nobody listens" and unlinks the path. Here the connect
  // had succeeded, so a send that fails with either is reported as EPIPE to keep the socket in
  // place.
  return sent ? 0 : (e == ENOENT || e == ECONNREFUSED ? EPIPE : e);
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& runtime_dir, const std::string& identifier) {
  return runtime_dir / (identifier + ".sock");
}

Claim claim(const std::filesystem::path& path, const LaunchRequest& request) {
  const auto addr = address_of(path);
  if (!addr) return Claim{Role::standalone, -1, "socket path too long"};

  // The second pass serves a lost race: if another launch binds between our failed connect and our
  // bind, we get EADDRINUSE and forward to it on the next turn.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int e = forward(*addr, request);
    if (e == 0) return Claim{Role::forwarded, -1, {}};
    // Other errors, such as a timeout, do not prove the socket stale, so it is left alone.
    if (e != ENOENT && e != ECONNREFUSED) return Claim{Role::standalone, -1, std::strerror(e)};

    // Nobody listens: whatever is at the path is stale.
    ::unlink(path.c_str());
    const int fd = new_socket();
    if (fd < 0) return Claim{Role::standalone, -1, std::strerror(errno)};
    // bind fails on a path that exists, even a dead socket, which is why the path was unlinked
    // first.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && ::listen(fd, 8) == 0) {
      ::chmod(path.c_str(), 0600);
      return Claim{Role::primary, fd, {}};
    }
    const int bind_error = errno;
    ::close(fd);
    // Another launch bound it first: hand our request to that one.
    if (bind_error != EADDRINUSE) return Claim{Role::standalone, -1, std::strerror(bind_error)};
  }
  return Claim{Role::standalone, -1, "no instance answered"};
}

Claim claim_in(const std::filesystem::path& runtime_dir, const std::string& identifier, const LaunchRequest& request) {
  if (auto ok = private_runtime_folder(runtime_dir); !ok) return Claim{Role::standalone, -1, ok.error()};
  return claim(socket_path(runtime_dir, identifier), request);
}

std::string encode(const LaunchRequest& request) {
  // Arguments and folder names are bytes, and the JSON writer throws on any
  // that are not UTF-8: a launch must be handed over whatever it was given.
  const nlohmann::json message = {{"args", request.args}, {"cwd", request.cwd}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LaunchRequest> decode(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  // Only text that is not a JSON object is refused. Beyond that decoding is lenient: arguments
  // that are not strings are skipped, and a missing cwd stays empty.
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  LaunchRequest request;
  if (auto it = message.find("args"); it != message.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) request.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = message.find("cwd"); it != message.end() && it->is_string()) request.cwd = it->get<std::string>();
  return request;
}

namespace {

constexpr std::size_t kMaxRequest = 1 << 20;

// Sources hold this object's address, so it must not move; std::list keeps its elements in place.
struct Connection {
  Server::State* server = nullptr;
  int fd = -1;
  std::string received;
  GSource* io = nullptr;
  GSource* deadline = nullptr;
};

GSource* attach(GSource* source, GMainContext* context, GSourceFunc fn, gpointer data) {
  // The source does not own `data`; whoever owns it must destroy the source first.
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, context);
  return source;
}

void destroy(GSource*& source) {
  if (source == nullptr) return;
  // Destroying detaches the source from its context; the unref gives up the reference held since
  // creation. The pointer is cleared, so a second call does nothing.
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

struct Server::State {
  int listen_fd = -1;
  Handler handler;
  std::chrono::milliseconds deadline;
  GMainContext* context = nullptr;
  GSource* accepting = nullptr;
  std::list<Connection> connections;

  void drop(Connection& c) {
    destroy(c.io);
    destroy(c.deadline);
    ::close(c.fd);
    // Compares by address and ends the life of `c`, so nothing may use it afterwards.
    connections.remove_if([&](const Connection& other) { return &other == &c; });
  }
};

namespace {

gboolean on_deadline(gpointer data) {
  auto* c = static_cast<Connection*>(data);
  c->server->drop(*c);
  // drop has already destroyed this source; GLib holds its own reference while the callback runs.
  return G_SOURCE_REMOVE;
}

// Takes what the client has sent so far; the request is whole at end of stream.
gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now: what arrived stays in `received` until the next wake-up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // A request of exactly 1048576 bytes still passes; one byte more ends the connection without
    // decoding.
    if (n > 0 && c->received.size() + static_cast<std::size_t>(n) <= kMaxRequest) {
      c->received.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // End of stream, an error, or more than any launch sends.
    Server::State* server = c->server;
    // Decoded before the drop, which frees the received text; `server` was copied out of the
    // connection for the same reason.
    const auto request = n == 0 ? decode(c->received) : std::nullopt;
    server->drop(*c);
    // Last, as the handler may end the run and the server with it.
    if (request && server->handler) server->handler(*request);
    return G_SOURCE_REMOVE;
  }
}

gboolean on_incoming(gint fd, GIOCondition, gpointer data) {
  auto* server = static_cast<Server::State*>(data);
  for (;;) {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0 && errno == EINTR) continue;
    // Normally the queue is empty. The listening socket is non-blocking, so this returns to the
    // loop instead of waiting for a client.
    if (accepted < 0) return G_SOURCE_CONTINUE;
    Connection& c = server->connections.emplace_back();
    c.server = server;
    c.fd = accepted;
    c.io = attach(g_unix_fd_source_new(accepted, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
                  server->context, G_SOURCE_FUNC(on_readable), &c);
    // Set once at accept and not renewed by reads, so a client sending a byte at a time is cut off
    // as well.
    c.deadline =
        attach(g_timeout_source_new(static_cast<guint>(server->deadline.count())), server->context, on_deadline, &c);
  }
}

}  // namespace

Server::Server(int listen_fd, Handler on_request, std::chrono::milliseconds deadline)
    : state_(std::make_unique<State>()) {
  state_->listen_fd = listen_fd;
  state_->handler = std::move(on_request);
  state_->deadline = deadline;
  // Takes a reference to the thread's default context, or the global one if none is set; the
  // destructor gives it back.
  state_->context = g_main_context_ref_thread_default();
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  state_->accepting = attach(g_unix_fd_source_new(listen_fd, G_IO_IN), state_->context,
                             G_SOURCE_FUNC(on_incoming), state_.get());
}

Server::~Server() {
  while (!state_->connections.empty()) state_->drop(state_->connections.front());
  // Must go before the state is freed, as its callback holds a pointer to it.
  destroy(state_->accepting);
  ::close(state_->listen_fd);
  g_main_context_unref(state_->context);
}

}  // namespace single_instance

namespace {

struct Listener {
  SecondInstanceCallback callback;
  std::unique_ptr<single_instance::Server> server;
};

LaunchRequest this_launch() {
  LaunchRequest request;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    // Arguments are NUL-terminated: "app\0-x\0" gives "app" and "-x". Without a final NUL, substr
    // clips the oversized count at the end.
    request.args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  // If the folder cannot be read, the path is empty instead of an exception.
  request.cwd = std::filesystem::current_path(ec).string();
  return request;
}

}  // namespace

Service single_instance_service(SecondInstanceCallback on_second_instance) {
  auto listener = std::make_shared<Listener>();
  listener->callback = std::move(on_second_instance);
  Service s;
  s.name = "single-instance";
  s.init = [listener](App& app) -> Result<void> {
    const auto claim = single_instance::claim_in(app.paths().runtime, app.context().identity.identifier, this_launch());
    switch (claim.role) {
      case single_instance::Role::forwarded:
        // Ends the process inside init, so nothing after this service gets to start.
        std::exit(0);
      case single_instance::Role::primary:
        listener->server =
            std::make_unique<single_instance::Server>(claim.fd, [l = listener.get(), &app](const LaunchRequest& r) {
              if (l->callback) l->callback(app, r);
            });
        break;
      case single_instance::Role::standalone:
        break;
    }
    return {};
  };
  s.on_exit = [listener](App& app) {
    // Only the primary has a server, so a standalone process leaves the other instance's socket
    // file alone.
    if (!listener->server) return;
    listener->server.reset();
    ::unlink(single_instance::socket_path(app.paths().runtime, app.context().identity.identifier).c_str());
  };
  return s;
}

}  // namespace platform
