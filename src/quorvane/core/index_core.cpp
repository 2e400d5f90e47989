/*
 * Builds the cells of an index core and moves an object's values, record and member id in and out
 * of them. insert_object and remove_object take the locks themselves, while the functions given a
 * bare AttributeMap lock nothing and rely on their caller holding that map's lock. An assignment
 * goes through update_attribute, which comes down to forget_value and index_value, or to one
 * replace_number between two numbers. captures_displaced_by has to run before that update, because
 * revert_attribute needs the snapshots it read to take the update back.
 */
#include "index_core.hpp"

#include <atomic>
#include <utility>

#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "core/attribute_index.hpp"
#include "core/indexable_object.hpp"

namespace quorvane {

// Defined here, where AttributeIndex is a complete type: destroying the map deletes its unique_ptr
// values, which the header's forward declaration does not allow.
AttributeMapCell::~AttributeMapCell() = default;

namespace {

template <class Cell>
std::shared_ptr<Cell> leaking_if_poisoned() {
  // The deleter looks at the lock when the last reference goes, so a poisoning at any time in the
  // cell's life counts.
  return std::shared_ptr<Cell>(new Cell, [](Cell* cell) {
    if (!cell->lock.is_poisoned()) delete cell;
  });
}

}  // namespace

std::shared_ptr<ItemTableCell> ItemTableCell::create() { return leaking_if_poisoned<ItemTableCell>(); }
std::shared_ptr<MemberIdsCell> MemberIdsCell::create() { return leaking_if_poisoned<MemberIdsCell>(); }

std::shared_ptr<AttributeMapCell> AttributeMapCell::create() {
  return std::shared_ptr<AttributeMapCell>(new AttributeMapCell, [](AttributeMapCell* cell) {
    if (cell->lock.is_poisoned()) return;
    if (py::may_release_now()) {
      delete cell;
    } else {
      py::defer_deletion([](void* object) { delete static_cast<AttributeMapCell*>(object); }, cell);
    }
  });
}

IndexCore IndexCore::create() {
  IndexCore core{AttributeMapCell::create(), ItemTableCell::create(), MemberIdsCell::create()};
  // The order of LOCKING below: the attribute map, the member ids, the item table.
  static std::atomic<std::uint64_t> families{0};
  // fetch_add returns the count before the addition, so the first core gets family 1 and the next
  // 2. Only uniqueness matters, hence the relaxed order.
  const std::uint64_t family = families.fetch_add(1, std::memory_order_relaxed) + 1;
  core.attribute_map->lock.set_rank(family, 0);
  core.member_ids->lock.set_rank(family, 1);
  core.item_table->lock.set_rank(family, 2);
  return core;
}

// The locks are taken against their rank order, which is allowed because each guard ends before
// the next lock is taken. The values go in last, so an id met in a value set already has its
// record.
void insert_object(const IndexCore& core, std::uint32_t id, StoredItem item, const Snapshot& snapshot) {
  {
    WriteGuard guard = py::write_lock(core.item_table->lock);
    change_or_fault([&] { core.item_table->table.put(id, std::move(item)); });
  }
  {
    WriteGuard guard = py::write_lock(core.member_ids->lock);
    change_or_fault([&] { core.member_ids->ids.insert(id); });
  }
  WriteGuard guard = py::write_lock(core.attribute_map->lock);
  change_or_fault([&] {
    for (const SnapshotEntry& entry : snapshot)
      if (!entry.name.is_private())
        index_value(core.attribute_map->map, id, entry.name, entry.value, entry.nested);
  });
}

void forget_value(AttributeMap& map, AttributeMap::iterator it, const PyValue& value, std::uint32_t id) {
  AttributeIndex& index = *it->second;
  // The old pair leaves the tree and the nested-parent map even when a
  // narrowing has already taken the id out of the value's set.
  index.remove(value, id);
  index.prune(value);
  if (index.empty()) {
    // Ends the life of both `it` and `index`, so a caller has to look the name up again before
    // using the attribute further.
    map.erase(it);
  } else if (index.values.empty()) {
    std::exchange(index.values, {});  // its capacity with it
  }
}

void release_if_empty(AttributeMap& map) noexcept {
  if (map.empty()) std::exchange(map, {});
}

void remove_object(const IndexCore& core, std::uint32_t id, const Snapshot& snapshot, Membership membership) {
  {
    WriteGuard guard = py::write_lock(core.attribute_map->lock);
    change_or_fault([&] {
      AttributeMap& map = core.attribute_map->map;
      for (const SnapshotEntry& entry : snapshot) {
        // Looked up afresh for each entry, since forget_value may erase the attribute. Private
        // names were never indexed, so they are simply not found.
        auto it = map.find(entry.name);
        if (it != map.end()) forget_value(map, it, entry.value, id);
      }
    });
  }
  if (membership == Membership::Keep) return;
  {
    WriteGuard guard = py::write_lock(core.item_table->lock);
    change_or_fault([&] { core.item_table->table.remove(id); });
  }
  WriteGuard guard = py::write_lock(core.member_ids->lock);
  change_or_fault([&] { core.member_ids->ids.remove(id); });
}

void index_value(AttributeMap& map, std::uint32_t id, const SmallString& name, const PyValue& value,
                 const std::shared_ptr<const NestedCapture>& nested) {
  auto it = map.find(name);
  if (it != map.end()) {
    it->second->insert(value, id, nested);
    return;
  }
  // Filled before it enters the map, so a failing insert leaves no empty attribute under the name.
  auto index = std::make_unique<AttributeIndex>();
  try {
    index->insert(value, id, nested);
  } catch (...) {
    // Its tables may record a capacity they never got (see
    // support/hash_growth.hpp): not even its destructor may touch them.
    (void)index.release();
    throw;
  }
  map.emplace(name, std::move(index));
}

void update_attribute(AttributeMap& map, const SmallString& name, const PyValue* old_value, const PyValue& new_value,
                      std::uint32_t id, const std::shared_ptr<const NestedCapture>& nested) {
  if (name.is_private()) return;
  if (old_value) {
    auto it = map.find(name);
    if (it != map.end()) {
      // Number to number: the attribute keeps a value, and the tree moves
      // the pair in one step.
      if (old_value->is_numeric() && new_value.is_numeric()) {
        it->second->replace_number(*old_value, new_value, id);
        return;
      }
      // The old value goes first: if the two were equal, removing after inserting would take the
      // id out again. When `id` was the attribute's sole holder this erases the whole entry, so
      // index_value searches by name instead of reusing `it`.
      forget_value(map, it, *old_value, id);
    }
  }
  index_value(map, id, name, new_value, nested);
}

namespace {

// The cast is unchecked, so callers test for Primitive::Ind first.
std::uint32_t inner_id(const PyValue& value) { return as_indexable(value.object())->id; }

}  // namespace

DisplacedCaptures captures_displaced_by(const AttributeMap& map, const SmallString& name, const PyValue* old_value,
                                        const PyValue& new_value, std::uint32_t id) {
  auto it = map.find(name);
  if (it == map.end()) return {};
  DisplacedCaptures displaced;
  if (old_value && old_value->primitave() == Primitive::Ind)
    displaced.old_inner = it->second->capture_held_by(inner_id(*old_value), id);
  // Read whether or not `id` is among the holders, as the incoming capture replaces the snapshot
  // for all of them.
  if (new_value.primitave() == Primitive::Ind) displaced.new_inner = it->second->capture_of(inner_id(new_value));
  return displaced;
}

void revert_attribute(AttributeMap& map, const SmallString& name, const PyValue* old_value, const PyValue& new_value,
                      std::uint32_t id, const DisplacedCaptures& displaced) {
  if (name.is_private()) return;
  if (old_value) {
    // The same update with its ends swapped: a change from 3 to 5 is taken back as one from 5 to
    // 3.
    update_attribute(map, name, &new_value, *old_value, id, displaced.old_inner);
  } else if (auto it = map.find(name); it != map.end()) {
    forget_value(map, it, new_value, id);
  }
  // The inner object that came in, still held by others, gets back the
  // snapshot they were found by.
  if (displaced.new_inner)
    if (auto it = map.find(name); it != map.end()) it->second->recapture(displaced.new_inner);
}

}  // namespace quorvane
