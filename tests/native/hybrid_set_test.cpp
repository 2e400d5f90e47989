/*
 * Exercises a set of 32-bit ids that lists up to four of them in arrival order and turns into a
 * sorted bitmap at the fifth distinct id. A helper builds sets in either form, so the same
 * operations can be tried on both; the union and intersection tables feed it form and ids, run one
 * operation and pass the outcome to a shared checker. Results are compared through the member
 * list, whose order depends on the form, and through the size and form queries. A randomized run
 * then mixes all these changes and compares the reported size with the listed members after each
 * step.
 */
#include "structures/hybrid_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

namespace quorvane {
namespace {

using Ids = std::vector<std::uint32_t>;

enum class Form { Small, Bitmap };

// GoogleTest prints values through this operator, so a failing case shows the form by name.
std::ostream& operator<<(std::ostream& os, Form f) { return os << (f == Form::Small ? "small" : "bitmap"); }

// A set holding `ids` in the requested form. The bitmap form of fewer than
// five ids is reached the only way it can be: by growing past four and
// removing the surplus.
HybridSet make(Form form, const Ids& ids) {
  // The ids must suit the form: five distinct ids asked for as Small would convert the set and
  // fail the form check below.
  HybridSet s;
  if (form == Form::Bitmap) {
    // Five distinct fillers force the conversion, and removing them leaves an empty set that is
    // still a bitmap. They go in and out before the real ids, so an id such as 1002 in the request
    // would survive.
    for (std::uint32_t filler = 1000; filler < 1005; ++filler) s.insert(filler);
    for (std::uint32_t filler = 1000; filler < 1005; ++filler) s.remove(filler);
  }
  for (std::uint32_t id : ids) s.insert(id);
  EXPECT_EQ(s.is_small(), form == Form::Small);
  return s;
}

TEST(HybridSetTest, KeepsArrivalOrderUntilTheFifthIdThenBecomesASortedBitmap) {
  HybridSet s(7);
  for (std::uint32_t id : {3u, 9u, 1u}) s.insert(id);
  EXPECT_TRUE(s.is_small());
  EXPECT_EQ(s.bitmap(), nullptr);
  EXPECT_EQ(s.members(), (Ids{7, 3, 9, 1}));
  EXPECT_EQ(s.size(), 4u);

  // The fifth distinct id changes both form and order: 7, 3, 9, 1 plus 5 now reads 1, 3, 5, 7, 9.
  s.insert(5);
  EXPECT_FALSE(s.is_small());
  EXPECT_EQ(s.members(), (Ids{1, 3, 5, 7, 9}));
  EXPECT_EQ(s.size(), 5u);
  EXPECT_TRUE(s.contains(5));
  EXPECT_FALSE(s.contains(4));
}

TEST(HybridSetTest, BothFormsHoldAnIdOnce) {
  HybridSet s;
  s.insert(8);
  s.insert(8);
  EXPECT_EQ(s.size(), 1u);
  s.remove(8);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.is_small());

  // Four ids and a repeat of one of them: still four, inline.
  for (std::uint32_t id : {4u, 2u, 6u, 9u, 2u}) s.insert(id);
  EXPECT_TRUE(s.is_small());
  EXPECT_EQ(s.members(), (Ids{4, 2, 6, 9}));
  // The first 7 is the fifth distinct id and converts the set; the second meets the bitmap, where
  // the count must stay at 5.
  s.insert(7);
  s.insert(7);
  EXPECT_FALSE(s.is_small());
  EXPECT_EQ(s.members(), (Ids{2, 4, 6, 7, 9}));
  EXPECT_EQ(s.size(), 5u);
}

TEST(HybridSetTest, RemoveShiftsLaterIdsForwardAndIgnoresAbsentIds) {
  HybridSet small = make(Form::Small, {5, 6, 7});
  small.remove(42);
  EXPECT_EQ(small.members(), (Ids{5, 6, 7}));
  small.remove(5);
  EXPECT_EQ(small.members(), (Ids{6, 7}));
  // A new id goes after the ones that moved up, not into the place 5 left, so the order is 6, 7,
  // 1.
  small.insert(1);
  EXPECT_EQ(small.members(), (Ids{6, 7, 1}));

  HybridSet big = make(Form::Bitmap, {1, 2, 3});
  big.remove(42);
  EXPECT_EQ(big.members(), (Ids{1, 2, 3}));
}

TEST(HybridSetTest, EmptiedBitmapStaysInBitmapForm) {
  HybridSet s = make(Form::Bitmap, {});
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.size(), 0u);
  s.insert(3);
  EXPECT_FALSE(s.is_small());
  EXPECT_EQ(s.members(), Ids{3});
}

TEST(HybridSetTest, ToBitmapAndUnionIntoCoverBothForms) {
  EXPECT_TRUE(HybridSet().to_bitmap().empty());
  EXPECT_EQ(make(Form::Small, {9, 2, 9}).to_bitmap().to_vector(), (Ids{2, 9}));

  HybridSet big = make(Form::Bitmap, {4, 8});
  Bitmap copy = big.to_bitmap();
  copy.insert(100);
  EXPECT_EQ(big.members(), (Ids{4, 8})) << "to_bitmap must copy, not share";

  // Starting from 1 and 4, the small set adds only 3 and the bitmap set only 8, since 1 and 4 are
  // already there.
  Bitmap acc = Bitmap::of(Ids{1, 4});
  make(Form::Small, {3, 1}).union_into(acc);
  big.union_into(acc);
  EXPECT_EQ(acc.to_vector(), (Ids{1, 3, 4, 8}));

  // A union into an absent bitmap must leave a usable one holding the added ids.
  Bitmap absent{Bitmap::Absent{}};
  make(Form::Small, {6}).union_into(absent);
  EXPECT_EQ(absent.to_vector(), Ids{6});
}

TEST(HybridSetTest, CopiesAreDeepAndMovesLeaveAnEmptySet) {
  HybridSet original = make(Form::Bitmap, {1, 2});
  HybridSet copy = original;
  copy.insert(3);
  EXPECT_EQ(original.members(), (Ids{1, 2}));

  HybridSet assigned = make(Form::Small, {9});
  // The target changes form here, from small to bitmap, and its old id 9 must be gone.
  assigned = original;
  assigned.remove(1);
  EXPECT_EQ(original.members(), (Ids{1, 2}));
  EXPECT_EQ(assigned.members(), Ids{2});

  HybridSet moved = std::move(copy);
  EXPECT_EQ(moved.members(), (Ids{1, 2, 3}));
  // Reading a moved-from set is deliberate: it must be empty and back in the small form, even
  // though its contents were a bitmap.
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(copy.is_small());

  HybridSet target = make(Form::Small, {5});
  target = std::move(moved);
  EXPECT_EQ(target.members(), (Ids{1, 2, 3}));
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

// One row of the tables below. The ids are inserted in the order given and may repeat; the
// expected result is in arrival order for the small form and ascending for the bitmap.
struct CombineCase {
  Form set_form;
  Ids set_ids;
  Form other_form;
  Ids other_ids;
  Form result_form;
  Ids result;  // members() of the result
};

std::ostream& operator<<(std::ostream& os, const CombineCase& c) {
  os << c.set_form << '{';
  for (auto id : c.set_ids) os << id << ' ';
  os << "} with " << c.other_form << '{';
  for (auto id : c.other_ids) os << id << ' ';
  return os << '}';
}

void check_combined(const HybridSet& s, const HybridSet& other_after, const CombineCase& c) {
  EXPECT_EQ(s.is_small(), c.result_form == Form::Small);
  EXPECT_EQ(s.members(), c.result);
  EXPECT_EQ(s.size(), c.result.size());
  // Built anew from the row, this shows what the argument held before the operation.
  HybridSet untouched = make(c.other_form, c.other_ids);
  EXPECT_EQ(other_after.members(), untouched.members()) << "the argument must not change";
}

class UnionTest : public testing::TestWithParam<CombineCase> {};

TEST_P(UnionTest, MatchesTheExpectedFormAndMembers) {
  const CombineCase& c = GetParam();
  HybridSet s = make(c.set_form, c.set_ids);
  const HybridSet other = make(c.other_form, c.other_ids);
  s.union_in_place(other);
  check_combined(s, other, c);
}

// In the row joining 1, 2, 3 with 3, 4, 5, the 3 is skipped, 4 takes the fourth place and 5 forces
// the bitmap. A bitmap on either side gives a bitmap, even when both sets are empty.
INSTANTIATE_TEST_SUITE_P(
    HybridSet, UnionTest,
    testing::Values(
        // Two small sets skip the ids the set already holds, and stay small
        // while the distinct ids fit.
        CombineCase{Form::Small, {1, 2}, Form::Small, {2, 3}, Form::Small, {1, 2, 3}},
        CombineCase{Form::Small, {1, 2}, Form::Small, {2, 3, 4}, Form::Small, {1, 2, 3, 4}},
        CombineCase{Form::Small, {4, 1}, Form::Small, {1, 4}, Form::Small, {4, 1}},
        CombineCase{Form::Small, {}, Form::Small, {6, 6}, Form::Small, {6}},
        CombineCase{Form::Small, {1, 2, 3}, Form::Small, {3, 4, 5}, Form::Bitmap, {1, 2, 3, 4, 5}},
        CombineCase{Form::Small, {9, 9}, Form::Small, {1, 2, 3}, Form::Small, {9, 1, 2, 3}},  // the repeat is held once
        CombineCase{Form::Small, {5, 1}, Form::Bitmap, {1, 7}, Form::Bitmap, {1, 5, 7}},
        CombineCase{Form::Small, {}, Form::Bitmap, {}, Form::Bitmap, {}},
        CombineCase{Form::Bitmap, {1, 7}, Form::Small, {7, 3}, Form::Bitmap, {1, 3, 7}},
        CombineCase{Form::Bitmap, {1, 7}, Form::Bitmap, {2, 7}, Form::Bitmap, {1, 2, 7}}));

class IntersectTest : public testing::TestWithParam<CombineCase> {};

TEST_P(IntersectTest, AlwaysLeavesTheBitmapForm) {
  const CombineCase& c = GetParam();
  HybridSet s = make(c.set_form, c.set_ids);
  const HybridSet other = make(c.other_form, c.other_ids);
  s.intersect_in_place(other);
  check_combined(s, other, c);
}

// Two small sets also end as a bitmap: 3, 1, 3 is held as 3, 1, and meeting 3, 8 leaves just 3.
INSTANTIATE_TEST_SUITE_P(
    HybridSet, IntersectTest,
    testing::Values(CombineCase{Form::Small, {1, 2, 3}, Form::Bitmap, {2, 3, 4}, Form::Bitmap, {2, 3}},
                    CombineCase{Form::Small, {1, 2, 3}, Form::Bitmap, {}, Form::Bitmap, {}},
                    CombineCase{Form::Small, {3, 1, 3}, Form::Small, {3, 8}, Form::Bitmap, {3}},
                    CombineCase{Form::Small, {}, Form::Small, {}, Form::Bitmap, {}},
                    CombineCase{Form::Bitmap, {1, 5, 9}, Form::Small, {9, 1, 4}, Form::Bitmap, {1, 9}},
                    CombineCase{Form::Bitmap, {1, 5, 9}, Form::Bitmap, {5, 6}, Form::Bitmap, {5}}));

// The bitmap form keeps its own size rather than asking the bitmap: every
// change must keep it right, repeats and absent ids included.
TEST(HybridSetTest, SizeFollowsEveryKindOfChange) {
  // The fixed seed repeats the same sequence on each run, so a reported step can be reproduced.
  std::mt19937 rng(11);
  // Ids over three blocks of the bitmap, few enough to repeat often.
  const auto any_id = [&] { return static_cast<std::uint32_t>(rng() % 40) * 3001u; };
  // Up to eight draws, repeats included, give arguments that are empty, small or bitmap.
  const auto some_set = [&] {
    HybridSet other;
    for (std::uint32_t k = rng() % 9; k > 0; --k) other.insert(any_id());
    return other;
  };
  HybridSet s;
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % 8) {
      case 0: case 1: case 2: s.insert(any_id()); break;
      case 3: case 4: s.remove(any_id()); break;
      case 5: s.union_in_place(some_set()); break;
      // Intersecting leaves at most the eight ids of the argument, so it runs on about one step in
      // 32 to let the set grow in between.
      case 6: if (rng() % 4 == 0) s.intersect_in_place(some_set()); break;
      default: {
        // Copying and moving back must carry the stored size along with the ids.
        HybridSet copy = s;
        s = std::move(copy);
      }
    }
    ASSERT_EQ(s.size(), s.members().size()) << "after step " << step;
    ASSERT_EQ(s.empty(), s.members().empty()) << "after step " << step;
  }
  // No step leads from the bitmap back to the small form, so one conversion along the way settles
  // this.
  EXPECT_FALSE(s.is_small());
}

// Here the argument is the very set being changed. The union finds each id already held and keeps
// the order 4, 2; the intersection keeps both ids but converts, so they read 2, 4.
TEST(HybridSetTest, CombiningWithItselfKeepsItsIds) {
  HybridSet s = make(Form::Small, {4, 2});
  s.union_in_place(s);
  EXPECT_EQ(s.members(), (Ids{4, 2}));
  s.intersect_in_place(s);
  EXPECT_FALSE(s.is_small());
  EXPECT_EQ(s.members(), (Ids{2, 4}));
}

}  // namespace
}  // namespace quorvane
