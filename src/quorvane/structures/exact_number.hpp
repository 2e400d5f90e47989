// An exact rational number, for the numbers that neither a 64-bit int nor a
// double holds (ints beyond both, Decimals and Fractions that are no double).
// The ordered tree keys every number by a 96-bit order code; such a number
// gets the code of its first 79 significant bits with the lowest bit set
// (`inexact` codes), so it orders exactly against every number a code holds
// exactly (every int64 and double). Only two inexact numbers that share a
// code need this structure's comparison, which is exact.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane {

using u128 = unsigned __int128;

struct ExactNumber {
  // Magnitudes as little-endian base-2**30 digits, without leading zeros;
  // the denominator is positive and the fraction is in lowest terms (an
  // integer has the denominator {1}).
  std::vector<std::uint32_t> numerator;
  std::vector<std::uint32_t> denominator;
  bool negative = false;
  u128 code = 0;  // the order code (see numeric_code)
};

inline constexpr unsigned kExactDigitBits = 30;

// -1, 0 or 1 as a is below, equal to or above b. May allocate for numbers of
// many digits (throws std::bad_alloc).
int compare_exact(const ExactNumber& a, const ExactNumber& b);

// The order code of the number `negative` (numerator / denominator) from its
// first 80 significant bits (`mantissa`, leading one on bit 79), the power of
// two they are scaled by (the number is about mantissa * 2**-scale) and
// whether any bit below them is set (`rest`). Numbers beyond the codes'
// range share the code next to zero or next to infinity.
u128 inexact_code(bool negative, std::int64_t scale, u128 mantissa, bool rest) noexcept;

// Whether a code stands for numbers in an open interval (an inexact code)
// rather than for one number.
bool code_is_inexact(u128 code) noexcept;

}  // namespace quorvane
