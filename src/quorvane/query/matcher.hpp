// A query tested one object at a time. An ordered answer that stops after a
// few objects (the ten cheapest of those that match) needs the query only
// for the objects the walk meets: testing those costs far less than
// evaluating the whole answer first when the query keeps many objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <absl/container/inlined_vector.h>

#include "core/index_core.hpp"
#include "core/object_attributes.hpp"
#include "query/expr.hpp"
#include "structures/hybrid_set.hpp"
#include "structures/ranged_b_tree.hpp"

namespace quorvane {

class ObjectMatcher {
 public:
  // Deeper expressions are left to evaluation: they are rare here, and the
  // compiled form recurses once per level.
  static constexpr std::uint32_t kMaxDepth = 8;

  // The matcher of `expr` over `attributes` (which the caller holds for
  // reading for as long as the matcher is used), or nothing when `expr`
  // cannot be tested per object: a dotted path, or too deep.
  static std::optional<ObjectMatcher> compile(const AttributeMap& attributes, const QueryExpr& expr);

  // Whether the object `id`, with these attributes, is in the answer that
  // evaluating the expression over a universe holding `id` gives. Equality
  // and membership read the value sets (as evaluation does, narrowed ones
  // included); a range reads the object's own number, which is the one the
  // tree holds for it. The caller holds the interpreter lock (the attributes
  // change under it) and the attribute map for reading.
  bool matches(std::uint32_t id, const ObjectAttributes& object) const noexcept { return test(nodes_.front(), id, object); }

  // About how many of `members` objects match: exact for one equality,
  // close for one range, an upper bound for a conjunction.
  std::uint64_t estimate(std::uint64_t members) const noexcept { return estimate_of(nodes_.front(), members); }

 private:
  struct Node {
    QueryExpr::Kind kind{};
    absl::InlinedVector<const HybridSet*, 1> sets;  // Eq, Ne, In: the value sets found
    const SmallString* name = nullptr;        // a range's attribute (the process's copy; null: none has it)
    std::optional<NumberBounds> bounds;       // a range's; none matches nothing
    std::uint64_t tree_count = 0;             // about a range's pairs in the tree
    absl::InlinedVector<std::uint32_t, 2> operands;  // Not, And, Or: node positions
  };

  // A few nodes in place: the matcher is made for every call that uses it.
  using Nodes = absl::InlinedVector<Node, 3>;
  static bool build(const AttributeMap& attributes, const QueryExpr& expr, Nodes& nodes);
  bool test(const Node& node, std::uint32_t id, const ObjectAttributes& object) const noexcept;
  std::uint64_t estimate_of(const Node& node, std::uint64_t members) const noexcept;

  Nodes nodes_;  // the root first
};

}  // namespace quorvane
