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
struct IndexableState {
  py::BorrowFlag borrow;
  absl::InlinedVector<IndexRef, 2> index_refs;
  ObjectAttributes attributes;
};

struct IndexableObject : PyObject, IndexableState {
  // Ids start at 1, so a nonzero id also says the state is built: the
  // collector may see an instance between allocation and construction, when
  // the allocator's zeroed memory leaves it 0.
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
// caller holds the object exclusively.
void register_index(IndexableObject* object, const std::shared_ptr<AttributeMapCell>& map);

// The process-wide id counter. Ids are 32 bits and never reused: drawing past
// 2^32 - 1 fails instead of wrapping.
std::optional<std::uint32_t> draw_object_id() noexcept;

}  // namespace quorvane
