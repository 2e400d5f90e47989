/*
 * Exercises RangedBTree, which holds (number, id) pairs sorted by one combined key and answers a
 * range of numbers with a set of ids. Small helpers build trees in shuffled order, run range
 * queries and walk the node variants directly, so tests can compare both the answers and the slot
 * layout with expectations worked out separately. After inserts and removals, check_invariants()
 * inspects the structure and reports damage as a Fault, and the last groups damage a tree on
 * purpose to pin those messages. Parameterized suites repeat one test body over bounds, tree
 * heights and removal orders.
 */
#include "structures/ranged_b_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/fault.hpp"

namespace quorvane {
namespace {

using Ids = std::vector<std::uint32_t>;

NumericValue I(std::int64_t v) { return NumericValue::of_int(v); }
NumericValue F(double v) { return NumericValue::of_float(v); }
Bound incl(NumericValue v) { return Bound::included(v); }
Bound excl(NumericValue v) { return Bound::excluded(v); }
const Bound kOpen = Bound::unbounded();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Bitmap id_range(std::uint32_t first, std::uint32_t last) {  // inclusive
  Bitmap b;
  for (std::uint32_t id = first; id <= last; ++id) b.insert(id);
  return b;
}

// Serves as the universe of the three-argument query() below. A test using that form must keep its
// ids at 5000 or lower, because a larger id would be filtered out of the answer even when its
// value matches.
Bitmap everyone() { return id_range(0, 5000); }

Ids ids_between(std::uint32_t first, std::uint32_t last) {  // inclusive; empty when first > last
  Ids out;
  for (std::uint32_t id = first; id <= last && first <= last; ++id) out.push_back(id);
  return out;
}

// The answer comes out in ascending id order, whatever the order of the values: with id 3 at
// infinity and id 4 at minus infinity, an open range gives {3, 4}. Expected lists must therefore
// be sorted by id.
Ids query(const RangedBTree& t, const Bound& lo, const Bound& hi, const Bitmap& universe) {
  return t.range(lo, hi, Universe::of(universe)).to_vector();
}

Ids query(const RangedBTree& t, const Bound& lo, const Bound& hi) { return query(t, lo, hi, everyone()); }

// std::get throws std::bad_variant_access when the root is of the other kind, so using root_leaf
// or root_internal also asserts whether the tree has grown beyond one leaf.
const LeafNode& root_leaf(const RangedBTree& t) { return std::get<LeafNode>(t.root()); }
const InternalNode& root_internal(const RangedBTree& t) { return std::get<InternalNode>(t.root()); }
// The position counts from the start of the occupied window, not from slot 0: with offset 48,
// position 1 is slot 49. It is not checked against len.
const LeafNode& leaf_child(const InternalNode& n, std::size_t pos) {
  return std::get<LeafNode>(*n.children[n.offset + pos]);
}
// For tests that corrupt a tree on purpose.
InternalNode& mutable_root(RangedBTree& t) { return std::get<InternalNode>(const_cast<TreeNode&>(t.root())); }

// Collects leaves from left to right, which is ascending key order in a sound tree. The pointers
// refer into the tree, so a later insert or removal may leave them dangling.
std::vector<const LeafNode*> leaves(const RangedBTree& t) {
  std::vector<const LeafNode*> out;
  // The lambda calls itself, which needs a named std::function captured by reference.
  std::function<void(const TreeNode&)> walk = [&](const TreeNode& node) {
    if (const auto* leaf = std::get_if<LeafNode>(&node)) {
      out.push_back(leaf);
      return;
    }
    const auto& n = std::get<InternalNode>(node);
    for (std::size_t s = n.offset; s < n.offset + n.len; ++s) walk(*n.children[s]);
  };
  walk(t.root());
  return out;
}

// Levels from the root down to the leaves: 1 for a single leaf.
std::size_t height(const RangedBTree& t) {
  std::size_t levels = 1;
  // Follows just the first child of each node, so the result speaks for the whole tree when its
  // leaves lie at one depth. The increment runs once per internal node passed: a root over leaves
  // gives 2.
  for (const TreeNode* node = &t.root(); const auto* n = std::get_if<InternalNode>(node); ++levels)
    node = n->children[n->offset].get();
  return levels;
}

// Child bitmaps allocated anywhere in the tree, inside windows or not.
std::size_t present_bitmaps(const RangedBTree& t) {
  std::size_t count = 0;
  std::function<void(const TreeNode&)> walk = [&](const TreeNode& node) {
    const auto* n = std::get_if<InternalNode>(&node);
    if (!n) return;
    // Scans the full array instead of the window, so a bitmap left behind in a vacated slot is
    // counted too. The descent below stays inside the window, where children exist.
    count += static_cast<std::size_t>(
        std::count_if(n->child_ids.begin(), n->child_ids.end(), [](const Bitmap& b) { return b.present(); }));
    for (std::size_t s = n->offset; s < n->offset + n->len; ++s) walk(*n->children[s]);
  };
  walk(t.root());
  return count;
}

// Reads the keys as stored and does not sort them, so a misplaced entry shows up as a difference
// from the expected sequence.
std::vector<u128> keys_in_order(const RangedBTree& t) {
  std::vector<u128> out;
  for (const LeafNode* leaf : leaves(t))
    for (std::size_t s = leaf->offset; s < leaf->offset + leaf->len; ++s) out.push_back(leaf->entries[s].key);
  return out;
}

// Values 0 .. count-1 as Int, with the value as id, in a fixed shuffled order.
RangedBTree shuffled_ints(std::uint32_t count, std::uint64_t seed = 7) {
  Ids order(count);
  std::iota(order.begin(), order.end(), 0u);
  // The engine's numbers are fixed by the standard, but how std::shuffle uses them is left to the
  // library. Leaf boundaries may therefore differ between toolchains, and tests on these trees
  // should read positions from the tree instead of hard-coding them.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  RangedBTree t;
  for (std::uint32_t v : order) t.insert(I(v), v);
  return t;
}

// Catches Fault alone; another exception type escapes and fails the test. When nothing is thrown,
// the returned text differs from the expected message, so the comparison fails with a readable
// reason.
std::string fault_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Fault& f) {
    return f.what();
  }
  return "no fault";
}

// ---------------------------------------------------------------------------
// Layout

TEST(RangedBTreeLayoutTest, FirstEntryLandsInSlot48) {
  RangedBTree t;
  EXPECT_TRUE(t.empty());
  t.insert(I(-4), 11);
  const LeafNode& leaf = root_leaf(t);
  EXPECT_EQ(leaf.offset, 48u);
  EXPECT_EQ(leaf.len, 1u);
  // The key combines the number and the id, so the comparison covers both halves of the pair.
  EXPECT_EQ(leaf.entries[48].key, order_key(I(-4), 11));
  EXPECT_EQ(t.size(), 1u);
}

TEST(RangedBTreeLayoutTest, NinetyFiveAscendingEntriesFillOneLeafAndTheNextSplitsIt) {
  RangedBTree t;
  // Ids start at 1000 so that they never coincide with the values, and a mix-up of the two would
  // show in the keys checked below.
  for (std::uint32_t v = 0; v < 95; ++v) t.insert(I(v), 1000 + v);
  {
    const LeafNode& leaf = root_leaf(t);
    EXPECT_EQ(leaf.len, 95u);
    // The first entry went to slot 48 and ascending entries join at the upper end, so an offset of
    // 0 shows that the held entries were moved to lower slots to make room.
    EXPECT_EQ(leaf.offset, 0u);
    EXPECT_TRUE(is_full(leaf));
  }
  // The 96th pair forces the split: values 0 to 46 stay on the left and 47 to 95 go right, which
  // gives the 47 and 49 entries checked below. The root's window then begins at slot 48, like that
  // of a new leaf.
  t.insert(I(95), 1095);
  const InternalNode& root = root_internal(t);
  EXPECT_EQ(root.len, 2u);
  EXPECT_EQ(root.offset, 48u);
  const LeafNode& left = leaf_child(root, 0);
  const LeafNode& right = leaf_child(root, 1);
  EXPECT_EQ(left.len, 47u);
  EXPECT_EQ(right.len, 49u);
  EXPECT_EQ(left.offset, 24u);
  EXPECT_EQ(right.offset, 24u);
  // The key beside a child is the smallest pair the child held when it was split off, here (0,
  // 1000) and (47, 1047).
  EXPECT_EQ(root.keys[48].key, order_key(I(0), 1000));
  EXPECT_EQ(root.keys[49].key, order_key(I(47), 1047));
  // The leaves' entries stand for their ids: a root over leaves keeps no bitmap.
  EXPECT_EQ(present_bitmaps(t), 0u);
  t.check_invariants();
}

TEST(RangedBTreeLayoutTest, NewInternalNodeAllocatesNoBitmap) {
  InternalNode n;
  EXPECT_TRUE(std::none_of(n.child_ids.begin(), n.child_ids.end(), [](const Bitmap& b) { return b.present(); }));
  EXPECT_TRUE(std::none_of(n.children.begin(), n.children.end(), [](const auto& c) { return c != nullptr; }));
}

TEST(RangedBTreeLayoutTest, EqualValuesOfEitherKindLieSideBySideInIdOrder) {
  RangedBTree t;
  t.insert(I(4), 1);
  t.insert(I(3), 9);
  t.insert(I(2), 5);
  t.insert(F(3.0), 4);
  // The number decides first and the id breaks the tie: the two threes sort as id 4 and then id 9,
  // although one is a Float and id 9 was inserted earlier.
  EXPECT_EQ(keys_in_order(t), (std::vector<u128>{order_key(I(2), 5), order_key(F(3.0), 4), order_key(I(3), 9),
                                                 order_key(I(4), 1)}));
}

TEST(RangedBTreeLayoutTest, OneValueForManyIdsFillsLeavesInIdOrder) {
  Ids ids(600);
  std::iota(ids.begin(), ids.end(), 0u);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(3));
  RangedBTree t;
  for (std::uint32_t id : ids) t.insert(F(7.0), id);
  t.check_invariants();
  // A leaf holds at most 95 entries, so 600 pairs need at least seven leaves whatever the shuffle.
  EXPECT_GT(leaves(t).size(), 5u);
  std::vector<u128> expected;
  // The expected keys are built from the Int 7 while the tree was filled with the Float 7.0, so
  // equality also proves that both kinds encode alike.
  for (std::uint32_t id = 0; id < 600; ++id) expected.push_back(order_key(I(7), id));
  EXPECT_EQ(keys_in_order(t), expected);
  // An inclusive point range must gather the value from all of its leaves, and excluding the same
  // value from either side must skip every one of them.
  EXPECT_EQ(query(t, incl(I(7)), incl(I(7))), ids_between(0, 599));
  EXPECT_EQ(query(t, excl(I(7)), kOpen), Ids{});
  EXPECT_EQ(query(t, kOpen, excl(F(7.0))), Ids{});
}

// ---------------------------------------------------------------------------
// Range queries

struct RangeCase {
  // Becomes the suffix of the test name, so it must be unique within its suite and made of
  // characters GoogleTest accepts in names.
  const char* name;
  Bound lower;
  Bound upper;
  Ids expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RangeCase. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// Ints 0 to 199, each with its own value as id.
class TwoHundredValuesTest : public testing::TestWithParam<RangeCase> {
 protected:
  // One tree serves all cases of the suite, so the test body must not change it. Its 200 entries
  // need at least three leaves, which makes ranges cross leaf boundaries.
  static void SetUpTestSuite() { tree_ = new RangedBTree(shuffled_ints(200)); }
  static void TearDownTestSuite() { delete tree_; }
  static RangedBTree* tree_;
};
RangedBTree* TwoHundredValuesTest::tree_ = nullptr;

TEST_P(TwoHundredValuesTest, ReturnsExactlyTheIdsInRange) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(query(*tree_, c.lower, c.upper), c.expected);
}

// The bounds cover cases where an off-by-one would show. Including 99.5 starts at 100 and
// excluding 4.5 ends at 4. Minus zero equals the Int 0, so excluding it drops id 0 and leaves 1
// and 2 below 3. Reversed bounds, an excluded single point and a NaN of either sign give an empty
// answer, not a fault.
INSTANTIATE_TEST_SUITE_P(
    RangedBTree, TwoHundredValuesTest,
    testing::Values(RangeCase{"Gt5", excl(I(5)), kOpen, ids_between(6, 199)},
                    RangeCase{"Ge5", incl(I(5)), kOpen, ids_between(5, 199)},
                    RangeCase{"Lt5", kOpen, excl(I(5)), ids_between(0, 4)},
                    RangeCase{"Le5", kOpen, incl(I(5)), ids_between(0, 5)},
                    RangeCase{"Bt5to5", incl(I(5)), incl(I(5)), {5}},
                    RangeCase{"Bt10to5", incl(I(10)), incl(I(5)), {}},
                    RangeCase{"OpenBothEnds", excl(I(10)), excl(I(20)), ids_between(11, 19)},
                    RangeCase{"FloatBetweenInts", incl(F(99.5)), incl(I(150)), ids_between(100, 150)},
                    RangeCase{"FloatUpperBelowInt", kOpen, excl(F(4.5)), ids_between(0, 4)},
                    RangeCase{"MinusZeroIncluded", incl(F(-0.0)), incl(I(2)), ids_between(0, 2)},
                    RangeCase{"MinusZeroExcluded", excl(F(-0.0)), excl(I(3)), ids_between(1, 2)},
                    RangeCase{"Everything", kOpen, kOpen, ids_between(0, 199)},
                    RangeCase{"Infinities", excl(F(-INFINITY)), excl(F(INFINITY)), ids_between(0, 199)},
                    RangeCase{"AboveAll", excl(I(199)), kOpen, {}},
                    RangeCase{"BelowAll", kOpen, excl(I(0)), {}},
                    RangeCase{"EmptyExcludedPoint", excl(I(5)), excl(I(5)), {}},
                    RangeCase{"NaNLower", incl(F(kNaN)), kOpen, {}},
                    RangeCase{"NaNUpper", kOpen, incl(F(-kNaN)), {}}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

// 1000 ids hold 5, 100 hold 4 and 100 hold 6.0, so the value 5 spans many
// leaves and whole children.
class RepeatedValuesTest : public testing::TestWithParam<RangeCase> {
 protected:
  static void SetUpTestSuite() {
    Ids order(1200);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(11));
    tree_ = new RangedBTree();
    // Ids 0 to 999 get the Int 5, 1000 to 1099 the Int 4 and 1100 to 1199 the Float 6.0. Id order
    // thus differs from value order, and an answer left in tree order would not match.
    for (std::uint32_t id : order) tree_->insert(id < 1000 ? I(5) : id < 1100 ? I(4) : F(6.0), id);
  }
  static void TearDownTestSuite() { delete tree_; }
  static RangedBTree* tree_;
};
RangedBTree* RepeatedValuesTest::tree_ = nullptr;

TEST_P(RepeatedValuesTest, ReturnsExactlyTheIdsInRange) {
  const RangeCase& c = GetParam();
  tree_->check_invariants();
  // 1200 entries at no more than 95 a leaf need at least 13 leaves, so the threshold holds for any
  // shuffle.
  EXPECT_GT(leaves(*tree_).size(), 10u);
  EXPECT_EQ(query(*tree_, c.lower, c.upper), c.expected);
  // A sparse universe confines the answer in partly and wholly covered children alike.
  Bitmap sevenths;
  for (std::uint32_t id = 0; id < 1200; id += 7) sevenths.insert(id);
  // The confined answer is derived from the same expected list, so a new case needs only its
  // unconfined ids.
  Ids expected;
  std::copy_if(c.expected.begin(), c.expected.end(), std::back_inserter(expected),
               [](std::uint32_t id) { return id % 7 == 0; });
  EXPECT_EQ(query(*tree_, c.lower, c.upper, sevenths), expected);
}

// Sorts after joining because query() answers in id order, and the id lists of two values need not
// follow each other.
Ids concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// The run of 1000 equal values must be taken or skipped as a whole: excluding 5 from below leaves
// just ids 1100 to 1199, and excluding it from above leaves 1000 to 1099. The last cases cross the
// kinds, with a Float bound on Int entries and the reverse.
INSTANTIATE_TEST_SUITE_P(
    RangedBTree, RepeatedValuesTest,
    testing::Values(RangeCase{"Ge5", incl(I(5)), kOpen, concat(ids_between(0, 999), ids_between(1100, 1199))},
                    RangeCase{"Gt5", excl(I(5)), kOpen, ids_between(1100, 1199)},
                    RangeCase{"Le5", kOpen, incl(I(5)), ids_between(0, 1099)},
                    RangeCase{"Lt5", kOpen, excl(I(5)), ids_between(1000, 1099)},
                    RangeCase{"Bt5to5", incl(I(5)), incl(I(5)), ids_between(0, 999)},
                    RangeCase{"Bt6to4", incl(I(6)), incl(I(4)), {}},
                    RangeCase{"FloatBoundOnIntEntries", incl(F(5.0)), excl(F(6.0)), ids_between(0, 999)},
                    RangeCase{"IntBoundOnFloatEntries", incl(I(6)), kOpen, ids_between(1100, 1199)},
                    RangeCase{"AboveEveryValue", excl(I(6)), kOpen, {}}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(RangedBTreeRangeTest, BoundsOfEitherKindMeetEntriesOfEitherKind) {
  RangedBTree t;
  t.insert(I(3), 1);
  t.insert(F(3.0), 2);
  t.insert(F(1.0), 3);
  // 0x1p-52 is the gap between 1.0 and the next double, so this is the closest distinct value
  // above 1.0. Any rounding in the encoding would merge ids 3 and 4.
  t.insert(F(1.0 + 0x1p-52), 4);
  EXPECT_EQ(query(t, incl(F(3.0)), kOpen), (Ids{1, 2}));
  EXPECT_EQ(query(t, excl(I(3)), kOpen), Ids{});
  EXPECT_EQ(query(t, kOpen, excl(I(3))), (Ids{3, 4}));
  // The neighbour of 1.0 has a code of its own.
  EXPECT_EQ(query(t, excl(F(1.0)), excl(I(3))), Ids{4});
  EXPECT_EQ(query(t, incl(I(1)), incl(I(1))), Ids{3});
}

TEST(RangedBTreeRangeTest, UniverseConfinesTheAnswer) {
  const RangedBTree t = shuffled_ints(3000);
  // A single leaf would have no wholly covered child, and the removals from the universe below
  // would then not test separate paths.
  ASSERT_TRUE(std::holds_alternative<InternalNode>(t.root()));
  Bitmap universe = everyone();
  universe.remove(3);     // in the child at the lower edge
  universe.remove(1500);  // in a child taken whole
  universe.remove(2998);  // in the child at the upper edge
  Ids expected = ids_between(2, 2998);
  std::erase_if(expected, [](std::uint32_t id) { return id == 3 || id == 1500 || id == 2998; });
  EXPECT_EQ(query(t, incl(I(2)), incl(I(2998)), universe), expected);

  // An empty bitmap and an absent one both mean that no id is allowed; neither is read as having
  // no restriction.
  EXPECT_EQ(query(t, kOpen, kOpen, Bitmap()), Ids{});
  EXPECT_EQ(query(t, kOpen, kOpen, Bitmap(Bitmap::Absent{})), Ids{});
  // Id 4000 is in the universe but not in the tree, so the answer is the intersection and not the
  // universe itself, even for an open range.
  EXPECT_EQ(query(t, kOpen, kOpen, Bitmap::of(Ids{7, 4000})), Ids{7});
  EXPECT_EQ(query(RangedBTree(), kOpen, kOpen), Ids{});
}

// ---------------------------------------------------------------------------
// Trees of each height. Only a node whose children are internal keeps child
// bitmaps, so a range takes the entries of wholly covered leaves one by one
// and a walk tests every leaf it enters.

struct HeightCase {
  const char* name;
  // Ids get the number k / 3, so a multiple of three gives each number exactly three ids. A
  // remainder would leave the last number short and break the count of 3 pairs per code checked
  // below.
  std::uint32_t pairs;  // a multiple of three
  std::size_t height;
  // With stride 211 the largest id is 29999 * 211 = 6329789, so the ids spread over 97 blocks,
  // about 310 to a block.
  std::uint32_t stride;  // between ids: wide strides spread them over many blocks of 65536
};

void PrintTo(const HeightCase& c, std::ostream* os) { *os << c.name; }

// The k-th id (k * stride) holds the number k / 3; pairs are inserted in a
// shuffled order.
class TreeHeightTest : public testing::TestWithParam<HeightCase> {
 protected:
  void SetUp() override {
    Ids order = ids_between(0, GetParam().pairs - 1);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(GetParam().pairs));
    for (std::uint32_t k : order) tree_.insert(I(k / 3), k * GetParam().stride);
    // One id in 13: a few in each leaf, never two of one number.
    for (std::uint32_t k = 5; k < GetParam().pairs; k += 13) sparse_.insert(k * GetParam().stride);
  }

  // Ids holding a number in [lo, hi], confined to `within` (null: every id).
  Ids expected(std::int64_t lo, std::int64_t hi, const Bitmap* within) const {
    // Computed from the construction rule alone, without touching the tree, so it is independent
    // of the code under test. A range with lo above hi simply gives an empty list.
    Ids out;
    for (std::uint32_t k = 0; k < GetParam().pairs; ++k) {
      const std::uint32_t id = k * GetParam().stride;
      if (k / 3 >= lo && k / 3 <= hi && (!within || within->contains(id))) out.push_back(id);
    }
    return out;
  }

  RangedBTree tree_;
  Bitmap sparse_;
};

TEST_P(TreeHeightTest, KeepsBitmapsOnlyBesideInternalChildren) {
  ASSERT_EQ(height(tree_), GetParam().height);
  tree_.check_invariants();
  // With three levels, the root is the only node whose children are internal, so the bitmaps
  // number exactly its children. In lower trees the nodes lie over leaves or are a leaf, and the
  // count is zero.
  const std::size_t root_children = GetParam().height == 3 ? root_internal(tree_).len : 0;
  EXPECT_EQ(present_bitmaps(tree_), root_children);
}

TEST_P(TreeHeightTest, RangesOverWholeLeavesMatchTheEntries) {
  // The highest number held: 60 pairs give 0 to 19, so top is 19 and the first range below is 6 to
  // 8.
  const std::int64_t top = GetParam().pairs / 3 - 1;
  constexpr std::size_t kLimit = 500;
  // Inside one leaf, across whole leaves on one or both sides of the middle,
  // everything, and the last number alone.
  for (const auto& [lo, hi] : {std::pair{top / 3, top / 3 + 2}, std::pair{top / 4, 3 * top / 4},
                               std::pair{std::int64_t{1}, top - 1}, std::pair{std::int64_t{0}, top},
                               std::pair{top, top}}) {
    SCOPED_TRACE(testing::Message() << lo << " .. " << hi);
    EXPECT_EQ(tree_.range(incl(I(lo)), incl(I(hi)), Universe::every_id()).to_vector(), expected(lo, hi, nullptr));
    EXPECT_EQ(tree_.range(incl(I(lo)), incl(I(hi)), Universe::of(sparse_)).to_vector(), expected(lo, hi, &sparse_));
    // Excluding both ends equals including their inner neighbours, because the numbers are whole.
    // For the pair (top, top) this becomes top + 1 to top - 1, which is empty.
    EXPECT_EQ(tree_.range(excl(I(lo)), excl(I(hi)), Universe::every_id()).to_vector(),
              expected(lo + 1, hi - 1, nullptr));
    EXPECT_EQ(tree_.count_range(incl(I(lo)), incl(I(hi))), expected(lo, hi, nullptr).size());
    const auto codes = tree_.distinct_codes(incl(I(lo)), incl(I(hi)), kLimit);
    const auto numbers = static_cast<std::size_t>(hi - lo + 1);
    // The limit is inclusive, and beyond it the result is empty instead of cut short. With 3000
    // pairs, top is 999 and the second range runs from 249 to 749: 501 numbers, one too many.
    ASSERT_EQ(codes.has_value(), numbers <= kLimit);
    if (!codes) continue;
    ASSERT_EQ(codes->size(), numbers);
    for (std::size_t k = 0; k < numbers; ++k) {
      // Codes must come in ascending number order, each with its count of pairs, so position k
      // belongs to the number lo + k.
      EXPECT_EQ((*codes)[k].code, numeric_code(I(lo + static_cast<std::int64_t>(k))));
      EXPECT_EQ((*codes)[k].pairs, 3u);
    }
  }
}

TEST_P(TreeHeightTest, WalkUnderASparseUniverseGivesItsIdsInOrder) {
  const Ids all = sparse_.to_vector();  // one id a number: ascending ids are ascending numbers
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    Ids want = all;
    if (descending) std::reverse(want.begin(), want.end());
    Ids got;
    // The callback returns true to continue. It never stops this walk, and ordered() reports the
    // completed walk by returning true.
    EXPECT_TRUE(tree_.ordered(descending, Universe::of(sparse_), std::nullopt, [&](const TreeEntry& e) {
      got.push_back(e.id());
      return true;
    }));
    EXPECT_EQ(got, want);
    // A top ten resumed after its last pair gives the next ten.
    Ids first;
    // Reads up to ten pairs after the given one. Returning false on the tenth ends the walk, and
    // the last pair seen is handed back as the point to resume from.
    const auto ten = [&](const std::optional<TreeEntry>& after) {
      Ids out;
      std::optional<TreeEntry> last;
      tree_.ordered(descending, Universe::of(sparse_), after, [&](const TreeEntry& e) {
        out.push_back(e.id());
        last = e;
        return out.size() < 10;
      });
      return std::pair{out, last};
    };
    const auto [head, last] = ten(std::nullopt);
    const auto [next, unused] = ten(last);
    Ids joined = head;
    joined.insert(joined.end(), next.begin(), next.end());
    // Resuming is exclusive, so the two pages join without a repeated or skipped pair. The 60-pair
    // tree has only five sparse ids (k = 5, 18, 31, 44, 57): its first page holds those five and
    // its second is empty.
    EXPECT_EQ(joined, Ids(want.begin(), want.begin() + std::min<std::size_t>(20, want.size())));
  }
}

INSTANTIATE_TEST_SUITE_P(RangedBTree, TreeHeightTest,
                         testing::Values(HeightCase{"OneLeaf", 60, 1, 1}, HeightCase{"LeavesUnderTheRoot", 3000, 2, 1},
                                         HeightCase{"ThreeLevels", 30000, 3, 1},
                                         HeightCase{"ThreeLevelsIdsInManyBlocks", 30000, 3, 211}),
                         [](const testing::TestParamInfo<HeightCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Insertion of what is already held, NaN

TEST(RangedBTreeInsertTest, ReinsertingHeldPairsChangesNothing) {
  RangedBTree t = shuffled_ints(1500);
  // Comparing the complete key sequence catches a duplicate or displaced entry that an unchanged
  // size() could hide.
  const std::vector<u128> before = keys_in_order(t);
  for (std::uint32_t v = 0; v < 1500; v += 3) t.insert(I(v), v);
  for (std::uint32_t v = 0; v < 1500; v += 5) t.insert(F(v), v);  // the same pair given as a Float
  EXPECT_EQ(t.size(), 1500u);
  EXPECT_EQ(keys_in_order(t), before);
  t.check_invariants();
}

TEST(RangedBTreeInsertTest, NaNIsNeverStoredAndANaNBoundMatchesNothing) {
  RangedBTree t;
  // Inserting a NaN is silently ignored and does not fault. Both signs are tried because they
  // differ in their bits.
  t.insert(F(kNaN), 1);
  t.insert(F(-kNaN), 2);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(query(t, kOpen, kOpen), Ids{});
  // The infinities are ordinary values at the two ends of the order, unlike NaN, and can be stored
  // and used as bounds.
  t.insert(F(INFINITY), 3);
  t.insert(F(-INFINITY), 4);
  EXPECT_EQ(query(t, kOpen, kOpen), (Ids{3, 4}));
  EXPECT_EQ(query(t, incl(F(kNaN)), incl(F(INFINITY))), Ids{});
  EXPECT_EQ(query(t, incl(F(-INFINITY)), excl(F(kNaN))), Ids{});
  EXPECT_FALSE(t.remove(F(kNaN), 1));
  EXPECT_EQ(t.size(), 2u);
}

TEST(RangedBTreeInsertTest, MovedTreeKeepsItsPairsAndTheSourceStartsAfresh) {
  RangedBTree source = shuffled_ints(300);
  RangedBTree moved = std::move(source);
  EXPECT_EQ(moved.size(), 300u);
  EXPECT_EQ(query(moved, incl(I(10)), excl(I(13))), (Ids{10, 11, 12}));
  // A moved-from tree must be a working empty tree: size and root are reset together, so it can be
  // queried, refused a removal and filled again.
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(query(source, kOpen, kOpen), Ids{});
  EXPECT_FALSE(source.remove(I(10), 10));
  source.insert(I(1), 2);
  EXPECT_EQ(query(source, kOpen, kOpen), Ids{2});
  source.check_invariants();
}

// ---------------------------------------------------------------------------
// Removal

TEST(RangedBTreeRemoveTest, ReportsWhetherThePairWasHeld) {
  RangedBTree t = shuffled_ints(500);
  EXPECT_FALSE(t.remove(I(10), 11)) << "value held under another id";
  EXPECT_FALSE(t.remove(I(600), 10)) << "id held under another value";
  EXPECT_EQ(t.size(), 500u);
  // The pair was inserted as an Int and is removed through the equal Float, since only the key
  // matters. The second attempt below then finds nothing.
  EXPECT_TRUE(t.remove(F(10.0), 10));
  EXPECT_FALSE(t.remove(I(10), 10));
  EXPECT_EQ(t.size(), 499u);
  Ids expected = ids_between(0, 499);
  std::erase(expected, 10u);
  EXPECT_EQ(query(t, kOpen, kOpen), expected);
  t.check_invariants();
}

TEST(RangedBTreeRemoveTest, RemovedIdLeavesTheBitmapsOfWholeChildren) {
  RangedBTree t = shuffled_ints(3000);
  ASSERT_TRUE(t.remove(I(1500), 1500));
  // Wide ranges take the child that held the entry whole, through its bitmap.
  for (const auto& [lo, hi] : {std::pair{kOpen, kOpen}, std::pair{incl(I(1)), incl(I(2998))}}) {
    const Ids got = query(t, lo, hi);
    EXPECT_FALSE(std::binary_search(got.begin(), got.end(), 1500u));
    // The open range covers 3000 values and the other 2998 (1 to 2998); each loses the single id
    // 1500.
    EXPECT_EQ(got.size(), lo.kind == Bound::Kind::Unbounded ? 2999u : 2997u);
  }
  t.check_invariants();
}

TEST(RangedBTreeRemoveTest, EmptiedLeafIsFreedAndItsRangeRefills) {
  RangedBTree t = shuffled_ints(1000);
  const std::vector<const LeafNode*> all = leaves(t);
  ASSERT_GT(all.size(), 4u);
  const LeafNode* victim = all[2];
  // The ids are copied out first because the removals change this leaf and may free it. Value and
  // id are equal in these trees, so an id is enough to name its pair.
  std::vector<std::uint32_t> ids;
  for (std::size_t s = victim->offset; s < victim->offset + victim->len; ++s) ids.push_back(victim->entries[s].id());
  ASSERT_GE(ids.size(), 2u);
  for (std::uint32_t id : ids) {
    ASSERT_TRUE(t.remove(I(id), id));
    ASSERT_NO_THROW(t.check_invariants()) << "after removing " << id;
  }
  EXPECT_LT(leaves(t).size(), all.size());
  // The leaf held consecutive values, so the range from its first to its last covers exactly what
  // was removed.
  EXPECT_EQ(query(t, incl(I(ids.front())), incl(I(ids.back()))), Ids{});
  EXPECT_EQ(query(t, kOpen, kOpen).size(), 1000u - ids.size());

  // Inserted in reverse order, so the answer below also depends on the pairs being sorted into
  // place again.
  t.insert(I(ids[1]), ids[1]);
  t.insert(I(ids[0]), ids[0]);
  EXPECT_EQ(query(t, incl(I(ids.front())), incl(I(ids.back()))), (Ids{ids[0], ids[1]}));
  t.check_invariants();
}

// Orders in which every pair of a three-level tree is removed.
struct RemovalOrder {
  const char* name;
  // Must return each value below count exactly once: the test asserts that every removal succeeds
  // and that the tree ends empty.
  std::function<Ids(std::uint32_t)> order;  // the values 0 .. count-1, in removal order
};

void PrintTo(const RemovalOrder& o, std::ostream* os) { *os << o.name; }

class RemovalDownToEmptyTest : public testing::TestWithParam<RemovalOrder> {};

TEST_P(RemovalDownToEmptyTest, NodesFollowThePairsHeld) {
  constexpr std::uint32_t kCount = 12000;
  RangedBTree t = shuffled_ints(kCount);
  ASSERT_TRUE(std::holds_alternative<InternalNode>(*root_internal(t).children[root_internal(t).offset]))
      << "the tree should have three levels";
  const Ids order = GetParam().order(kCount);
  ASSERT_EQ(order.size(), kCount);
  for (std::size_t k = 0; k < order.size(); ++k) {
    ASSERT_TRUE(t.remove(I(order[k]), order[k])) << "value " << order[k];
    // A full check after each of 12000 removals would be slow, so it runs at every 250th. The last
    // 199 removals are each checked, since there the tree loses its remaining levels.
    if (k % 250 == 0 || order.size() - k < 200) {
      ASSERT_NO_THROW(t.check_invariants()) << "after " << k + 1 << " removals";
      // Every node but the root holds kTreeMinFill slots or more.
      ASSERT_LE(t.node_count(), 1 + t.size() / (kTreeMinFill - 1)) << "after " << k + 1 << " removals";
    }
  }
  // The last few removals give back the original one-leaf tree.
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(root_leaf(t).len, 0u);
  EXPECT_EQ(query(t, kOpen, kOpen), Ids{});
  t.insert(I(5), 5);
  EXPECT_EQ(query(t, kOpen, kOpen), Ids{5});
}

Ids ascending(std::uint32_t count) {
  Ids out(count);
  std::iota(out.begin(), out.end(), 0u);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    RangedBTree, RemovalDownToEmptyTest,
    testing::Values(RemovalOrder{"Ascending", ascending},
                    RemovalOrder{"Descending",
                                 [](std::uint32_t count) {
                                   Ids out = ascending(count);
                                   std::reverse(out.begin(), out.end());
                                   return out;
                                 }},
                    RemovalOrder{"Random",
                                 [](std::uint32_t count) {
                                   Ids out = ascending(count);
                                   std::shuffle(out.begin(), out.end(), std::mt19937_64(11));
                                   return out;
                                 }},
                    RemovalOrder{"MiddleOutwards",  // a hole that widens both ways
                                 [](std::uint32_t count) {
                                   Ids out;
                                   // For 12000 the order runs 6000, 5999, 6001, 5998 and so on to
                                   // 11999, 0. The count must be even, or the two halves would
                                   // miss a value.
                                   for (std::uint32_t d = 0; d < count / 2; ++d) {
                                     out.push_back(count / 2 + d);
                                     out.push_back(count / 2 - 1 - d);
                                   }
                                   return out;
                                 }},
                    RemovalOrder{"EveryOtherThenTheRest",  // thins every node before any empties
                                 [](std::uint32_t count) {
                                   Ids out;
                                   for (std::uint32_t v = 0; v < count; v += 2) out.push_back(v);
                                   // Runs down the odd values 11999 to 1. Subtracting 2 from 1
                                   // wraps around to a huge unsigned number, which fails v < count
                                   // and ends the loop. An even count is needed for count - 1 to
                                   // be odd.
                                   for (std::uint32_t v = count - 1; v < count; v -= 2) out.push_back(v);
                                   return out;
                                 }}),
    [](const testing::TestParamInfo<RemovalOrder>& info) { return std::string(info.param.name); });

// Siblings that even out or merge pass entries of ids that hold pairs on both
// sides; those ids must stay in both bitmaps. With three levels the siblings
// passing entries include nodes over leaves, whose ids come from the leaves.
TEST(RangedBTreeRemoveTest, RefillingKeepsIdsHeldOnBothSidesInBothBitmaps) {
  constexpr std::uint32_t kValues = 3000;
  constexpr std::uint32_t kShared = 5;  // ids 0..4 hold a pair at every integer value
  RangedBTree t;
  for (std::uint32_t v = 0; v < kValues; ++v) {
    t.insert(I(v), v % kShared);
    // Puts a single-pair id between each two shared ones: 0, 0.5, 1, 1.5 and so on. Removing the
    // halves later thins every stretch of the tree evenly, which makes neighbouring nodes even out
    // or merge.
    t.insert(F(v + 0.5), 1000 + v);
  }
  ASSERT_EQ(height(t), 3u);
  Ids singles = ids_between(1000, 1000 + kValues - 1);
  std::shuffle(singles.begin(), singles.end(), std::mt19937_64(5));
  const std::size_t nodes_before = t.node_count();
  for (std::size_t k = 0; k < singles.size(); ++k) {
    // Recovers the value from the id: id 1007 was inserted with 7.5.
    ASSERT_TRUE(t.remove(F(singles[k] - 1000 + 0.5), singles[k]));
    if (k % 100 == 0) {
      ASSERT_NO_THROW(t.check_invariants()) << "after " << k + 1 << " removals";
    }
  }
  t.check_invariants();
  // Half of the 6000 pairs are gone, so a clear drop in nodes shows that underfull siblings were
  // really merged.
  EXPECT_LT(t.node_count(), nodes_before * 2 / 3);
  // The 3000 remaining pairs belong to five ids, and an answer names each id once however many of
  // its pairs match.
  EXPECT_EQ(query(t, kOpen, kOpen), ids_between(0, kShared - 1));
  // Values 1202 and 1203 belong to ids 1202 % 5 = 2 and 1203 % 5 = 3.
  EXPECT_EQ(query(t, incl(I(1202)), excl(I(1204))), (Ids{2, 3}));
}

TEST(RangedBTreeRemoveTest, PairEqualToAnInternalKeyCanBeRemovedAndInsertedAgain) {
  RangedBTree t;
  for (std::uint32_t v = 0; v <= 95; ++v) t.insert(I(v), v);
  // The 96 ascending pairs cause one split, so slot 49 belongs to the second child and its key
  // equals the pair (47, 47) stored there.
  ASSERT_EQ(root_internal(t).keys[49].key, order_key(I(47), 47));
  ASSERT_TRUE(t.remove(I(47), 47));
  EXPECT_EQ(query(t, incl(I(40)), incl(I(50))), (Ids{40, 41, 42, 43, 44, 45, 46, 48, 49, 50}));
  t.insert(I(47), 47);
  // The repeated insert must find the pair just put back. If the two descents chose different
  // children, the pair would be held twice and size() would be 97.
  t.insert(I(47), 47);
  EXPECT_EQ(t.size(), 96u);
  // The removal left 48 entries here and the reinsertion makes 49 again. A key equal to the one
  // beside a child descends into that child, not into its left neighbour.
  EXPECT_EQ(leaf_child(root_internal(t), 1).len, 49u) << "the pair belongs to the child of its key";
  EXPECT_EQ(query(t, incl(I(47)), incl(I(47))), Ids{47});
  t.check_invariants();
}

// ---------------------------------------------------------------------------
// Consistency faults

TEST(RangedBTreeFaultTest, DescentIntoAMissingChildFaults) {
  RangedBTree t;
  for (std::uint32_t v = 0; v <= 95; ++v) t.insert(I(v), v);
  InternalNode& root = mutable_root(t);
  // Destroys the child that holds 47 to 95, so each operation on the value 60 has to descend into
  // the empty slot.
  root.children[root.offset + 1].reset();
  EXPECT_EQ(fault_of([&] { t.remove(I(60), 60); }), "Missing child");
  EXPECT_EQ(fault_of([&] { t.insert(I(60), 600); }), "Missing child");
  EXPECT_EQ(fault_of([&] { t.check_invariants(); }), "Missing child");
}

TEST(RangedBTreeFaultTest, AbsentChildBitmapFaults) {
  RangedBTree t = shuffled_ints(12000);
  ASSERT_EQ(height(t), 3u);
  InternalNode& root = mutable_root(t);
  root.child_ids[root.offset].reset();
  // The value 10 lies under the first child, whose bitmap must take in the new id 50000. Its
  // absence is reported as a fault and no new bitmap is silently started.
  EXPECT_EQ(fault_of([&] { t.insert(I(10), 50000); }), "Bitmap should be present for internal");

  // Grow the last internal child until the next insertion must split it.
  const auto& last = std::get<InternalNode>(*root.children[root.offset + root.len - 1]);
  // Values from 12000 up exceed everything held, so each insertion goes down the right edge and
  // fills this one child. The reference stays good because the child is not split before the loop
  // ends.
  std::uint32_t next = 12000;
  while (!is_full(last)) {
    t.insert(I(next), next);
    ++next;
  }
  root.child_ids[root.offset + root.len - 1].reset();
  // The split check comes before the id is recorded, hence a different message than above. The
  // newest leaf has room at this point, so the fault also shows that a full internal node is split
  // on the way down, before the leaf needs it.
  EXPECT_EQ(fault_of([&] { t.insert(I(next), next); }), "Bitmap must be initialized before split");
}

TEST(RangedBTreeFaultTest, InvariantCheckNamesTheBrokenInvariant) {
  // A root over leaves (400 pairs) or over internal nodes (12000).
  const auto broken = [](const std::function<void(InternalNode&)>& corrupt, std::uint32_t pairs = 400) {
    // A fresh tree for each corruption keeps the damages apart. The first check runs outside
    // fault_of, so a tree that was unsound from the start fails the test instead of passing as the
    // expected fault.
    RangedBTree t = shuffled_ints(pairs);
    t.check_invariants();
    corrupt(mutable_root(t));
    return fault_of([&] { t.check_invariants(); });
  };
  constexpr std::uint32_t kThreeLevels = 12000;
  // One id too few in the bitmap, and in the next case one too many: the check asks for equality,
  // not just for the held ids to be included.
  EXPECT_EQ(broken([](InternalNode& r) { r.child_ids[r.offset + 1].remove(r.keys[r.offset + 1].id()); },
                   kThreeLevels),
            "Child bitmap differs from the ids below the child");
  EXPECT_EQ(broken([](InternalNode& r) { r.child_ids[r.offset].insert(999999); }, kThreeLevels),
            "Child bitmap differs from the ids below the child");
  EXPECT_EQ(broken([](InternalNode& r) { r.child_ids[r.offset].reset(); }, kThreeLevels),
            "Child bitmap is absent inside the window");
  // The second level lies over leaves, so a bitmap there is a fault whatever ids it holds.
  EXPECT_EQ(broken([](InternalNode& r) {
              auto& below = std::get<InternalNode>(*r.children[r.offset]);
              below.child_ids[below.offset].insert(1);
            },
                   kThreeLevels),
            "Leaf child has a bitmap");
  EXPECT_EQ(broken([](InternalNode& r) { r.child_ids[r.offset].insert(999999); }), "Leaf child has a bitmap");
  // Dropping an entry also makes size() wrong, but in a tree of three levels the bitmap comparison
  // reports first. The same damage over plain leaves, further below, is reported through size().
  EXPECT_EQ(broken([](InternalNode& r) {
              auto& below = std::get<InternalNode>(*r.children[r.offset]);
              std::get<LeafNode>(*below.children[below.offset]).len -= 1;
            },
                   kThreeLevels),
            "Child bitmap differs from the ids below the child");
  EXPECT_EQ(broken([](InternalNode& r) { std::swap(r.keys[r.offset + 1], r.keys[r.offset + 2]); }),
            "Internal keys are not strictly ascending");
  EXPECT_EQ(broken([](InternalNode& r) {
              auto& leaf = std::get<LeafNode>(*r.children[r.offset + 1]);
              std::swap(leaf.entries[leaf.offset], leaf.entries[leaf.offset + 1]);
            }),
            "Leaf keys are not strictly ascending");
  // The first entry gets the key of the child to the left. The leaf stays ascending, so only the
  // comparison with the child's own lower limit can notice it.
  EXPECT_EQ(broken([](InternalNode& r) {
              auto& leaf = std::get<LeafNode>(*r.children[r.offset + 1]);
              leaf.entries[leaf.offset].key = r.keys[r.offset].key;
            }),
            "Key lies outside its child's key range");
  EXPECT_EQ(broken([](InternalNode& r) { std::get<LeafNode>(*r.children[r.offset]).len -= 1; }),
            "size() differs from the number of entries");
  EXPECT_EQ(broken([](InternalNode& r) { r.child_ids[r.offset + r.len].insert(1); }),
            "Slot outside the window holds a child");
  // Moves the window so that it ends exactly at the array's end. A leaf must leave its last slot
  // free, so this is a fault even though len is unchanged.
  EXPECT_EQ(broken([](InternalNode& r) {
              auto& leaf = std::get<LeafNode>(*r.children[r.offset]);
              leaf.offset = kTreeSlots - leaf.len;
            }),
            "Last slot is in use");
  EXPECT_EQ(broken([](InternalNode& r) { std::get<LeafNode>(*r.children[r.offset + 1]).len = kTreeMinFill - 1; }),
            "Node other than the root is underfull");
  EXPECT_EQ(broken([](InternalNode& r) { r.len = 1; }), "Internal root has a single child");
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// The estimate that decides between testing a query per object and making
// its answer: exact for the whole tree, zero for no pair, and off by little
// more than a leaf's worth where the tree is evenly filled.
TEST(RangedBTreeEstimateTest, StaysNearTheCount) {
  RangedBTree t;
  std::vector<std::uint32_t> ids(60000);
  std::iota(ids.begin(), ids.end(), 0u);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  // Gives each of the values 0 to 599 exactly 100 ids, so the count of a range is 100 times the
  // whole numbers in it.
  for (std::uint32_t id : ids) t.insert(I(id % 600), id);
  const Bound open = Bound::unbounded();
  struct Case {
    Bound lower, upper;
  };
  // The counts are 60000, 30000, 900 (values 11 to 19) and 100, followed by three empty ranges:
  // above 599, far above it, and with reversed bounds.
  const Case cases[] = {
      {open, open},
      {open, Bound::included(I(299))},
      {Bound::excluded(I(10)), Bound::excluded(I(20))},
      {Bound::included(I(42)), Bound::included(I(42))},
      {Bound::included(F(599.5)), open},
      {Bound::included(I(700)), open},
      {Bound::included(I(30)), Bound::included(I(20))},
  };
  for (const Case& c : cases) {
    const std::uint64_t count = t.count_range(c.lower, c.upper);
    const std::uint64_t estimate = t.estimate_range(c.lower, c.upper);
    // The two extremes allow no error: an empty range must be estimated as 0 and the full one as
    // size().
    if (count == 0 || count == t.size()) {
      EXPECT_EQ(estimate, count);
    } else {
      // Allows a tenth of the count plus one node's slots. The fixed part matters for narrow
      // ranges: for the 100 pairs of a single value, a tenth would permit an error of just 10.
      EXPECT_NEAR(double(estimate), double(count), double(count) / 10 + double(kTreeSlots));
    }
  }
  RangedBTree empty;
  EXPECT_EQ(empty.estimate_range(open, open), 0u);
}

}  // namespace
}  // namespace quorvane
