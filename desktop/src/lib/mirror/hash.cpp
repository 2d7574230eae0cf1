/*
 * Computes 64-bit SipHash values over byte strings and turns them into fixed-width hex tokens.
 * `hash_bytes` works under constant keys, while `content_token` takes a copy of the process-wide
 * keys that `keys_mutex` guards. `use_token_keys` replaces those keys, so it has to run before any
 * token that should match one from an earlier run.
 */
#include "lib/mirror/hash.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "platform/atomic_write.h"

namespace tavelo::mirror {
namespace {

// `b` must stay within 1 to 63: at 0 the right shift would be by 64, which is undefined.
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

// `count` is at most 8, and 0 gives 0. Bytes 01 02 give 0x0201 on any host. Without the unsigned
// cast, a byte from 0x80 up could sign-extend over the higher ones.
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
  // The tail is at most 7 bytes, leaving the top byte free for the length modulo 256. With 13
  // bytes, `whole` is 8, five bytes fill the low 40 bits and 13 goes on top. Empty input still
  // compresses this one word.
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

struct TokenKeys {
  std::uint64_t k0 = 0, k1 = 0;
};

TokenKeys random_keys() {
  std::uint64_t keys[2] = {0, 0};
  if (!platform::random_bytes(keys, sizeof keys)) {
    std::random_device device;
    keys[0] = (std::uint64_t(device()) << 32) ^ device();
    keys[1] = (std::uint64_t(device()) << 32) ^ device();
  }
  return {keys[0], keys[1]};
}

// The keys tokens are made under: a vault's once it is set, else this run's own. Tokens are
// made on worker threads while a vault switch may change the keys; each token takes both keys
// of one set.
std::mutex keys_mutex;
// Drawn on the first call. The reference is to shared state, so callers hold `keys_mutex` while
// using it.
TokenKeys& current_keys() {
  static TokenKeys keys = random_keys();
  return keys;
}

constexpr const char* kKeyFile = "token-key";
constexpr char kHex[] = "0123456789abcdef";

std::string hex64(std::uint64_t value) {
  std::string out(16, '0');
  // The lowest four bits go last and leading zeros stay: 0x2a ends in "002a", still 16 digits, as
  // `parse_hex64` demands.
  for (int i = 0; i < 16; ++i) out[15 - i] = kHex[(value >> (4 * i)) & 0xF];
  return out;
}

std::optional<std::uint64_t> parse_hex64(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const char* at = std::strchr(kHex, c);
    // `strchr` also matches the terminator, so NUL would otherwise pass as a digit of value 16.
    if (c == '\0' || at == nullptr) return std::nullopt;
    value = (value << 4) | std::uint64_t(at - kHex);
  }
  return value;
}

std::optional<TokenKeys> read_keys(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two keys of 16 digits and a space make 33. A missing file reads as empty and fails here, as
  // does one with a trailing newline.
  if (text.size() != 33 || text[16] != ' ') return std::nullopt;
  const auto k0 = parse_hex64(std::string_view(text).substr(0, 16));
  const auto k1 = parse_hex64(std::string_view(text).substr(17, 16));
  if (!k0 || !k1) return std::nullopt;
  return TokenKeys{*k0, *k1};
}

}  // namespace

void use_token_keys(const std::filesystem::path& tavelo_dir) {
  const auto file = tavelo_dir / kKeyFile;
  auto keys = read_keys(file);
  if (!keys) {
    keys = random_keys();
    if (!platform::atomic_write(file, hex64(keys->k0) + " " + hex64(keys->k1))) keys = random_keys();
  }
  // Taken only after the file work, so token makers never wait on the disk.
  std::lock_guard lock(keys_mutex);
  current_keys() = *keys;
}

std::string content_token(std::string_view bytes) {
  TokenKeys keys;
  {
    // Only the copy is locked; hashing a long text holds up no other thread.
    std::lock_guard lock(keys_mutex);
    keys = current_keys();
  }
  return hex64(siphash(1, 3, keys.k0, keys.k1, bytes));
}

}  // namespace tavelo::mirror
