#include "structures/exact_number.hpp"

#include <absl/container/inlined_vector.h>

namespace quorvane {

namespace {

using Digits = absl::InlinedVector<std::uint32_t, 12>;
constexpr std::uint32_t kDigitMask = (std::uint32_t{1} << kExactDigitBits) - 1;

// The product of two magnitudes, schoolbook: the operands are a few digits.
Digits multiply(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  Digits out(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::uint64_t t = std::uint64_t{a[i]} * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<std::uint32_t>(t & kDigitMask);
      carry = t >> kExactDigitBits;
    }
    for (std::size_t k = i + b.size(); carry; ++k) {
      const std::uint64_t t = std::uint64_t{out[k]} + carry;
      out[k] = static_cast<std::uint32_t>(t & kDigitMask);
      carry = t >> kExactDigitBits;
    }
  }
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

int compare_magnitudes(const Digits& a, const Digits& b) noexcept {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

constexpr u128 kSignBit = u128{1} << 95;
constexpr u128 kCodeMask = (u128{1} << 96) - 1;
constexpr std::int64_t kUnitExponent = 16462;  // as the tree's codes: mantissa * 2**(exponent - this)
constexpr std::int64_t kLargestFiniteExponent = 0x7FE + 15360;

}  // namespace

int compare_exact(const ExactNumber& a, const ExactNumber& b) {
  const bool a_zero = a.numerator.empty();
  const bool b_zero = b.numerator.empty();
  if (a_zero || b_zero) {
    if (a_zero && b_zero) return 0;
    if (a_zero) return b.negative ? 1 : -1;
    return a.negative ? -1 : 1;
  }
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  // Same sign: compare |a.n| * b.d with |b.n| * a.d, reversed when negative.
  const int by_magnitude = compare_magnitudes(multiply(a.numerator, b.denominator), multiply(b.numerator, a.denominator));
  return a.negative ? -by_magnitude : by_magnitude;
}

u128 inexact_code(bool negative, std::int64_t scale, u128 mantissa, bool rest) noexcept {
  std::int64_t exponent = kUnitExponent - scale;
  u128 raw;
  if (exponent > kLargestFiniteExponent) {
    // Beyond the largest double: one code between it and infinity.
    raw = kSignBit | (u128{static_cast<std::uint64_t>(kLargestFiniteExponent)} << 80) | ((u128{1} << 80) - 1);
  } else if (exponent < 0) {
    raw = kSignBit | 1;  // nearer zero than any code holds: next to zero
  } else {
    raw = kSignBit | (u128{static_cast<std::uint64_t>(exponent)} << 80) | mantissa | (rest ? 1 : 0);
  }
  return negative ? (~raw & kCodeMask) : raw;
}

bool code_is_inexact(u128 code) noexcept {
  // Exact codes keep the low mantissa bits clear (an int64 takes 64 of the
  // 80, a double 53); a negative number's code is the complement.
  const bool negative = (code & kSignBit) == 0;
  return ((code & 1) != 0) != negative;
}

}  // namespace quorvane
