#include "index.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "binding/methods.hpp"
#include "binding/py_ref.hpp"
#include "binding/types.hpp"
#include "core/attribute_index.hpp"
#include "core/membership.hpp"
#include "core/value_sets.hpp"
#include "python/indexable.hpp"
#include "python/ordered.hpp"
#include "python/query_expr.hpp"
#include "query/evaluate.hpp"
#include "query/keyword_filters.hpp"

namespace quorvane {

PyTypeObject* g_index_type = nullptr;

PyObject* list_of(std::vector<py::PyRef>& objects) {
  PyObject* list = py::check(PyList_New(static_cast<Py_ssize_t>(objects.size())));
  for (std::size_t i = 0; i < objects.size(); ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), objects[i].release());
  return list;
}

Bitmap matching_ids(AttributeMapCell& cell, const KeywordFilters& filters) {
  py::GilRelease release;
  ReadGuard guard = py::read_lock(cell.lock);
  return match_keywords(cell.map, filters);
}

PyObject* objects_of(ItemTableCell& table, const Bitmap& ids) {
  // The list is made before the lock is taken, as making it may run the
  // collector and so Python code; under the lock, references are only
  // taken. Ids without a record (an addition half way) leave it shorter.
  py::PyRef list = py::PyRef::steal(py::check(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
  Py_ssize_t filled = 0;
  {
    ReadGuard guard = py::read_lock(table.lock);
    table.table.for_each_of(ids, [&](const StoredItem& item) {
      PyList_SET_ITEM(list.get(), filled++, py::PyRef::new_ref(item.get()).release());
    });
  }
  Py_SET_SIZE(list.get(), filled);
  return list.release();
}

// The collector's view of ownership. Each record owns one reference and
// sits in one item table (rebase takes records of its own), so a table's
// records are counted once if one holder visits them; but an index and its views
// share a table, and the holder that visits must not be collected while
// another keeps the table alive: so only a sole holder visits. Value-map
// boxes are shared with the objects' attributes (visited there), and nested
// cores change without the interpreter lock: neither is visited. Item
// tables and their holders change only under the interpreter lock, so both
// passes of a collection get the same answer. Visiting less than is owned
// leaves a cycle uncollected; visiting more would free live objects.
int visit_items(const std::shared_ptr<ItemTableCell>& table, visitproc visit, void* arg) {
  if (!table || table.use_count() != 1) return 0;
  return table->table.for_each_until([&](const StoredItem& item) { return visit(item.get(), arg); });
}

void clear_items(const std::shared_ptr<ItemTableCell>& table) {
  if (!table || table.use_count() != 1 || !table->lock.try_lock()) return;
  ItemTable dropped;
  std::swap(dropped, table->table);
  table->lock.unlock();
  // The records go here, with no index lock held: their objects' finalisers
  // may call back into indexes.
}

PyObject* new_index_object(std::shared_ptr<IndexCore> core) {
  PyObject* self = g_index_type->tp_alloc(g_index_type, 0);
  if (!self) py::throw_error_set();
  new (static_cast<IndexState*>(static_cast<IndexObject*>(self))) IndexState{.core = std::move(core)};
  return self;
}

namespace {

IndexObject* self_of(PyObject* self) { return static_cast<IndexObject*>(self); }

PyObject* index_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const py::Signature sig{"Index()", nullptr, 0};
  return py::guarded<PyObject*>(nullptr, [&] {
    py::match_arguments(sig, args, kwargs, nullptr);
    return new_index_object(std::make_shared<IndexCore>(IndexCore::create()));
  });
}

void index_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, index_dealloc)
  static_cast<IndexState*>(self_of(self))->~IndexState();
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

int index_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const std::shared_ptr<IndexCore>& core = self_of(self)->core;
  return core ? visit_items(core->item_table, visit, arg) : 0;
}

int index_clear(PyObject* self) {
  IndexObject* o = self_of(self);
  // A borrowed index is in use by a running call; leave it whole.
  if (o->core && o->borrow.is_free()) clear_items(o->core->item_table);
  return 0;
}

// `obj`, held exclusively, or TypeError naming the argument.
std::vector<HeldObject> held_one(const py::Signature& sig, const char* name, PyObject* obj) {
  if (!is_indexable(obj)) py::raise_argument_type(sig, name, "Indexable", obj);
  std::vector<HeldObject> batch;
  batch.push_back(HeldObject{py::PyRef::new_ref(obj), py::ExclusiveBorrow(as_indexable(obj)->borrow)});
  return batch;
}

// The objects of the sequence `objs`, each held exclusively, or TypeError.
std::vector<HeldObject> held_sequence(const py::Signature& sig, PyObject* objs) {
  if (PyUnicode_Check(objs) || !PySequence_Check(objs))
    py::raise_argument_type(sig, "objs", "a sequence of Indexable objects", objs);
  Py_ssize_t hint = PySequence_Size(objs);
  if (hint < 0) py::throw_error_set();
  // The length is only a hint: a sequence may claim any size, so the
  // reservation is bounded and the vector grows past it as items come.
  std::vector<HeldObject> batch;
  batch.reserve(std::min<std::size_t>(static_cast<std::size_t>(hint), std::size_t{1} << 16));
  py::PyRef it = py::PyRef::steal(py::check(PyObject_GetIter(objs)));
  while (PyObject* raw = PyIter_Next(it.get())) {
    py::PyRef item = py::PyRef::steal(raw);
    if (!is_indexable(raw)) py::raise_argument_type(sig, "objs", "a sequence of Indexable objects", raw);
    py::ExclusiveBorrow borrow(as_indexable(raw)->borrow);
    batch.push_back(HeldObject{std::move(item), std::move(borrow)});
    if (batch.size() % py::kSignalCheckEvery == 0) py::check_signals();
  }
  if (PyErr_Occurred()) py::throw_error_set();
  return batch;
}

// The first object of `batch` the index does not hold, or null. The handle
// borrow keeps the members fixed meanwhile.
PyObject* first_not_held(const IndexCore& core, const std::vector<HeldObject>& batch) {
  ReadGuard guard = py::read_lock(core.member_ids->lock);
  for (const HeldObject& held : batch)
    if (!core.member_ids->ids.contains(held.get()->id)) return held.object.get();
  return nullptr;
}

// KeyError naming `obj` (its repr, as a dict names a missing key).
[[noreturn]] void raise_not_held(PyObject* obj) {
  PyErr_SetObject(PyExc_KeyError, obj);
  py::throw_error_set();
}

PyObject* add_object(IndexObject* index, const py::Args& a) {
  std::vector<HeldObject> batch = held_one(a.signature(), "py_ref", a[0]);
  insert_objects(*index->core, batch, Batching::Whole);
  Py_RETURN_NONE;
}

PyObject* add_object_many(IndexObject* index, const py::Args& a) {
  std::vector<HeldObject> batch = held_sequence(a.signature(), a[0]);
  insert_objects(*index->core, batch, Batching::Slices);
  Py_RETURN_NONE;
}

// remove_object and discard_object, the index held exclusively: whether
// `a[0]` was held (and is gone now).
bool remove_one(IndexObject* index, const py::Args& a) {
  std::vector<HeldObject> batch = held_one(a.signature(), "obj", a[0]);
  if (first_not_held(*index->core, batch)) return false;
  remove_objects(*index->core, batch, Batching::Whole);
  return true;
}

PyObject* remove_object(IndexObject* index, const py::Args& a) {
  if (!remove_one(index, a)) raise_not_held(a[0]);
  Py_RETURN_NONE;
}

PyObject* discard_object(IndexObject* index, const py::Args& a) {
  return py::check(PyBool_FromLong(remove_one(index, a)));
}

PyObject* remove_object_many(IndexObject* index, const py::Args& a) {
  std::vector<HeldObject> batch = held_sequence(a.signature(), a[0]);
  if (PyObject* missing = first_not_held(*index->core, batch)) raise_not_held(missing);
  remove_objects(*index->core, batch, Batching::Slices);
  Py_RETURN_NONE;
}

// Every object the table holds, ascending by id: references are taken
// under the read lock, and whatever drops them runs after it.
std::vector<py::PyRef> held_objects(ItemTableCell& cell) {
  std::vector<py::PyRef> objects;
  ReadGuard guard = py::read_lock(cell.lock);
  objects.reserve(cell.table.size());
  cell.table.for_each_ascending([&](std::uint32_t, const StoredItem& item) {
    objects.push_back(py::PyRef::new_ref(item.get()));
  });
  return objects;
}

PyObject* clear(IndexObject* index, const py::Args&) {
  const IndexCore& core = *index->core;
  std::vector<py::PyRef> objects = held_objects(*core.item_table);
  // Every object is taken before anything changes: one in use refuses the
  // call, and an interrupt meanwhile leaves the index as it was.
  std::vector<HeldObject> batch;
  batch.reserve(objects.size());
  for (py::PyRef& object : objects) {
    if (batch.size() && batch.size() % py::kSignalCheckEvery == 0) py::check_signals();
    py::ExclusiveBorrow borrow(as_indexable(object.get())->borrow);
    batch.push_back(HeldObject{std::move(object), std::move(borrow)});
  }
  clear_objects(core, batch);
  Py_RETURN_NONE;
}

PyObject* get_by_attribute(IndexObject* index, const py::Args& a) {
  KeywordFilters filters = keyword_filters(a.keywords());
  Bitmap ids = matching_ids(*index->core->attribute_map, filters);
  return objects_of(*index->core->item_table, ids);
}

PyObject* reduce(IndexObject* index, const py::Args& a) {
  KeywordFilters filters = keyword_filters(a.keywords());
  {
    // Narrowing touches no Python object: other threads run meanwhile.
    py::GilRelease release;
    narrow_value_sets(*index->core->attribute_map,
                      [&](const AttributeMap& map) { return match_keywords(map, filters); });
  }
  Py_RETURN_NONE;
}

PyObject* collect(IndexObject* index, const py::Args&) {
  std::vector<py::PyRef> objects = held_objects(*index->core->item_table);
  return list_of(objects);
}

PyObject* union_with(IndexObject* index, const py::Args& a) {
  if (!PyObject_TypeCheck(a[0], g_index_type)) py::raise_argument_type(a.signature(), "other", "Index", a[0]);
  IndexObject* other = self_of(a[0]);
  py::SharedBorrow other_borrow(other->borrow);
  bool united;
  {
    py::GilRelease release;
    united = unite_value_sets(*index->core, *other->core->attribute_map);
  }
  // An object in the middle of an assignment is refused as any borrowed
  // object is.
  if (!united) py::raise_shared_refused();
  Py_RETURN_NONE;
}

PyObject* reduced(IndexObject* index, const py::Args& a) {
  KeywordFilters filters = keyword_filters(a.keywords());
  const IndexCore& core = *index->core;
  Bitmap ids = matching_ids(*core.attribute_map, filters);
  return new_filtered_index(core.attribute_map, core.item_table, core.member_ids, std::move(ids));
}

// An index answers over its members.
AnswerSource source_of(IndexObject* index) {
  const IndexCore& core = *index->core;
  return {*core.attribute_map, *core.item_table, core.member_ids.get(), nullptr};
}

PyObject* reduced_query(IndexObject* index, const py::Args& a) {
  if (!is_query_expr(a[0])) py::raise_argument_type(a.signature(), "query", "PyQueryExpr", a[0]);
  // The expression is immutable and the caller keeps it alive for the call.
  const QueryExpr& expr = static_cast<PyQueryExprObject*>(a[0])->expr;
  const IndexCore& core = *index->core;
  Bitmap ids = matching_ids(source_of(index), expr);
  return new_filtered_index(core.attribute_map, core.item_table, core.member_ids, std::move(ids));
}

using Ordered = OrderedBodies<IndexObject, source_of>;

// The class's methods, each declared once: signature and docstring, the
// borrow of the index it takes, whether it lets the interpreter lock go.
template <py::Text Doc, py::Borrow B, py::Gil G, auto Body>
PyMethodDef method() {
  return py::method<"Index", Doc, B, G, Body>();
}
using enum py::Borrow;
using enum py::Gil;

PyMethodDef methods[] = {
    method<"add_object($self, py_ref)\n--\n\n"
           "Adds one object and registers the index with it (adding twice keeps one entry).",
           Exclusive, MayRelease, add_object>(),
    method<"add_object_many($self, objs)\n--\n\n"
           "Adds a sequence (not a str, set or generator) of distinct objects in one step.",
           Exclusive, MayRelease, add_object_many>(),
    method<"remove_object($self, obj)\n--\n\n"
           "Takes one held object out and unregisters the index from it; KeyError if it is not held.",
           Exclusive, MayRelease, remove_object>(),
    method<"discard_object($self, obj)\n--\n\n"
           "Takes the object out if held; returns whether it was.",
           Exclusive, MayRelease, discard_object>(),
    method<"remove_object_many($self, objs)\n--\n\n"
           "Takes a sequence of held objects out, all or nothing; KeyError if any is not held.",
           Exclusive, MayRelease, remove_object_many>(),
    method<"clear($self)\n--\n\n"
           "Takes every object out.",
           Exclusive, MayRelease, clear>(),
    method<"get_by_attribute($self, **kwargs)\n--\n\n"
           "Objects whose attributes equal the keyword values, in ascending id order; "
           "an iterable value (not a str) lists alternatives.",
           Shared, MayRelease, get_by_attribute>(),
    method<"reduce($self, **kwargs)\n--\n\n"
           "Narrows the index's value sets to the objects matching the keyword filters now.",
           Exclusive, MayRelease, reduce>(),
    method<"collect($self)\n--\n\n"
           "Every object the index holds, in ascending id order.",
           Shared, MayRelease, collect>(),
    method<"union_with($self, other)\n--\n\n"
           "Unites `other`'s value sets into this index's, for the objects this one holds.",
           Exclusive, MayRelease, union_with>(),
    method<"reduced($self, **kwargs)\n--\n\n"
           "A view (FilteredIndex) of the objects matching the keyword filters; no keywords: an empty view.",
           Shared, MayRelease, reduced>(),
    method<"reduced_query($self, query)\n--\n\n"
           "A view (FilteredIndex) of the objects the query selects among the index's members.",
           Shared, MayRelease, reduced_query>(),
    method<"sorted_by($self, attr, *, reverse=False, limit=None, offset=0, numbers_only=False, where=None)\n--\n\n"
           "The index's objects by their number under `attr`, ties in creation order; "
           "non-numbers last unless `numbers_only`; only those `where` keeps, if given.",
           Shared, MayRelease, Ordered::sorted_by>(),
    method<"min($self, attr, *, where=None)\n--\n\n"
           "The smallest number held under `attr` (the index), as its first holder stores it; "
           "None if there is none.",
           Shared, MayRelease, Ordered::min>(),
    method<"max($self, attr, *, where=None)\n--\n\n"
           "The largest number held under `attr` (the index), as its first holder stores it; "
           "None if there is none.",
           Shared, MayRelease, Ordered::max>(),
    method<"value_counts($self, attr, *, where=None, dropna=True)\n--\n\n"
           "Each value held under `attr` with its number of holders: most held first, ties by first holder.",
           Shared, MayRelease, Ordered::value_counts>(),
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(index_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(index_clear)},
    {Py_sq_length, reinterpret_cast<void*>(collection_length)},
    {Py_sq_contains, reinterpret_cast<void*>(collection_contains)},
    {Py_nb_bool, reinterpret_cast<void*>(collection_bool)},
    {Py_tp_repr, reinterpret_cast<void*>(collection_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(collection_iter)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Index()\n--\n\n"
                                  "A searchable index of Indexable objects, kept current as their attributes\n"
                                  "are assigned. Index[Product]() names the class of its objects.")},
    {0, nullptr},
};

PyType_Spec spec = {
    "Index",
    sizeof(IndexObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyTypeObject* create_index_type(PyObject* module) {
  if (!g_index_type) g_index_type = py::make_type(module, &spec);
  return g_index_type;
}

}  // namespace quorvane
