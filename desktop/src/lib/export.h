#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavelo {

// Where an exported note lands: the chosen path with its file name's
// extension made exactly "md". Another extension ("txt", "markdown", "MD") is
// replaced, a name without one (".notes" counts, its only dot leads) gets
// ".md" added. A path whose last part is empty, "." or ".." is left as is.
std::string markdown_export_path(std::string_view path);

// Writes a note's Markdown to `markdown_export_path(path)` in one atomic step,
// when that is where a path the save dialog handed back in this run leads:
// the page never decides where a file goes.
platform::Result<void> export_markdown_file(std::string_view path, std::string_view content);

}  // namespace tavelo
