// Seeded differential tests: the tree against a plain ordered set of
// (exact value, id) pairs. The reference compares numbers exactly (as long
// double), so it shares nothing with the tree's order codes.
#include "structures/ranged_b_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

using Ids = std::vector<std::uint32_t>;
using Limits64 = std::numeric_limits<std::int64_t>;
using LimitsD = std::numeric_limits<double>;

static_assert(std::numeric_limits<long double>::digits >= 64, "the reference needs an 80-bit long double");

NumericValue I(std::int64_t v) { return NumericValue::of_int(v); }
NumericValue F(double v) { return NumericValue::of_float(v); }
long double exact(const NumericValue& v) {
  return v.kind == NumericValue::Kind::Int ? static_cast<long double>(v.i) : static_cast<long double>(v.f);
}

std::string describe(const NumericValue& v) {
  if (v.kind == NumericValue::Kind::Int) return "Int " + std::to_string(v.i);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Float %a", v.f);
  return buf;
}

std::string describe(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included:
      return "Included(" + describe(b.value) + ")";
    case Bound::Kind::Excluded:
      return "Excluded(" + describe(b.value) + ")";
    case Bound::Kind::Unbounded:
      break;
  }
  return "Unbounded";
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool percent(std::uint64_t p) { return below(100) < p; }

  // Many values shared by many ids, and values spread over the whole line.
  NumericValue value() {
    switch (below(10)) {
      case 0:
      case 1:
      case 2: {
        static const NumericValue shared[] = {I(-3), I(0), I(7), I(42), F(7.0), F(2.5), F(-0.0), F(0.0), F(42.0)};
        return shared[below(std::size(shared))];
      }
      case 3:
      case 4:
        return I(static_cast<std::int64_t>(below(2001)) - 1000);
      case 5:
        return F((static_cast<double>(below(1u << 30)) / (1u << 30) * 2 - 1) * 1e6);
      case 6: {
        const auto k = static_cast<std::int64_t>(below(1000));
        switch (below(4)) {
          case 0:
            return I(Limits64::min() + k);
          case 1:
            return I(Limits64::max() - k);
          case 2:
            return I((std::int64_t{1} << 53) + k - 500);
          default:
            return I(-(std::int64_t{1} << 53) - k + 500);
        }
      }
      case 7:
        return F(static_cast<double>(static_cast<std::int64_t>(below(2001)) - 1000));
      case 8: {
        static const double special[] = {LimitsD::infinity(), -LimitsD::infinity(), LimitsD::max(),
                                         -LimitsD::max(),     LimitsD::min(),       -LimitsD::min(),
                                         LimitsD::denorm_min(), -LimitsD::denorm_min(), 0x1p63,
                                         -0x1p63,             0x1p53 + 2,           1.0 + 0x1p-52};
        return F(special[below(std::size(special))]);
      }
      default: {
        const double d = std::bit_cast<double>(rng_());
        return F(std::isnan(d) ? 1.5 : d);
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// The same pair given with the other kind where one exists.
NumericValue other_kind(const NumericValue& v) {
  if (v.kind == NumericValue::Kind::Int) {
    const auto d = static_cast<double>(v.i);
    return static_cast<long double>(d) == exact(v) ? F(d) : v;
  }
  if (std::trunc(v.f) == v.f && std::fabs(v.f) < 0x1p63) return I(static_cast<std::int64_t>(v.f));
  return v;
}

// Ordered (exact value, id) pairs.
class Reference {
 public:
  bool insert(const NumericValue& v, std::uint32_t id) { return pairs_.emplace(exact(v), id).second; }
  bool erase(const NumericValue& v, std::uint32_t id) { return pairs_.erase({exact(v), id}) > 0; }
  std::size_t size() const { return pairs_.size(); }

  Ids range(const Bound& lower, const Bound& upper, const Bitmap& universe) const {
    const auto nan = [](const Bound& b) { return b.kind != Bound::Kind::Unbounded && b.value.is_nan(); };
    if (nan(lower) || nan(upper)) return {};
    auto it = pairs_.begin();
    if (lower.kind == Bound::Kind::Included) it = pairs_.lower_bound({exact(lower.value), 0});
    if (lower.kind == Bound::Kind::Excluded)
      it = pairs_.upper_bound({exact(lower.value), std::numeric_limits<std::uint32_t>::max()});
    Ids out;
    for (; it != pairs_.end(); ++it) {
      if (upper.kind == Bound::Kind::Included && it->first > exact(upper.value)) break;
      if (upper.kind == Bound::Kind::Excluded && it->first >= exact(upper.value)) break;
      if (universe.contains(it->second)) out.push_back(it->second);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // The distinct values between the bounds, ascending, each with the ids
  // holding it (confined to `universe`) and how many pairs hold it.
  struct ValueIds {
    std::uint64_t pairs = 0;
    Ids ids;
  };
  std::vector<ValueIds> by_value(const Bound& lower, const Bound& upper, const Bitmap& universe) const {
    const auto nan = [](const Bound& b) { return b.kind != Bound::Kind::Unbounded && b.value.is_nan(); };
    if (nan(lower) || nan(upper)) return {};
    const auto above = [&](long double v) {
      return lower.kind == Bound::Kind::Unbounded || (lower.kind == Bound::Kind::Included ? v >= exact(lower.value)
                                                                                           : v > exact(lower.value));
    };
    const auto below = [&](long double v) {
      return upper.kind == Bound::Kind::Unbounded || (upper.kind == Bound::Kind::Included ? v <= exact(upper.value)
                                                                                           : v < exact(upper.value));
    };
    std::vector<ValueIds> out;
    long double last = 0;
    for (const auto& [value, id] : pairs_) {
      if (!above(value) || !below(value)) continue;
      if (out.empty() || last != value) out.emplace_back();
      last = value;
      ++out.back().pairs;
      if (universe.contains(id)) out.back().ids.push_back(id);
    }
    return out;
  }

 private:
  std::set<std::pair<long double, std::uint32_t>> pairs_;
};

// Universes to confine ranges: full, empty, absent, sparse and half.
std::vector<Bitmap> make_universes(Random& rnd, std::uint32_t pool) {
  std::vector<Bitmap> out;
  Bitmap full;
  for (std::uint32_t id = 0; id < pool; ++id) full.insert(id);
  out.push_back(std::move(full));
  out.emplace_back();
  out.emplace_back(Bitmap::Absent{});
  for (int k = 0; k < 4; ++k) {
    Bitmap sparse, half;
    for (std::uint32_t id = 0; id < pool; ++id) {
      if (rnd.percent(1)) sparse.insert(id);
      if (rnd.percent(50)) half.insert(id);
    }
    out.push_back(std::move(sparse));
    out.push_back(std::move(half));
  }
  return out;
}

struct RangeQuestion {
  Bound lower;
  Bound upper;
  const Bitmap* universe;
};

// Bounds of every kind; values drawn fresh or taken from held pairs, so that
// bounds often fall exactly on stored values.
RangeQuestion random_question(Random& rnd, const std::vector<Bitmap>& universes,
                              const std::vector<NumericValue>& held_values) {
  auto value = [&]() {
    NumericValue v = rnd.value();
    if (!held_values.empty() && rnd.percent(40)) v = other_kind(held_values[rnd.below(held_values.size())]);
    if (rnd.percent(2)) v = F(rnd.percent(50) ? LimitsD::quiet_NaN() : -LimitsD::quiet_NaN());
    return v;
  };
  auto bound = [&](const NumericValue& v, bool may_be_open) {
    const std::uint64_t kind = rnd.below(10);
    if (may_be_open && kind < 2) return Bound::unbounded();
    return kind < 6 ? Bound::included(v) : Bound::excluded(v);
  };
  RangeQuestion q{Bound::unbounded(), Bound::unbounded(), nullptr};
  if (rnd.percent(30)) {
    q.lower = bound(value(), true);
    q.upper = bound(value(), true);
  } else {  // narrow: the upper bound a little above the lower one
    const NumericValue low = value();
    q.lower = bound(low, false);
    q.upper = bound(F(static_cast<double>(exact(low)) + static_cast<double>(rnd.below(200))), false);
  }
  // Mostly full or half universes, where answers are large.
  const std::uint64_t u = rnd.below(10);
  q.universe = &universes[u < 4 ? 0 : u < 7 ? 4 + 2 * rnd.below(4) : u < 9 ? 3 + 2 * rnd.below(4) : rnd.below(3)];
  return q;
}

void expect_same_range(const RangedBTree& tree, const Reference& ref, const RangeQuestion& q, long op) {
  const Ids got = tree.range(q.lower, q.upper, Universe::of(*q.universe)).to_vector();
  const Ids want = ref.range(q.lower, q.upper, *q.universe);
  ASSERT_EQ(got, want) << "operation " << op << ": " << describe(q.lower) << " .. " << describe(q.upper)
                       << ", universe of " << q.universe->size();
}

// While each id has one pair, counting a range gives the size of its answer
// over every id (universes[0] holds the whole pool).
void expect_same_count(const RangedBTree& tree, const Reference& ref, const RangeQuestion& q, const Bitmap& all,
                       long op) {
  ASSERT_EQ(tree.count_range(q.lower, q.upper), ref.range(q.lower, q.upper, all).size())
      << "operation " << op << ": " << describe(q.lower) << " .. " << describe(q.upper);
}

// A range's distinct numbers, when few enough, come with their pair counts
// and each number's ids.
void expect_same_distinct(const RangedBTree& tree, const Reference& ref, const RangeQuestion& q, long op) {
  constexpr std::size_t kLimit = 40;
  const auto want = ref.by_value(q.lower, q.upper, *q.universe);
  const auto got = tree.distinct_codes(q.lower, q.upper, kLimit);
  ASSERT_EQ(got.has_value(), want.size() <= kLimit) << "operation " << op << ": " << want.size() << " numbers";
  if (!got) return;
  ASSERT_EQ(got->size(), want.size()) << "operation " << op;
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ((*got)[k].pairs, want[k].pairs) << "operation " << op << ", number " << k;
    ASSERT_EQ(tree.ids_of_code((*got)[k].code, Universe::of(*q.universe)).to_vector(), want[k].ids)
        << "operation " << op << ", number " << k;
  }
  // The runs' own sets, one per number, while the tree keeps runs.
  std::vector<const Bitmap*> runs;
  const bool walked =
      tree.for_each_run_within(q.lower, q.upper, kLimit, [&](const Bitmap& ids) { runs.push_back(&ids); });
  ASSERT_EQ(walked, tree.holds_runs()) << "operation " << op;
  if (!walked) return;
  ASSERT_EQ(runs.size(), want.size()) << "operation " << op;
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(runs[k]->size(), want[k].pairs) << "operation " << op << ", run " << k;
    ASSERT_EQ(Bitmap::intersection_of(*runs[k], *q.universe).to_vector(), want[k].ids)
        << "operation " << op << ", run " << k;
  }
}

class RandomizedTreeTest : public testing::TestWithParam<std::uint64_t> {};

// Each object holds at most one pair at a time, as in the attribute index:
// new pairs, repeated inserts, value changes, removals of held and absent
// pairs, removal then re-insertion, and ranges.
TEST_P(RandomizedTreeTest, MatchesTheReferenceUnderMixedOperations) {
  constexpr std::uint32_t kPool = 14000;
  constexpr long kOperations = 120000;
  Random rnd(GetParam());
  const std::vector<Bitmap> universes = make_universes(rnd, kPool);
  RangedBTree tree;
  Reference ref;
  std::vector<NumericValue> value_of(kPool, I(0));
  std::vector<std::uint32_t> held;             // ids holding a pair
  std::vector<std::int64_t> slot(kPool, -1);  // position in `held`
  std::vector<NumericValue> held_values;       // values of held pairs, possibly stale
  bool growing = true;
  bool reached_depth_three = false;

  auto hold = [&](std::uint32_t id, const NumericValue& v) {
    ASSERT_TRUE(ref.insert(v, id));
    tree.insert(v, id);
    value_of[id] = v;
    slot[id] = static_cast<std::int64_t>(held.size());
    held.push_back(id);
    if (held_values.size() < 4096) {
      held_values.push_back(v);
    } else {
      held_values[rnd.below(held_values.size())] = v;
    }
  };
  auto release = [&](std::uint32_t id) {
    ASSERT_TRUE(ref.erase(value_of[id], id));
    ASSERT_TRUE(tree.remove(value_of[id], id)) << "id " << id << ", " << describe(value_of[id]);
    const std::uint32_t last = held.back();
    held[static_cast<std::size_t>(slot[id])] = last;
    slot[last] = slot[id];
    held.pop_back();
    slot[id] = -1;
  };
  auto random_held = [&]() { return held[rnd.below(held.size())]; };
  auto random_free = [&]() {
    for (;;) {
      const auto id = static_cast<std::uint32_t>(rnd.below(kPool));
      if (slot[id] < 0) return id;
    }
  };

  for (long op = 0; op < kOperations; ++op) {
    // The population swings between a few hundred and ten thousand pairs,
    // so the tree grows a third level and leaves are emptied and refilled.
    if (held.size() >= 10000) growing = false;
    if (held.size() <= 300) growing = true;
    const std::uint64_t r = rnd.below(100);
    if (r < 8) {
      const RangeQuestion q = random_question(rnd, universes, held_values);
      expect_same_range(tree, ref, q, op);
      expect_same_count(tree, ref, q, universes[0], op);
      expect_same_distinct(tree, ref, q, op);
    } else if (held.empty() || (r >= 43 && rnd.percent(growing ? 85 : 10))) {
      hold(random_free(), rnd.value());
    } else if (r < 12) {  // insert a held pair again, possibly as the other kind
      const std::uint32_t id = random_held();
      tree.insert(rnd.percent(50) ? value_of[id] : other_kind(value_of[id]), id);
    } else if (r < 17) {  // remove a pair that is not held
      if (rnd.percent(50)) {
        const std::uint32_t id = random_free();
        ASSERT_FALSE(tree.remove(rnd.value(), id));
      } else {
        const std::uint32_t id = random_held();
        const NumericValue v = rnd.value();
        if (exact(v) != exact(value_of[id])) {
          ASSERT_FALSE(tree.remove(v, id));
        }
      }
    } else if (r < 21) {  // remove, then insert the same pair again
      const std::uint32_t id = random_held();
      const NumericValue v = value_of[id];
      release(id);
      hold(id, rnd.percent(50) ? v : other_kind(v));
    } else if (r < 23) {
      tree.insert(F(LimitsD::quiet_NaN()), random_free());
    } else if (r < 33) {  // value change: the old pair goes before the new one arrives
      const std::uint32_t id = random_held();
      release(id);
      hold(id, rnd.value());
    } else if (r < 43) {  // value change in one step, often to a nearby number (the same leaf or child)
      const std::uint32_t id = random_held();
      const NumericValue from = value_of[id];
      NumericValue to = rnd.value();
      if (from.kind == NumericValue::Kind::Int && from.i > -(1LL << 62) && from.i < (1LL << 62) && rnd.percent(70))
        to = I(from.i + static_cast<std::int64_t>(rnd.below(7)) - 3);
      ASSERT_TRUE(ref.erase(from, id));
      ASSERT_TRUE(ref.insert(to, id));
      tree.move(from, to, id);
      value_of[id] = to;
    } else {
      release(random_held());
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(tree.size(), ref.size()) << "operation " << op;
    if (op % 1000 == 999) {
      ASSERT_NO_THROW(tree.check_invariants()) << "operation " << op;
      const auto* root = std::get_if<InternalNode>(&tree.root());
      if (root && std::holds_alternative<InternalNode>(*root->children[root->offset])) reached_depth_three = true;
    }
  }
  tree.check_invariants();
  EXPECT_TRUE(reached_depth_three);
  const RangeQuestion everything{Bound::unbounded(), Bound::unbounded(), &universes[0]};
  expect_same_range(tree, ref, everything, kOperations);
  // Remove what is left: every pair is found, and the tree ends empty.
  while (!held.empty()) {
    release(held.back());
    if (HasFatalFailure()) return;
    if (held.size() % 500 == 0) {
      ASSERT_NO_THROW(tree.check_invariants()) << held.size() << " pairs left";
    }
  }
  EXPECT_TRUE(tree.empty());
  tree.check_invariants();
  EXPECT_TRUE(tree.range(Bound::unbounded(), Bound::unbounded(), Universe::of(universes[0])).empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomizedTreeTest, testing::Values(0x5eed0001u, 0x5eed0002u));

// Objects whose numbers only ever move one way, like version counters and
// timestamps: each step one object leaves its number for a newer one, so the
// pairs held slide through the key space while their count stays put.
struct Slide {
  const char* name;
  std::uint32_t objects;
  // The number object `id` takes at step `step`.
  NumericValue (*next)(std::uint64_t step, std::uint32_t id, Random& rnd);
};

void PrintTo(const Slide& s, std::ostream* os) { *os << s.name; }

class SlidingWindowTest : public testing::TestWithParam<Slide> {};

TEST_P(SlidingWindowTest, NodesStayFewAndAnswersStayRight) {
  const Slide& slide = GetParam();
  const std::uint64_t steps = std::max<std::uint64_t>(200000, std::uint64_t{slide.objects} * 12);
  Random rnd(0x5eed0004u);
  const std::vector<Bitmap> universes = make_universes(rnd, slide.objects);
  RangedBTree tree;
  Reference ref;
  std::vector<NumericValue> value_of;
  for (std::uint32_t id = 0; id < slide.objects; ++id) {
    value_of.push_back(slide.next(id, id, rnd));
    ASSERT_TRUE(ref.insert(value_of[id], id));
    tree.insert(value_of[id], id);
  }
  const std::size_t node_limit = 1 + slide.objects / (kTreeMinFill - 1);
  for (std::uint64_t step = slide.objects; step < steps; ++step) {
    const auto id = static_cast<std::uint32_t>(step % slide.objects);
    ASSERT_TRUE(ref.erase(value_of[id], id));
    ASSERT_TRUE(tree.remove(value_of[id], id)) << "step " << step;
    value_of[id] = slide.next(step, id, rnd);
    ASSERT_TRUE(ref.insert(value_of[id], id));
    tree.insert(value_of[id], id);
    if (step % 2000 == 0) {
      ASSERT_NO_THROW(tree.check_invariants()) << "step " << step;
      // Leaving emptied nodes behind grew the tree by a node every few dozen steps.
      ASSERT_LE(tree.node_count(), node_limit) << "step " << step;
      expect_same_range(tree, ref, random_question(rnd, universes, value_of), static_cast<long>(step));
      if (HasFatalFailure()) return;
    }
  }
  const RangeQuestion everything{Bound::unbounded(), Bound::unbounded(), &universes[0]};
  expect_same_range(tree, ref, everything, static_cast<long>(steps));
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, SlidingWindowTest,
    testing::Values(
        // Every object counts up in turn, so many share each number.
        Slide{"CountersInStep", 100,
              [](std::uint64_t step, std::uint32_t, Random&) { return I(static_cast<std::int64_t>(step / 100)); }},
        Slide{"Timestamps", 100,
              [](std::uint64_t step, std::uint32_t, Random&) { return F(1.7e9 + static_cast<double>(step) * 1e-3); }},
        Slide{"CountingDown", 100,
              [](std::uint64_t step, std::uint32_t, Random&) { return I(-static_cast<std::int64_t>(step)); }},
        // Numbers jump ahead by varied amounts, overtaking one another.
        Slide{"Overtaking", 300,
              [](std::uint64_t step, std::uint32_t, Random& rnd) {
                return I(static_cast<std::int64_t>(step * 10 + rnd.below(20000)));
              }},
        // Enough objects for three levels, so internal nodes merge too.
        Slide{"ManyTimestamps", 12000,
              [](std::uint64_t step, std::uint32_t id, Random&) {
                return F(1.7e9 + static_cast<double>(step) * 1e-3 + static_cast<double>(id % 7) * 1e-4);
              }}),
    [](const testing::TestParamInfo<Slide>& info) { return std::string(info.param.name); });

// Without removals an object may hold several pairs; the child bitmaps must
// still hold exactly the ids below each child.
TEST(RandomizedTreeInsertOnlyTest, ObjectsHoldingSeveralPairs) {
  constexpr std::uint32_t kPool = 500;
  Random rnd(0x5eed0003u);
  const std::vector<Bitmap> universes = make_universes(rnd, kPool);
  RangedBTree tree;
  Reference ref;
  std::vector<std::pair<NumericValue, std::uint32_t>> inserted;
  std::vector<NumericValue> held_values;
  for (long op = 0; op < 30000; ++op) {
    if (!inserted.empty() && rnd.percent(10)) {
      const auto& [v, id] = inserted[rnd.below(inserted.size())];
      tree.insert(other_kind(v), id);
    } else {
      const NumericValue v = rnd.value();
      const auto id = static_cast<std::uint32_t>(rnd.below(kPool));
      ref.insert(v, id);
      tree.insert(v, id);
      inserted.emplace_back(v, id);
      if (held_values.size() < 2048) held_values.push_back(v);
    }
    ASSERT_EQ(tree.size(), ref.size()) << "operation " << op;
    if (op % 50 == 0) {
      expect_same_range(tree, ref, random_question(rnd, universes, held_values), op);
      if (HasFatalFailure()) return;
    }
    if (op % 2000 == 1999) {
      ASSERT_NO_THROW(tree.check_invariants()) << "operation " << op;
    }
  }
  tree.check_invariants();
}

// Ordered walks against the reference: the whole walk, a walk resumed
// just past a pair it gave, and a walk the visitor stops.
void expect_same_order(const RangedBTree& tree, const Reference& ref, const Bitmap& universe, bool descending,
                       Random& rnd, long op) {
  auto groups = ref.by_value(Bound::unbounded(), Bound::unbounded(), universe);
  if (descending) std::reverse(groups.begin(), groups.end());
  Ids want;
  for (const auto& group : groups) want.insert(want.end(), group.ids.begin(), group.ids.end());
  std::vector<TreeEntry> got;
  ASSERT_TRUE(tree.ordered(descending, Universe::of(universe), std::nullopt, [&](const TreeEntry& e) {
    got.push_back(e);
    return true;
  }));
  Ids got_ids;
  for (const TreeEntry& e : got) got_ids.push_back(e.id());
  ASSERT_EQ(got_ids, want) << "operation " << op << (descending ? ", descending" : ", ascending");
  if (got.empty()) return;
  const std::size_t k = rnd.below(got.size());
  Ids rest;
  tree.ordered(descending, Universe::of(universe), got[k], [&](const TreeEntry& e) {
    rest.push_back(e.id());
    return true;
  });
  ASSERT_EQ(rest, Ids(want.begin() + static_cast<std::ptrdiff_t>(k) + 1, want.end()))
      << "operation " << op << ", resumed after position " << k;
  std::size_t visited = 0;
  const bool finished = tree.ordered(descending, Universe::of(universe), std::nullopt,
                                     [&](const TreeEntry&) { return ++visited < 3; });
  ASSERT_EQ(finished, want.size() < 3) << "operation " << op;
  ASSERT_EQ(visited, std::min<std::size_t>(3, want.size())) << "operation " << op;
}

// A tree that starts as runs, with numbers drawn from a pool: a pool within
// RangedBTree::kMaxRuns keeps the runs throughout, a larger one makes the
// tree change form part way (while pairs are held, walks resumed and
// universes applied, as in the attribute index). Long runs (hundreds of
// ids per number) make ordered walks under a universe switch from testing
// ids to intersecting. A few ids over many numbers keep emptying runs and
// making new ones, so blocks of runs split and go.
struct RunsCase {
  const char* name;
  std::uint64_t numbers;
  bool ends_as_runs;
  std::uint32_t ids = 6000;
};

class RunsFirstTest : public testing::TestWithParam<RunsCase> {};

TEST_P(RunsFirstTest, AnswersAsTheReferenceBeforeAndAfterBecomingATree) {
  const std::uint32_t kPool = GetParam().ids;
  constexpr long kOperations = 30000;
  Random rnd(0x5eed0003u + GetParam().numbers + kPool);
  const std::vector<Bitmap> universes = make_universes(rnd, kPool);
  RangedBTree tree(RangedBTree::Layout::RunsFirst);
  Reference ref;
  std::vector<NumericValue> value_of(kPool, I(0));
  std::vector<bool> held(kPool, false);
  std::uint64_t numbers_seen = 1;  // grows, so that the tree changes form with pairs held
  auto number = [&] {
    numbers_seen = std::min(GetParam().numbers, numbers_seen + (rnd.percent(2) ? 1 : 0));
    // Number j is (j - 40) / 2: halves as floats, whole numbers as ints or
    // as equal floats (3 and 3.0 are one number).
    const auto j = static_cast<std::int64_t>(rnd.below(numbers_seen)) - 40;
    if (j % 2 != 0) return F(static_cast<double>(j) / 2);
    return rnd.percent(30) ? F(static_cast<double>(j / 2)) : I(j / 2);
  };
  bool was_runs = true;
  for (long op = 0; op < kOperations; ++op) {
    const auto id = static_cast<std::uint32_t>(rnd.below(kPool));
    const std::uint64_t r = rnd.below(100);
    if (r < 3) {
      const Bitmap& universe = universes[rnd.below(universes.size())];
      const RangeQuestion q = random_question(rnd, universes, {number(), number()});
      expect_same_range(tree, ref, q, op);
      expect_same_count(tree, ref, q, universes[0], op);
      expect_same_distinct(tree, ref, q, op);
      if (tree.holds_runs()) {
        ASSERT_EQ(tree.estimate_range(q.lower, q.upper), tree.count_range(q.lower, q.upper)) << "operation " << op;
      }
      expect_same_order(tree, ref, universe, rnd.percent(50), rnd, op);
    } else if (!held[id] && r < 60) {
      const NumericValue v = number();
      ASSERT_TRUE(ref.insert(v, id));
      tree.insert(v, id);
      value_of[id] = v;
      held[id] = true;
    } else if (!held[id] && r < 65) {
      // A move of a pair the tree does not hold inserts the new one.
      const NumericValue to = number();
      ASSERT_TRUE(ref.insert(to, id));
      tree.move(number(), to, id);
      value_of[id] = to;
      held[id] = true;
    } else if (held[id] && r < 80) {
      const NumericValue to = number();
      ASSERT_TRUE(ref.erase(value_of[id], id));
      ref.insert(to, id);
      tree.move(value_of[id], to, id);
      value_of[id] = to;
    } else if (held[id] && r < 85) {
      tree.insert(other_kind(value_of[id]), id);  // held already: nothing changes
    } else if (held[id]) {
      ASSERT_TRUE(ref.erase(value_of[id], id));
      ASSERT_TRUE(tree.remove(value_of[id], id));
      ASSERT_FALSE(tree.remove(value_of[id], id));
      held[id] = false;
    } else {
      ASSERT_FALSE(tree.remove(number(), id));
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(tree.size(), ref.size()) << "operation " << op;
    ASSERT_TRUE(was_runs || !tree.holds_runs()) << "operation " << op << ": a tree went back to runs";
    was_runs = tree.holds_runs();
    if (op % 100 == 99) {
      ASSERT_NO_THROW(tree.check_invariants()) << "operation " << op;
    }
  }
  EXPECT_EQ(tree.holds_runs(), GetParam().ends_as_runs);
  for (std::uint32_t id = 0; id < kPool; ++id) {
    if (held[id]) {
      ASSERT_TRUE(tree.remove(value_of[id], id)) << "id " << id;
    }
  }
  EXPECT_TRUE(tree.empty());
  tree.check_invariants();
}

INSTANTIATE_TEST_SUITE_P(Pools, RunsFirstTest,
                         testing::Values(RunsCase{"long_runs", 6, true}, RunsCase{"few_numbers", 40, true},
                                         RunsCase{"as_many_as_runs", RangedBTree::kMaxRuns, true},
                                         RunsCase{"more_than_runs", 400, false},
                                         RunsCase{"churning_runs", RangedBTree::kMaxRuns, true, 200}),
                         [](const testing::TestParamInfo<RunsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
