// The shared state of an index: three separately shared, separately locked
// parts, so that a view can share the attribute map and the item table
// without the member ids.
//
// LOCKING (the one place the whole hierarchy is written down)
//
// What a thread may hold, outermost first; it takes them in this order.
//  1. The interpreter lock.
//  2. The fork gate (binding/gil.hpp): a call that enters while a fork is
//     being prepared waits there, interpreter lock released, before it takes
//     anything below; the forking thread holds the interpreter lock and waits
//     (handing it over in slices, about a second at most) for the calls
//     other threads are inside.
//  3. The handle borrow: the borrow flag of the Index or FilteredIndex
//     called, exclusive for a call that changes the index, shared for reads
//     (union_with also borrows the other index, shared).
//  4. Object borrows: an Indexable's borrow flag, exclusive while an
//     assignment changes the object or an addition takes it in, shared for
//     reads (repr, dir; an attribute read only checks the flag).
//  5. Index locks, one PoisonRwLock per cell below:
//     - an attribute map before the member ids and before the item table of
//       its core; the member ids before the item table (counting a view
//       reads both at once);
//     - several attribute maps at once in address order: union_with takes
//       its two so (and refuses an object another call holds exclusively:
//       an assignment may have updated one of the two maps and not yet the
//       other), and a read that waits out writers takes all of its object's
//       maps so; an assignment takes the maps its object is registered with
//       one at a time, in address order;
//     - an outer core before the cores nested in its attribute indexes (an
//       update or a dotted-path query reaches a nested core with the outer
//       attribute map held).
//  6. The deferred-release queue's mutex: innermost, held for a push or a
//     swap and nothing else.
// Builds with checks (support/check.hpp) test the order within one core at
// every acquisition: each core's three locks carry its family and their
// rank (attribute map, member ids, item table), and a thread that takes one
// at or before a lock of that family it holds already faults (HeldLocks,
// support/rw_lock.hpp). The orders across cores (address order, outer
// before nested) are not tested there.
//
// Who waits for whom. A borrow (3, 4) is never waited for: a refused one
// raises RuntimeError at once and the call changes nothing (rebase is the
// one exception, below). Threads wait only for the interpreter lock, the
// fork gate, index locks and the queue mutex, and:
//  - never for an index lock while holding the interpreter lock: try it,
//    and if it is taken release the interpreter lock while waiting, since
//    its holder may need that lock to finish (py::read_lock, py::write_lock);
//  - retaking the interpreter lock with an index lock held is allowed: no
//    holder of the interpreter lock waits for an index lock.
// So a writer holds or awaits an index lock while another thread runs only
// inside py::GilRelease, which counts such threads: an attribute read looks
// at its indexes' lock words (and waits out a writer) only while one is
// counted or a lock has been poisoned.
// The acquisition order is handle borrow -> object borrows -> index locks,
// for every call. Objects come into an index through one routine
// (insert_objects, core/membership.hpp) with its objects held first. Rebase
// takes all of its objects before it builds anything, waiting for a busy one
// with no index lock held and the interpreter lock released, in short slices
// checking signals; past 250 ms, or when its own thread holds the object, it
// raises "Already borrowed". Holding the earlier objects while it waits
// closes no cycle: additions, removals and assignments wait for no borrow,
// and rebases take their objects in ascending id order.
//
// A thread runs Python code only with no index lock held (other threads may
// run theirs meanwhile, as long as it has let the interpreter lock go). What
// an update needs of Python objects (value hashes, nested captures) is
// captured before any lock is taken; a signal check that may run a handler
// lets the index locks go first; a reference dropped under an index lock or
// without the interpreter lock is queued, and the queue drains, running
// finalisers, only with the interpreter lock held and no index lock: when a
// call enters, when it retakes the interpreter lock after a native stretch,
// or where it drops a reference after letting its locks go. A finaliser may
// so run in the middle of a call that still holds its borrows: they protect
// the index and the objects the call works on (a finaliser that would change
// them, or read an object being changed, is refused), and those fields are
// whole then, since a store swaps the new value in before the old one is
// released.
//
// Unwinding. A writer that leaves through an exception may have left its
// structure half changed: its WriteGuard poisons the lock, every later
// acquisition raises InternalFault, and a poisoned cell is leaked, never
// freed (not even walked). The forced unwind that ends a thread at
// interpreter exit releases the locks it passes unpoisoned (binding/gil.hpp).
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

// Each cell's lock guards its structure alone; in what order they are
// taken, and that a poisoned one is leaked, is under LOCKING above.
//
// In a top-level index an id enters the member ids before its record enters
// the item table, and leaves them after its record has left: the ids with a
// record are always among the member ids, and the two sets are equal when
// they are of a size. Counting a view relies on it.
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
  py::BoxRef item;
  Snapshot attributes;
};

// Adds one object to a nested index; takes and releases each of the core's
// locks in turn. (Top-level objects come in through insert_objects, in
// core/membership.hpp.)
void insert_object(const IndexCore& core, std::uint32_t id, StoredItem item, const Snapshot& snapshot);

// With the attribute map held for writing: forgets that `id` holds `value`
// under the attribute at `it`, dropping the attribute once nothing is left in
// it.
void forget_value(AttributeMap& map, AttributeMap::iterator it, const PyValue& value, std::uint32_t id);

// With the attribute map held for writing: gives back the table's memory
// once the last attribute has left (a hash map keeps its capacity after
// erasures).
void release_if_empty(AttributeMap& map) noexcept;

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

// The nested indexes' snapshots an update_attribute of `id` from
// `old_value` to `new_value` displaces under `name`: the one recorded for
// the inner object `id` held (null unless `id` holds it with one), and the
// one recorded for the inner object coming in, which a new capture
// replaces for every holder. With the attribute map held.
struct DisplacedCaptures {
  std::shared_ptr<const NestedCapture> old_inner;
  std::shared_ptr<const NestedCapture> new_inner;
};
DisplacedCaptures captures_displaced_by(const AttributeMap& map, const SmallString& name, const PyValue* old_value,
                                        const PyValue& new_value, std::uint32_t id);

// With the attribute map held for writing: takes back update_attribute(map,
// name, old_value, new_value, id, ...), `displaced` as it was beforehand.
void revert_attribute(AttributeMap& map, const SmallString& name, const PyValue* old_value, const PyValue& new_value,
                      std::uint32_t id, const DisplacedCaptures& displaced);

}  // namespace quorvane
