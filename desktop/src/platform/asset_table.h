#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// One embedded file: brotli-compressed bytes and the size they expand to.
struct AssetEntry {
  std::string_view path;  // site-absolute, with a leading "/"
  const std::uint8_t* data;
  std::size_t compressed_size;
  std::size_t size;
};

// The web client's build output, sorted by path. `script_hashes` holds one
// "'sha256-…'" text per script module, in the form a content-security policy uses.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;
};

struct Asset {
  std::string path;  // the table path that matched, e.g. "/index.html"
  std::string bytes;
  std::string_view mime_type;
};

// Percent-decodes a URL path; malformed escapes stay as they are and bytes
// that are not UTF-8 become U+FFFD, so a request is never refused here.
std::string percent_decode(std::string_view path);

// Resolves a request path with the router fallbacks (".html", "/index.html",
// then the start page) and decompresses the file. Not found when nothing
// matches or the stored stream does not decompress.
std::optional<Asset> lookup_asset(const AssetTable& table, std::string_view request_path);

std::string_view mime_type_for(std::string_view path);

}  // namespace platform
