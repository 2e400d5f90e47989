// The ordered numeric tree beside two plain structures that answer the same
// questions: a sorted vector (binary search for the bounds, then a scan) and
// a multimap walk. Both collect the ids into a bitmap and intersect it with
// the universe, which the tree does inside its nodes instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "structures/ranged_b_tree.hpp"

namespace {

using quorvane::Bitmap;
using quorvane::Bound;
using quorvane::NumericValue;
using quorvane::RangedBTree;
using quorvane::Universe;

// Ids run from 0 to kCount - 1 without gaps, so this one number sizes the pairs, the full universe
// and the per-item rates reported below.
constexpr std::uint32_t kCount = 1'000'000;

struct Pair {
  std::int64_t value;
  std::uint32_t id;
  // Ties on value are broken by id, so sorting gives one fixed order even when two objects drew
  // the same value.
  bool operator<(const Pair& o) const { return value != o.value ? value < o.value : id < o.id; }
};

// One value per object; ids are shuffled against values, as object ids (the
// order of construction) are against the values objects later hold.
const std::vector<Pair>& random_pairs() {
  // Built on the first call and shared from then on. The fixed seed gives every structure the same
  // pairs in the same order, which keeps their timings comparable.
  static const std::vector<Pair> pairs = [] {
    std::mt19937_64 rng(42);
    std::vector<std::uint32_t> ids(kCount);
    std::iota(ids.begin(), ids.end(), 0u);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<Pair> out(kCount);
    // The remainder lies in 0 to 2^40 - 1, and taking off 2^39 moves it to -2^39 through 2^39 - 1,
    // so about half the values are negative. Nothing stops two ids from getting the same value.
    for (std::uint32_t k = 0; k < kCount; ++k)
      out[k] = {static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 40)) - (std::int64_t{1} << 39), ids[k]};
    return out;
  }();
  return pairs;
}

const std::vector<Pair>& sorted_pairs() {
  static const std::vector<Pair> sorted = [] {
    std::vector<Pair> s = random_pairs();
    std::sort(s.begin(), s.end());
    return s;
  }();
  return sorted;
}

const RangedBTree& tree() {
  // Held through a pointer that is never deleted, so no time goes into tearing down a million
  // entries at exit. The pairs go in unsorted, so the range queries run on a tree grown by random
  // insertion.
  static const RangedBTree* t = [] {
    auto* built = new RangedBTree();
    for (const Pair& p : random_pairs()) built->insert(NumericValue::of_int(p.value), p.id);
    return built;
  }();
  return *t;
}

const std::multimap<std::int64_t, std::uint32_t>& multimap() {
  static const auto* m = [] {
    auto* built = new std::multimap<std::int64_t, std::uint32_t>();
    for (const Pair& p : random_pairs()) built->emplace(p.value, p.id);
    return built;
  }();
  return *m;
}

// Universe 0: every id. Universe 1: one id in a hundred.
const Bitmap& universe(int sparse) {
  static const Bitmap full = [] {
    Bitmap b;
    for (std::uint32_t id = 0; id < kCount; ++id) b.insert(id);
    return b;
  }();
  // Each id is kept with a chance of one in a hundred, which leaves roughly 10,000 ids scattered
  // over the whole range. The fixed seed makes it the same set on every run.
  static const Bitmap one_percent = [] {
    Bitmap b;
    std::mt19937_64 rng(7);
    for (std::uint32_t id = 0; id < kCount; ++id)
      if (rng() % 100 == 0) b.insert(id);
    return b;
  }();
  return sparse ? one_percent : full;
}

struct Question {
  std::int64_t lo, hi;  // both included
};

// Bounds that select `per_mille` thousandths of the values, at varied places.
std::vector<Question> questions(std::int64_t per_mille) {
  const auto& s = sorted_pairs();
  // For example, 1 per mille gives 1,000 pairs and 500 gives 500,000. The argument must stay
  // within 1 to 999: at 1000 the modulus below becomes zero, and at 0 the last index would fall
  // before the first.
  const std::size_t width = kCount * static_cast<std::size_t>(per_mille) / 1000;
  // Seeding with the selectivity gives all three range benchmarks the same 64 questions for a
  // given argument.
  std::mt19937_64 rng(per_mille);
  std::vector<Question> out(64);
  for (Question& q : out) {
    const std::size_t first = rng() % (kCount - width);
    // The bounds are values taken from the sorted pairs, so a question matches at least `width`
    // pairs. It matches a few more when a value at either edge also occurs just outside the
    // window.
    q = {s[first].value, s[first + width - 1].value};
  }
  return out;
}

// Registers six runs per benchmark. The order inside Args matters: the bodies read state.range(0)
// as the selectivity and state.range(1) as the choice of universe.
void set_range_args(benchmark::internal::Benchmark* b) {
  for (int per_mille : {1, 100, 500})
    for (int sparse : {0, 1}) b->Args({per_mille, sparse});
  b->ArgNames({"per_mille", "sparse"})->Unit(benchmark::kMicrosecond);
}

void BM_RangeTree(benchmark::State& state) {
  // Questions, universe and structure are fetched before the loop because their first use builds
  // them, and that cost must not enter the timing.
  const auto qs = questions(state.range(0));
  const Bitmap& u = universe(static_cast<int>(state.range(1)));
  const RangedBTree& t = tree();
  std::size_t k = 0;
  for (auto _ : state) {
    const Question& q = qs[k++ % qs.size()];
    Bitmap answer = t.range(Bound::included(NumericValue::of_int(q.lo)), Bound::included(NumericValue::of_int(q.hi)),
                            Universe::of(u));
    benchmark::DoNotOptimize(answer.size());
  }
}
BENCHMARK(BM_RangeTree)->Apply(set_range_args);

void BM_RangeSortedVector(benchmark::State& state) {
  const auto qs = questions(state.range(0));
  const Bitmap& u = universe(static_cast<int>(state.range(1)));
  const auto& s = sorted_pairs();
  // Kept outside the loop so that clear() retains the capacity and later iterations seldom have to
  // allocate.
  std::vector<std::uint32_t> ids;
  std::size_t k = 0;
  for (auto _ : state) {
    const Question& q = qs[k++ % qs.size()];
    // The first search finds the first value not below lo, the second the first value above hi, so
    // [first, last) includes both bounds. The second search can start at `first` because lo never
    // exceeds hi.
    auto first = std::partition_point(s.begin(), s.end(), [&](const Pair& p) { return p.value < q.lo; });
    auto last = std::partition_point(first, s.end(), [&](const Pair& p) { return p.value <= q.hi; });
    ids.clear();
    for (auto it = first; it != last; ++it) ids.push_back(it->id);
    // The ids arrive in value order, which is shuffled with respect to id, so building the bitmap
    // from unsorted input is part of the measured cost.
    Bitmap answer = Bitmap::of(ids);
    answer.intersect_in_place(u);
    benchmark::DoNotOptimize(answer.size());
  }
}
BENCHMARK(BM_RangeSortedVector)->Apply(set_range_args);

void BM_RangeMultimap(benchmark::State& state) {
  const auto qs = questions(state.range(0));
  const Bitmap& u = universe(static_cast<int>(state.range(1)));
  const auto& m = multimap();
  std::vector<std::uint32_t> ids;
  std::size_t k = 0;
  for (auto _ : state) {
    const Question& q = qs[k++ % qs.size()];
    ids.clear();
    // upper_bound points past the last entry equal to hi, so duplicates of either bound are
    // included, as in the sorted vector.
    for (auto it = m.lower_bound(q.lo), end = m.upper_bound(q.hi); it != end; ++it) ids.push_back(it->second);
    Bitmap answer = Bitmap::of(ids);
    answer.intersect_in_place(u);
    benchmark::DoNotOptimize(answer.size());
  }
}
BENCHMARK(BM_RangeMultimap)->Apply(set_range_args);

// Insertion of a million pairs; argument 1 inserts them in ascending order.
std::vector<Pair> insertion_order(bool ascending) { return ascending ? sorted_pairs() : random_pairs(); }

void BM_InsertTree(benchmark::State& state) {
  const auto pairs = insertion_order(state.range(0) != 0);
  for (auto _ : state) {
    RangedBTree t;
    for (const Pair& p : pairs) t.insert(NumericValue::of_int(p.value), p.id);
    benchmark::DoNotOptimize(t.size());
    // The tree is moved into a scope that ends while the clock is stopped, so destroying what
    // `gone` took over is not counted as insertion.
    state.PauseTiming();
    { RangedBTree gone = std::move(t); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
// One iteration already inserts a million pairs, so the count is fixed at three rather than left
// to the library to choose.
BENCHMARK(BM_InsertTree)->ArgName("ascending")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_InsertMultimap(benchmark::State& state) {
  const auto pairs = insertion_order(state.range(0) != 0);
  for (auto _ : state) {
    std::multimap<std::int64_t, std::uint32_t> m;
    for (const Pair& p : pairs) m.emplace(p.value, p.id);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    { auto gone = std::move(m); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_InsertMultimap)->ArgName("ascending")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// A sorted vector cannot take a million single insertions in reasonable
// time; its build is one sort of the whole array.
void BM_BuildSortedVector(benchmark::State& state) {
  const auto pairs = insertion_order(state.range(0) != 0);
  for (auto _ : state) {
    // Sorting works in place, so each iteration needs a fresh copy or the later ones would sort
    // sorted input. The copy is timed along with the sort.
    std::vector<Pair> v = pairs;
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_BuildSortedVector)->ArgName("ascending")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// Removal of every pair of a million-pair structure, in random order.
std::vector<Pair> removal_order() {
  std::vector<Pair> order = random_pairs();
  // A separate seed makes the removal order unrelated to the order of insertion.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(99));
  return order;
}

void BM_RemoveTree(benchmark::State& state) {
  const auto order = removal_order();
  for (auto _ : state) {
    // Removal empties the tree, so each iteration builds a new one with the clock stopped.
    state.PauseTiming();
    auto t = std::make_unique<RangedBTree>();
    for (const Pair& p : random_pairs()) t->insert(NumericValue::of_int(p.value), p.id);
    state.ResumeTiming();
    for (const Pair& p : order) benchmark::DoNotOptimize(t->remove(NumericValue::of_int(p.value), p.id));
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_RemoveTree)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RemoveMultimap(benchmark::State& state) {
  const auto order = removal_order();
  for (auto _ : state) {
    state.PauseTiming();
    // Copying the shared multimap gives each iteration its own entries to erase and leaves the
    // original intact for the range benchmark.
    auto m = std::make_unique<std::multimap<std::int64_t, std::uint32_t>>(multimap());
    state.ResumeTiming();
    for (const Pair& p : order) {
      // Several ids may share a value, so the run of equal keys is scanned for the right id.
      // Erasing by iterator removes that one entry, where erasing by key would drop the whole run.
      auto [it, end] = m->equal_range(p.value);
      while (it != end && it->second != p.id) ++it;
      if (it != end) m->erase(it);
    }
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_RemoveMultimap)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
