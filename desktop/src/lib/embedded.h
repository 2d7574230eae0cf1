#pragma once

// Made at build time from the configuration and the web client's build output.

#include <cstdint>
#include <span>

#include "platform/context.h"

namespace tavelo::embedded {

// Parses the embedded configuration; throws when it is not valid.
platform::AppContext generate_context();

extern const std::span<const std::uint8_t> app_icon_light;
extern const std::span<const std::uint8_t> app_icon_dark;

}  // namespace tavelo::embedded
