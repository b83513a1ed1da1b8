// 64-bit FNV-1a, the one hash behind the transport's fingerprints and the
// checks of its local files.
#pragma once

#include <cstdint>
#include <string_view>

namespace telvane::nats {

inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3;

constexpr std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = kFnvOffset) {
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return hash;
}

// The eight bytes of word, least significant first.
constexpr std::uint64_t fnv1a_word(std::uint64_t word, std::uint64_t hash = kFnvOffset) {
  for (unsigned shift = 0; shift < 64; shift += 8)
    hash = (hash ^ ((word >> shift) & 0xff)) * kFnvPrime;
  return hash;
}

// A fingerprint is never 0, which marks "none".
constexpr std::uint64_t nonzero(std::uint64_t hash) { return hash == 0 ? 1 : hash; }

}  // namespace telvane::nats
