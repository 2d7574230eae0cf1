#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavelo {

// The most a chosen file may hold for the page to have it read: any photo, no video.
inline constexpr std::size_t kMaxChosenFileBytes = 32 * 1024 * 1024;

// The bytes of a file the user picked in the open dialog in this run, in base64. The page
// picks its profile picture through the shell's own dialog, which opens on every desktop, with
// a portal or without, and reads the picked file through this: it can read no other file.
platform::Result<std::string> read_chosen_file(std::string_view path);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace tavelo
