#pragma once

#include <functional>

#include "platform/context.h"

namespace tavelo {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Builds the context on a named thread with an 8 MiB stack and waits for it,
// so start-up stays sequential. A failure inside ends the process with
// status 101 and one line on standard error.
platform::AppContext build_context_on_thread(const std::function<platform::AppContext()>& make);

// Writes "<message>: <detail>" as one line on standard error and exits with 101.
[[noreturn]] void fatal(const std::string& message, const std::string& detail = {});

}  // namespace tavelo
