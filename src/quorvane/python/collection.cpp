#include <array>
#include <new>

#include "binding/errors.hpp"
#include "binding/locks.hpp"
#include "binding/py_ref.hpp"
#include "binding/types.hpp"
#include "python/index.hpp"
#include "python/indexable.hpp"

namespace quorvane {

namespace {

PyTypeObject* g_index_iterator_type = nullptr;

// What an Index or a view holds, reached through its handle, which keeps it
// alive. Neither class can be subclassed, so the type tells them apart.
struct Held {
  ItemTableCell& items;
  MemberIdsCell& members;
  // A view's ids (fixed for its life); null for an Index, which holds every
  // object it has a record of.
  const Bitmap* ids;
};

Held held_of(PyObject* self) {
  if (Py_TYPE(self) == g_index_type) {
    const IndexCore& core = *static_cast<IndexObject*>(self)->core;
    return Held{*core.item_table, *core.member_ids, nullptr};
  }
  FilteredIndexObject* view = static_cast<FilteredIndexObject*>(self);
  return Held{*view->item_table, *view->member_ids, &view->ids};
}

// None of these take the handle's borrow: each is one read under index
// locks and runs no Python code, so a finaliser or another thread's call
// cannot catch it half done, and an iteration must not fail because another
// thread is adding to the index between two steps.
std::size_t count(const Held& held) {
  if (!held.ids) {
    ReadGuard guard = py::read_lock(held.items.lock);
    return held.items.table.size();
  }
  ReadGuard members_guard = py::read_lock(held.members.lock);
  ReadGuard items_guard = py::read_lock(held.items.lock);
  // As many records as member ids: the two are one set (see IndexCore), and
  // the count is the size of an intersection, which builds nothing.
  if (held.items.table.size() == held.members.ids.size())
    return Bitmap::intersection_size_of(*held.ids, held.members.ids);
  // An addition is half way, or the collector emptied the table: the
  // records themselves are counted, as collect() would find them.
  std::size_t n = 0;
  held.items.table.for_each_of(*held.ids, [&](const StoredItem&) { ++n; });
  return n;
}

// Walks a snapshot of ids and yields the objects the index still holds when
// the walk reaches them. The handle is held, never the item table itself: a
// holder of the table would keep the index from visiting its records for
// the collector (see visit_items) while the iterator lives.
constexpr std::uint32_t kAhead = 16;

struct IndexIteratorState {
  py::PyRef owner;
  // Reached through `owner`; null once the iterator is cleared.
  ItemTableCell* items = nullptr;
  // An Index's member ids as they were at iter(); a view's ids never change
  // and are walked in place.
  Bitmap snapshot{Bitmap::Absent{}};
  Bitmap::Cursor cursor;
  // The next ids, taken from the cursor a few at a time so that their
  // objects are loaded ahead of the steps that look each one up: an answer's
  // objects lie scattered, and one step per cache miss is most of the time.
  std::array<std::uint32_t, kAhead> ahead;
  std::uint32_t ahead_at = 0;
  std::uint32_t ahead_end = 0;
};
struct IndexIteratorObject : PyObject, IndexIteratorState {};

IndexIteratorObject* iterator_of(PyObject* self) { return static_cast<IndexIteratorObject*>(self); }

void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  static_cast<IndexIteratorState*>(iterator_of(self))->~IndexIteratorState();
  type->tp_free(self);
  Py_DECREF(type);
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(iterator_of(self)->owner.get());
  return 0;
}

int iterator_clear(PyObject* self) {
  IndexIteratorObject* it = iterator_of(self);
  // The cursor may walk the owner's ids: it ends before the owner goes.
  it->cursor = Bitmap::Cursor();
  it->items = nullptr;
  py::PyRef owner = std::move(it->owner);
  return 0;
}

PyObject* iterator_next(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    IndexIteratorObject* it = iterator_of(self);
    // The lock is held for one step and the reference is taken under it;
    // a long stretch of ids the index no longer holds is walked in slices,
    // with signals checked between them and no lock held.
    for (;;) {
      if (!it->items) return nullptr;
      ReadGuard guard = py::read_lock(it->items->lock);
      for (std::size_t walked = 0; walked < py::kSignalCheckEvery; ++walked) {
        if (it->ahead_at == it->ahead_end) {
          if (it->cursor.at_end()) return nullptr;
          std::uint32_t n = 0;
          for (; n < kAhead && !it->cursor.at_end(); ++n, it->cursor.advance()) it->ahead[n] = it->cursor.id();
          it->ahead_at = 0;
          it->ahead_end = n;
          it->items->table.prefetch(it->ahead.data(), n);
        }
        const std::uint32_t id = it->ahead[it->ahead_at++];
        if (const StoredItem* item = it->items->table.find(id)) return py::PyRef::new_ref(item->get()).release();
      }
      guard.release();
      py::check_signals();
    }
  });
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_doc, const_cast<char*>("Iterator over the objects of an Index or FilteredIndex, in ascending id order;\n"
                                  "objects taken out before it reaches them are skipped.")},
    {0, nullptr},
};

PyType_Spec iterator_spec = {
    "IndexIterator",
    sizeof(IndexIteratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    iterator_slots,
};

}  // namespace

Py_ssize_t collection_length(PyObject* self) {
  return py::guarded<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(count(held_of(self))); });
}

int collection_bool(PyObject* self) {
  return py::guarded<int>(-1, [&] { return count(held_of(self)) != 0 ? 1 : 0; });
}

int collection_contains(PyObject* self, PyObject* object) {
  return py::guarded<int>(-1, [&] {
    // Anything else is simply not held, as with any container; ids are
    // drawn from 1, so 0 (an object whose fields were never built) is in none.
    if (!is_indexable(object)) return 0;
    const std::uint32_t id = as_indexable(object)->id;
    const Held held = held_of(self);
    if (id == 0 || (held.ids && !held.ids->contains(id))) return 0;
    ReadGuard guard = py::read_lock(held.items.lock);
    const StoredItem* item = held.items.table.find(id);
    return item && item->get() == object ? 1 : 0;
  });
}

// "<Index with 3 objects>", in the form of Indexable's repr. The count is
// len()'s, read without the handle's borrow: a repr must work while another
// call holds the index.
PyObject* collection_repr(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&] {
    const std::size_t n = count(held_of(self));
    const char* name = Py_TYPE(self) == g_index_type ? "Index" : "FilteredIndex";
    return py::check(PyUnicode_FromFormat("<%s with %zu object%s>", name, n, n == 1 ? "" : "s"));
  });
}

PyObject* collection_iter(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&] {
    const Held held = held_of(self);
    // The member ids include every id with a record (see IndexCore); those
    // of an addition half way are skipped when reached if still unrecorded.
    Bitmap snapshot{Bitmap::Absent{}};
    if (!held.ids) {
      ReadGuard guard = py::read_lock(held.members.lock);
      snapshot = held.members.ids;
    }
    PyObject* it = g_index_iterator_type->tp_alloc(g_index_iterator_type, 0);
    if (!it) py::throw_error_set();
    IndexIteratorState* state = new (static_cast<IndexIteratorState*>(iterator_of(it)))
        IndexIteratorState{.owner = py::PyRef::new_ref(self), .items = &held.items, .snapshot = std::move(snapshot)};
    state->cursor = Bitmap::Cursor(held.ids ? *held.ids : state->snapshot);
    return it;
  });
}

PyTypeObject* create_index_iterator_type(PyObject* module) {
  if (!g_index_iterator_type) g_index_iterator_type = py::make_type(module, &iterator_spec);
  return g_index_iterator_type;
}

}  // namespace quorvane
