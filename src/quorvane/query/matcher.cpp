/*
 * Flattens a query tree into a vector of nodes, then answers membership and size questions from
 * it. Compiling resolves each attribute once: equality leaves keep pointers into the index's value
 * sets, range leaves keep their bounds and a pair count. Testing and estimating then recurse from
 * node 0 through stored positions. The set pointers borrow from the attribute map, so a matcher
 * must not outlive the caller's hold on it.
 */
#include "query/matcher.hpp"

#include <algorithm>

#include "core/attribute_index.hpp"
#include "query/evaluate.hpp"

namespace quorvane {

namespace {

using Kind = QueryExpr::Kind;

const AttributeIndex* attribute_of(const AttributeMap& attributes, std::string_view name) {
  auto found = attributes.find(name);
  return found == attributes.end() ? nullptr : found->second.get();
}

}  // namespace

std::optional<ObjectMatcher> ObjectMatcher::compile(const AttributeMap& attributes, const QueryExpr& expr) {
  if (expr.depth > kMaxDepth) return std::nullopt;
  ObjectMatcher matcher;
  if (!build(attributes, expr, matcher.nodes_)) return std::nullopt;
  return matcher;
}

// Appends the node for `expr`, then its operands' nodes depth first, so the root lands at 0. A
// false return leaves `nodes` half built, and compile discards it.
bool ObjectMatcher::build(const AttributeMap& attributes, const QueryExpr& expr, Nodes& nodes) {
  const std::size_t at = nodes.size();
  nodes.emplace_back().kind = expr.kind;
  if (!expr.names_attribute()) {
    return expr.for_each_operand([&](const QueryExpr& operand) {
      const auto position = static_cast<std::uint32_t>(nodes.size());
      if (!build(attributes, operand, nodes)) return false;
      // Indexed afresh, because building the operand may have grown the vector and moved its
      // nodes.
      nodes[at].operands.push_back(position);
      return true;
    });
  }
  const std::string_view path = expr.path.view();
  if (split_attribute_path(path).rest) return false;
  const AttributeIndex* index = attribute_of(attributes, path);
  Node& node = nodes[at];
  switch (expr.kind) {
    case Kind::Eq:
    case Kind::Ne:
    case Kind::In:
      // Without an index the sets stay empty: Eq and In then match nothing, and Ne matches every
      // id.
      if (index) for_each_named_set(*index, expr, [&](const HybridSet& set) { node.sets.push_back(&set); });
      break;
    default:
      node.name = expr.shared_path();
      // If the tree or usable bounds are lacking, `bounds` stays empty, which tests false and
      // estimates 0.
      if (index && index->tree)
        if (std::optional<RangeBounds> b = bounds_of(expr, expr.kind)) {
          node.bounds = NumberBounds::of(b->lower, b->upper);
          node.tree_count = index->tree->estimate_range(b->lower, b->upper);
        }
      break;
  }
  return true;
}

bool ObjectMatcher::test(const Node& node, std::uint32_t id, const ObjectAttributes& object) const noexcept {
  switch (node.kind) {
    case Kind::Eq:
    case Kind::In:
      return std::any_of(node.sets.begin(), node.sets.end(), [&](const HybridSet* set) { return set->contains(id); });
    case Kind::Ne:
      return !std::any_of(node.sets.begin(), node.sets.end(), [&](const HybridSet* set) { return set->contains(id); });
    case Kind::Not:
      return !test(nodes_[node.operands.front()], id, object);
    case Kind::And:
      return std::all_of(node.operands.begin(), node.operands.end(),
                         [&](std::uint32_t at) { return test(nodes_[at], id, object); });
    case Kind::Or:
      return std::any_of(node.operands.begin(), node.operands.end(),
                         [&](std::uint32_t at) { return test(nodes_[at], id, object); });
    default: {
      if (!node.bounds) return false;
      const std::optional<NumericValue> n = tree_number(object, node.name);
      // An object without a number here fails the range, and so passes a Not around it.
      return n && node.bounds->holds(*n);
    }
  }
}

// Each branch stays within `members`, so the subtractions cannot wrap: with 100 members and sets
// of 70 and 60, the total of 130 is cut to 100 and Ne gives 0.
std::uint64_t ObjectMatcher::estimate_of(const Node& node, std::uint64_t members) const noexcept {
  auto sets_total = [&] {
    std::uint64_t total = 0;
    for (const HybridSet* set : node.sets) total += set->size();
    return std::min(total, members);
  };
  switch (node.kind) {
    case Kind::Eq:
    case Kind::In:
      return sets_total();
    case Kind::Ne:
      return members - sets_total();
    case Kind::Not:
      return members - std::min(members, estimate_of(nodes_[node.operands.front()], members));
    case Kind::And: {
      std::uint64_t least = members;
      for (std::uint32_t at : node.operands) least = std::min(least, estimate_of(nodes_[at], members));
      return least;
    }
    case Kind::Or: {
      std::uint64_t total = 0;
      for (std::uint32_t at : node.operands) total += estimate_of(nodes_[at], members);
      return std::min(total, members);
    }
    default:
      return node.bounds ? std::min(node.tree_count, members) : 0;
  }
}

}  // namespace quorvane
