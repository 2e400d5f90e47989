// Taking whole objects into an index and out of it: the one routine each
// way that every addition (add_object, add_object_many, rebase) and every
// removal (remove_object, discard_object, remove_object_many) goes through.
//
// The caller holds the interpreter lock, the handle borrow and every object
// of the batch exclusively (see LOCKING in core/index_core.hpp): from before
// the index changes until the object is registered, or unregistered, so
// that no assignment slips in between. The routines take the index locks
// themselves and release the borrows when done.
#pragma once

#include <memory>
#include <vector>

#include "binding/borrow.hpp"
#include "binding/py_ref.hpp"
#include "core/index_core.hpp"
#include "core/indexable_object.hpp"

namespace quorvane {

// One object of a batch, held exclusively while the call changes the index.
struct HeldObject {
  py::PyRef object;
  py::ExclusiveBorrow borrow;

  IndexableObject* get() const noexcept { return as_indexable(object.get()); }
};

enum class Batching {
  // One step with no signal check: a single object.
  Whole,
  // Slices with signal checks between them (index locks let go); a handler
  // that raises has everything the call changed taken back before the error
  // leaves.
  Slices,
};

// Adds the objects of `batch`. An object the index holds already gets back
// the values a reduce narrowed away (an undo narrows them again). Records
// are stored, and the index registered with each object, under the
// interpreter lock at the end.
void insert_objects(const IndexCore& core, std::vector<HeldObject>& batch, Batching batching);

// Takes out the objects of `batch`, every one of which the index holds (the
// caller has checked): their values, tree pairs and nested-parent entries
// (inner objects no outer one holds any more leave the nested indexes), ids,
// records and registrations. An undo puts back exactly what was there,
// narrowed sets included.
void remove_objects(const IndexCore& core, std::vector<HeldObject>& batch, Batching batching);

// Takes out every object the index holds; `batch` holds them all.
void clear_objects(const IndexCore& core, std::vector<HeldObject>& batch);

// An assignment's index work: files `object` under `value` for `name` (in
// place of `old_value`, null when it had none) in every index it is
// registered with, or in none. An index that refuses (poisoned) or runs out
// of memory has the ones updated before it changed back, and the exception
// goes on. `displaces` says that a nested snapshot comes in or goes out: the
// ones displaced are then kept for such an undo. The caller holds the
// object exclusively and has captured `nested`; it may hold the interpreter
// lock (write locks are never waited for with it) and stores the value
// itself once this returns.
void update_object_indexes(const IndexableObject& object, const SmallString& name, const PyValue* old_value,
                           const PyValue& value, const std::shared_ptr<const NestedCapture>& nested, bool displaces);

}  // namespace quorvane
