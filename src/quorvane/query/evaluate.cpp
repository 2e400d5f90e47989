#include "evaluate.hpp"

#include <algorithm>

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

Bitmap evaluate_at(const AttributeMap& attributes, const Bitmap& universe, const QueryExpr& expr) {
  switch (expr.kind) {
    case Kind::Not: {
      Bitmap inner = evaluate_at(attributes, universe, expr.operands.front());
      return Bitmap::andnot_of(universe, inner);
    }
    case Kind::And: {
      Bitmap acc(universe);
      for (const QueryExpr& op : expr.operands) {
        if (acc.empty()) break;
        Bitmap part = evaluate_at(attributes, acc, op);
        acc.and_inplace(part);
      }
      return acc;
    }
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
