// The Indexable object record: instances keep their attributes as captured
// values in a map of their own and know (weakly) the attribute maps of every
// index that holds them. The type's slots live in python/indexable.cpp,
// which sets g_indexable_type when the module loads.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <absl/container/inlined_vector.h>

#include "binding/borrow.hpp"
#include "core/object_attributes.hpp"
#include "core/value.hpp"
#include "support/small_string.hpp"

namespace quorvane {
struct AttributeMapCell;

// One registration: a weak reference to the attribute map that assignments
// update, with its address, which orders the list for the lock order.
struct IndexRef {
  std::uintptr_t address;
  std::weak_ptr<AttributeMapCell> map;
};

// The native fields, built as one after allocation and destroyed as one.
// Lock order and what runs Python code: see LOCKING in core/index_core.hpp.
//
// The fields below change only with the interpreter lock held and the object
// exclusively borrowed (besides construction and deallocation, the collector
// clears a free object: under the interpreter lock a free flag stays free,
// as every borrow is taken with that lock held). So a reader holding the
// interpreter lock may read them whoever has the object borrowed, and a
// reader without it must hold a borrow of the object itself (add_object_many
// reads its objects' attributes so, holding each exclusively).
//
// A read touches the borrow flag and the first attributes, so they come
// right after the object header, in the cache line the interpreter has just
// brought in to count the reference; the index list, which reads reach only
// while a writer may be about, follows them.
struct IndexableState {
  py::BorrowFlag borrow;
  ObjectAttributes attributes;
  // At most one entry per index (see register_index), ordered by address.
  // Room for one inside the object: most objects sit in at most one index.
  absl::InlinedVector<IndexRef, 1> index_refs;
};

struct IndexableObject : PyObject, IndexableState {
  // Drawn from 1 up, so 0 marks an object whose fields were never built
  // (allocation zeroes the memory and construction sets the id last): the
  // type's ready flag reads it, and deallocation and the collector's hooks
  // leave such an object's fields alone.
  std::uint32_t id;
};

extern PyTypeObject* g_indexable_type;

inline bool is_indexable_type(PyTypeObject* type) noexcept {
  return g_indexable_type && (type == g_indexable_type || PyType_IsSubtype(type, g_indexable_type));
}
inline bool is_indexable(PyObject* object) noexcept { return is_indexable_type(Py_TYPE(object)); }
inline IndexableObject* as_indexable(PyObject* object) noexcept {
  return static_cast<IndexableObject*>(object);
}

// Records that the index whose attribute map is `map` holds the object. The
// caller holds the object exclusively and the interpreter lock.
//
// Adding an object to an index it is in already registers nothing more:
// one entry per (object, index) is kept, since an assignment updates the
// index once per entry and repeats would multiply that with every re-add.
// Entries whose map has expired are pruned here and skipped by every
// reader, so an address reused by a later map never meets a stale entry.
// The list stays sorted by address; a reader that locks several maps at
// once (waiting out writers before an attribute read) still skips an
// adjacent repeat, so a repeat, should one ever arise, would cost a second
// update but never a lock taken twice (an assignment locks one map at a
// time).
void register_index(IndexableObject* object, const std::shared_ptr<AttributeMapCell>& map);

// Takes back the registration of the index whose attribute map is `map`, so
// that later assignments no longer reach it; same conditions as above.
void unregister_index(IndexableObject* object, const AttributeMapCell& map) noexcept;

// The process-wide id counter, starting at 1 (0 is the not-ready mark
// above). Ids are 32 bits and never reused: drawing past 2^32 - 1 fails
// instead of wrapping.
std::optional<std::uint32_t> draw_object_id() noexcept;

}  // namespace quorvane
