/*
 * Checks that the 96-bit order code of a number sorts, compares equal and hashes as the number
 * itself does, whether it is held as an integer or a float. Fixed codes come first, then
 * hand-picked orderings, then random pairs judged against long double arithmetic, which serves as
 * a reference that never touches the codes. The last tests build on that order: they take hashes
 * from the code alone and compare range bounds with plain code comparisons. The helpers at the top
 * turn values and codes into text so that a failure shows the exact number and digits.
 */
#include "structures/numeric_code.hpp"

#include "structures/ranged_b_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using Limits64 = std::numeric_limits<std::int64_t>;
using LimitsD = std::numeric_limits<double>;

NumericValue I(std::int64_t v) { return NumericValue::of_int(v); }
NumericValue F(double v) { return NumericValue::of_float(v); }

// Floats are printed with %a, whose hexadecimal digits are exact, so neighbours such as 1.0 and
// 1.0 + 0x1p-52 stay distinct in a failure message.
std::string describe(const NumericValue& v) {
  if (v.kind == NumericValue::Kind::Int) return "Int " + std::to_string(v.i);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Float %a", v.f);
  return buf;
}

// Prints the code from its highest 16-bit group (shift 80) to its lowest (shift 0). Only the low
// 96 bits fit the six groups, so a stray higher bit adds a suffix, which makes the text differ
// from each expected code.
std::string hex96(u128 code) {
  std::string out;
  for (int group = 5; group >= 0; --group) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>((code >> (16 * group)) & 0xFFFF));
    out += buf;
    if (group) out += ' ';
  }
  if (code >> 96) out += " (bits above 96 set)";
  return out;
}

// Exact value of a number: an x86-64 long double holds every 64-bit integer
// and every double without rounding.
long double exact(const NumericValue& v) {
  // Converting integers to double instead would round 2^53 + 1 to 2^53 and hide the very
  // differences these tests look for.
  return v.kind == NumericValue::Kind::Int ? static_cast<long double>(v.i) : static_cast<long double>(v.f);
}

struct CodeRow {
  NumericValue value;
  const char* code;  // 96 bits in hexadecimal, groups of four digits
};

// GoogleTest finds this overload by argument lookup and uses it to show the parameter, instead of
// dumping the struct's bytes.
void PrintTo(const CodeRow& row, std::ostream* os) { *os << describe(row.value); }

class CodeTableTest : public testing::TestWithParam<CodeRow> {};

TEST_P(CodeTableTest, MatchesThePrintedCode) {
  const CodeRow& row = GetParam();
  EXPECT_EQ(hex96(numeric_code(row.value)), row.code) << describe(row.value);
}

// In these rows the first group carries sign and exponent, and the other 80 bits the significand,
// left-aligned with its leading 1 kept. For 1 the group is BFFF, and each doubling adds one: 3 is
// 1.5 * 2^1, giving C000, then binary 11 as C000. A negative number has every bit of its positive
// counterpart flipped, so larger magnitudes sort lower: BFFF 8000 0000... becomes 4000 7FFF
// FFFF... for -1. Zero, of either sign, sits between the two halves at 8000 followed by zeros.
INSTANTIATE_TEST_SUITE_P(
    NumericCode, CodeTableTest,
    testing::Values(CodeRow{I(0), "8000 0000 0000 0000 0000 0000"},
                    CodeRow{F(0.0), "8000 0000 0000 0000 0000 0000"},
                    CodeRow{F(-0.0), "8000 0000 0000 0000 0000 0000"},
                    CodeRow{I(1), "BFFF 8000 0000 0000 0000 0000"},
                    CodeRow{F(1.0), "BFFF 8000 0000 0000 0000 0000"},
                    CodeRow{I(-1), "4000 7FFF FFFF FFFF FFFF FFFF"},
                    CodeRow{F(-1.0), "4000 7FFF FFFF FFFF FFFF FFFF"},
                    CodeRow{I(3), "C000 C000 0000 0000 0000 0000"},
                    CodeRow{F(3.0), "C000 C000 0000 0000 0000 0000"},
                    CodeRow{F(2.5), "C000 A000 0000 0000 0000 0000"},
                    CodeRow{F(-2.5), "3FFF 5FFF FFFF FFFF FFFF FFFF"},
                    CodeRow{I(Limits64::max()), "C03D FFFF FFFF FFFF FFFE 0000"},
                    CodeRow{I(Limits64::min()), "3FC1 7FFF FFFF FFFF FFFF FFFF"},
                    CodeRow{F(LimitsD::infinity()), "C3FF 8000 0000 0000 0000 0000"},
                    CodeRow{F(-LimitsD::infinity()), "3C00 7FFF FFFF FFFF FFFF FFFF"},
                    // All 53 significant bits of a double are kept.
                    CodeRow{F(1.0 + 0x1p-52), "BFFF 8000 0000 0000 0800 0000"},
                    // Subnormals are normalised: exponent below the smallest normal's.
                    CodeRow{F(LimitsD::min()), "BC01 8000 0000 0000 0000 0000"},
                    CodeRow{F(LimitsD::min() - LimitsD::denorm_min()), "BC00 FFFF FFFF FFFF F000 0000"},
                    CodeRow{F(LimitsD::denorm_min()), "BBCD 8000 0000 0000 0000 0000"}));

// The id fills the low 32 bits, so it only decides between equal numbers: 3.0 with id 4 precedes 3
// with id 9. The last check takes the next double above 3 with the lowest id, which must still
// follow 3 with the highest id.
TEST(NumericCodeTest, OrderKeyPutsTheIdBelowTheCode) {
  const u128 key = order_key(I(3), 9);
  EXPECT_EQ(key >> 32, numeric_code(I(3)));
  EXPECT_EQ(static_cast<std::uint32_t>(key), 9u);
  EXPECT_LT(order_key(F(3.0), 4), order_key(I(3), 9));
  EXPECT_LT(order_key(I(3), 0xFFFFFFFF), order_key(F(3.0 + 0x1p-51), 0));
}

// Numbers of both kinds, in strictly ascending numeric order.
TEST(NumericCodeTest, CodesFollowTheNumericOrderAcrossKinds) {
  // The integers 2^53 + 1 and 2^53 + 3 lie between adjacent doubles, so a code that went through
  // double would tie them with a neighbour.
  const std::vector<NumericValue> ascending = {
      F(-LimitsD::infinity()), F(-LimitsD::max()),       F(-0x1p64),
      I(Limits64::min()),      I(Limits64::min() + 1),   F(-0x1p53 - 2),
      I(-(1LL << 53) - 1),     F(-0x1p53),               I(-(1LL << 53) + 1),
      F(-2.5),                 I(-2),                    F(-1.0 - 0x1p-52),
      I(-1),                   F(-LimitsD::min()),       F(-LimitsD::min() + LimitsD::denorm_min()),
      F(-LimitsD::denorm_min()), I(0),                   F(LimitsD::denorm_min()),
      F(LimitsD::min() - LimitsD::denorm_min()), F(LimitsD::min()), F(0.5),
      I(1),                    F(1.0 + 0x1p-52),         I(2),
      F(2.5),                  I(3),                     F(0x1p53),
      I((1LL << 53) + 1),      F(0x1p53 + 2),            I((1LL << 53) + 3),
      I(Limits64::max() - 1),  I(Limits64::max()),       F(0x1p63),
      F(LimitsD::max()),       F(LimitsD::infinity())};
  for (std::size_t k = 1; k < ascending.size(); ++k) {
    // Checks the list itself first and stops there if it is wrong, since the code comparison would
    // then mean nothing.
    ASSERT_LT(exact(ascending[k - 1]), exact(ascending[k])) << "test list out of order at " << k;
    EXPECT_LT(numeric_code(ascending[k - 1]), numeric_code(ascending[k]))
        << describe(ascending[k - 1]) << " vs " << describe(ascending[k]);
  }
}

TEST(NumericCodeTest, EqualNumbersOfEitherKindShareOneCode) {
  // Each integer here has an exact double equal to it; 2^53 + 2 qualifies, while 2^53 + 1 would
  // not.
  const std::vector<std::vector<NumericValue>> groups = {
      {I(0), F(0.0), F(-0.0)},
      {I(-1), F(-1.0)},
      {I((1LL << 53) + 2), F(0x1p53 + 2)},
      {I(Limits64::min()), F(-0x1p63)},
      {I(1LL << 62), F(0x1p62)},
      {I(-123456789), F(-123456789.0)}};
  for (const auto& group : groups)
    for (const NumericValue& v : group)
      EXPECT_EQ(hex96(numeric_code(v)), hex96(numeric_code(group[0]))) << describe(v) << " vs " << describe(group[0]);
}

TEST(NumericCodeTest, SubnormalsAndNormalsSortNumerically) {
  std::vector<double> values;
  for (double d = LimitsD::denorm_min(), k = 0; k < 8; ++k, d = std::nextafter(d, 1.0)) values.push_back(d);
  for (double d = LimitsD::min(), k = 0; k < 8; ++k, d = std::nextafter(d, 0.0)) values.push_back(d);
  for (double d = LimitsD::min(), k = 0; k < 8; ++k, d = std::nextafter(d, 1.0)) values.push_back(d);
  for (int e = -1074; e <= -1000; e += 3) values.push_back(std::ldexp(1.0, e));
  for (int e = -1074; e <= -1022; e += 5) values.push_back(std::ldexp(3.0, e));
  // The count is taken before the loop because the vector grows while its negatives are appended.
  const std::size_t positives = values.size();
  for (std::size_t k = 0; k < positives; ++k) values.push_back(-values[k]);
  std::sort(values.begin(), values.end());
  // The runs overlap (the smallest normal is added twice, for instance), and a repeated value
  // would fail the strict comparison below.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (std::size_t k = 1; k < values.size(); ++k)
    EXPECT_LT(numeric_code(F(values[k - 1])), numeric_code(F(values[k])))
        << std::hexfloat << values[k - 1] << " vs " << values[k];
}

// Random numbers of both kinds: the code order is exactly the numeric order.
TEST(NumericCodeTest, RandomPairsCompareLikeTheirValues) {
  std::mt19937_64 rng(20240611);
  auto draw = [&]() -> NumericValue {
    const std::uint64_t r = rng();
    switch (r % 6) {
      case 0:
        return I(static_cast<std::int64_t>(rng()));
      case 1:
        // A shift of 1 to 63 clears the top bit, so the cast is non-negative and the negation
        // cannot overflow. Varying the shift gives magnitudes of many sizes.
        return I(static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) * ((r >> 8) & 1 ? 1 : -1));
      case 2:
        return F(static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64))));
      case 3: {
        double d = std::bit_cast<double>(rng());
        // NaN has no place in the numeric order, so it is replaced; infinities stay.
        return F(std::isnan(d) ? 0.0 : d);
      }
      case 4:  // exponents near the subnormal boundary
        return F(std::ldexp(static_cast<double>(rng() >> 11), -1074 - 53 + static_cast<int>(rng() % 120)) *
                 ((r >> 8) & 1 ? 1 : -1));
      default:  // neighbours of an integer
        // The integer is below 2^52, where doubles are at most 0.5 apart, so adding 0.5 is exact.
        return F(static_cast<double>(static_cast<std::int64_t>(rng() >> 12)) + ((r >> 8) & 1 ? 0.5 : 0.0));
    }
  };
  for (int k = 0; k < 200000; ++k) {
    const NumericValue a = draw();
    const NumericValue b = draw();
    const long double x = exact(a), y = exact(b);
    const u128 ca = numeric_code(a), cb = numeric_code(b);
    // An order key shifts the code up by 32 bits, leaving room for exactly 96.
    ASSERT_EQ(ca >> 96, 0u);
    ASSERT_EQ(x < y, ca < cb) << describe(a) << " vs " << describe(b);
    // Together with the check above, this also settles the case x > y: the codes are then neither
    // less nor equal.
    ASSERT_EQ(x == y, ca == cb) << describe(a) << " vs " << describe(b);
  }
}

static_assert(std::numeric_limits<long double>::digits >= 64, "the exact oracle needs an 80-bit long double");


// Hashes the interpreter gives these numbers (hash(x) in CPython 3.12, 64-bit).
TEST(NumericCodeTest, CodesGiveTheInterpretersHash) {
  // Finite values hash modulo 2^61 - 1, with the sign applied afterwards and -1 replaced by -2. So
  // 2^61 - 1 gives 0, 2^62 + 5 gives 2 + 5 = 7, and 0.5 gives 2^60, the inverse of 2 under that
  // modulus.
  const struct {
    NumericValue value;
    std::int64_t hash;
  } cases[] = {
      {I(1), 1},
      {I(-1), -2},
      {I(-2), -2},
      {I(-7), -7},
      {F(0.5), 1152921504606846976},
      {F(-0.5), -1152921504606846976},
      {I(1152921504606846976), 1152921504606846976},
      {I(2305843009213693951), 0},
      {I(2305843009213693952), 1},
      {I(4611686018427387909), 7},
      {I(Limits64::max()), 3},
      {I(Limits64::min()), -4},
      {I(9007199254740993), 9007199254740993},
      {F(1e300), 1224995262755759164},
      {F(-1e300), -1224995262755759164},
      {F(5e-324), 16777216},
      {F(2.2250738585072014e-308), 32768},
      {F(1.5), 1152921504606846977},
      {F(3.141592653589793), 326490430436040707},
      {F(1e-05), 2170758078822671208},
      {F(123456789.125), 288230376275168533},
      {F(LimitsD::infinity()), 314159},
      {F(-LimitsD::infinity()), -314159},
      {I(0), 0},
      {F(-0.0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(python_hash_of_code(numeric_code(c.value)), c.hash) << describe(c.value);
}

// Bounds test a number as its code orders it, whatever the kinds of the
// number and of each bound (an int against int bounds is compared as it is).
TEST(NumberBoundsTest, HoldsWhatTheCodesOrderForEveryKindOfBound) {
  const std::vector<NumericValue> numbers = {I(Limits64::min()), I(-6), I(-5), I(-4), I(0), I(4), I(5), I(6),
                                             I(Limits64::max()), F(-5.0), F(-4.5), F(4.5), F(5.0), F(5.5),
                                             F(-LimitsD::infinity()), F(LimitsD::infinity())};
  const std::vector<NumericValue> ends = {I(-5), I(5), I(Limits64::min()), I(Limits64::max()), F(-4.5), F(5.0)};
  std::vector<Bound> bounds = {Bound::unbounded()};
  for (const NumericValue& e : ends) {
    bounds.push_back(Bound::included(e));
    bounds.push_back(Bound::excluded(e));
  }
  // These two lambdas are the reference: each end is judged by code alone, so excluding 5.0 also
  // excludes the integer 5.
  const auto above = [](const Bound& b, u128 code) {
    if (b.kind == Bound::Kind::Unbounded) return true;
    return b.kind == Bound::Kind::Included ? code >= numeric_code(b.value) : code > numeric_code(b.value);
  };
  const auto below = [](const Bound& b, u128 code) {
    if (b.kind == Bound::Kind::Unbounded) return true;
    return b.kind == Bound::Kind::Included ? code <= numeric_code(b.value) : code < numeric_code(b.value);
  };
  int checked = 0;
  for (const Bound& lower : bounds) {
    for (const Bound& upper : bounds) {
      const std::optional<NumberBounds> nb = NumberBounds::of(lower, upper);
      if (!nb) continue;
      for (const NumericValue& v : numbers) {
        const u128 code = numeric_code(v);
        EXPECT_EQ(nb->holds(v), above(lower, code) && below(upper, code)) << describe(v);
        ++checked;
      }
    }
  }
  // Pairs without a NumberBounds are skipped, so this keeps the test from passing with little
  // compared. The 13 bounds form 169 pairs, each tried on 16 numbers, or 2704 checks at most.
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace quorvane
