// The Python classes over an index core: Index (a handle on one core) and
// FilteredIndex (a view sharing a core's attribute map and item table, with
// a fixed id set of its own).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <vector>

#include "binding/borrow.hpp"
#include "binding/py_ref.hpp"
#include "core/index_core.hpp"
#include "query/keyword_filters.hpp"

namespace quorvane {

// Each type's native fields form one state struct, built as one after
// allocation and destroyed as one in dealloc. The allocator zeroes the
// memory, so the collector sees empty pointers until the state is built.
struct IndexState {
  py::BorrowFlag borrow;
  std::shared_ptr<IndexCore> core;
};
struct IndexObject : PyObject, IndexState {};

struct FilteredIndexState {
  py::BorrowFlag borrow;
  std::shared_ptr<AttributeMapCell> attribute_map;
  std::shared_ptr<ItemTableCell> item_table;
  // The base index's, to count the view's objects it still holds.
  std::shared_ptr<MemberIdsCell> member_ids;
  Bitmap ids;
};
struct FilteredIndexObject : PyObject, FilteredIndexState {};

extern PyTypeObject* g_index_type;
extern PyTypeObject* g_filtered_index_type;

PyTypeObject* create_index_type(PyObject* module);
PyTypeObject* create_filtered_index_type(PyObject* module);

// New Python objects over native state.
PyObject* new_index_object(std::shared_ptr<IndexCore> core);
PyObject* new_filtered_index(std::shared_ptr<AttributeMapCell> attribute_map,
                             std::shared_ptr<ItemTableCell> item_table, std::shared_ptr<MemberIdsCell> member_ids,
                             Bitmap ids);

// What the collector sees of a top-level item table (the rule is written
// beside the definitions); both need the interpreter lock.
int visit_items(const std::shared_ptr<ItemTableCell>& table, visitproc visit, void* arg);
void clear_items(const std::shared_ptr<ItemTableCell>& table);

// A new list that takes over the references in `objects`. Whatever is not
// handed over (the list could not be made, or gathering them threw) goes
// with the vector.
PyObject* list_of(std::vector<py::PyRef>& objects);

// The objects of `ids` found in `table`, ascending by id, as a new list. Ids
// without a stored object (possible after a union, or while a batch is being
// added) are skipped. Takes the table's read lock itself.
PyObject* objects_of(ItemTableCell& table, const Bitmap& ids);

// The collection protocol (len, in, iter, bool), one set of slots for both
// classes (collection.cpp). An Index holds the objects its item table has a
// record of; a view, those of its ids that its index still holds.
Py_ssize_t collection_length(PyObject* self);
int collection_contains(PyObject* self, PyObject* object);
PyObject* collection_iter(PyObject* self);
int collection_bool(PyObject* self);
// "<Index with 3 objects>" / "<FilteredIndex with 1 object>".
PyObject* collection_repr(PyObject* self);
// The type of what collection_iter returns; not exported under a name.
PyTypeObject* create_index_iterator_type(PyObject* module);

// The ids that match `filters` in `cell`. Matching touches no Python object,
// so the interpreter lock is released meanwhile and other threads run.
Bitmap matching_ids(AttributeMapCell& cell, const KeywordFilters& filters);

}  // namespace quorvane
