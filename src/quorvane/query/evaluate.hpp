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

// The caller holds `attributes` (and `universe`, if shared) for reading.
// `universe_holds_every_id` says that the universe holds every id indexed in
// `attributes` (an index's own members), which spares confining range answers.
Bitmap evaluate(const AttributeMap& attributes, const Bitmap& universe, const QueryExpr& expr,
                bool universe_holds_every_id);

struct PathSplit {
  std::string_view head;
  std::optional<std::string_view> rest;
};
// Splits at the first ".": the rest is present exactly when there is a dot.
PathSplit split_attribute_path(std::string_view path) noexcept;

}  // namespace quorvane
