// Numbers as the ordered tree keys them. Every number (an int64, a double or
// an exact number) has a 96-bit order code: codes order as the numbers do,
// an int and a float of one value share a code, and an exact number that
// neither holds gets an inexact code (see exact_number.hpp). A tree key is
// the code followed by the 32-bit id of the object holding the number.
#pragma once

#include <cstdint>

#include "exact_number.hpp"

namespace quorvane {

// A number with its kind: a 64-bit integer, a double, or an exact number
// that neither holds (borrowed: its owner keeps it while the value is used).
struct NumericValue {
  enum class Kind : std::uint8_t { Int, Float, Exact };
  Kind kind;
  union {
    std::int64_t i;
    double f;
    const ExactNumber* x;
  };
  static NumericValue of_int(std::int64_t v) noexcept {
    NumericValue n;
    n.kind = Kind::Int;
    n.i = v;
    return n;
  }
  static NumericValue of_float(double v) noexcept {
    NumericValue n;
    n.kind = Kind::Float;
    n.f = v;
    return n;
  }
  static NumericValue of_exact(const ExactNumber* v) noexcept {
    NumericValue n;
    n.kind = Kind::Exact;
    n.x = v;
    return n;
  }
  bool is_nan() const noexcept { return kind == Kind::Float && f != f; }
};

// -1, 0 or 1 as a is below, equal to or above b (neither NaN): by their
// codes, and exactly for two exact numbers that share an inexact code.
int compare_numbers(const NumericValue& a, const NumericValue& b);

// The 96-bit order code of a number (returned in the low 96 bits).
u128 numeric_code(const NumericValue& v) noexcept;
// numeric_code * 2^32 + id.
u128 order_key(const NumericValue& v, std::uint32_t id) noexcept;
// The interpreter's hash of the number a code stands for. Python hashes
// numbers by value (x mod 2**61 - 1, with -1 taken as -2), so an int and a
// float of one value agree, as their shared code does.
std::int64_t python_hash_of_code(u128 code) noexcept;

}  // namespace quorvane
