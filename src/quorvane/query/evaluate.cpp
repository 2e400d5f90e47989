#include "evaluate.hpp"

#include <algorithm>

#include <absl/container/inlined_vector.h>

#include "binding/locks.hpp"
#include "query/attribute_index.hpp"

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

// `covers` says that the universe holds every id the index holds, so the
// tree's answer needs no confining.
Bitmap range_of(const AttributeIndex& index, const QueryExpr& node, Kind kind, const Bitmap& universe, bool covers) {
  if (!index.tree || universe.empty()) return Bitmap();
  std::optional<RangeBounds> bounds = bounds_of(node, kind);
  if (!bounds) return Bitmap();
  return index.tree->range_within(bounds->lower, bounds->upper, covers ? nullptr : &universe);
}

Bitmap evaluate_leaf(const AttributeMap& attributes, const Bitmap& universe, bool covers, const QueryExpr& node,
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
    found = evaluate_leaf(inner.attribute_map->map, inner.member_ids->ids, true, node, kind, rest, level + 1);
  }
  Bitmap result;
  found.for_each([&](std::uint32_t id) {
    auto parent = index.nested_parents.find(id);
    if (parent != index.nested_parents.end()) parent->second.union_into(result);
  });
  return result;
}

Bitmap evaluate_leaf(const AttributeMap& attributes, const Bitmap& universe, bool covers, const QueryExpr& node,
                     Kind kind, std::string_view path, int level) {
  if (kind == Kind::Ne) {
    // Not(Eq): the universe minus the objects holding the value.
    Bitmap equal = evaluate_leaf(attributes, universe, covers, node, Kind::Eq, path, level);
    return Bitmap::andnot_of(universe, equal);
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
      result.and_inplace(universe);
      return result;
    }
    default:
      return range_of(index, node, kind, universe, covers);
  }
}

Bitmap evaluate_at(const AttributeMap& attributes, const Bitmap& universe, bool covers, const QueryExpr& expr);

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
          plan.size += set->len();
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
      acc.and_inplace(*bitmap);
      return;
    }
    Bitmap kept;
    for (std::size_t i = 0; i < set.small_count(); ++i)
      if (acc.contains(set.small_ids()[i])) kept.add(set.small_ids()[i]);
    acc = std::move(kept);
    return;
  }
  Bitmap either;
  for (const HybridSet* set : plan.sets) set->union_into(either);
  acc.and_inplace(either);
}

// (union of the sets) ∩ universe, as a new bitmap.
Bitmap stored_within(const Plan& plan, const Bitmap& universe) {
  if (plan.sets.size() == 1 && plan.sets.front()->bitmap())
    return Bitmap::and_of(*plan.sets.front()->bitmap(), universe);
  Bitmap either;
  for (const HybridSet* set : plan.sets) set->union_into(either);
  either.and_inplace(universe);
  return either;
}

// Every operand result r, evaluated against an accumulator A, satisfies
// r ∩ A = f ∩ A for the operand's own set f; so the order of the
// intersections does not change the answer and is chosen for speed: stored
// sets and ranges that can be sized first, smallest first (a range then
// works only within what is left), everything else after them.
Bitmap evaluate_and(const AttributeMap& attributes, const Bitmap& universe, bool covers,
                    const std::vector<QueryExpr>& operands) {
  struct Step {
    const QueryExpr* node;
    Plan plan;
  };
  absl::InlinedVector<Step, 8> steps;
  steps.reserve(operands.size());
  for (const QueryExpr& op : operands) steps.push_back(Step{&op, plan_of(attributes, op)});
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    const bool a_sized = a.plan.form != Plan::Form::Other;
    const bool b_sized = b.plan.form != Plan::Form::Other;
    if (a_sized != b_sized) return a_sized;
    return a_sized && a.plan.size < b.plan.size;
  });

  Bitmap acc(Bitmap::Absent{});
  for (const Step& step : steps) {
    const bool started = acc.present();
    if (started && acc.empty()) break;
    const Bitmap& within = started ? acc : universe;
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
        acc = range_of(*step.plan.index, *step.node, step.node->kind, within, !started && covers);
        break;
      }
      case Plan::Form::Other: {
        Bitmap part = evaluate_at(attributes, within, !started && covers, *step.node);
        if (started) {
          acc.and_inplace(part);
        } else {
          part.and_inplace(universe);
          acc = std::move(part);
        }
        break;
      }
    }
  }
  return acc.present() ? std::move(acc) : Bitmap(universe);
}

Bitmap evaluate_at(const AttributeMap& attributes, const Bitmap& universe, bool covers, const QueryExpr& expr) {
  switch (expr.kind) {
    case Kind::Not: {
      Bitmap inner = evaluate_at(attributes, universe, covers, expr.operands.front());
      return Bitmap::andnot_of(universe, inner);
    }
    case Kind::And:
      return evaluate_and(attributes, universe, covers, expr.operands);
    case Kind::Or: {
      Bitmap acc;
      for (const QueryExpr& op : expr.operands) {
        Bitmap part = evaluate_at(attributes, universe, covers, op);
        acc.or_inplace(part);
      }
      return acc;
    }
    default:
      return evaluate_leaf(attributes, universe, covers, expr, expr.kind, expr.path.view(), 0);
  }
}

}  // namespace

Bitmap evaluate(const AttributeMap& attributes, const Bitmap& universe, const QueryExpr& expr,
                bool universe_holds_every_id) {
  return evaluate_at(attributes, universe, universe_holds_every_id, expr);
}

}  // namespace quorvane
