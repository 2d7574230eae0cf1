/*
 * Puts the requested path and the save dialog's picks through the same extension rule before
 * comparing them, so a pick of "a/note.txt" permits a request for "a/note.md", and that is the
 * file written.
 */
#include "lib/export.h"

#include <algorithm>

#include "platform/atomic_write.h"
#include "platform/services/dialog.h"

namespace tavelo {

std::string markdown_export_path(std::string_view path) {
  const std::size_t name_start = path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
  const std::string_view name = path.substr(name_start);
  if (name.empty() || name == "." || name == "..") return std::string(path);

  // Searched in the name alone, so the dot in "v1.2/note" is not taken for an extension.
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(path) + ".md";
  if (name.substr(dot + 1) == "md") return std::string(path);
  // dot counts from the name's start: "a/b.txt" has name_start 2 and dot 1, so "a/b" is kept.
  return std::string(path.substr(0, name_start + dot)) + ".md";
}

platform::Result<void> export_markdown_file(std::string_view path, std::string_view content) {
  const std::string target = markdown_export_path(path);
  const auto chosen = platform::save_dialog_paths();
  if (std::none_of(chosen.begin(), chosen.end(), [&](const auto& p) { return markdown_export_path(p) == target; })) {
    return platform::Error{"The export path was not chosen in the save dialog"};
  }
  return platform::atomic_write(target, content);
}

}  // namespace tavelo
