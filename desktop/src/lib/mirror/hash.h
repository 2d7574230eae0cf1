#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavelo::mirror {

// SipHash with `c` compression and `d` finalisation rounds over the bytes.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The hash of the mirror's own writes: SipHash-1-3, both keys zero, fed the
// byte count as 8 little-endian bytes and then the bytes.
std::uint64_t hash_bytes(std::string_view bytes);

// What the page hands back to say which bytes of a file it has read: 16 hex
// digits of SipHash-1-3 under keys drawn once per run, so no file can be made
// to match bytes the page never saw.
std::string content_token(std::string_view bytes);

}  // namespace tavelo::mirror
