/*
 * Turns a path found, letter for letter, among the open dialog's picks into the base64 text of the
 * whole file, with the size checked before any memory is set aside for it.
 */
#include "lib/chosen_file.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/atomic_write.h"
#include "platform/services/dialog.h"

namespace tavelo {

std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    // Where char is signed, the cast keeps a byte from 0x80 up from being sign-extended over the
    // earlier ones.
    for (std::size_t k = 0; k < 3; k++) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    // n bytes fill n + 1 digits, the rest is padding: "M" alone gives v = 0x4d0000, digits 19 and
    // 16, so "TQ==".
    for (std::size_t k = 0; k < 4; k++) out += k <= n ? digits[(v >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

platform::Result<std::string> read_chosen_file(std::string_view path) {
  const auto chosen = platform::opened_file_paths();
  if (std::find(chosen.begin(), chosen.end(), path) == chosen.end()) {
    return platform::Error{"The file was not chosen in the open dialog"};
  }
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return platform::Error{platform::os_error_text(errno)};
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // tellg gives -1 on failure, which the cast below would turn into a huge size.
  if (size < 0) return platform::Error{platform::os_error_text(errno)};
  if (static_cast<std::size_t>(size) > kMaxChosenFileBytes) {
    return platform::Error{"The file is larger than " + std::to_string(kMaxChosenFileBytes / (1024 * 1024)) + " MB"};
  }
  in.seekg(0);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), size)) return platform::Error{platform::os_error_text(errno == 0 ? EIO : errno)};
  return base64(bytes);
}

}  // namespace tavelo
