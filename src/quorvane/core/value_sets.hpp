// Changes to an index's value sets that are not additions or removals of
// objects: narrowing them to some objects (Index.reduce) and uniting
// another index's sets into them (Index.union_with). The caller holds the
// interpreter lock released; these take the index locks themselves (see
// LOCKING in core/index_core.hpp).
#pragma once

#include <absl/functional/function_ref.h>

#include "core/index_core.hpp"
#include "structures/bitmap.hpp"

namespace quorvane {

// Narrows every value set of the attribute map to the ids `keep` gives
// (called with the map, under its write lock); the sets remember that they
// were narrowed, so that ranges read the tree alone from then on.
void narrow_value_sets(AttributeMapCell& cell, absl::FunctionRef<Bitmap(const AttributeMap&)> keep);

// Unites into `core`'s value sets those of `theirs` for the objects `core`
// holds (ids of other objects would go stale), both attribute maps locked
// in address order. Returns false and changes nothing when one of those
// objects is in the middle of an assignment (held exclusively): copying its
// old value over could leave it stale.
bool unite_value_sets(const IndexCore& core, AttributeMapCell& theirs);

}  // namespace quorvane
