#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The one way the shell writes a whole file: missing folders are made (and
// their parents synced), the bytes go to "<name>.tmp" beside the target, are
// synced to the device and renamed over the target, then the folder is synced.
// A reader sees the old content or the new, never a part. A replaced file's
// permission bits carry over; a failed write removes its temporary file.
// Errors read "<message> (os error N)".
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// "<target name>.tmp" in the target's folder.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// The system's message for an error number followed by " (os error N)".
std::string os_error_text(int error_number);

}  // namespace platform
