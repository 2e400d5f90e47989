/*
 * Builds an index's shared cells and writes objects into them. An insertion passes through the
 * item table, the member ids and the attribute map in turn, releasing each lock before taking the
 * next, so readers can see an object part way in. The attribute helpers take no lock themselves;
 * insert_member calls index_value with the map's write lock held.
 */
#include "index_core.hpp"

#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "query/attribute_index.hpp"

namespace quorvane {

AttributeMapCell::~AttributeMapCell() = default;

std::shared_ptr<AttributeMapCell> AttributeMapCell::create() {
  return std::shared_ptr<AttributeMapCell>(new AttributeMapCell, [](AttributeMapCell* cell) {
    // The last reference may be dropped on a thread that cannot release Python objects at that
    // moment; the cell's destruction is then deferred.
    if (py::may_release_now()) {
      delete cell;
    } else {
      py::defer_deletion([](void* object) { delete static_cast<AttributeMapCell*>(object); }, cell);
    }
  });
}

IndexCore IndexCore::create() {
  return IndexCore{AttributeMapCell::create(), std::make_shared<ItemTableCell>(), std::make_shared<MemberIdsCell>()};
}

void insert_object(const IndexCore& core, std::uint32_t id, StoredItem item, const Snapshot& snapshot) {
  {
    WriteGuard guard = py::write_lock(core.item_table->lock);
    change_or_fault([&] { core.item_table->table.put(id, std::move(item)); });
  }
  insert_member(core, id, snapshot);
}

void insert_member(const IndexCore& core, std::uint32_t id, const Snapshot& snapshot) {
  {
    WriteGuard guard = py::write_lock(core.member_ids->lock);
    change_or_fault([&] { core.member_ids->ids.add(id); });
  }
  // One guard spans the whole snapshot, so map readers see either none or all of the object's
  // public attributes.
  WriteGuard guard = py::write_lock(core.attribute_map->lock);
  change_or_fault([&] {
    for (const SnapshotEntry& entry : snapshot)
      if (!entry.name.is_private())
        index_value(core.attribute_map->map, id, entry.name, entry.value, entry.nested.get());
  });
}

void index_value(AttributeMap& map, std::uint32_t id, const SmallString& name, const PyValue& value,
                 const NestedCapture* nested) {
  auto it = map.find(name);
  if (it != map.end()) {
    it->second->insert(value, id, nested);
    return;
  }
  auto index = std::make_unique<AttributeIndex>();
  // Filled before it is placed in the map, so a throwing insert leaves no empty index under the
  // name.
  index->insert(value, id, nested);
  map.emplace(name, std::move(index));
}

// A null old_value means there is nothing to take out. Removal comes before insertion: if old and
// new values are equal, the reverse order would drop the id just added.
void update_attribute(AttributeMap& map, const SmallString& name, const PyValue* old_value, const PyValue& new_value,
                      std::uint32_t id, const NestedCapture* nested) {
  if (name.is_private()) return;
  if (old_value) {
    auto it = map.find(name);
    if (it != map.end()) {
      AttributeIndex& index = *it->second;
      // The old pair leaves the tree and the nested-parent map even when a
      // narrowing has already taken the id out of the value's set.
      index.remove(*old_value, id);
      index.prune(*old_value);
      // If id 7 alone has the attribute and goes from 1 to 2, removing 1 erases the entry and
      // index_value creates a new one for 2.
      if (index.is_empty()) map.erase(it);
    }
  }
  index_value(map, id, name, new_value, nested);
}

}  // namespace quorvane
