#include "evaluate.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "binding/locks.hpp"
#include "core/attribute_index.hpp"
#include "support/stack.hpp"

namespace quorvane {

PathSplit split_attribute_path(std::string_view path) noexcept {
  std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {path, std::nullopt};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

namespace {

using Kind = QueryExpr::Kind;

// The calling thread's pause for the evaluation under way, and the steps
// taken since the last pause.
QUORVANE_THREAD_LOCAL EvaluationPause* t_pause = nullptr;
QUORVANE_THREAD_LOCAL std::uint64_t t_steps = 0;

// One step of an And or Or: every so many, the caller's pause.
inline void step_taken() {
  if (t_pause && ++t_steps >= t_pause->every) [[unlikely]] {
    t_steps = 0;
    (*t_pause)();
  }
}

constexpr std::uint64_t kBriefMembers = std::uint64_t{1} << 15;
constexpr std::uint32_t kBriefDepth = 3;
constexpr int kBriefNodes = 16;

// Counts down `budget` by the nodes of `expr`; false when it runs out or a
// path has a dot. The depth is bounded by the caller.
bool within_brief_budget(const QueryExpr& expr, int& budget) noexcept {
  if (--budget < 0) return false;
  if (expr.names_attribute()) return expr.path.view().find('.') == std::string_view::npos;
  return expr.for_each_operand([&](const QueryExpr& op) { return within_brief_budget(op, budget); });
}

}  // namespace

bool evaluation_is_brief(std::uint64_t members, const QueryExpr& expr) noexcept {
  if (members > kBriefMembers || expr.depth > kBriefDepth) return false;
  int budget = kBriefNodes;
  return within_brief_budget(expr, budget);
}

namespace {

bool usable_bound(const PyValue& v) noexcept { return v.is_numeric() && !v.numeric().is_nan(); }

}  // namespace

std::optional<RangeBounds> bounds_of(const QueryExpr& node, Kind kind) {
  const PyValue& v = node.values.front();
  if (!usable_bound(v)) return std::nullopt;
  const Bound none = Bound::unbounded();
  switch (kind) {
    case Kind::Gt:
      return RangeBounds{Bound::excluded(v.numeric()), none};
    case Kind::Ge:
      return RangeBounds{Bound::included(v.numeric()), none};
    case Kind::Lt:
      return RangeBounds{none, Bound::excluded(v.numeric())};
    case Kind::Le:
      return RangeBounds{none, Bound::included(v.numeric())};
    default: {  // Bt: bounds used as given, never swapped
      const PyValue& upper = node.values[1];
      if (!usable_bound(upper)) return std::nullopt;
      return RangeBounds{Bound::included(v.numeric()), Bound::included(upper.numeric())};
    }
  }
}

namespace {

// A range taking many pairs but few distinct numbers (sizes, ages, years) is
// the union of those numbers' value sets: a few ready bitmaps instead of the
// many per-child bitmaps of the tree. A value set stands for its number only
// when it holds exactly the tree's pairs of that number. The tree's ids of a
// number are always in the set of the value equal to it (until a reduce
// narrows the sets), so equal counts mean equal sets; a set that also holds
// equal values that take no part in ranges (True or an IntEnum beside 1, an
// int beyond 64 bits beside its float, a union's additions) fails the count,
// and that number is taken from the tree.
constexpr std::uint64_t kRangeByValuesFrom = 64;  // below this the tree's edge leaves answer at once
constexpr std::size_t kRangeByValuesLimit = 32;

// A range's ids as disjoint parts, one per number (the small value sets
// together in one). Nothing is allocated for what a range does not use: a
// query among a few thousand objects spends a tenth of its time in
// allocations.
struct RangeValues {
  absl::InlinedVector<const Bitmap*, 8> stored;  // value sets standing for their numbers
  std::vector<Bitmap> from_tree;                 // numbers whose value set does not
  Bitmap small_sets{Bitmap::Absent{}};           // the small value sets, united

  template <class Fn>
  void for_each_part(Fn&& fn) const {
    for (const Bitmap* part : stored) fn(*part);
    for (const Bitmap& part : from_tree) fn(part);
    if (!small_sets.empty()) fn(small_sets);
  }
  std::size_t part_count() const noexcept { return stored.size() + from_tree.size() + (small_sets.empty() ? 0 : 1); }
};

std::optional<RangeValues> range_values(const AttributeIndex& index, const RangeBounds& bounds) {
  const RangedBTree& tree = *index.tree;
  RangeValues values;
  // Runs are the tree's own set per number: nothing to look up, and a
  // narrowing of the value sets does not touch them.
  if (tree.for_each_run_within(bounds.lower, bounds.upper, kRangeByValuesLimit,
                               [&](const Bitmap& ids) { values.stored.push_back(&ids); }))
    return values;
  if (tree.holds_runs() || index.values_narrowed) return std::nullopt;
  std::optional<std::vector<RangedBTree::CodeCount>> codes =
      tree.distinct_codes(bounds.lower, bounds.upper, kRangeByValuesLimit);
  if (!codes) return std::nullopt;
  for (const RangedBTree::CodeCount& number : *codes) {
    const auto hash = static_cast<std::uint64_t>(python_hash_of_code(number.code));
    const HybridSet* set = index.find(StoredNumber{number.code, hash});
    if (set && set->size() == number.pairs) {
      if (const Bitmap* ids = set->bitmap()) {
        values.stored.push_back(ids);
      } else {
        set->union_into(values.small_sets);
      }
    } else {
      values.from_tree.push_back(tree.ids_of_code(number.code, Universe::every_id()));
    }
  }
  return values;
}

// True when the set is stored mostly as bitsets (more than 4096 ids per
// block of 65536 on average): confining an id list to it is then a probe
// per id, where confining one to a sparse set merges both lists.
bool mostly_bitsets(const Bitmap& ids) noexcept {
  if (ids.empty()) return false;
  const auto blocks = static_cast<std::uint64_t>(ids.raw()->high_low_container.size);
  return ids.size() > blocks * 4096;
}

// True when every part is short enough against a sparse universe that
// confining it looks its ids up there (see Bitmap::skewed_from), reading a
// fraction of the universe's ids, rather than merging with all of them.
bool parts_few_against(const RangeValues& values, const Bitmap& within) noexcept {
  const std::uint32_t skew = Bitmap::skewed_from();
  if (skew == 0) return false;
  const std::uint64_t most = within.size() / skew;
  bool few = true;
  values.for_each_part([&](const Bitmap& part) { few = few && part.size() <= most; });
  return few;
}

Bitmap union_within(const RangeValues& values, Universe universe) {
  // A universe stored as bitsets confines each part before the union: the
  // parts are disjoint, so this probes each id once either way, but merges
  // only what is kept. So does a sparse one that each part can look its ids
  // up in. Any other sparse one would be walked whole once per part: the
  // parts are united first.
  const Bitmap* within = universe.confining();
  if (within && (mostly_bitsets(*within) || parts_few_against(values, *within))) {
    absl::InlinedVector<const Bitmap*, 8> parts;
    values.for_each_part([&](const Bitmap& part) { parts.push_back(&part); });
    if (std::optional<Bitmap> united = Bitmap::union_within_lists({parts.data(), parts.size()}, *within))
      return std::move(*united);
    Bitmap out(Bitmap::Absent{});
    for (const Bitmap* part : parts) out.union_in_place(Bitmap::intersection_of(*part, *within));
    return out.present() ? std::move(out) : Bitmap();
  }
  std::vector<const Bitmap*> parts;
  parts.reserve(values.part_count());
  values.for_each_part([&](const Bitmap& part) { parts.push_back(&part); });
  Bitmap out = Bitmap::union_of({parts.data(), parts.size()});
  if (within) out.intersect_in_place(*within);
  return out;
}

// A bound at an inexact code (an exact number that neither an int64 nor a
// double holds) cannot tell the tree which of that code's pairs lie on its
// side; its code is the edge of the answer.
bool at_inexact_code(const Bound& bound) noexcept {
  return bound.kind != Bound::Kind::Unbounded && bound.value.kind == NumericValue::Kind::Exact &&
         code_is_inexact(bound.value.x->code);
}

// The tree answers strictly beyond the inexact codes of the bounds; the
// pairs of those codes are told apart by their exact values
// (settle_inexact_edges).
RangeBounds beyond_inexact_edges(RangeBounds bounds) noexcept {
  if (at_inexact_code(bounds.lower)) bounds.lower.kind = Bound::Kind::Excluded;
  if (at_inexact_code(bounds.upper)) bounds.upper.kind = Bound::Kind::Excluded;
  return bounds;
}

// The ids at the bounds' inexact codes whose values lie between the bounds,
// confined to `universe`.
Bitmap settle_inexact_edges(const AttributeIndex& index, const RangeBounds& bounds, Universe universe) {
  Bitmap out;
  const std::optional<NumberBounds> exact = NumberBounds::of(bounds.lower, bounds.upper);
  const auto settle = [&](const Bound& bound) {
    const InexactValues* at = at_inexact_code(bound) ? index.inexact_at(bound.value.x->code) : nullptr;
    if (!at) return;
    for (const auto& [value, ids] : *at)
      if (exact && exact->holds(value.numeric())) ids.union_into(out);
  };
  settle(bounds.lower);
  if (!at_inexact_code(bounds.lower) || !at_inexact_code(bounds.upper) ||
      bounds.lower.value.x->code != bounds.upper.value.x->code)
    settle(bounds.upper);
  if (out.present()) out.intersect_in_place(universe.ids());
  return out;
}

// The range by the tree's codes alone. `size` is its count when the caller
// has it.
Bitmap range_within_codes(const AttributeIndex& index, const RangeBounds& bounds, Universe universe,
                          std::optional<std::uint64_t> size) {
  if (!size) size = index.tree->count_range(bounds.lower, bounds.upper);
  // Runs are already a set per number, and their blocks unite many at once.
  if (*size >= kRangeByValuesFrom && !index.tree->holds_runs()) {
    if (std::optional<RangeValues> values = range_values(index, bounds)) return union_within(*values, universe);
  }
  return index.tree->range(bounds.lower, bounds.upper, universe);
}

// A universe holding every id the index holds needs no confining of the
// tree's answer. `size` is the range's count when the caller has it.
Bitmap range_of(const AttributeIndex& index, const QueryExpr& node, Kind kind, Universe universe,
                std::optional<std::uint64_t> size = std::nullopt) {
  if (!index.tree || universe.empty()) return Bitmap();
  std::optional<RangeBounds> bounds = bounds_of(node, kind);
  if (!bounds) return Bitmap();
  if (at_inexact_code(bounds->lower) || at_inexact_code(bounds->upper)) {
    Bitmap out = range_within_codes(index, beyond_inexact_edges(*bounds), universe, std::nullopt);
    out.union_in_place(settle_inexact_edges(index, *bounds, universe));
    return out;
  }
  return range_within_codes(index, *bounds, universe, size);
}

Bitmap evaluate_leaf(const AttributeMap& attributes, Universe universe, const QueryExpr& node,
                     Kind kind, std::string_view path, int level);

// A nested step with a confining universe (the candidates left) picks its
// way by the sizes: fewer candidates than holders found are looked up one by
// one (which inner object each holds); up to this many times as many
// confine each holder set on its own; more unite the holders. Measured on a
// million outer objects: a lookup costs about as much as a holder united,
// and confining few large holder sets beats uniting them.
constexpr std::uint64_t kConfinedUpTo = 2;

// Membership in the inner answer for one lookup per candidate: a bit per id
// over the answer's span when that span is small beside the lookups to come,
// the set's own lookup otherwise.
class InnerMatches {
 public:
  InnerMatches(const Bitmap& found, std::uint32_t low, std::uint32_t high, std::uint64_t lookups) : found_(found) {
    const std::uint64_t span = std::uint64_t{high} - low + 1;
    if (low > high || span > 64 * lookups) return;
    low_ = low;
    span_ = span;
    bits_.assign((span + 63) / 64, 0);
    found.for_each([&](std::uint32_t id) {
      if (id < low || id > high) return;
      bits_[(id - low) >> 6] |= std::uint64_t{1} << ((id - low) & 63);
    });
  }
  bool contains(std::uint32_t id) const noexcept {
    if (bits_.empty()) return found_.contains(id);
    const std::uint32_t offset = id - low_;  // ids below low_ wrap past the span
    return offset < span_ && (bits_[offset >> 6] >> (offset & 63) & 1) != 0;
  }

 private:
  const Bitmap& found_;
  std::vector<std::uint64_t> bits_;
  std::uint32_t low_ = 0;
  std::uint64_t span_ = 0;
};

// A node whose path had a dot: evaluated against the index nested under the
// head attribute, then mapped back to the outer objects holding the matches.
// Only the answer's part within `universe` counts (the caller confines it),
// so with few candidates the holders' full union is never built.
Bitmap evaluate_nested(const AttributeIndex& index, Universe universe, const QueryExpr& node, Kind kind,
                       std::string_view rest, int level) {
  // Nested indexes stop at a fixed depth, so a longer path finds nothing.
  if (level >= kMaxNestingDepth || !index.nested) return Bitmap();
  const IndexCore& inner = *index.nested;
  Bitmap found;
  {
    ReadGuard attributes_guard = py::read_lock(inner.attribute_map->lock);
    ReadGuard members_guard = py::read_lock(inner.member_ids->lock);
    found = evaluate_leaf(inner.attribute_map->map, Universe::holding_every_id(inner.member_ids->ids), node, kind, rest,
                          level + 1);
  }
  std::vector<const HybridSet*> holders;
  holders.reserve(found.size());
  std::uint64_t total = 0;
  // The lowest and highest of them some outer object holds.
  std::uint32_t low = UINT32_MAX, high = 0;
  found.for_each([&](std::uint32_t id) {
    auto parent = index.nested_parents.find(id);
    if (parent == index.nested_parents.end()) return;
    holders.push_back(&parent->second.parents);
    total += parent->second.parents.size();
    low = std::min(low, id);
    high = id;
  });
  const Bitmap* within = universe.confining();
  const std::uint64_t candidates_count = within ? within->size() : 0;
  if (within && candidates_count < total) {
    // The lookups are gathered in one pass over an array, independent of one
    // another, so their cache misses overlap.
    std::vector<std::uint32_t> candidates = within->to_vector();
    const InnerMatches matches(found, low, high, candidates.size());
    std::size_t kept = 0;
    for (std::uint32_t id : candidates) {
      const std::uint32_t held = index.inner_of.get(id);
      if (held != 0 && matches.contains(held)) candidates[kept++] = id;
    }
    Bitmap result;
    result.insert_many(candidates.data(), kept);
    return result;
  }
  Bitmap result;
  if (within && candidates_count < kConfinedUpTo * total) {
    for (const HybridSet* set : holders) {
      if (const Bitmap* ids = set->bitmap()) {
        result.union_in_place(Bitmap::intersection_of(*ids, *within));
      } else {
        for (std::size_t i = 0; i < set->small_count(); ++i)
          if (within->contains(set->small_ids()[i])) result.insert(set->small_ids()[i]);
      }
    }
    return result;
  }
  // One union of all the holder bitmaps at once: merged one after another,
  // the growing answer would be copied again for each.
  std::vector<const Bitmap*> parts;
  parts.reserve(holders.size());
  for (const HybridSet* set : holders)
    if (const Bitmap* ids = set->bitmap()) parts.push_back(ids);
  result = Bitmap::union_of({parts.data(), parts.size()});
  for (const HybridSet* set : holders)
    if (!set->bitmap()) result.insert_many(set->small_ids(), set->small_count());
  return result;
}

Bitmap evaluate_leaf(const AttributeMap& attributes, Universe universe, const QueryExpr& node,
                     Kind kind, std::string_view path, int level) {
  if (kind == Kind::Ne) {
    // Not(Eq): the universe minus the objects holding the value.
    Bitmap equal = evaluate_leaf(attributes, universe, node, Kind::Eq, path, level);
    return Bitmap::difference_of(universe.ids(), equal);
  }
  PathSplit split = split_attribute_path(path);
  auto found = attributes.find(split.head);
  if (found == attributes.end()) return Bitmap();
  const AttributeIndex& index = *found->second;
  if (split.rest) return evaluate_nested(index, universe, node, kind, *split.rest, level);

  switch (kind) {
    case Kind::Eq: {
      const HybridSet* set = index.find(node.values.front());
      return set ? set->to_bitmap() : Bitmap();
    }
    case Kind::In: {
      Bitmap result;
      for_each_named_set(index, node, [&](const HybridSet& set) { set.union_into(result); });
      result.intersect_in_place(universe.ids());
      return result;
    }
    default:
      return range_of(index, node, kind, universe);
  }
}

Bitmap evaluate_at(const AttributeMap& attributes, Universe universe, const QueryExpr& expr);

// What an operand of And costs and answers, found without evaluating it:
// equality and membership on a plain attribute read stored sets (their sizes
// are exact upper bounds), a range on a plain attribute can be counted in the
// tree; anything else is evaluated as it comes.
struct Plan {
  enum class Form { Stored, Range, Other } form = Form::Other;
  absl::InlinedVector<const HybridSet*, 4> sets;  // Stored
  const AttributeIndex* index = nullptr;          // Range
  std::uint64_t size = 0;                         // ids it can answer at most
};

Plan plan_of(const AttributeMap& attributes, const QueryExpr& node) {
  Plan plan;
  if (!node.names_attribute() || node.kind == Kind::Ne) return plan;
  PathSplit split = split_attribute_path(node.path.view());
  if (split.rest) return plan;
  auto found = attributes.find(split.head);
  const AttributeIndex* index = found == attributes.end() ? nullptr : found->second.get();
  if (node.kind == Kind::Eq || node.kind == Kind::In) {
    plan.form = Plan::Form::Stored;
    if (index) {
      for_each_named_set(*index, node, [&](const HybridSet& set) {
        plan.sets.push_back(&set);
        plan.size += set.size();
      });
    }
    return plan;
  }
  plan.form = Plan::Form::Range;
  plan.index = index;
  if (index && index->tree) {
    if (std::optional<RangeBounds> bounds = bounds_of(node, node.kind))
      plan.size = index->tree->count_range(bounds->lower, bounds->upper);
  }
  return plan;
}

// acc = acc ∩ (union of the sets), reading the stored sets in place.
void intersect_with(Bitmap& acc, const Plan& plan) {
  if (plan.sets.size() == 1) {
    const HybridSet& set = *plan.sets.front();
    if (const Bitmap* bitmap = set.bitmap()) {
      acc.intersect_in_place(*bitmap);
      return;
    }
    Bitmap kept;
    for (std::size_t i = 0; i < set.small_count(); ++i)
      if (acc.contains(set.small_ids()[i])) kept.insert(set.small_ids()[i]);
    acc = std::move(kept);
    return;
  }
  Bitmap either;
  for (const HybridSet* set : plan.sets) set->union_into(either);
  acc.intersect_in_place(either);
}

// The one stored set of an equality in bitmap form, or null.
const Bitmap* single_bitmap(const Plan& plan) noexcept {
  return plan.form == Plan::Form::Stored && plan.sets.size() == 1 ? plan.sets.front()->bitmap() : nullptr;
}

// (union of the sets) ∩ universe, as a new bitmap.
Bitmap stored_within(const Plan& plan, Universe universe) {
  if (plan.sets.size() == 1 && plan.sets.front()->bitmap()) {
    const Bitmap& ids = *plan.sets.front()->bitmap();
    const Bitmap* within = universe.confining();
    return within ? Bitmap::intersection_of(ids, *within) : Bitmap(ids);
  }
  Bitmap either;
  for (const HybridSet* set : plan.sets) set->union_into(either);
  if (const Bitmap* within = universe.confining()) either.intersect_in_place(*within);
  return either;
}

// Every operand result r, evaluated against an accumulator A, satisfies
// r ∩ A = f ∩ A for the operand's own set f; so the order of the
// intersections does not change the answer and is chosen for speed: stored
// sets and ranges that can be sized first, smallest first (a range then
// works only within what is left), everything else after them.
struct Step {
  const QueryExpr* node;
  Plan plan;
};

// Intersection calls, in ids, that the piece-by-piece plan below must save
// per extra call to pay off: what a call costs beside the ids it touches.
constexpr std::uint64_t kIdsPerCall = 128;

// The ids of a range (over the whole index, `size` of them) that hold every
// stored set of `stored` (non-empty; its first step a single bitmap), the
// range confined to the first set as it is gathered. With few distinct
// numbers in the range, each number's ids can go through all the sets on
// its own, and the pieces (disjoint) are united at the end; that skips
// uniting the range's larger middle answer but makes an intersection call
// per number and set, so it is chosen when the middle answer, estimated
// from the sizes, outweighs the extra calls.
Bitmap range_through(const AttributeIndex& index, const QueryExpr& node, std::uint64_t size, Universe universe,
                     std::span<const Step> stored) {
  const Bitmap& first = *stored.front().plan.sets.front()->bitmap();
  std::optional<RangeBounds> bounds = bounds_of(node, node.kind);
  if (!bounds) return Bitmap();
  std::optional<RangeValues> values;
  const bool edges = at_inexact_code(bounds->lower) || at_inexact_code(bounds->upper);
  if (size >= kRangeByValuesFrom && !edges) values = range_values(index, *bounds);
  if (edges) {
    Bitmap acc = range_of(index, node, node.kind, Universe::of(first));
    for (const Step& step : stored.subspan(1)) intersect_with(acc, step.plan);
    return acc;
  }
  if (!values) {
    Bitmap acc = index.tree->range(bounds->lower, bounds->upper, Universe::of(first));
    for (const Step& step : stored.subspan(1)) intersect_with(acc, step.plan);
    return acc;
  }
  const std::uint64_t members = std::max<std::uint64_t>(universe.ids().size(), 1);
  const std::uint64_t middle = size * first.size() / members;
  const std::uint64_t extra_calls = (values->part_count() - 1) * (stored.size() - 1);
  if (middle <= extra_calls * kIdsPerCall) {
    Bitmap acc = union_within(*values, Universe::of(first));
    for (const Step& step : stored.subspan(1)) intersect_with(acc, step.plan);
    return acc;
  }
  Bitmap out;
  // With every set a single bitmap, each number's ids go through all of
  // them at once; they lead, being no more than the range's, which went
  // first for being no more than any set's.
  absl::InlinedVector<const Bitmap*, 8> sets{nullptr};
  for (const Step& step : stored) {
    const Bitmap* set = single_bitmap(step.plan);
    if (!set) {
      sets.clear();
      break;
    }
    sets.push_back(set);
  }
  values->for_each_part([&](const Bitmap& part) {
    if (!sets.empty()) {
      sets[0] = &part;
      out.union_in_place(Bitmap::intersection_of_all(sets));
      return;
    }
    Bitmap piece = Bitmap::intersection_of(part, first);
    for (const Step& step : stored.subspan(1)) {
      if (piece.empty()) return;
      intersect_with(piece, step.plan);
    }
    out.union_in_place(std::move(piece));
  });
  return out;
}

constexpr std::size_t kInsertionSortAtMost = 16;

Bitmap evaluate_and(const AttributeMap& attributes, Universe universe, const QueryExpr& expr) {
  // On the heap: this frame recurs once per level of a nested And.
  std::vector<Step> steps;
  steps.reserve(expr.operand_count);
  expr.for_each_operand([&](const QueryExpr& op) {
    steps.push_back(Step{&op, plan_of(attributes, op)});
    step_taken();
    return true;
  });
  const auto before = [](const Step& a, const Step& b) {
    const bool a_sized = a.plan.form != Plan::Form::Other;
    const bool b_sized = b.plan.form != Plan::Form::Other;
    if (a_sized != b_sized) return a_sized;
    return a_sized && a.plan.size < b.plan.size;
  };
  // Stable: a few operands by insertion, since the library's stable sort
  // allocates a buffer on every query; many by the library's, in n log n.
  if (steps.size() <= kInsertionSortAtMost) {
    for (std::size_t i = 1; i < steps.size(); ++i) {
      for (std::size_t j = i; j > 0 && before(steps[j], steps[j - 1]); --j) std::swap(steps[j], steps[j - 1]);
    }
  } else {
    std::stable_sort(steps.begin(), steps.end(), before);
  }

  Bitmap acc(Bitmap::Absent{});
  for (std::size_t k = 0; k < steps.size(); ++k) {
    step_taken();
    const Step& step = steps[k];
    const bool started = acc.present();
    if (started && acc.empty()) break;
    const Universe within = started ? Universe::of(acc) : universe;
    // A range that goes first over the whole index, followed by stored
    // sets: the range is confined to the first of them at once, so its own
    // (larger) answer is never built. Its ids are all members, so the sets
    // need no confining to the universe.
    if (!started && universe.holds_every_id() && step.plan.form == Plan::Form::Range && step.plan.size > 0 &&
        k + 1 < steps.size()) {
      const Plan& next = steps[k + 1].plan;
      if (next.form == Plan::Form::Stored && next.sets.size() == 1 && next.sets.front()->bitmap()) {
        std::size_t stored_end = k + 1;
        while (stored_end < steps.size() && steps[stored_end].plan.form == Plan::Form::Stored) {
          if (steps[stored_end].plan.sets.empty()) return Bitmap();
          ++stored_end;
        }
        acc = range_through(*step.plan.index, *step.node, step.plan.size, universe,
                            std::span<const Step>(steps.data() + k + 1, stored_end - k - 1));
        k = stored_end - 1;
        continue;
      }
    }
    switch (step.plan.form) {
      case Plan::Form::Stored:
        if (step.plan.sets.empty()) return Bitmap();
        if (started) {
          intersect_with(acc, step.plan);
        } else if (const Bitmap* second = k + 1 < steps.size() ? single_bitmap(steps[k + 1].plan) : nullptr;
                   second && !universe.confining() && single_bitmap(step.plan)) {
          // Stored sets open the answer: their intersection is built at
          // once, not a copy of the first then cut down by each of the others.
          absl::InlinedVector<const Bitmap*, 8> opening{single_bitmap(step.plan), second};
          k += 2;
          for (; k < steps.size(); ++k) {
            const Bitmap* next = single_bitmap(steps[k].plan);
            if (!next) break;
            opening.push_back(next);
          }
          --k;
          acc = Bitmap::intersection_of_all(opening);
        } else {
          acc = stored_within(step.plan, universe);
        }
        break;
      case Plan::Form::Range: {
        if (step.plan.size == 0) return Bitmap();
        // The tree confines its answer to `within`.
        acc = range_of(*step.plan.index, *step.node, step.node->kind, within, step.plan.size);
        break;
      }
      case Plan::Form::Other: {
        Bitmap part = evaluate_at(attributes, within, *step.node);
        if (started) {
          acc.intersect_in_place(part);
        } else {
          part.intersect_in_place(universe.ids());
          acc = std::move(part);
        }
        break;
      }
    }
  }
  return acc.present() ? std::move(acc) : Bitmap(universe.ids());
}

Bitmap evaluate_at(const AttributeMap& attributes, Universe universe, const QueryExpr& expr) {
  check_native_stack();
  switch (expr.kind) {
    case Kind::Not: {
      Bitmap inner = evaluate_at(attributes, universe, expr.only_operand());
      return Bitmap::difference_of(universe.ids(), inner);
    }
    case Kind::And:
      return evaluate_and(attributes, universe, expr);
    case Kind::Or: {
      Bitmap acc;
      expr.for_each_operand([&](const QueryExpr& op) {
        step_taken();
        Bitmap part = evaluate_at(attributes, universe, op);
        acc.union_in_place(std::move(part));
        return true;
      });
      return acc;
    }
    default:
      return evaluate_leaf(attributes, universe, expr, expr.kind, expr.path.view(), 0);
  }
}

// A generous bound on the native stack one level of a tree takes (an And
// level is an evaluate_at and an evaluate_and frame), and the stack of the
// helper thread that evaluates a tree too deep for the caller's stack.
constexpr std::size_t kStackPerLevel = 1024;
constexpr std::size_t kHelperStack = std::size_t{8} << 20;

struct HelperWork {
  const AttributeMap* attributes;
  Universe universe;
  const QueryExpr* expr;
  Bitmap result;
  std::exception_ptr failure;

  static void* run(void* self) {
    auto* work = static_cast<HelperWork*>(self);
    try {
      work->result = evaluate_at(*work->attributes, work->universe, *work->expr);
    } catch (...) {
      work->failure = std::current_exception();
    }
    return nullptr;
  }
};

// Runs the work on a thread with a large stack and waits for it; false when
// no such thread could be started.
bool run_on_helper_thread(HelperWork& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kHelperStack) == 0 &&
                 pthread_create(&thread, &attr, &HelperWork::run, &work) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace

Bitmap evaluate(const AttributeMap& attributes, Universe universe, const QueryExpr& expr, EvaluationPause* pause) {
  // Evaluation touches no Python object and only reads what the caller holds
  // locked, so a tree too deep for this thread's stack (a small thread stack)
  // is evaluated by a helper thread while the caller waits.
  if (native_stack_left() < std::size_t{expr.depth} * kStackPerLevel + kStackReserve) {
    HelperWork work{&attributes, universe, &expr, Bitmap(), nullptr};
    if (run_on_helper_thread(work)) {
      if (work.failure) std::rethrow_exception(work.failure);
      return std::move(work.result);
    }
  }
  struct Pausing {
    explicit Pausing(EvaluationPause* pause) noexcept {
      t_pause = pause;
      t_steps = 0;
    }
    ~Pausing() { t_pause = nullptr; }
  } pausing(pause);
  return evaluate_at(attributes, universe, expr);
}

}  // namespace quorvane
