#include "lib/mirror/hash.h"

#include <random>
#include <string>
#include <utility>

#include "platform/atomic_write.h"

namespace tavelo::mirror {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m, int c) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t m = 0;
  for (std::size_t k = 0; k < count; ++k) m |= std::uint64_t(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
  return m;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(little_endian(bytes, i, 8), c);
  s.compress(little_endian(bytes, whole, bytes.size() - whole) | (std::uint64_t(bytes.size()) << 56), c);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t hash_bytes(std::string_view bytes) {
  std::string stream(8, '\0');
  const std::uint64_t count = bytes.size();
  for (int k = 0; k < 8; ++k) stream[k] = static_cast<char>(count >> (8 * k));
  stream.append(bytes);
  return siphash(1, 3, 0, 0, stream);
}

namespace {

std::pair<std::uint64_t, std::uint64_t> run_keys() {
  std::uint64_t keys[2] = {0, 0};
  if (!platform::random_bytes(keys, sizeof keys)) {
    std::random_device device;
    keys[0] = (std::uint64_t(device()) << 32) ^ device();
    keys[1] = (std::uint64_t(device()) << 32) ^ device();
  }
  return {keys[0], keys[1]};
}

}  // namespace

std::string content_token(std::string_view bytes) {
  static const auto keys = run_keys();
  const std::uint64_t h = siphash(1, 3, keys.first, keys.second, bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[15 - i] = kHex[(h >> (4 * i)) & 0xF];
  return out;
}

}  // namespace tavelo::mirror
