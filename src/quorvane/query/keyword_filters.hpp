// Keyword arguments as equality filters: attribute name -> set of values.
// Entries combine with "and", the values of one entry with "or".
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "binding/args.hpp"
#include "core/index_core.hpp"
#include "structures/bitmap.hpp"

namespace quorvane {

using ValueSet = absl::flat_hash_set<PyValue, PyValueHash>;
using KeywordFilters = absl::flat_hash_map<SmallString, ValueSet, NameHash, NameEq>;

// Needs the interpreter lock: values are captured, iterables consumed. An
// exception raised by an iteration reaches the caller unchanged.
KeywordFilters keyword_filters(const py::Keywords& keywords);

// Ids matching every entry; the caller holds the attribute map for reading
// or writing. Touches no Python object.
Bitmap match_keywords(const AttributeMap& attributes, const KeywordFilters& filters);

}  // namespace quorvane
