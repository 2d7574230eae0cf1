#pragma once

// Start-up timing for the benchmark. With TAVELO_BENCH_PHASES set, each mark
// prints "phase <name> <CLOCK_MONOTONIC ns>" (and a detail, when given) on
// stdout, so the bench can place it against the moment it spawned the shell.
// Without the variable a mark costs one cached flag test and prints nothing.

#include <string_view>

namespace platform {

bool phases_enabled();
void mark_phase(std::string_view name, std::string_view detail = {});

}  // namespace platform
