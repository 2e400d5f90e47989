// The tree's ordered walk against a plain sorted list of (exact value, id)
// pairs: order in both directions, ties by ascending id, universes that
// leave whole children out, stopping early (a limit) and resuming after a
// given pair (an offset, or the next chunk of a long walk).
#include "structures/ranged_b_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

struct Pair {
  long double value;
  std::uint32_t id;
  NumericValue stored;
};

enum class Spread { Few, Many };
enum class Within { Every, Members, Half, Cluster, Sparse, Single, Empty };

struct Case {
  const char* name;
  std::size_t count;  // pairs inserted (one per id)
  Spread spread;
  Within within;
  std::size_t removed;  // pairs removed afterwards
};

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

class OrderedWalk : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    std::mt19937_64 rng(c.count * 31 + c.removed);
    for (std::uint32_t id = 1; id <= c.count; ++id) {
      NumericValue v;
      if (c.spread == Spread::Few) {
        // Few numbers, shared by many ids, ints and floats of one value mixed.
        const std::int64_t k = static_cast<std::int64_t>(rng() % 7) - 3;
        v = rng() % 2 ? NumericValue::of_int(k) : NumericValue::of_float(static_cast<double>(k));
      } else {
        v = NumericValue::of_float(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 7.0);
      }
      tree_.insert(v, id);
      pairs_.push_back({v.kind == NumericValue::Kind::Int ? static_cast<long double>(v.i) : v.f, id, v});
    }
    std::shuffle(pairs_.begin(), pairs_.end(), rng);
    for (std::size_t i = 0; i < c.removed && !pairs_.empty(); ++i) {
      ASSERT_TRUE(tree_.remove(pairs_.back().stored, pairs_.back().id));
      pairs_.pop_back();
    }
    tree_.check_invariants();
    for (const Pair& p : pairs_) members_.insert(p.id);
    for (std::uint32_t id = 1; id <= c.count; ++id) {
      switch (c.within) {
        case Within::Half:
          if (rng() % 2) ids_.insert(id);
          break;
        case Within::Cluster:  // a narrow band of ids: most children miss it
          if (id > c.count / 3 && id <= c.count / 3 + 40) ids_.insert(id);
          break;
        case Within::Sparse:  // a few ids scattered over the whole tree: most leaves miss it
          if (rng() % 500 == 0) ids_.insert(id);
          break;
        default:
          break;
      }
    }
    if (c.within == Within::Single) ids_.insert(static_cast<std::uint32_t>(c.count / 2 + 1));
  }

  Universe universe() const {
    switch (GetParam().within) {
      case Within::Every:
        return Universe::every_id();
      case Within::Members:
        return Universe::holding_every_id(members_);
      default:
        return Universe::of(ids_);
    }
  }

  bool in_universe(std::uint32_t id) const {
    const Within w = GetParam().within;
    return w == Within::Every || w == Within::Members || ids_.contains(id);
  }

  // The reference order: by value, descending or not, ids ascending.
  std::vector<std::uint32_t> expected(bool descending) const {
    std::vector<Pair> kept;
    for (const Pair& p : pairs_)
      if (in_universe(p.id)) kept.push_back(p);
    std::sort(kept.begin(), kept.end(), [&](const Pair& a, const Pair& b) {
      if (a.value != b.value) return descending ? a.value > b.value : a.value < b.value;
      return a.id < b.id;
    });
    std::vector<std::uint32_t> out;
    for (const Pair& p : kept) out.push_back(p.id);
    return out;
  }

  // Walks from `after`, stopping after `limit` pairs; the pairs given and
  // whether the walk ran to its end.
  std::pair<std::vector<TreeEntry>, bool> walk(bool descending, const std::optional<TreeEntry>& after,
                                               std::size_t limit) const {
    std::vector<TreeEntry> got;
    const bool finished = tree_.ordered(descending, universe(), after, [&](const TreeEntry& e) {
      got.push_back(e);
      return got.size() < limit;
    });
    return {got, finished};
  }

  static std::vector<std::uint32_t> ids_of(const std::vector<TreeEntry>& entries) {
    std::vector<std::uint32_t> out;
    for (const TreeEntry& e : entries) out.push_back(e.id());
    return out;
  }

  RangedBTree tree_;
  std::vector<Pair> pairs_;
  Bitmap members_;
  Bitmap ids_;
};

TEST_P(OrderedWalk, GivesEveryPairInOrder) {
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    const auto [got, finished] = walk(descending, std::nullopt, SIZE_MAX);
    EXPECT_TRUE(finished);
    EXPECT_EQ(ids_of(got), expected(descending));
  }
}

TEST_P(OrderedWalk, StopsAtALimitAndResumesAfterAnyPair) {
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    const std::vector<std::uint32_t> all = expected(descending);
    // Limits at the edges: one, all but one, all, more than all.
    for (const std::size_t limit : {std::size_t{1}, all.size() - 1, all.size(), all.size() + 5}) {
      if (limit == 0 || limit > all.size() + 5) continue;
      const auto [got, finished] = walk(descending, std::nullopt, limit);
      const std::size_t taken = std::min(limit, all.size());
      EXPECT_EQ(ids_of(got), std::vector<std::uint32_t>(all.begin(), all.begin() + taken)) << "limit " << limit;
      EXPECT_EQ(finished, limit > all.size()) << "limit " << limit;
    }
    // Walking in chunks, each resuming after the last pair of the one
    // before, gives the whole order: ties split between chunks included.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{97}}) {
      std::vector<std::uint32_t> joined;
      std::optional<TreeEntry> after;
      for (;;) {
        const auto [got, finished] = walk(descending, after, chunk);
        for (const TreeEntry& e : got) joined.push_back(e.id());
        if (finished || got.empty()) break;
        after = got.back();
      }
      EXPECT_EQ(joined, all) << "chunk " << chunk;
    }
  }
}

// A walk that let go of the tree tells what it has passed by the last pair
// it reached: the ids it gave up to that pair, in both layouts.
TEST_P(OrderedWalk, IdsThroughAPairAreThoseTheWalkGaveUpToIt) {
  RangedBTree runs(RangedBTree::Layout::RunsFirst);
  for (const Pair& p : pairs_) runs.insert(p.stored, p.id);
  for (const RangedBTree* tree : {&tree_, &runs}) {
    for (const bool descending : {false, true}) {
      SCOPED_TRACE(std::string(tree == &runs ? "runs first, " : "tree, ") + (descending ? "descending" : "ascending"));
      std::vector<TreeEntry> order;
      tree->ordered(descending, universe(), std::nullopt, [&](const TreeEntry& e) {
        order.push_back(e);
        return true;
      });
      for (const std::size_t at : {std::size_t{0}, std::size_t{1}, order.size() / 2, order.size() - 1}) {
        if (at >= order.size()) continue;
        std::vector<std::uint32_t> passed;
        for (std::size_t i = 0; i <= at; ++i) passed.push_back(order[i].id());
        std::sort(passed.begin(), passed.end());
        EXPECT_EQ(tree->ids_through(descending, order[at], universe()).to_vector(), passed) << "through " << at;
      }
    }
  }
}

const Case kCases[] = {
    {"one_leaf_ties", 60, Spread::Few, Within::Every, 0},
    {"one_leaf_spread_half", 60, Spread::Many, Within::Half, 0},
    {"ties_members", 3000, Spread::Few, Within::Members, 0},
    {"ties_half", 3000, Spread::Few, Within::Half, 0},
    {"ties_cluster", 20000, Spread::Few, Within::Cluster, 0},
    {"spread_every", 20000, Spread::Many, Within::Every, 0},
    {"spread_cluster", 20000, Spread::Many, Within::Cluster, 0},
    {"spread_single", 20000, Spread::Many, Within::Single, 0},
    {"spread_sparse", 20000, Spread::Many, Within::Sparse, 0},
    {"ties_sparse_after_removals", 20000, Spread::Few, Within::Sparse, 9000},
    {"spread_empty", 3000, Spread::Many, Within::Empty, 0},
    {"spread_half_after_removals", 20000, Spread::Many, Within::Half, 15000},
    {"ties_cluster_after_removals", 20000, Spread::Few, Within::Cluster, 12000},
    {"emptied", 500, Spread::Many, Within::Every, 500},
};

INSTANTIATE_TEST_SUITE_P(Cases, OrderedWalk, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace quorvane
