#include "platform/services/single_instance.h"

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
#include <nlohmann/json.hpp>

namespace platform {
namespace single_instance {
namespace {

constexpr timeval kIoTimeout{2, 0};

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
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
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Hands the request to the running instance; errno of the connect on failure.
int forward(const sockaddr_un& addr, const LaunchRequest& request) {
  const int fd = new_socket();
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  // Once a listener has the connection, the request is its to handle: this
  // launch ends even when the running instance is busy for a moment.
  const nlohmann::json message = {{"args", request.args}, {"cwd", request.cwd}};
  const bool sent = write_all(fd, message.dump());
  const int e = sent ? 0 : errno;
  ::close(fd);
  return sent ? 0 : (e == ENOENT || e == ECONNREFUSED ? EPIPE : e);
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& runtime_dir, const std::string& identifier) {
  return runtime_dir / (identifier + ".sock");
}

Claim claim(const std::filesystem::path& path, const LaunchRequest& request) {
  const auto addr = address_of(path);
  if (!addr) return Claim{Role::standalone, -1, "socket path too long"};

  for (int attempt = 0; attempt < 2; ++attempt) {
    const int e = forward(*addr, request);
    if (e == 0) return Claim{Role::forwarded, -1, {}};
    if (e != ENOENT && e != ECONNREFUSED) return Claim{Role::standalone, -1, std::strerror(e)};

    // Nobody listens: whatever is at the path is stale.
    ::unlink(path.c_str());
    const int fd = new_socket();
    if (fd < 0) return Claim{Role::standalone, -1, std::strerror(errno)};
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

std::optional<LaunchRequest> receive(int connection_fd) {
  ::setsockopt(connection_fd, SOL_SOCKET, SO_RCVTIMEO, &kIoTimeout, sizeof kIoTimeout);
  ::setsockopt(connection_fd, SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
  const std::string text = read_to_end(connection_fd, 1 << 20);
  const auto message = nlohmann::json::parse(text, nullptr, false);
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

}  // namespace single_instance

namespace {

struct Listener {
  App* app = nullptr;
  SecondInstanceCallback callback;
  int fd = -1;
  guint source = 0;
};

LaunchRequest this_launch() {
  LaunchRequest request;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    request.args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  request.cwd = std::filesystem::current_path(ec).string();
  return request;
}

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return G_SOURCE_CONTINUE;
  const auto request = single_instance::receive(connection);
  ::close(connection);
  if (request && listener->callback) listener->callback(*listener->app, *request);
  return G_SOURCE_CONTINUE;
}

}  // namespace

Service single_instance_service(SecondInstanceCallback on_second_instance) {
  auto listener = std::make_shared<Listener>();
  listener->callback = std::move(on_second_instance);
  Service s;
  s.name = "single-instance";
  s.init = [listener](App& app) -> Result<void> {
    const auto& runtime = app.paths().runtime;
    std::error_code ec;
    if (!std::filesystem::exists(runtime, ec)) {
      std::filesystem::create_directories(runtime, ec);
      ::chmod(runtime.c_str(), 0700);
    }
    const auto path = single_instance::socket_path(runtime, app.context().identity.identifier);
    const auto claim = single_instance::claim(path, this_launch());
    switch (claim.role) {
      case single_instance::Role::forwarded:
        std::exit(0);
      case single_instance::Role::primary:
        listener->app = &app;
        listener->fd = claim.fd;
        listener->source = g_unix_fd_add(claim.fd, G_IO_IN, on_connection, listener.get());
        break;
      case single_instance::Role::standalone:
        break;
    }
    return {};
  };
  s.on_exit = [listener](App& app) {
    if (listener->fd < 0) return;
    g_source_remove(listener->source);
    ::close(listener->fd);
    listener->fd = -1;
    ::unlink(single_instance::socket_path(app.paths().runtime, app.context().identity.identifier).c_str());
  };
  return s;
}

}  // namespace platform
