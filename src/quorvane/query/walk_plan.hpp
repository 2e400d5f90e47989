// Planning the answers that read one attribute in order (sorted_by, min,
// max) or by value (value_counts), and the ids a query keeps: which walk,
// with which locks, with the interpreter lock held or released, and where
// signals are checked. The callers convert arguments and build the Python
// results around these.
#pragma once

#include <string>

#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "core/attribute_index.hpp"
#include "core/index_core.hpp"
#include "query/expr.hpp"
#include "query/ordered.hpp"

namespace quorvane {

// Where an answer's objects come from: an index (its member ids) or a view
// (its own fixed ids), with the attribute map and item table they share.
struct AnswerSource {
  AttributeMapCell& attributes;
  ItemTableCell& items;
  MemberIdsCell* members;  // null for a view
  const Bitmap* view_ids;  // null for an index
};

// The ids of `source` that `expr` keeps, as reduced_query gives them. The
// caller holds the interpreter lock and the expression (immutable) alive;
// a long evaluation lets the locks and the interpreter lock go now and then
// to run signal handlers.
Bitmap matching_ids(const AnswerSource& source, const QueryExpr& expr);

// The walk over the source's objects by their number under `name`, or over
// those that `where` keeps: a few ids sorted directly, a short walk with
// the interpreter lock held, or stretches with it released and signals
// checked between them. The caller holds the interpreter lock.
void run_walk(OrderWalk& walk, const AnswerSource& source, const std::string& name, const QueryExpr* where);

// Runs `fn(index, universe, items)` with the source's locks held for reading and
// the interpreter lock released, unless `keep_gil`; `index` is null when no
// object has the attribute.
template <class Fn>
inline void read_attribute(const AnswerSource& source, const std::string& name, bool keep_gil, Fn&& fn) {
  py::run_released_unless(keep_gil, [&] {
    ReadGuard attributes_guard = py::read_lock(source.attributes.lock);
    ReadGuard members_guard;
    if (source.members) members_guard = py::read_lock(source.members->lock);
    ReadGuard items_guard = py::read_lock(source.items.lock);
    // An index's members hold every id its structures hold.
    const Universe universe =
        source.members ? Universe::holding_every_id(source.members->ids) : Universe::of(*source.view_ids);
    auto found = source.attributes.map.find(std::string_view(name));
    fn(found == source.attributes.map.end() ? nullptr : found->second.get(), universe, source.items.table);
  });
}

}  // namespace quorvane
