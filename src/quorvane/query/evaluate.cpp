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

Bitmap range_of(const AttributeIndex& index, const QueryExpr& node, Kind kind, const Bitmap& universe) {
  const PyValue& v = node.values.front();
  if (!index.tree) return Bitmap();
  switch (kind) {
    case Kind::Gt:
    case Kind::Ge:
    case Kind::Lt:
    case Kind::Le: {
      // A bound that is not a number (str, Indexable, anything else) or is
      // NaN satisfies nothing.
      if (!usable_bound(v)) return Bitmap();
      NumericValue n = v.numeric();
      Bound none = Bound::unbounded();
      if (kind == Kind::Gt) return index.tree->range(Bound::excluded(n), none, universe);
      if (kind == Kind::Ge) return index.tree->range(Bound::included(n), none, universe);
      if (kind == Kind::Lt) return index.tree->range(none, Bound::excluded(n), universe);
      return index.tree->range(none, Bound::included(n), universe);
    }
    default: {  // Bt: bounds used as given, never swapped
      const PyValue& upper = node.values[1];
      if (!usable_bound(v) || !usable_bound(upper)) return Bitmap();
      return index.tree->range(Bound::included(v.numeric()), Bound::included(upper.numeric()), universe);
    }
  }
}

// `kind` stands in for the node's own kind, so that Ne can run as Eq
// without building a new node.
Bitmap evaluate_leaf(const AttributeMap& attributes, const Bitmap& universe, const QueryExpr& node, Kind kind,
                     std::string_view path, int level);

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
    found = evaluate_leaf(inner.attribute_map->map, inner.member_ids->ids, node, kind, rest, level + 1);
  }
  Bitmap result;
  found.for_each([&](std::uint32_t id) {
    auto parent = index.nested_parents.find(id);
    if (parent != index.nested_parents.end()) parent->second.union_into(result);
  });
  return result;
}

Bitmap evaluate_leaf(const AttributeMap& attributes, const Bitmap& universe, const QueryExpr& node, Kind kind,
                     std::string_view path, int level) {
  if (kind == Kind::Ne) {
    // Not(Eq): the universe minus the objects holding the value.
    Bitmap equal = evaluate_leaf(attributes, universe, node, Kind::Eq, path, level);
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
      return range_of(index, node, kind, universe);
  }
}

Bitmap evaluate_at(const AttributeMap& attributes, const Bitmap& universe, const QueryExpr& expr);

// The stored sets an equality or membership node on a plain attribute reads,
// or nothing for any other node.
struct StoredSets {
  bool direct = false;  // the node is answered by stored sets alone
  absl::InlinedVector<const HybridSet*, 4> sets;
  std::uint64_t size = 0;  // ids held by the sets, an upper bound of the answer
};

StoredSets stored_sets_of(const AttributeMap& attributes, const QueryExpr& node) {
  StoredSets out;
  if (node.kind != Kind::Eq && node.kind != Kind::In) return out;
  PathSplit split = split_attribute_path(node.path.view());
  if (split.rest) return out;
  out.direct = true;
  auto found = attributes.find(split.head);
  if (found == attributes.end()) return out;
  for (const PyValue& v : node.values) {
    if (const HybridSet* set = found->second->find(v)) {
      out.sets.push_back(set);
      out.size += set->len();
    }
  }
  return out;
}

// acc = acc ∩ (union of the sets), reading the stored sets in place.
void intersect_with(Bitmap& acc, const StoredSets& stored) {
  if (stored.sets.size() == 1) {
    const HybridSet& set = *stored.sets.front();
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
  for (const HybridSet* set : stored.sets) set->union_into(either);
  acc.and_inplace(either);
}

// Every operand result r, evaluated against an accumulator A, satisfies
// r ∩ A = f ∩ A for the operand's own set f; so the order of the
// intersections does not change the answer and is chosen for speed:
// operands answered by stored sets first, smallest first, then ranges, which
// the tree confines to the narrowed accumulator, then everything else.
Bitmap evaluate_and(const AttributeMap& attributes, const Bitmap& universe, const std::vector<QueryExpr>& operands) {
  struct Step {
    const QueryExpr* node;
    StoredSets stored;
    int rank;
  };
  absl::InlinedVector<Step, 8> steps;
  steps.reserve(operands.size());
  for (const QueryExpr& op : operands) {
    StoredSets stored = stored_sets_of(attributes, op);
    int rank = stored.direct ? 0 : (op.kind >= Kind::Gt && op.kind <= Kind::Bt) ? 1 : 2;
    steps.push_back(Step{&op, std::move(stored), rank});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.stored.size < b.stored.size;
  });

  Bitmap acc(Bitmap::Absent{});
  for (const Step& step : steps) {
    const bool started = acc.present();
    if (started && acc.empty()) break;
    if (step.stored.direct) {
      if (step.stored.sets.empty()) return Bitmap();
      if (started) {
        intersect_with(acc, step.stored);
      } else if (step.stored.sets.size() == 1 && step.stored.sets.front()->bitmap()) {
        acc = Bitmap::and_of(*step.stored.sets.front()->bitmap(), universe);
      } else {
        Bitmap either;
        for (const HybridSet* set : step.stored.sets) set->union_into(either);
        either.and_inplace(universe);
        acc = std::move(either);
      }
      continue;
    }
    Bitmap part = evaluate_at(attributes, started ? acc : universe, *step.node);
    if (!started) {
      part.and_inplace(universe);
      acc = std::move(part);
    } else {
      acc.and_inplace(part);
    }
  }
  return acc.present() ? std::move(acc) : Bitmap(universe);
}

Bitmap evaluate_at(const AttributeMap& attributes, const Bitmap& universe, const QueryExpr& expr) {
  switch (expr.kind) {
    case Kind::Not: {
      Bitmap inner = evaluate_at(attributes, universe, expr.operands.front());
      return Bitmap::andnot_of(universe, inner);
    }
    case Kind::And:
      return evaluate_and(attributes, universe, expr.operands);
    case Kind::Or: {
      Bitmap acc;
      for (const QueryExpr& op : expr.operands) {
        Bitmap part = evaluate_at(attributes, universe, op);
        acc.or_inplace(part);
      }
      return acc;
    }
    default:
      return evaluate_leaf(attributes, universe, expr, expr.kind, expr.path.view(), 0);
  }
}

}  // namespace

Bitmap evaluate(const AttributeMap& attributes, const Bitmap& universe, const QueryExpr& expr) {
  return evaluate_at(attributes, universe, expr);
}

}  // namespace quorvane
