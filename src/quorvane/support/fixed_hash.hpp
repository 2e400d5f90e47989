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
// so that names differing only in trailing zero bytes stay apart, and so
// that the tail below, which reads some bytes twice, tells lengths apart.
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
  // The last one to seven bytes are read with whole loads of four (which may
  // overlap) or picked one by one: copied byte by byte into a word, they
  // would be read back before the copy reaches it, a stall on every name.
  if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    h = mix_word(h ^ (first | (std::uint64_t{last} << 32)));
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    h = mix_word(h ^ (byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16)));
  }
  return h;
}

// Hasher for maps keyed by a 64-bit hash or a 32-bit id.
struct WordHash {
  std::size_t operator()(std::uint64_t key) const { return mix_word(key); }
};

}  // namespace quorvane
