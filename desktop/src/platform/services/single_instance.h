#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace platform {

// What a later launch hands to the running instance.
struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

using SecondInstanceCallback = std::function<void(App&, const LaunchRequest&)>;

// The first launch listens on a Unix socket named after the identifier in the
// runtime folder; a later launch hands its arguments over and exits 0 before
// any other service starts. Without a private runtime folder the app runs
// without the socket. Requests are taken on the main loop without blocking it.
Service single_instance_service(SecondInstanceCallback on_second_instance);

// The socket logic, apart from the event loop.
namespace single_instance {

enum class Role {
  primary,     // listening; `fd` is the listening socket
  forwarded,   // a running instance took the request; this process should end
  standalone,  // the running instance could not be reached; run without listening
};

struct Claim {
  Role role;
  int fd = -1;
  std::string error;  // why standalone
};

// The whole time a later launch has to hand over its request.
constexpr std::chrono::milliseconds kRequestDeadline{2000};

std::filesystem::path socket_path(const std::filesystem::path& runtime_dir, const std::string& identifier);
Claim claim(const std::filesystem::path& path, const LaunchRequest& request);
// The claim of the identifier's socket in the runtime folder; standalone when
// the folder is not private to this user.
Claim claim_in(const std::filesystem::path& runtime_dir, const std::string& identifier, const LaunchRequest& request);

// The request on the wire: JSON, with bytes that are not UTF-8 as U+FFFD.
std::string encode(const LaunchRequest& request);
std::optional<LaunchRequest> decode(std::string_view text);

// Takes requests on a listening socket from the calling thread's main context.
// Every read is non-blocking, so no client ever holds the loop; a connection
// that has not sent its whole request within `deadline` is dropped.
class Server {
 public:
  using Handler = std::function<void(const LaunchRequest&)>;
  Server(int listen_fd, Handler on_request, std::chrono::milliseconds deadline = kRequestDeadline);
  ~Server();  // closes the listening socket and every open connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace single_instance
}  // namespace platform
