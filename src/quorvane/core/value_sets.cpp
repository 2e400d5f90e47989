#include "core/value_sets.hpp"

#include "binding/locks.hpp"
#include "core/attribute_index.hpp"
#include "core/indexable_object.hpp"
#include "support/fault.hpp"

namespace quorvane {

namespace {

// The ids of `set` that `members` holds, in the set's own form.
HybridSet restricted_to(const HybridSet& set, const Bitmap& members) {
  if (const Bitmap* bitmap = set.bitmap()) return HybridSet::from_bitmap(Bitmap::intersection_of(*bitmap, members));
  HybridSet kept;
  for (std::size_t i = 0; i < set.small_count(); ++i) {
    const std::uint32_t id = set.small_ids()[i];
    if (members.contains(id)) kept.insert(id);
  }
  return kept;
}

}  // namespace

void narrow_value_sets(AttributeMapCell& cell, absl::FunctionRef<Bitmap(const AttributeMap&)> keep) {
  WriteGuard guard = py::write_lock(cell.lock);
  change_or_fault([&] {
    HybridSet kept = HybridSet::from_bitmap(keep(cell.map));
    for (auto& [name, attribute] : cell.map) {
      attribute->values_narrowed = true;
      for (auto& [value, set] : attribute->values) set.intersect_in_place(kept);
    }
  });
}

bool unite_value_sets(const IndexCore& core, AttributeMapCell& theirs) {
  AttributeMapCell& mine = *core.attribute_map;
  // Our own caller's exclusive borrow keeps the members fixed for the call.
  Bitmap members;
  {
    ReadGuard guard = py::read_lock(core.member_ids->lock);
    members = core.member_ids->ids;
  }
  // Both locks are taken in address order, so crossed unions cannot wait
  // on each other.
  WriteGuard mine_guard;
  ReadGuard theirs_guard;
  if (&mine < &theirs) {
    mine_guard = py::write_lock(mine.lock);
    theirs_guard = py::read_lock(theirs.lock);
  } else {
    theirs_guard = py::read_lock(theirs.lock);
    mine_guard = py::write_lock(mine.lock);
  }
  // An assignment updates its object's indexes one at a time while it
  // holds the object: one in progress may have reached one index of the
  // two and not the other, and copying its old value back would leave it
  // stale. Holding both locks, no assignment can start updating either
  // meanwhile.
  Bitmap incoming;
  for (const auto& [name, their_index] : theirs.map)
    for (const auto& [value, their_set] : their_index->values) their_set.union_into(incoming);
  incoming.intersect_in_place(members);
  {
    ReadGuard items_guard = py::read_lock(core.item_table->lock);
    bool busy = false;
    core.item_table->table.for_each_of(incoming, [&](const StoredItem& item) {
      busy = busy || as_indexable(item.get())->borrow.is_exclusive();
    });
    if (busy) return false;
  }
  change_or_fault([&] {
    for (const auto& [name, their_index] : theirs.map) {
      auto found = mine.map.find(name);
      if (found == mine.map.end()) found = mine.map.emplace(name, std::make_unique<AttributeIndex>()).first;
      AttributeIndex& my_index = *found->second;
      for (const auto& [value, their_set] : their_index->values) {
        HybridSet kept = restricted_to(their_set, members);
        if (kept.empty()) continue;
        auto own = my_index.values.find(value);
        if (own != my_index.values.end()) {
          own->second.union_in_place(kept);
        } else {
          // A value only the other index holds is merged too: dropping
          // it would make the union silently incomplete.
          my_index.values.emplace(value, std::move(kept));
        }
      }
    }
  });
  return true;
}

}  // namespace quorvane
