// Query evaluation: a QueryExpr becomes the set of ids that satisfy it, read
// from an attribute map and confined by a universe as each variant says.
// Evaluation touches no Python object, so it runs without the interpreter
// lock. Unsupported comparisons match nothing; the one failure is a tree too
// deep for the thread's native stack (NativeStackExhausted).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/attribute_index.hpp"
#include "core/index_core.hpp"
#include "query/expr.hpp"
#include "structures/bitmap.hpp"

namespace quorvane {

// The caller holds `attributes` (and the universe's set, if shared) for
// reading. The universe must be made from a set (complements are taken from
// it); one made with `Universe::holding_every_id` (an index's own members)
// spares confining range answers.
//
// A long evaluation stops every `pause.every` steps (operands of And and
// Or) and calls `pause`, which may let the locks go for a while (to run
// signal handlers, say) and take them again; when what it read may have
// changed meanwhile, the pause throws EvaluationRestart and the caller
// evaluates again. Only the calling thread pauses: a tree too deep for its
// stack is evaluated on a helper thread, without pauses.
struct EvaluationPause {
  explicit EvaluationPause(std::uint64_t steps) noexcept : every(steps) {}
  std::uint64_t every;
  virtual void operator()() = 0;

 protected:
  ~EvaluationPause() = default;
};
struct EvaluationRestart {};
Bitmap evaluate(const AttributeMap& attributes, Universe universe, const QueryExpr& expr,
                EvaluationPause* pause = nullptr);

// Whether evaluating `expr` over a universe of `members` ids is so little
// work that releasing the interpreter lock around it would cost more (about
// a microsecond) than it lets other threads gain: a small universe and a
// small expression with no dotted path (a nested index may be far larger
// than the universe).
bool evaluation_is_brief(std::uint64_t members, const QueryExpr& expr) noexcept;

struct RangeBounds {
  Bound lower;
  Bound upper;
};
// The bounds a range comparison (`kind`: Gt, Ge, Lt, Le or Bt) hands the
// tree, or nothing when it can match nothing: a bound that is not a number
// (str, Indexable, anything else) or is NaN satisfies no comparison.
std::optional<RangeBounds> bounds_of(const QueryExpr& node, QueryExpr::Kind kind);

// Calls fn(const HybridSet&) with the value set of each value that an Eq
// or In node names and `index` holds: a range's ints are looked up one by
// one when they are no more than the values held, and otherwise each
// value held is tested against the range.
template <class Fn>
void for_each_named_set(const AttributeIndex& index, const QueryExpr& node, Fn&& fn) {
  if (!node.range) {
    for (const PyValue& v : node.values)
      if (const HybridSet* set = index.find(v)) fn(*set);
    return;
  }
  const IntegerRange& range = *node.range;
  if (range.length <= index.values.size()) {
    for (std::uint64_t i = 0; i < range.length; ++i) {
      const u128 code = numeric_code(NumericValue::of_int(range.at(i)));
      const auto hash = static_cast<std::uint64_t>(python_hash_of_code(code));
      if (const HybridSet* set = index.find(StoredNumber{code, hash})) fn(*set);
    }
    return;
  }
  // Only an Integer value equals an int within 64 bits.
  for (const auto& [value, set] : index.values)
    if (value.equality_kind() == EqualityKind::Integer && range.holds(value.integer())) fn(set);
}

struct PathSplit {
  std::string_view head;
  std::optional<std::string_view> rest;
};
// Splits at the first ".": the rest is present exactly when there is a dot.
PathSplit split_attribute_path(std::string_view path) noexcept;

}  // namespace quorvane
