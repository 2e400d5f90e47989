#include "structures/bitmap.hpp"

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

// The cursor resumes where it stopped across blocks of 65536 ids and sparse
// and dense blocks; the shared count agrees with a built intersection.
TEST(BitmapTest, CursorWalksInOrderAndSharedCountMatchesTheIntersection) {
  Bitmap dense, sparse;
  for (std::uint32_t id = 0; id < 70000; id += 3) dense.insert(id);
  for (std::uint32_t id : {5u, 6u, 65535u, 65536u, 69999u, 4000000000u}) sparse.insert(id);
  std::vector<std::uint32_t> walked;
  for (Bitmap::Cursor c(sparse); !c.at_end(); c.advance()) walked.push_back(c.id());
  EXPECT_EQ(walked, sparse.to_vector());
  EXPECT_EQ(Bitmap::intersection_size_of(dense, sparse), Bitmap::intersection_of(dense, sparse).size());
  EXPECT_EQ(Bitmap::intersection_size_of(dense, sparse), 3u);  // 6, 65535 and 69999
  EXPECT_EQ(Bitmap::intersection_size_of(dense, Bitmap(Bitmap::Absent{})), 0u);
  EXPECT_TRUE(Bitmap::Cursor(Bitmap(Bitmap::Absent{})).at_end());
  EXPECT_TRUE(Bitmap::Cursor().at_end());
}

// Chunks hand over every id once, in order, each chunk full but the last,
// across list, dense and run blocks and from any chunk size.
TEST(BitmapTest, ChunksHoldEveryIdInOrderAndAreFullButTheLast) {
  Bitmap mixed;
  for (std::uint32_t id = 0; id < 70000; id += 3) mixed.insert(id);   // a dense block, then a list
  for (std::uint32_t id = 200000; id < 205000; ++id) mixed.insert(id);  // a run once optimised
  for (std::uint32_t id : {4000000000u, 4294967295u}) mixed.insert(id);
  roaring_bitmap_run_optimize(mixed.raw());
  Bitmap one;
  one.insert(7);
  for (const Bitmap* ids : {&mixed, &one}) {
    for (std::size_t chunk : {1u, 7u, 64u}) {
      std::vector<std::uint32_t> got;
      std::vector<std::size_t> sizes;
      const auto take = [&](const std::uint32_t* at, std::size_t n) {
        got.insert(got.end(), at, at + n);
        sizes.push_back(n);
      };
      if (chunk == 1) ids->for_each_chunk<1>(take);
      else if (chunk == 7) ids->for_each_chunk<7>(take);
      else ids->for_each_chunk<64>(take);
      EXPECT_EQ(got, ids->to_vector()) << chunk;
      for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], chunk) << i;
      ASSERT_FALSE(sizes.empty());
      EXPECT_GE(sizes.back(), 1u);
    }
  }
  int calls = 0;
  Bitmap(Bitmap::Absent{}).for_each_chunk<8>([&](const std::uint32_t*, std::size_t) { ++calls; });
  Bitmap().for_each_chunk<8>([&](const std::uint32_t*, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// A union that takes its operand over (when the receiver holds nothing)
// must leave the receiver with exactly the union, whatever either side
// held, and never turn a present set absent.
TEST(BitmapTest, UnionTakingItsOperandOverHoldsTheUnion) {
  struct Case {
    const char* name;
    bool receiver_present;
    Ids receiver;
    bool operand_present;
    Ids operand;
  };
  const Case cases[] = {
      {"empty takes a list over", true, {}, true, {3, 70000, 4000000000u}},
      {"absent takes a list over", false, {}, true, {3, 9}},
      {"held ids are kept beside the operand's", true, {1, 9, 65536}, true, {3, 9, 70000}},
      {"an absent operand changes nothing", true, {1, 2}, false, {}},
      {"an empty operand leaves an empty set present", true, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap receiver = c.receiver_present ? Bitmap::of(c.receiver) : Bitmap(Bitmap::Absent{});
    Bitmap operand = c.operand_present ? Bitmap::of(c.operand) : Bitmap(Bitmap::Absent{});
    Ids want = c.receiver;
    want.insert(want.end(), c.operand.begin(), c.operand.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    receiver.union_in_place(std::move(operand));
    EXPECT_EQ(receiver.present(), c.receiver_present || c.operand_present);
    EXPECT_EQ(receiver.to_vector(), want);
  }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// `count` draws of random ids within the block `key` (ids key * 65536 on):
// a few hundred make a sparse block, tens of thousands a dense one.
void add_random_ids(Bitmap& b, std::uint32_t key, std::uint32_t count, std::mt19937& rng) {
  for (std::uint32_t k = 0; k < count; ++k) b.insert((key << 16) | (rng() & 0xFFFF));
}

// The shared count takes its own path for sparse blocks against dense ones
// and leaves any other pairing to the library: every mix of the two, with
// blocks only one side has and sparse blocks of every length (the wide path
// takes sixteen ids at a time), against the count of the built intersection.
TEST(BitmapTest, SharedCountAgreesWithTheIntersectionForEveryMixOfBlocks) {
  std::mt19937 rng(11);
  auto block = [&](Bitmap& b, std::uint32_t key, std::uint32_t count) { add_random_ids(b, key, count, rng); };
  struct Mix {
    std::uint32_t a_ids, b_ids;  // ids per block on each side
  };
  for (const Mix mix : {Mix{700, 30000}, Mix{30000, 9}, Mix{1, 65000}, Mix{4000, 4000}, Mix{20000, 20000},
                        Mix{15, 15}}) {
    Bitmap a, b;
    for (std::uint32_t key = 0; key < 12; ++key) {
      if (key % 5 != 4) block(a, key, mix.a_ids + key);
      if (key % 4 != 3) block(b, key, mix.b_ids + 3 * key);
    }
    const std::uint64_t want = Bitmap::intersection_of(a, b).size();
    EXPECT_EQ(Bitmap::intersection_size_of(a, b), want) << mix.a_ids << " against " << mix.b_ids;
    EXPECT_EQ(Bitmap::intersection_size_of(b, a), want) << mix.b_ids << " against " << mix.a_ids;
  }
  EXPECT_EQ(Bitmap::intersection_size_of(Bitmap(), Bitmap()), 0u);
}

// Many sets counted against one answer at once agree with counting each on
// its own: sparse sets (the walk's own path), dense and run-length sets and
// sets mixing them block by block (left to the library), null and absent
// sets, blocks only one side has, and an answer with sparse blocks among
// its dense ones.
TEST(BitmapTest, CountingManySetsAtOnceAgreesWithCountingEach) {
  std::mt19937 rng(29);
  auto block = [&](Bitmap& b, std::uint32_t key, std::uint32_t count) { add_random_ids(b, key, count, rng); };
  Bitmap within;
  for (std::uint32_t key = 0; key < 10; ++key)
    if (key != 6) block(within, key, key == 3 ? 900 : 40000);  // block 3 sparse, block 6 missing
  std::vector<Bitmap> owned(12);
  for (std::uint32_t s = 0; s < owned.size(); ++s) {
    for (std::uint32_t key = 0; key < 11; ++key) {
      if ((key + s) % 4 == 0) continue;  // blocks some sets lack
      const bool dense = s == 4 || (s == 7 && key == 5);
      block(owned[s], key, dense ? 20000 : 50 + 97 * s + key);
    }
  }
  for (std::uint32_t id = (2u << 16) + 100; id < (2u << 16) + 5000; ++id) owned[9].insert(id);
  roaring_bitmap_run_optimize(const_cast<roaring_bitmap_t*>(owned[9].raw()));
  std::vector<const Bitmap*> sets;
  for (const Bitmap& b : owned) sets.push_back(&b);
  const Bitmap absent(Bitmap::Absent{});
  sets.insert(sets.begin() + 3, nullptr);
  sets.push_back(&absent);
  for (const Bitmap* answer : {static_cast<const Bitmap*>(&within), &absent}) {
    std::vector<std::uint64_t> counts(sets.size(), 99);
    Bitmap::intersection_sizes_of(sets, *answer, counts);
    for (std::size_t k = 0; k < sets.size(); ++k) {
      const std::uint64_t want = sets[k] ? Bitmap::intersection_of(*sets[k], *answer).size() : 0;
      EXPECT_EQ(counts[k], want) << "set " << k;
    }
  }
}

// Many sets intersected at once agree with intersecting their sorted ids,
// whichever set leads: sparse blocks through dense ones (the walk's own
// path, ending in one block), blocks of every other pairing (lists against
// lists, skewed or not, runs, dense against dense), blocks only some sets
// have, a set whose blocks end before the leader's, more sets than go
// through a block at once, and absent or null sets.
TEST(BitmapTest, IntersectingManySetsAtOnceAgreesWithSortedIds) {
  std::mt19937 rng(41);
  auto block = [&](Bitmap& b, std::uint32_t key, std::uint32_t count) { add_random_ids(b, key, count, rng); };
  std::vector<Bitmap> owned(5);
  for (std::uint32_t key = 0; key < 14; ++key) {
    block(owned[0], key, key == 9 ? 30000 : 600 + 40 * key);  // sparse, but dense in block 9
    for (std::uint32_t s = 1; s < 4; ++s) {
      if ((key + s) % 6 == 0) continue;                      // blocks some sets lack
      block(owned[s], key, key == 4 && s == 2 ? 90 : 35000);  // a short list among dense blocks
    }
    if (key < 8) block(owned[4], key, key == 2 ? 300 : 50000);  // ends early
  }
  for (std::uint32_t id = (5u << 16) + 1000; id < (5u << 16) + 30000; ++id) owned[3].insert(id);
  roaring_bitmap_run_optimize(const_cast<roaring_bitmap_t*>(owned[3].raw()));
  std::vector<Ids> ids;
  for (const Bitmap& b : owned) ids.push_back(b.to_vector());
  const auto intersect = [&](const std::vector<std::size_t>& order) {
    Ids acc = ids[order[0]];
    for (std::size_t k = 1; k < order.size(); ++k) {
      Ids next;
      std::set_intersection(acc.begin(), acc.end(), ids[order[k]].begin(), ids[order[k]].end(),
                            std::back_inserter(next));
      acc = std::move(next);
    }
    return acc;
  };
  for (const std::vector<std::size_t>& order : std::vector<std::vector<std::size_t>>{
           {0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 1, 0}, {0, 1, 2, 3, 4}, {4, 0, 1}, {0, 2}, {3},
           {1, 2, 3, 1, 2, 3, 1, 2, 0, 4}}) {  // the last: sets past the eighth are new
    std::vector<const Bitmap*> sets;
    for (std::size_t k : order) sets.push_back(&owned[k]);
    const Ids want = intersect(order);
    if (order.size() > 2) ASSERT_FALSE(want.empty());
    const Bitmap got = Bitmap::intersection_of_all(sets);
    EXPECT_EQ(got.to_vector(), want) << "led by set " << order[0] << " of " << order.size();
    EXPECT_EQ(got.size(), want.size());
  }
  const Bitmap absent(Bitmap::Absent{});
  EXPECT_TRUE(Bitmap::intersection_of_all(std::vector<const Bitmap*>{&owned[0], &owned[1], &absent}).empty());
  EXPECT_TRUE(Bitmap::intersection_of_all(std::vector<const Bitmap*>{&owned[0], nullptr, &owned[1]}).empty());
  EXPECT_TRUE(Bitmap::intersection_of_all(std::vector<const Bitmap*>{}).empty());
}

// A union of parts confined to a set, block by block with the ids aside,
// against sorted ids: short lists through a list block and through a dense
// one, parts that overlap (each id once), parts lacking a block or holding
// blocks the set lacks, absent and null parts. Where a block is not of that
// kind (a dense or long part block, a run in the set, more ids than a list
// block holds) there is no answer, and the caller unites the parts itself.
TEST(BitmapTest, UnitingShortPartsWithinASetAgreesWithSortedIds) {
  std::mt19937 rng(43);
  auto block = [&](Bitmap& b, std::uint32_t key, std::uint32_t count) { add_random_ids(b, key, count, rng); };
  Bitmap within;
  block(within, 0, 3000);   // a list
  block(within, 1, 30000);  // dense
  block(within, 3, 2500);   // a list only a part without its block meets
  std::vector<Bitmap> parts(4);
  block(parts[0], 0, 150);
  block(parts[0], 1, 900);
  block(parts[1], 1, 700);
  block(parts[1], 5, 100);  // a block the set lacks
  for (std::uint32_t id : parts[0].to_vector())
    if (id % 3 == 0) parts[2].insert(id);  // overlaps the first part
  block(parts[2], 0, 60);
  const Bitmap absent(Bitmap::Absent{});
  const auto want_of = [&](const std::vector<const Bitmap*>& ps, const Bitmap& w) {
    const Ids in = w.to_vector();
    Ids acc;
    for (const Bitmap* p : ps) {
      if (!p || !p->present()) continue;
      const Ids ids = p->to_vector();
      Ids kept, united;
      std::set_intersection(ids.begin(), ids.end(), in.begin(), in.end(), std::back_inserter(kept));
      std::set_union(acc.begin(), acc.end(), kept.begin(), kept.end(), std::back_inserter(united));
      acc = std::move(united);
    }
    return acc;
  };
  const bool list_kernels = Bitmap::skewed_from() != 0;
  struct Case {
    const char* name;
    std::vector<const Bitmap*> parts;
    bool through_a_list;  // some part meets the set's list block
  };
  for (const Case& c : std::vector<Case>{{"three parts, overlapping", {&parts[0], &parts[1], &parts[2]}, true},
                                         {"through the dense block only", {&parts[1]}, false},
                                         {"with absent and null parts", {&absent, &parts[2], nullptr, &parts[1]}, true},
                                         {"no parts", {}, false}}) {
    const Ids want = want_of(c.parts, within);
    if (c.parts.size() > 2) ASSERT_GT(want.size(), 100u) << c.name;
    const std::optional<Bitmap> got = Bitmap::union_within_lists(c.parts, within);
    if (c.through_a_list && !list_kernels) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->to_vector(), want) << c.name;
    EXPECT_EQ(got->size(), want.size()) << c.name;
  }
  Bitmap dense_part, long_part, run_within, crowded_a, crowded_b;
  block(dense_part, 1, 20000);
  block(long_part, 0, 1000);  // not short beside the set's 3,000
  for (std::uint32_t id = (1u << 16) + 100; id < (1u << 16) + 9000; ++id) run_within.insert(id);
  roaring_bitmap_run_optimize(const_cast<roaring_bitmap_t*>(run_within.raw()));
  ASSERT_EQ(run_within.raw()->high_low_container.typecodes[0], RUN_CONTAINER_TYPE);
  block(crowded_a, 1, 2500);  // with the next, more ids than a list block holds
  block(crowded_b, 1, 2500);
  for (const auto& [name, ps, w] : std::vector<std::tuple<const char*, std::vector<const Bitmap*>, const Bitmap*>>{
           {"a dense part block", {&parts[0], &dense_part}, &within},
           {"a long part block", {&long_part}, &within},
           {"a run in the set", {&parts[1]}, &run_within},
           {"too many ids for a list", {&crowded_a, &crowded_b}, &within}})
    EXPECT_FALSE(Bitmap::union_within_lists(ps, *w)) << name;
  const std::optional<Bitmap> none = Bitmap::union_within_lists(std::vector<const Bitmap*>{&parts[0]}, absent);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// Each routine for short lists against long ones that this machine has,
// called directly, with cases an intersection of sets may not reach: lengths
// around the stride of 32, ids at the long list's ends, on a stride's last
// place and past the end, the answer written aside and over the short list.
TEST(BitmapTest, EverySkewedKernelFindsWhatAPlainIntersectionFinds) {
  std::mt19937 rng(29);
  const auto sorted_ids = [&](std::uint32_t count, std::uint32_t span) {
    std::vector<std::uint16_t> ids;
    for (std::uint32_t k = 0; k < count; ++k) ids.push_back(static_cast<std::uint16_t>(rng() % span));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  struct Lists {
    std::uint32_t few, many, few_span, many_span;
  };
  int ran = 0;
  for (const SkewedKernel& kernel : skewed_kernels()) {
    if (!kernel.supported) continue;
    ++ran;
    for (const Lists lists : {Lists{1, 31, 64, 64}, Lists{4, 32, 40, 40}, Lists{8, 33, 70, 70}, Lists{5, 64, 80, 80},
                              Lists{20, 65, 100, 100}, Lists{200, 2000, 10000, 10000}, Lists{100, 4000, 65536, 65536},
                              Lists{3, 3000, 65536, 4000}, Lists{30, 500, 2000, 1000}, Lists{0, 100, 1, 1000},
                              Lists{50, 0, 1000, 1}, Lists{64, 64, 65536, 65536}}) {
      const std::vector<std::uint16_t> few = sorted_ids(lists.few, lists.few_span);
      std::vector<std::uint16_t> many = sorted_ids(lists.many, lists.many_span);
      // Also looked for: the long list's first and last ids, the last of its
      // first stride, and the largest id there is.
      std::vector<std::uint16_t> asked = few;
      if (!many.empty()) asked.insert(asked.end(), {many.front(), many.back()});
      if (many.size() >= 32) asked.push_back(many[31]);
      asked.push_back(65535);
      std::sort(asked.begin(), asked.end());
      asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
      std::vector<std::uint16_t> want;
      std::set_intersection(asked.begin(), asked.end(), many.begin(), many.end(), std::back_inserter(want));
      const auto n = static_cast<std::int32_t>(asked.size());
      std::vector<std::uint16_t> aside(asked.size());
      aside.resize(kernel.find(asked.data(), n, many.data(), static_cast<std::int32_t>(many.size()), aside.data()));
      EXPECT_EQ(aside, want) << kernel.name << ": " << lists.few << " against " << lists.many;
      std::vector<std::uint16_t> over = asked;
      over.resize(kernel.find(over.data(), n, many.data(), static_cast<std::int32_t>(many.size()), over.data()));
      EXPECT_EQ(over, want) << kernel.name << ": " << lists.few << " against " << lists.many << ", in place";
    }
  }
  if (ran == 0) GTEST_SKIP() << "this machine has none of the routines";
}

// Intersections take their own path where one side's list block holds many
// times the ids of the other's: list lengths around the stride of 32 and the
// limit of a list, either side the longer, blocks only one side has and
// blocks that end up empty, in place and into a new bitmap, against an
// intersection of sorted vectors.
TEST(BitmapTest, IntersectionsAgreeWithSortedVectorsForEverySkew) {
  std::mt19937 rng(17);
  const auto ids_in = [&](std::uint32_t key, std::uint32_t count, std::uint32_t span) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t k = 0; k < count; ++k) ids.push_back((key << 16) | (rng() % span));
    return ids;
  };
  struct Skew {
    std::uint32_t few, many, span;  // ids per block on each side, drawn below `span`
  };
  for (const Skew skew : {Skew{1, 16, 65536}, Skew{3, 31, 64}, Skew{2, 32, 40}, Skew{5, 33, 65536},
                          Skew{40, 2000, 10000}, Skew{100, 4000, 65536}, Skew{250, 4096, 5000},
                          Skew{8, 100, 65536}, Skew{300, 400, 1000}, Skew{0, 50, 65536},
                          // Dense blocks, and sparse ones against dense ones (lists of every
                          // length around the sixteen ids tested at once).
                          Skew{20, 30000, 65536}, Skew{6000, 30000, 65536}, Skew{1, 5000, 65536},
                          Skew{15, 5000, 65536}, Skew{17, 60000, 65536}, Skew{4000, 4500, 65536},
                          Skew{33, 5000, 6000}}) {
    std::vector<std::uint32_t> a, b;
    for (std::uint32_t key = 0; key < 6; ++key) {
      // Keys 1 and 4 on one side only; the longer side alternates.
      const bool swap = key % 2;
      if (key != 1) for (std::uint32_t id : ids_in(key, swap ? skew.many : skew.few, skew.span)) a.push_back(id);
      if (key != 4) for (std::uint32_t id : ids_in(key, swap ? skew.few : skew.many, skew.span)) b.push_back(id);
    }
    const Bitmap x = Bitmap::of(a), y = Bitmap::of(b);
    std::vector<std::uint32_t> sa = x.to_vector(), sb = y.to_vector(), want;
    std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(want));
    // The same sets with their blocks as runs where that is smaller.
    Bitmap x_runs = x, y_runs = y;
    roaring_bitmap_run_optimize(const_cast<roaring_bitmap_t*>(x_runs.raw()));
    roaring_bitmap_run_optimize(const_cast<roaring_bitmap_t*>(y_runs.raw()));
    EXPECT_EQ(Bitmap::intersection_of(x_runs, y).to_vector(), want) << skew.few << " against " << skew.many << ", runs";
    Bitmap in_y_runs = y_runs;
    in_y_runs.intersect_in_place(x);
    EXPECT_EQ(in_y_runs.to_vector(), want) << skew.many << " against " << skew.few << ", runs, in place";
    EXPECT_EQ(Bitmap::intersection_of(x, y).to_vector(), want) << skew.few << " against " << skew.many;
    EXPECT_EQ(Bitmap::intersection_of(y, x).to_vector(), want) << skew.many << " against " << skew.few;
    Bitmap in_x = x, in_y = y;
    in_x.intersect_in_place(y);
    in_y.intersect_in_place(x);
    EXPECT_EQ(in_x.to_vector(), want) << skew.few << " against " << skew.many << ", in place";
    EXPECT_EQ(in_y.to_vector(), want) << skew.many << " against " << skew.few << ", in place";
    EXPECT_EQ(in_x.size(), want.size());
    EXPECT_EQ(in_y.size(), want.size());
  }
}

// The few as every k-th id of the many, from a given place: each then sits
// at the same lane of its stride of 32 (the last lane, the first, ...), and
// all of them are found.
TEST(BitmapTest, IntersectionsFindEveryIdWhereverItSitsInItsStride) {
  for (std::uint32_t every : {16u, 31u, 32u, 33u, 64u}) {
    for (std::uint32_t from : {0u, 1u, 15u, 30u, 31u, 32u}) {
      std::vector<std::uint32_t> many, few;
      for (std::uint32_t k = 0; k < 3000; ++k) many.push_back(7 + 3 * k);
      for (std::uint32_t k = from; k < many.size(); k += every) few.push_back(many[k]);
      const Bitmap x = Bitmap::of(few), y = Bitmap::of(many);
      EXPECT_EQ(Bitmap::intersection_of(x, y).to_vector(), few) << every << " from " << from;
      EXPECT_EQ(Bitmap::intersection_of(y, x).to_vector(), few) << every << " from " << from;
      Bitmap in_x = x, in_y = y;
      in_x.intersect_in_place(y);
      in_y.intersect_in_place(x);
      EXPECT_EQ(in_x.to_vector(), few) << every << " from " << from << ", in place";
      EXPECT_EQ(in_y.to_vector(), few) << every << " from " << from << ", in place";
    }
  }
}

// A list against a dense block, the list's ids at every bit of a word and
// the dense block holding some bits of each word and not others.
TEST(BitmapTest, IntersectionsOfListsWithDenseBlocksTestEveryBitOfAWord) {
  std::vector<std::uint32_t> dense, list;
  for (std::uint32_t id = 0; id < 65536; ++id)
    if ((id * 7919u) % 3 != 0) dense.push_back(id);
  for (std::uint32_t k = 0; k < 1000; ++k) list.push_back(64 * (k % 900) + k % 64 + (k / 900));
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::vector<std::uint32_t> want;
  std::set_intersection(list.begin(), list.end(), dense.begin(), dense.end(), std::back_inserter(want));
  ASSERT_FALSE(want.empty());
  ASSERT_LT(want.size(), list.size());
  const Bitmap x = Bitmap::of(list), y = Bitmap::of(dense);
  EXPECT_EQ(Bitmap::intersection_of(x, y).to_vector(), want);
  EXPECT_EQ(Bitmap::intersection_of(y, x).to_vector(), want);
  Bitmap in_x = x, in_y = y;
  in_x.intersect_in_place(y);
  in_y.intersect_in_place(x);
  EXPECT_EQ(in_x.to_vector(), want);
  EXPECT_EQ(in_y.to_vector(), want);
  EXPECT_EQ(in_y.size(), want.size());
}

}  // namespace
}  // namespace quorvane
