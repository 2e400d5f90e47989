// The one hash step every map of the index uses: multiply, then rotate.
// Keys are already hashes or ids, so no keyed or per-process hashing is
// needed; names are folded into one word first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvane {

inline constexpr std::uint64_t kHashMultiplier = 0xf1357aea2e62a9c5ULL;

constexpr std::uint64_t mix_word(std::uint64_t word) {
  return std::rotl(word * kHashMultiplier, 26);
}

// Folds bytes eight at a time through the same step; the length is mixed in
// so that names differing only in trailing zero bytes stay apart.
inline std::uint64_t hash_bytes(std::string_view bytes) {
  std::uint64_t h = mix_word(bytes.size());
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix_word(h ^ w);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mix_word(h ^ w);
  }
  return h;
}

// Hasher for maps keyed by a 64-bit hash or a 32-bit id.
struct WordHash {
  std::size_t operator()(std::uint64_t key) const { return mix_word(key); }
};

}  // namespace quorvane
