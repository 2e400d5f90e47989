#include "evaluate.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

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

bool usable_bound(const PyValue& v) noexcept { return v.is_numeric() && !v.numeric().is_nan(); }

struct RangeBounds {
  Bound lower;
  Bound upper;
};

// The bounds a range comparison hands the tree, or nothing when it can match
// nothing: a bound that is not a number (str, Indexable, anything else) or is
// NaN satisfies no comparison.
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

// A range taking many pairs but few distinct numbers (sizes, ages, years) is
// the union of those numbers' value sets: a few ready bitmaps instead of the
// many per-child bitmaps of the tree. A value set stands for its number only
// when it holds exactly the tree's pairs of that number. The tree's ids of a
// number are always in the set of the value equal to it (until a reduce
// narrows the sets), so equal counts mean equal sets; a set that also holds
// equal values that take no part in ranges (True or an IntEnum beside 1, an
// int beyond 64 bits beside its float, a union's additions) fails the count,
// and that number is taken from the tree.
constexpr std::uint64_t kRangeByValuesFrom = 4096;  // below this the tree is cheap enough
constexpr std::size_t kRangeByValuesLimit = 32;

std::optional<Bitmap> range_by_values(const AttributeIndex& index, const RangeBounds& bounds, Universe universe) {
  if (index.values_narrowed) return std::nullopt;
  const RangedBTree& tree = *index.tree;
  std::optional<std::vector<RangedBTree::CodeCount>> codes =
      tree.distinct_codes(bounds.lower, bounds.upper, kRangeByValuesLimit);
  if (!codes) return std::nullopt;
  std::vector<const Bitmap*> parts;
  std::vector<Bitmap> from_tree;
  from_tree.reserve(codes->size());  // `parts` points into it
  Bitmap small_sets;
  for (const RangedBTree::CodeCount& number : *codes) {
    const auto hash = static_cast<std::uint64_t>(python_hash_of_code(number.code));
    const HybridSet* set = index.find(StoredNumber{number.code, hash});
    if (set && set->size() == number.pairs) {
      if (const Bitmap* ids = set->bitmap()) {
        parts.push_back(ids);
      } else {
        set->union_into(small_sets);
      }
    } else {
      parts.push_back(&from_tree.emplace_back(tree.ids_of_code(number.code, Universe::every_id())));
    }
  }
  parts.push_back(&small_sets);
  // A universe confines each part before the union: the parts are disjoint,
  // so this probes each id once either way, but merges only what is kept.
  if (const Bitmap* within = universe.confining()) {
    Bitmap out;
    for (const Bitmap* part : parts)
      if (part->present()) out.union_in_place(Bitmap::intersection_of(*part, *within));
    return out;
  }
  return Bitmap::union_of({parts.data(), parts.size()});
}

// A universe holding every id the index holds needs no confining of the
// tree's answer. `size` is the range's count when the caller has it.
Bitmap range_of(const AttributeIndex& index, const QueryExpr& node, Kind kind, Universe universe,
                std::optional<std::uint64_t> size = std::nullopt) {
  if (!index.tree || universe.empty()) return Bitmap();
  std::optional<RangeBounds> bounds = bounds_of(node, kind);
  if (!bounds) return Bitmap();
  if (!size) size = index.tree->count_range(bounds->lower, bounds->upper);
  if (*size >= kRangeByValuesFrom) {
    if (std::optional<Bitmap> ids = range_by_values(index, *bounds, universe)) return std::move(*ids);
  }
  return index.tree->range(bounds->lower, bounds->upper, universe);
}

Bitmap evaluate_leaf(const AttributeMap& attributes, Universe universe, const QueryExpr& node,
                     Kind kind, std::string_view path, int level);

// A node whose path had a dot: evaluated against the index nested under the
// head attribute, then mapped back to the outer objects holding the matches.
Bitmap evaluate_nested(const AttributeIndex& index, const QueryExpr& node, Kind kind, std::string_view rest,
                       int level) {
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
  Bitmap result;
  found.for_each([&](std::uint32_t id) {
    auto parent = index.nested_parents.find(id);
    if (parent != index.nested_parents.end()) parent->second.parents.union_into(result);
  });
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
  if (split.rest) return evaluate_nested(index, node, kind, *split.rest, level);

  switch (kind) {
    case Kind::Eq: {
      const HybridSet* set = index.find(node.values.front());
      return set ? set->to_bitmap() : Bitmap();
    }
    case Kind::In: {
      Bitmap result;
      for (const PyValue& v : node.values)
        if (const HybridSet* set = index.find(v)) set->union_into(result);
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
      for (const PyValue& v : node.values) {
        if (const HybridSet* set = index->find(v)) {
          plan.sets.push_back(set);
          plan.size += set->size();
        }
      }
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
Bitmap evaluate_and(const AttributeMap& attributes, Universe universe, const std::vector<QueryExpr>& operands) {
  struct Step {
    const QueryExpr* node;
    Plan plan;
  };
  // On the heap: this frame recurs once per level of a nested And.
  std::vector<Step> steps;
  steps.reserve(operands.size());
  for (const QueryExpr& op : operands) steps.push_back(Step{&op, plan_of(attributes, op)});
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    const bool a_sized = a.plan.form != Plan::Form::Other;
    const bool b_sized = b.plan.form != Plan::Form::Other;
    if (a_sized != b_sized) return a_sized;
    return a_sized && a.plan.size < b.plan.size;
  });

  Bitmap acc(Bitmap::Absent{});
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    const bool started = acc.present();
    if (started && acc.empty()) break;
    const Universe within = started ? Universe::of(acc) : universe;
    // A range that goes first over the whole index, followed by one stored
    // set: the range is confined to that set at once, so its own (larger)
    // answer is never built. Its ids are all members, so the set needs no
    // confining to the universe.
    if (!started && universe.holds_every_id() && step.plan.form == Plan::Form::Range && step.plan.size > 0 &&
        k + 1 < steps.size()) {
      const Plan& next = steps[k + 1].plan;
      if (next.form == Plan::Form::Stored && next.sets.size() == 1 && next.sets.front()->bitmap()) {
        acc = range_of(*step.plan.index, *step.node, step.node->kind, Universe::of(*next.sets.front()->bitmap()),
                       step.plan.size);
        ++k;
        continue;
      }
    }
    switch (step.plan.form) {
      case Plan::Form::Stored:
        if (step.plan.sets.empty()) return Bitmap();
        if (started) {
          intersect_with(acc, step.plan);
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
      Bitmap inner = evaluate_at(attributes, universe, expr.operands.front());
      return Bitmap::difference_of(universe.ids(), inner);
    }
    case Kind::And:
      return evaluate_and(attributes, universe, expr.operands);
    case Kind::Or: {
      Bitmap acc;
      for (const QueryExpr& op : expr.operands) {
        Bitmap part = evaluate_at(attributes, universe, op);
        acc.union_in_place(part);
      }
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

Bitmap evaluate(const AttributeMap& attributes, Universe universe, const QueryExpr& expr) {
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
  return evaluate_at(attributes, universe, expr);
}

}  // namespace quorvane
