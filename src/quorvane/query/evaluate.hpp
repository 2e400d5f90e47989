// Query evaluation: a QueryExpr becomes the set of ids that satisfy it, read
// from an attribute map and confined by a universe as each variant says.
// Evaluation touches no Python object, so it runs without the interpreter
// lock. Unsupported comparisons match nothing; the one failure is a tree too
// deep for the thread's native stack (NativeStackExhausted).
#pragma once

#include <optional>
#include <string_view>

#include "core/index_core.hpp"
#include "query/expr.hpp"
#include "structures/bitmap.hpp"

namespace quorvane {

// The caller holds `attributes` (and the universe's set, if shared) for
// reading. The universe must be made from a set (complements are taken from
// it); one made with `Universe::holding_every_id` (an index's own members)
// spares confining range answers.
Bitmap evaluate(const AttributeMap& attributes, Universe universe, const QueryExpr& expr);

struct PathSplit {
  std::string_view head;
  std::optional<std::string_view> rest;
};
// Splits at the first ".": the rest is present exactly when there is a dot.
PathSplit split_attribute_path(std::string_view path) noexcept;

}  // namespace quorvane
