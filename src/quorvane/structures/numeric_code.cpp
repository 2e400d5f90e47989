#include "structures/numeric_code.hpp"

#include <bit>

namespace quorvane {

namespace {

constexpr u128 kSignBit = u128{1} << 95;
constexpr u128 kCodeMask = (u128{1} << 96) - 1;
constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;

}  // namespace

u128 numeric_code(const NumericValue& v) noexcept {
  if (v.kind == NumericValue::Kind::Exact) return v.x->code;
  bool negative;
  std::uint32_t exponent;
  u128 mantissa;  // 80 bits, leading one on bit 79
  if (v.kind == NumericValue::Kind::Int) {
    if (v.i == 0) return kSignBit;
    negative = v.i < 0;
    // Unsigned negation also gives the magnitude of the most negative value.
    const std::uint64_t a = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(v.i) : static_cast<std::uint64_t>(v.i);
    const int z = std::countl_zero(a);
    exponent = 16446 - z;
    mantissa = u128{a} << (16 + z);
  } else {
    const auto bits = std::bit_cast<std::uint64_t>(v.f);
    negative = (bits >> 63) != 0;
    const auto e = static_cast<std::uint32_t>((bits >> 52) & 0x7FF);
    const std::uint64_t f = bits & kFractionMask;
    if (e != 0) {
      exponent = e + 15360;
      mantissa = u128{f | (std::uint64_t{1} << 52)} << 27;
    } else if (f != 0) {
      // Subnormal: normalise so that the order of all doubles is numeric.
      const int z = std::countl_zero(f);
      exponent = 15372 - z;
      mantissa = u128{f} << (16 + z);
    } else {
      return kSignBit;  // 0.0 and -0.0
    }
  }
  const u128 raw = kSignBit | (u128{exponent} << 80) | mantissa;
  return negative ? (~raw & kCodeMask) : raw;
}

u128 order_key(const NumericValue& v, std::uint32_t id) noexcept { return (numeric_code(v) << 32) | id; }

int compare_numbers(const NumericValue& a, const NumericValue& b) {
  const u128 x = numeric_code(a);
  const u128 y = numeric_code(b);
  if (x != y) return x < y ? -1 : 1;
  if (a.kind == NumericValue::Kind::Exact && b.kind == NumericValue::Kind::Exact && code_is_inexact(x))
    return compare_exact(*a.x, *b.x);
  return 0;
}

std::int64_t python_hash_of_code(u128 code) noexcept {
  constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
  constexpr std::uint32_t kInfinityExponent = 0x7FF + 15360;
  constexpr int kUnitExponent = 16462;  // the number is mantissa * 2**(exponent - this)
  if (code == kSignBit) return 0;
  const bool negative = (code & kSignBit) == 0;
  const u128 raw = negative ? (~code & kCodeMask) : code;
  const auto exponent = static_cast<std::uint32_t>(raw >> 80) & 0x7FFF;
  const u128 mantissa = raw & ((u128{1} << 80) - 1);
  std::int64_t h;
  if (exponent == kInfinityExponent) {
    h = 314159;  // the interpreter's fixed hash of infinity
  } else {
    // 2**61 is 1 modulo the modulus, so a power of two reduces by its exponent mod 61.
    const int shift = ((static_cast<int>(exponent) - kUnitExponent) % 61 + 61) % 61;
    const auto reduced = static_cast<std::uint64_t>(mantissa % kModulus);
    h = static_cast<std::int64_t>(static_cast<std::uint64_t>((u128{reduced} << shift) % kModulus));
  }
  if (negative) h = -h;
  return h == -1 ? -2 : h;
}

}  // namespace quorvane
