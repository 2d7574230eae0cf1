/*
 * Turns a URL path into the decompressed bytes and MIME type of an embedded file. The path is
 * percent-decoded and repaired to valid UTF-8, expanded into an ordered list of candidate table
 * paths, and each candidate is binary-searched until one matches. The matching entry is then
 * decompressed into a fresh string, so nothing is cached between calls. The search depends on the
 * entries being sorted by path in plain byte order.
 */
#include "platform/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // The tighter second-byte ranges reject overlong forms: E0 80 80 would otherwise be a
    // three-byte spelling of U+0000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point, so a higher second byte is out of range.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, since a sequence cut off by the end of the
  // text would index past it.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 becomes two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

const AssetEntry* find_entry(const AssetTable& table, std::string_view path) {
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                                   [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // In: the room in `out`; out: the bytes written. A stream that expands to fewer bytes than the
  // entry states is rejected below.
  std::size_t decoded = entry.size;
  const auto result =
      BrotliDecoderDecompress(entry.compressed_size, entry.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  return out;
}

}  // namespace

std::string percent_decode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a trailing "%4" is copied literally. Output is not
    // decoded again: "%2541" gives "%41".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  return replace_invalid_utf8(bytes);
}

std::optional<Asset> lookup_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "/notes/" tries "/notes", "/notes.html", "/notes/index.html", then the start page, so an
  // unknown path still gets "/index.html".
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 "/index.html"};
  for (const auto& candidate : candidates) {
    const AssetEntry* entry = find_entry(table, candidate);
    if (entry == nullptr) continue;
    auto bytes = decompress(*entry);
    // A damaged match ends the lookup; later candidates are not tried in its place.
    if (!bytes) return std::nullopt;
    // The type follows the file that matched, not the request: "/notes" served from "/notes.html"
    // is "text/html".
    return Asset{candidate, std::move(*bytes), mime_type_for(candidate)};
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},  {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  for (const auto& kind : kinds) {
    // The match is case-sensitive, and the leading dot keeps ".mjs" from matching ".js", so the
    // table's order does not matter.
    if (path.ends_with(kind.extension)) return kind.mime;
  }
  return "application/octet-stream";
}

}  // namespace platform
