// Capturing what nested indexes record of inner objects. An index update may
// run without the interpreter lock and under index write locks, where it can
// neither touch Python objects nor wait for an object's borrow; so everything
// the nested insert needs is captured beforehand, under the interpreter lock.
//
// The nesting rule: an inner object is always recorded, but the Indexable
// values of an inner object that already stands on the chain from the outer
// object down to it are not followed, and nothing is followed more than
// kMaxNestingDepth levels below the outer object. Cycles and back-references
// therefore end, and a chain costs memory linear in the bound.
//
// Depth alone does not bound the breadth: objects that all hold one another
// would unfold every path of up to eight steps. So one outer object's
// snapshot unfolds level by level and stops before the level that would take
// its captures (all its attributes together) past kNestedCaptureBudget; it is
// then searchable to its deepest complete level. Every capture of an
// attribute (adding, assigning, rebasing) applies the cut the whole snapshot
// of the outer object would have, so how an object came in does not change
// what its paths find.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index_core.hpp"
#include "core/indexable_object.hpp"

namespace quorvane {

// Captures one outer object's snapshot may hold, over all its levels.
inline constexpr std::size_t kNestedCaptureBudget = 4096;

// The public attributes of `outer` as an index takes them in, with nested
// captures for Indexable values. Needs the interpreter lock.
Snapshot snapshot_of(IndexableObject* outer);

// What the nested index under `outer`'s attribute `name` records of `value`
// (an Ind value about to be held there, or held there now), or null when it
// is not Ind or the budget leaves no level. Needs the interpreter lock.
std::shared_ptr<const NestedCapture> capture_for(IndexableObject* outer, std::string_view name, const PyValue& value);

// The captures of all of `outer`'s public Indexable values, by attribute name,
// as snapshot_of makes them. Needs the interpreter lock.
std::vector<std::pair<SmallString, std::shared_ptr<const NestedCapture>>> nested_captures_of(IndexableObject* outer);

}  // namespace quorvane
