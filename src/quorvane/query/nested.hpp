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
#pragma once

#include <memory>

#include "index/index_core.hpp"
#include "index/indexable.hpp"

namespace quorvane {

// The public attributes of `outer` as an index takes them in, with nested
// captures for Indexable values. Needs the interpreter lock.
Snapshot snapshot_of(IndexableObject* outer);

// What the nested index under one of `outer`'s attributes records of
// `value` (an Ind value), or null when it is not Ind. Needs the interpreter lock.
std::shared_ptr<const NestedCapture> capture_for(IndexableObject* outer, const PyValue& value);

}  // namespace quorvane
