#include "ordered.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "core/indexable_object.hpp"
#include "support/beside.hpp"

namespace quorvane {

namespace {

// Whether `id` has a record and, with a filter, the filter matches it.
bool held(const ItemTable& items, std::uint32_t id, const ObjectMatcher* filter) {
  const StoredItem* item = items.find(id);
  return item && (!filter || filter->matches(id, as_indexable(item->get())->attributes));
}

// Keeps `entry`; false once the walk has what it wants. Out of line: the
// tree walk's visitor stays short.
[[gnu::noinline]] bool keep(OrderWalk& walk, const TreeEntry& entry) {
  walk.taken.push_back(entry);
  return !walk.full();
}

// Takes `entry` (or counts it, within the offset); false once the walk
// has what it wants.
bool take(OrderWalk& walk, const TreeEntry& entry) {
  if (!walk.keep_passed && walk.passed < walk.skip) {
    // Nothing is kept before the offset is passed: the walk wants more.
    ++walk.passed;
    return walk.want > 0;
  }
  return keep(walk, entry);
}

// Back to the start, keeping what the offset passes over from now on.
void start_again_keeping_passed(OrderWalk& walk) {
  OrderWalk fresh;
  fresh.descending = walk.descending;
  fresh.numbers_only = walk.numbers_only;
  fresh.skip = walk.skip;
  fresh.want = walk.want;
  fresh.keep_passed = true;
  walk = std::move(fresh);
}

// Whether `a` comes before `b` in the walk's order.
bool goes_before(const OrderWalk& walk, const TreeEntry& a, const TreeEntry& b) noexcept {
  if (!walk.descending || a.code() == b.code()) return a.key < b.key;
  return a.code() > b.code();
}

// The ids of taken[in_taken_ids, end) join taken_ids.
void note_taken(OrderWalk& walk) {
  if (!walk.taken_ids) walk.taken_ids.emplace();
  for (; walk.in_taken_ids < walk.taken.size(); ++walk.in_taken_ids) walk.taken_ids->insert(walk.taken[walk.in_taken_ids].id());
}

// A walk resumed over a tree that changed since its last stretch: the ids
// behind it now that it has not taken moved there from ahead (or came in),
// and are taken now under their numbers as they stand, in order among
// what it took; the ids it took that are not behind it now are passed over
// if met again.
void catch_up(OrderWalk& walk, const RangedBTree* tree, Universe universe, const ItemTable& items,
              const ObjectMatcher* filter) {
  if (walk.passed) return start_again_keeping_passed(walk);
  note_taken(walk);
  if (!tree) return;
  const Bitmap behind = tree->ids_through(walk.descending, *walk.after, universe);
  walk.met_again = Bitmap::difference_of(*walk.taken_ids, behind);
  const Bitmap moved = Bitmap::difference_of(behind, *walk.taken_ids);
  if (moved.empty()) return;
  // Every one of them lies behind the walk: it stops at the last, or past it.
  std::vector<TreeEntry> caught;
  std::uint64_t left = moved.size();
  tree->ordered(walk.descending, Universe::of(moved), std::nullopt, [&](const TreeEntry& e) {
    if (goes_before(walk, *walk.after, e)) return false;
    if (held(items, e.id(), filter)) caught.push_back(e);
    return --left > 0;
  });
  if (caught.empty()) return;
  absl::InlinedVector<TreeEntry, 16> merged;
  merged.reserve(walk.taken.size() + caught.size());
  std::merge(walk.taken.begin(), walk.taken.end(), caught.begin(), caught.end(), std::back_inserter(merged),
             [&](const TreeEntry& a, const TreeEntry& b) { return goes_before(walk, a, b); });
  walk.taken = std::move(merged);
  walk.in_taken_ids = walk.taken.size();
  for (const TreeEntry& e : caught) walk.taken_ids->insert(e.id());
}

// Below this many listed ids over all sets, the walk (0.3 to 0.8 ns per
// id) is not worth starting a thread for. Dense blocks are counted a word at
// a time and are not worth one.
constexpr std::uint64_t kCountBesideAtLeast = std::uint64_t{1} << 18;
// The sets are shared out in runs of about this many listed ids, so that
// the core that starts first does more and neither waits long for the other.
constexpr std::uint64_t kCountChunk = std::uint64_t{1} << 15;

// Bitmap::intersection_sizes_of, shared with a second core when there are
// many listed ids (`listed_of`, per set, as listed_estimate gives them): the
// walk waits on memory, and each core has its own line fill buffers.
void count_sets_within(std::span<const Bitmap* const> sets, std::span<const std::uint64_t> listed_of,
                       const Bitmap& within, std::span<std::uint64_t> counts) {
  std::vector<std::size_t> ends;
  std::uint64_t total = 0;
  std::uint64_t in_chunk = 0;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const std::uint64_t listed = listed_of[k];
    total += listed;
    in_chunk += listed;
    if (in_chunk >= kCountChunk || k + 1 == sets.size()) {
      ends.push_back(k + 1);
      in_chunk = 0;
    }
  }
  if (total < kCountBesideAtLeast || ends.size() < 2 || !two_cores()) {
    Bitmap::intersection_sizes_of(sets, within, counts);
    return;
  }
  share_chunks(ends.size(), [&](std::size_t c) {
    const std::size_t from = c ? ends[c - 1] : 0;
    const std::size_t n = ends[c] - from;
    Bitmap::intersection_sizes_of(sets.subspan(from, n), within, counts.subspan(from, n));
  });
}

// The ids a set likely holds in list blocks, from its size and its number
// of blocks alone (reading every block's header to know costs a miss per
// block, before the walk): a set averaging at most a list's worth of ids per
// block is taken as all lists, any other as none.
std::uint64_t listed_estimate(const HybridSet& set) noexcept {
  const Bitmap* bitmap = set.bitmap();
  if (!bitmap) return 0;
  const std::uint64_t size = set.size();
  return size <= std::uint64_t{Bitmap::kListLimit} * bitmap->block_count() ? size : 0;
}

// The values of one inexact code in their exact order (descending with
// `descending`), each with its holders ascending, as the tree would give
// them if its code told them apart.
std::vector<std::pair<const PyValue*, std::vector<std::uint32_t>>> in_exact_order(const InexactValues& at,
                                                                                   bool descending) {
  std::vector<std::pair<const PyValue*, std::vector<std::uint32_t>>> out;
  out.reserve(at.size());
  for (const auto& [value, ids] : at) {
    std::vector<std::uint32_t> list = ids.to_bitmap().to_vector();
    out.emplace_back(&value, std::move(list));
  }
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    const int c = compare_numbers(a.first->numeric(), b.first->numeric());
    return descending ? c > 0 : c < 0;
  });
  return out;
}

// Takes the pairs of an inexact code that several values share, in their
// exact order (those met again after a change are passed over, as in the
// walk); false once the walk has what it wants.
bool take_inexact_code(OrderWalk& walk, u128 code, const InexactValues& at, Universe universe,
                       const ItemTable& items, const ObjectMatcher* filter, bool passing_over) {
  const Bitmap* within = universe.confining();
  for (const auto& [value, ids] : in_exact_order(at, walk.descending)) {
    for (std::uint32_t id : ids) {
      if ((within && !within->contains(id)) || !held(items, id, filter)) continue;
      if (passing_over && walk.met_again.contains(id)) continue;
      if (!take(walk, TreeEntry{(code << 32) | id})) return false;
    }
  }
  return true;
}

}  // namespace

void advance(OrderWalk& walk, const AttributeIndex* index, Universe universe, const ItemTable& items,
             std::size_t budget, const ObjectMatcher* filter) {
  const RangedBTree* tree = index ? index->tree.get() : nullptr;
  if (!walk.numbers_done) {
    // A stretch after the first: the tree may have changed meanwhile.
    if (walk.tree_left && !(tree && tree->version() == *walk.tree_left)) catch_up(walk, tree, universe, items, filter);
    if (!tree) {
      walk.numbers_done = true;
    } else if (!walk.full()) {
      // Room for what the walk will take from the tree, at once.
      if (!walk.after) walk.taken.reserve(std::min(walk.wanted() - (walk.keep_passed ? 0 : walk.skip), tree->size()));
      std::size_t left = budget;
      bool finished = false;
      // A code several inexact values share is taken whole, in their exact
      // order; the tree's walk then starts again past it.
      for (bool past_shared_code = true; past_shared_code;) {
        past_shared_code = false;
        // Counted here and added once: a walk far into an offset does little
        // else per pair. (No pair is met again before the offset is passed: a
        // walk that finds the tree changed with some passed starts again.)
        const std::size_t to_pass = walk.keep_passed ? 0 : walk.skip - walk.passed;
        std::size_t passing = to_pass;
        const bool passing_over = !walk.met_again.empty();
        finished = tree->ordered(walk.descending, universe, walk.after, [&](const TreeEntry& e) {
          walk.after = e;
          if (index->inexact && code_is_inexact(e.code())) [[unlikely]] {
            const InexactValues* at = index->inexact_at(e.code());
            if (at && at->size() > 1) {
              walk.passed += to_pass - passing;
              passing = 0;
              const bool more = take_inexact_code(walk, e.code(), *at, universe, items, filter, passing_over);
              walk.after = TreeEntry{(e.code() << 32) | ~std::uint32_t{0}};
              past_shared_code = more;
              return false;
            }
          }
          if (held(items, e.id(), filter)) {
            if (passing) {
              if (--passing == 0) walk.passed += to_pass;
            } else if (!(passing_over && walk.met_again.contains(e.id())) && !keep(walk, e)) {
              return false;
            }
          }
          return --left > 0;
        });
        if (passing) walk.passed += to_pass - passing;
      }
      walk.numbers_done = finished;
      if (!finished) {
        walk.tree_left = tree->version();
        return;
      }
    }
    walk.numbered = walk.taken.size();
  }
  if (walk.numbers_only || walk.full()) return;
  if (!walk.others) {
    // The ids the tree holds a number for, within `ids`: one union of the
    // root's children (or its leaf). Those it took under a number they no
    // longer hold are not taken again.
    const Bitmap numbered = tree ? tree->range(Bound::unbounded(), Bound::unbounded(), universe) : Bitmap();
    Bitmap rest = Bitmap::difference_of(universe.ids(), numbered);
    if (walk.taken_ids) {
      note_taken(walk);
      rest.subtract_in_place(*walk.taken_ids);
    }
    walk.others = rest.to_vector();
  }
  const std::vector<std::uint32_t>& others = *walk.others;
  for (std::size_t end = std::min(others.size(), walk.next_other + budget); walk.next_other < end;) {
    const std::uint32_t id = others[walk.next_other++];
    if (held(items, id, filter) && !take(walk, TreeEntry{id})) return;
  }
}

namespace {

// A few ids are sorted directly when the tree holds at least kSparseFactor
// times as many pairs: a walk would test far more ids than there are.
constexpr std::uint64_t kSparseFactor = 8;

}  // namespace

bool sorts_directly(std::uint64_t ids, const AttributeIndex* index) noexcept {
  return index && index->tree && ids <= kSortDirectlyAtMost && ids * kSparseFactor <= index->tree->size();
}

void sort_directly(OrderWalk& walk, const AttributeIndex* index, const Bitmap& ids, const ItemTable& items,
                   std::string_view name) {
  // The tree keys each number by its code and then the id: the same keys
  // give the same order.
  // Numbers of one inexact code are ordered by their exact values, which
  // the holders' values (held while the interpreter lock is) point to.
  std::vector<std::pair<TreeEntry, NumericValue>> numbered;
  std::vector<std::uint32_t> others;
  const bool indexed = index && index->tree;
  ids.for_each([&](std::uint32_t id) {
    const StoredItem* item = items.find(id);
    if (!item) return;
    const std::optional<NumericValue> n =
        indexed ? tree_number(as_indexable(item->get())->attributes, name) : std::nullopt;
    if (n) {
      numbered.emplace_back(TreeEntry{(numeric_code(*n) << 32) | id}, *n);
    } else {
      others.push_back(id);
    }
  });
  std::sort(numbered.begin(), numbered.end(), [&](const auto& a, const auto& b) {
    if (a.first.code() != b.first.code()) return walk.descending ? a.first.code() > b.first.code() : a.first.code() < b.first.code();
    if (code_is_inexact(a.first.code())) {
      const int c = compare_numbers(a.second, b.second);
      if (c != 0) return walk.descending ? c > 0 : c < 0;
    }
    return a.first.id() < b.first.id();
  });
  walk.numbers_done = true;
  walk.others.emplace();
  for (const auto& [e, n] : numbered)
    if (!take(walk, e)) break;
  walk.numbered = walk.taken.size();
  if (walk.numbers_only) return;
  for (std::uint32_t id : others)
    if (walk.full() || !take(walk, TreeEntry{id})) return;
}

std::vector<ValueCount> count_values(const AttributeIndex& index, const Bitmap* ids) {
  std::vector<ValueCount> out;
  std::vector<std::pair<const PyValue*, const HybridSet*>> sets;
  std::vector<const Bitmap*> bitmaps;
  std::vector<std::uint64_t> listed;
  sets.reserve(index.values.size());
  bitmaps.reserve(index.values.size());
  listed.reserve(index.values.size());
  for (const auto& [value, set] : index.values) {
    sets.emplace_back(&value, &set);
    bitmaps.push_back(set.bitmap());
    listed.push_back(listed_estimate(set));
  }
  // All values are counted in one walk over the ids' blocks (see
  // Bitmap::intersection_sizes_of), before each value's first holder.
  std::vector<std::uint64_t> counts(sets.size());
  if (ids && ids->present()) count_sets_within(bitmaps, listed, *ids, counts);
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const PyValue& value = *sets[k].first;
    const HybridSet& set = *sets[k].second;
    std::uint64_t count = 0;
    std::uint32_t first = UINT32_MAX;
    if (const Bitmap* bitmap = set.bitmap()) {
      if (!bitmap->present()) continue;
      if (!ids) {
        count = bitmap->size();
        if (count) first = roaring_bitmap_minimum(bitmap->raw());
      } else if (ids->present()) {
        count = counts[k];
        // The first holder within `ids`: usually met at once, so the set is
        // walked rather than intersected in full.
        std::pair<const Bitmap*, std::uint32_t*> state{ids, &first};
        if (count)
          roaring_iterate(
              bitmap->raw(),
              [](std::uint32_t id, void* param) -> bool {
                auto* state = static_cast<std::pair<const Bitmap*, std::uint32_t*>*>(param);
                if (!state->first->contains(id)) return true;
                *state->second = id;
                return false;
              },
              &state);
      }
    } else {
      const std::uint32_t* small = set.small_ids();
      for (std::size_t i = 0; i < set.small_count(); ++i) {
        if (ids && !ids->contains(small[i])) continue;
        ++count;
        first = std::min(first, small[i]);
      }
    }
    if (count) out.push_back({value, count, first});
  }
  std::sort(out.begin(), out.end(), [](const ValueCount& a, const ValueCount& b) {
    return a.count != b.count ? a.count > b.count : a.first < b.first;
  });
  return out;
}

}  // namespace quorvane
