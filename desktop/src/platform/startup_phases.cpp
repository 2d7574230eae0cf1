/*
 * Prints named time stamps to stdout when an environment variable turns them on.
 */
#include "platform/startup_phases.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform {

bool phases_enabled() {
  // Read once, at the first call; later changes to the environment have no effect. An empty value
  // counts as off.
  static const bool enabled = [] {
    const char* value = std::getenv("TAVELO_BENCH_PHASES");
    return value != nullptr && value[0] != '\0';
  }();
  return enabled;
}

void mark_phase(std::string_view name, std::string_view detail) {
  if (!phases_enabled()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  // The precision bounds each print, as a string_view need not end in a NUL.
  std::printf("phase %.*s %lld%s%.*s\n", static_cast<int>(name.size()), name.data(), ns, detail.empty() ? "" : " ",
              static_cast<int>(detail.size()), detail.data());
  std::fflush(stdout);
}

}  // namespace platform
