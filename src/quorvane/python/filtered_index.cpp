#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "binding/methods.hpp"
#include "binding/types.hpp"
#include "core/membership.hpp"
#include "python/index.hpp"
#include "python/indexable.hpp"
#include "python/ordered.hpp"
#include "python/query_expr.hpp"
#include "query/evaluate.hpp"
#include "query/keyword_filters.hpp"

namespace quorvane {

PyTypeObject* g_filtered_index_type = nullptr;

PyObject* new_filtered_index(std::shared_ptr<AttributeMapCell> attribute_map,
                             std::shared_ptr<ItemTableCell> item_table, std::shared_ptr<MemberIdsCell> member_ids,
                             Bitmap ids) {
  PyObject* self = g_filtered_index_type->tp_alloc(g_filtered_index_type, 0);
  if (!self) py::throw_error_set();
  new (static_cast<FilteredIndexState*>(static_cast<FilteredIndexObject*>(self))) FilteredIndexState{
      .attribute_map = std::move(attribute_map),
      .item_table = std::move(item_table),
      .member_ids = std::move(member_ids),
      .ids = std::move(ids)};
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

// A view's ids may include objects its index has let go since: a view made
// from it keeps only those the index holds now, as one made from the index
// does (a negation would otherwise take them in, and they would count once
// they come back).
Bitmap held_by_index(const FilteredIndexObject* view, Bitmap ids) {
  ReadGuard guard = py::read_lock(view->member_ids->lock);
  ids.intersect_in_place(view->member_ids->ids);
  return ids;
}

PyObject* reduced(FilteredIndexObject* view, const py::Args& a) {
  KeywordFilters filters = keyword_filters(a.keywords());
  Bitmap ids = matching_ids(*view->attribute_map, filters);
  ids.intersect_in_place(view->ids);
  return new_filtered_index(view->attribute_map, view->item_table, view->member_ids,
                            held_by_index(view, std::move(ids)));
}

// A view answers over its own ids.
AnswerSource source_of(FilteredIndexObject* index) {
  return {*index->attribute_map, *index->item_table, nullptr, &index->ids};
}

PyObject* reduced_query(FilteredIndexObject* view, const py::Args& a) {
  if (!is_query_expr(a[0])) py::raise_argument_type(a.signature(), "query", "PyQueryExpr", a[0]);
  // The expression is immutable and the caller keeps it alive for the call.
  const QueryExpr& expr = static_cast<PyQueryExprObject*>(a[0])->expr;
  Bitmap ids = matching_ids(source_of(view), expr);
  return new_filtered_index(view->attribute_map, view->item_table, view->member_ids,
                            held_by_index(view, std::move(ids)));
}

PyObject* collect(FilteredIndexObject* view, const py::Args&) {
  return objects_of(*view->item_table, view->ids);
}

// How long rebase waits for an object another call holds before it gives
// up with the usual borrow error: assignments hold an object for
// microseconds, while a holder that waits on this thread never lets go.
constexpr auto kRebaseWait = std::chrono::milliseconds(250);
// Signals are checked between slices of the wait.
constexpr auto kWaitSlice = std::chrono::milliseconds(2);

// Takes `object` exclusively. Another thread's assignment may hold it while
// it updates indexes without the interpreter lock, and needs that lock back
// to finish: so we wait with the interpreter lock released, and with no
// index lock held. Our own thread holding the object is a plain borrow
// conflict.
py::ExclusiveBorrow borrow_for_rebase(IndexableObject* object) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kRebaseWait;
  for (;;) {
    if (object->borrow.try_exclusive()) return py::ExclusiveBorrow(object->borrow, py::ExclusiveBorrow::Adopt{});
    if (object->borrow.held_exclusively_by_this_thread()) py::raise_exclusive_refused();
    bool free = false;
    {
      py::GilRelease release;
      const Clock::time_point slice_end = std::min(deadline, Clock::now() + kWaitSlice);
      while (!(free = object->borrow.is_free()) && Clock::now() < slice_end) std::this_thread::yield();
    }
    py::check_signals();
    if (!free && Clock::now() >= deadline) py::raise_exclusive_refused();
  }
}

PyObject* rebase(FilteredIndexObject* view, const py::Args&) {
  // The objects are gathered first and the old table released, so that no
  // lock of the base index is held while we wait for an object below.
  std::vector<py::PyRef> objects;
  objects.reserve(view->ids.size());
  {
    ReadGuard guard = py::read_lock(view->item_table->lock);
    view->ids.for_each([&](std::uint32_t id) {
      if (const StoredItem* item = view->item_table->table.find(id)) objects.push_back(py::PyRef::new_ref(item->get()));
    });
  }

  // Every object is taken before any index lock, in the order of every
  // other call (handle borrow, object borrows, index locks). Holding the
  // earlier ones while waiting for a later one cannot close a cycle:
  // additions and assignments wait for no borrow, and two rebases take
  // their objects in ascending id order. The wait is bounded anyway.
  std::vector<HeldObject> batch;
  batch.reserve(objects.size());
  for (py::PyRef& object : objects) {
    if (batch.size() && batch.size() % py::kSignalCheckEvery == 0) py::check_signals();
    py::ExclusiveBorrow borrow = borrow_for_rebase(as_indexable(object.get()));
    batch.push_back(HeldObject{std::move(object), std::move(borrow)});
  }

  // The new core is private until we return: no handle on it exists yet,
  // and an object reaches it only once registered, which insert_objects
  // does last, with the interpreter lock held and the object still held
  // exclusively. So no other thread, and no signal handler run between
  // slices, can touch it while it fills; a refusal or a raised handler
  // leaves it whole, and it is freed.
  auto core = std::make_shared<IndexCore>(IndexCore::create());
  insert_objects(*core, batch, Batching::Slices);
  return new_index_object(std::move(core));
}

using Ordered = OrderedBodies<FilteredIndexObject, source_of>;

// The class's methods, each declared once: signature and docstring, the
// borrow of the view it takes, whether it lets the interpreter lock go.
template <py::Text Doc, py::Borrow B, py::Gil G, auto Body>
PyMethodDef method() {
  return py::method<"FilteredIndex", Doc, B, G, Body>();
}
using enum py::Borrow;
using enum py::Gil;

PyMethodDef methods[] = {
    method<"reduced($self, **kwargs)\n--\n\n"
           "A narrower view: the view's objects that match the keyword filters.",
           Shared, MayRelease, reduced>(),
    method<"reduced_query($self, query)\n--\n\n"
           "A narrower view: the view's objects that the query selects.",
           Shared, MayRelease, reduced_query>(),
    method<"collect($self)\n--\n\n"
           "The view's objects its index still holds, in ascending id order.",
           Shared, MayRelease, collect>(),
    method<"rebase($self)\n--\n\n"
           "A new, independent Index over the view's objects, registered with them.",
           Shared, MayRelease, rebase>(),
    method<"sorted_by($self, attr, *, reverse=False, limit=None, offset=0, numbers_only=False, where=None)\n--\n\n"
           "The view's objects by their number under `attr`, ties in creation order; "
           "non-numbers last unless `numbers_only`; only those `where` keeps, if given.",
           Shared, MayRelease, Ordered::sorted_by>(),
    method<"min($self, attr, *, where=None)\n--\n\n"
           "The smallest number held under `attr` (the view), as its first holder stores it; "
           "None if there is none.",
           Shared, MayRelease, Ordered::min>(),
    method<"max($self, attr, *, where=None)\n--\n\n"
           "The largest number held under `attr` (the view), as its first holder stores it; "
           "None if there is none.",
           Shared, MayRelease, Ordered::max>(),
    method<"value_counts($self, attr, *, where=None, dropna=True)\n--\n\n"
           "Each value held under `attr` with its number of holders: most held first, ties by first holder.",
           Shared, MayRelease, Ordered::value_counts>(),
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(filtered_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(filtered_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(filtered_clear)},
    {Py_sq_length, reinterpret_cast<void*>(collection_length)},
    {Py_sq_contains, reinterpret_cast<void*>(collection_contains)},
    {Py_nb_bool, reinterpret_cast<void*>(collection_bool)},
    {Py_tp_repr, reinterpret_cast<void*>(collection_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(collection_iter)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("A view: a fixed set of objects of an index, filtered against its live values.\n"
                                  "Made by reduced() and reduced_query(); it has no constructor.")},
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
