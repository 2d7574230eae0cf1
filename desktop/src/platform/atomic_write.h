#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The one way the shell writes a whole file: missing folders are made (and
// their parents synced), the bytes go to a fresh temporary file beside the
// target (see `temporary_name_for`), are synced to the device and renamed
// over the target, then the folder is synced. A reader sees the old content
// or the new, never a part. A replaced file's permission bits carry over; a
// failed write removes its temporary file. Errors read "<message> (os error N)".
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// What a compare-and-replace found at its target.
enum class Replaced { written, refused };

// Decides on the file that is about to be replaced, open for reading at its
// start (-1: there is none). True lets the write go ahead.
using StillExpected = std::function<bool(int fd)>;

// `atomic_write` that replaces the target only while `still_expected` holds
// for what is there: the new file is swapped in with one exchange and the old
// one is looked at again afterwards, so a file another program put there
// between the check and the swap is put back, never lost. A target that is
// not a regular file (a link, a FIFO, a folder) is always refused.
// `placing`, when given, is told the new file's metadata (identity, size,
// modification time: what its rename keeps) just before it goes in place, and
// whether an old file is swapped out (the target's name then moves away from
// it, which a watcher sees as a removal).
using Placing = std::function<void(const struct stat& placed, bool swapping)>;
Result<Replaced> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                                const StillExpected& still_expected, const Placing& placing = {});

// A temporary name for `target`: its file name (cut back to a whole character
// so the result fits the system's file-name limit), a dot, 16 random hex
// digits and ".tmp". Every call gives another.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);
// True when `candidate` is a name `temporary_path_for(target)` can give, or
// the "<name>.tmp" that earlier versions used.
bool is_temporary_path_for(const std::filesystem::path& target, const std::filesystem::path& candidate);

// Fills `out` from the system's random source; false when it cannot.
bool random_bytes(void* out, std::size_t count);

// The system's message for an error number followed by " (os error N)".
std::string os_error_text(int error_number);

}  // namespace platform
