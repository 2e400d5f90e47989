#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "binding/types.hpp"
#include "core/nested.hpp"
#include "python/index.hpp"
#include "python/indexable.hpp"
#include "python/query_expr.hpp"
#include "query/evaluate.hpp"
#include "query/keyword_filters.hpp"

namespace quorvane {

PyTypeObject* g_filtered_index_type = nullptr;

PyObject* new_filtered_index(std::shared_ptr<AttributeMapCell> attribute_map,
                             std::shared_ptr<ItemTableCell> item_table, Bitmap ids) {
  PyObject* self = g_filtered_index_type->tp_alloc(g_filtered_index_type, 0);
  if (!self) py::throw_error_set();
  new (static_cast<FilteredIndexState*>(static_cast<FilteredIndexObject*>(self))) FilteredIndexState{
      .attribute_map = std::move(attribute_map), .item_table = std::move(item_table), .ids = std::move(ids)};
  return self;
}

namespace {

FilteredIndexObject* self_of(PyObject* self) { return static_cast<FilteredIndexObject*>(self); }

void filtered_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, filtered_dealloc)
  static_cast<FilteredIndexState*>(self_of(self))->~FilteredIndexState();
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

int filtered_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return visit_items(self_of(self)->item_table, visit, arg);
}

int filtered_clear(PyObject* self) {
  FilteredIndexObject* o = self_of(self);
  if (o->borrow.is_free()) clear_items(o->item_table);
  return 0;
}

PyObject* reduced(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Signature sig{"FilteredIndex.reduced()", nullptr, 0, false, true};
  return py::guarded<PyObject*>(nullptr, [&] {
    py::match_arguments(sig, args, nargs, kwnames, nullptr);
    FilteredIndexObject* view = self_of(self);
    py::SharedBorrow self_borrow(view->borrow);
    KeywordFilters filters = keyword_filters(py::keywords_of(args, nargs, kwnames));
    Bitmap ids = matching_ids(*view->attribute_map, filters);
    ids.and_inplace(view->ids);
    return new_filtered_index(view->attribute_map, view->item_table, std::move(ids));
  });
}

PyObject* reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"query"};
  static const py::Signature sig{"FilteredIndex.reduced_query()", names, 1};
  return py::guarded<PyObject*>(nullptr, [&] {
    PyObject* a[1];
    py::match_arguments(sig, args, nargs, kwnames, a);
    FilteredIndexObject* view = self_of(self);
    py::SharedBorrow self_borrow(view->borrow);
    if (!is_query_expr(a[0])) py::raise_argument_type(sig, "query", "PyQueryExpr", a[0]);
    const QueryExpr& expr = static_cast<PyQueryExprObject*>(a[0])->expr;
    Bitmap ids;
    {
      // The expression is immutable and the caller keeps it alive for the
      // call; evaluation touches no Python object.
      py::GilRelease release;
      ReadGuard guard = py::read_lock(view->attribute_map->lock);
      ids = evaluate(view->attribute_map->map, view->ids, expr, false);
      // Never more than the view holds, whatever the expression's universe rules.
      ids.and_inplace(view->ids);
    }
    return new_filtered_index(view->attribute_map, view->item_table, std::move(ids));
  });
}

PyObject* collect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Signature sig{"FilteredIndex.collect()", nullptr, 0};
  return py::guarded<PyObject*>(nullptr, [&] {
    py::match_arguments(sig, args, nargs, kwnames, nullptr);
    FilteredIndexObject* view = self_of(self);
    py::SharedBorrow self_borrow(view->borrow);
    return objects_of(*view->item_table, view->ids);
  });
}

// How long rebase waits for an object another call holds before it gives
// up with the usual borrow error: assignments hold an object for
// microseconds, while a holder that waits on this thread never lets go.
constexpr auto kRebaseWait = std::chrono::milliseconds(250);
// Signals are checked between slices of the wait.
constexpr auto kWaitSlice = std::chrono::milliseconds(2);

// Takes `object` exclusively. Another thread's assignment may hold it while
// it updates indexes without the interpreter lock, and needs that lock back
// to finish: so we wait with the interpreter lock released. The holder may
// also need the new index's locks (reading an object already registered
// with it), so those are let go while we wait. Our own thread holding the
// object is a plain borrow conflict.
void borrow_for_rebase(IndexableObject* object, const IndexCore& core, WriteGuard& attributes_guard,
                       WriteGuard& items_guard) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kRebaseWait;
  for (;;) {
    if (object->borrow.try_exclusive()) return;
    if (object->borrow.held_exclusively_by_this_thread()) py::raise_exclusive_refused();
    items_guard.release();
    attributes_guard.release();
    bool free = false;
    {
      py::GilRelease release;
      const Clock::time_point slice_end = std::min(deadline, Clock::now() + kWaitSlice);
      while (!(free = object->borrow.is_free()) && Clock::now() < slice_end) std::this_thread::yield();
    }
    py::check_signals();
    if (!free && Clock::now() >= deadline) py::raise_exclusive_refused();
    attributes_guard = py::write_lock(core.attribute_map->lock);
    items_guard = py::write_lock(core.item_table->lock);
  }
}

PyObject* rebase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Signature sig{"FilteredIndex.rebase()", nullptr, 0};
  return py::guarded<PyObject*>(nullptr, [&] {
    py::match_arguments(sig, args, nargs, kwnames, nullptr);
    FilteredIndexObject* view = self_of(self);
    py::SharedBorrow self_borrow(view->borrow);

    // The records are gathered first and the old table released, so that no
    // lock of the base index is held while we wait for an object below.
    std::vector<std::pair<std::uint32_t, StoredItem>> items;
    items.reserve(view->ids.cardinality());
    {
      ReadGuard guard = py::read_lock(view->item_table->lock);
      view->ids.for_each([&](std::uint32_t id) {
        if (const StoredItem* item = view->item_table->table.find(id)) items.emplace_back(id, *item);
      });
    }

    auto core = std::make_shared<IndexCore>(IndexCore::create());
    {
      // Under the lock, so that running out of memory half way poisons the
      // set (and it is never freed) rather than leave it half changed.
      WriteGuard members_guard = py::write_lock(core->member_ids->lock);
      for (const auto& [id, item] : items) core->member_ids->ids.add(id);
    }
    {
      WriteGuard attributes_guard = py::write_lock(core->attribute_map->lock);
      WriteGuard items_guard = py::write_lock(core->item_table->lock);
      std::size_t done = 0;
      for (const auto& [id, item] : items) {
        if (++done % py::kSignalCheckEvery == 0) {
          // A handler may assign to an object registered here already.
          items_guard.release();
          attributes_guard.release();
          py::check_signals();
          attributes_guard = py::write_lock(core->attribute_map->lock);
          items_guard = py::write_lock(core->item_table->lock);
        }
        IndexableObject* object = as_indexable(item.get());
        try {
          borrow_for_rebase(object, *core, attributes_guard, items_guard);
        } catch (const py::PyErrorSet&) {
          // Refused before this object changed anything: the new index is
          // whole, so its locks go unpoisoned and it is freed, not leaked.
          items_guard.release();
          attributes_guard.release();
          throw;
        }
        py::ExclusiveBorrow borrow(object->borrow, py::ExclusiveBorrow::Adopt{});
        register_index(object, core->attribute_map);
        // A box of its own: each record box sits in one table (see visit_items).
        core->item_table->table.put(id, StoredItem::hold(item.get()));
        for (const SnapshotEntry& entry : snapshot_of(object))
          index_value(core->attribute_map->map, id, entry.name, entry.value, entry.nested);
      }
    }
    return new_index_object(std::move(core));
  });
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"reduced", py::as_method(reduced), kFastcall, "reduced($self, **kwargs)\n--\n\n"},
    {"reduced_query", py::as_method(reduced_query), kFastcall, "reduced_query($self, query)\n--\n\n"},
    {"collect", py::as_method(collect), kFastcall, "collect($self)\n--\n\n"},
    {"rebase", py::as_method(rebase), kFastcall, "rebase($self)\n--\n\n"},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(filtered_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(filtered_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(filtered_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "FilteredIndex",
    sizeof(FilteredIndexObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyTypeObject* create_filtered_index_type(PyObject* module) {
  if (!g_filtered_index_type)
    g_filtered_index_type = py::make_type(module, &spec);
  return g_filtered_index_type;
}

}  // namespace quorvane
