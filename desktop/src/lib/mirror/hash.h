#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavelo::mirror {

// SipHash with `c` compression and `d` finalisation rounds over the bytes.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The hash of the mirror's own writes: SipHash-1-3, both keys zero, fed the
// byte count as 8 little-endian bytes and then the bytes.
std::uint64_t hash_bytes(std::string_view bytes);

// What the page hands back to say which bytes of a file it has read: 16 hex
// digits of SipHash-1-3 under the vault's secret keys (see `use_token_keys`),
// so no file can be made to match bytes the page never saw. The same bytes give
// the same token in every run, so the page may keep a token from one run to
// the next and be told a file has not changed since without reading it again.
std::string content_token(std::string_view bytes);

// Takes the token keys of the vault from its "token-key" file in `tavelo_dir`,
// making and keeping new random ones when there are none (or they cannot be
// read). When they cannot be kept, keys drawn for this run alone serve: tokens
// of earlier runs then never match, and every file is read as it is.
void use_token_keys(const std::filesystem::path& tavelo_dir);

}  // namespace tavelo::mirror
