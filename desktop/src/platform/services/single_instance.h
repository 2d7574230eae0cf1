#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
// any other service starts. Runs on the main loop.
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

std::filesystem::path socket_path(const std::filesystem::path& runtime_dir, const std::string& identifier);
Claim claim(const std::filesystem::path& path, const LaunchRequest& request);
// Reads one request from an accepted connection.
std::optional<LaunchRequest> receive(int connection_fd);

}  // namespace single_instance
}  // namespace platform
