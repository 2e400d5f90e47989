// The shared state of an index: three separately shared, separately locked
// parts, so that a view can share the attribute map and the item table
// without the member ids. Lock order: attribute map before member ids,
// attribute map before item table, an outer core before a nested one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/stored_item.hpp"
#include "core/value.hpp"
#include "structures/bitmap.hpp"
#include "support/rw_lock.hpp"
#include "support/small_string.hpp"

namespace quorvane {

struct AttributeIndex;
struct NestedCapture;

using AttributeMap = absl::flat_hash_map<SmallString, std::unique_ptr<AttributeIndex>, NameHash, NameEq>;

// A cell whose lock is poisoned holds a structure that an exception left
// half changed (a hash table may even record a capacity it never got): it is
// never walked again, not even to free it, so the last release leaks it.
//
// Registered objects reach this cell through a weak reference and its raw
// address. Its deletion always runs under the interpreter lock (a last
// release without it is deferred), so a thread holding that lock may read a
// cell whose weak reference has not expired without pinning it.
struct AttributeMapCell {
  PoisonRwLock lock;
  AttributeMap map;
  ~AttributeMapCell();

  static std::shared_ptr<AttributeMapCell> create();
};

struct ItemTableCell {
  PoisonRwLock lock;
  ItemTable table;

  static std::shared_ptr<ItemTableCell> create();
};

struct MemberIdsCell {
  PoisonRwLock lock;
  Bitmap ids;

  static std::shared_ptr<MemberIdsCell> create();
};

struct IndexCore {
  std::shared_ptr<AttributeMapCell> attribute_map;
  std::shared_ptr<ItemTableCell> item_table;
  std::shared_ptr<MemberIdsCell> member_ids;

  static IndexCore create();
};

// One public attribute of an object as an index takes it in: the value and,
// for an Indexable value, what the nested index needs of the inner object
// (captured under the interpreter lock before it is released).
struct SnapshotEntry {
  SmallString name;
  PyValue value;
  std::shared_ptr<const NestedCapture> nested;
};
using Snapshot = std::vector<SnapshotEntry>;

// An inner object as the nested index records it: its id, a record holding
// it, and its public attributes at the time of capture.
struct NestedCapture {
  std::uint32_t id;
  StoredItem item;
  Snapshot attributes;
};

// Adds one object; takes and releases each of the core's locks in turn.
void insert_object(const IndexCore& core, std::uint32_t id, StoredItem item, const Snapshot& snapshot);
// The same but for the record, which a top-level index puts in its item
// table under the interpreter lock (see visit_items).
void insert_member(const IndexCore& core, std::uint32_t id, const Snapshot& snapshot);

// Takes out what insert_object recorded of `id` from `snapshot`: its values
// (and, through them, inner objects no one else holds) and, when it leaves,
// its item and member id.
enum class Membership { Keep, Leave };
void remove_object(const IndexCore& core, std::uint32_t id, const Snapshot& snapshot, Membership membership);

// With the attribute map held for writing: records that `id` holds `value`
// under `name`, creating the attribute's index on its first value.
void index_value(AttributeMap& map, std::uint32_t id, const SmallString& name, const PyValue& value,
                 const std::shared_ptr<const NestedCapture>& nested);

// With the attribute map held for writing: moves `id` from `old_value` (if
// any) to `new_value` under `name`.
void update_attribute(AttributeMap& map, const SmallString& name, const PyValue* old_value, const PyValue& new_value,
                      std::uint32_t id, const std::shared_ptr<const NestedCapture>& nested);

}  // namespace quorvane
