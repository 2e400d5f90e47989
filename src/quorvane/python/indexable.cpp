#include "indexable.hpp"

#include <algorithm>
#include <new>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "binding/py_ref.hpp"
#include "binding/types.hpp"
#include "core/attribute_index.hpp"
#include "core/index_core.hpp"
#include "core/nested.hpp"

namespace quorvane {

namespace {

// Set once the native fields are constructed; the garbage collector may see
// an instance between allocation and construction.
struct ReadyFlag {
  static bool get(IndexableObject* o) { return o->id != 0; }
};

IndexableObject* self_of(PyObject* self) { return as_indexable(self); }

std::string_view utf8_of(PyObject* str) {
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (!utf8) py::throw_error_set();
  return {utf8, static_cast<std::size_t>(size)};
}

// True when instances of `type` keep references only in their attribute
// table: a subclass may add an instance dict or slots, which are written
// without us (object.__setattr__, slot descriptors) and may close cycles.
bool holds_references_only_in_attributes(PyTypeObject* type) {
  if (type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
  Py_ssize_t size = type->tp_basicsize;
  if (type->tp_weaklistoffset > 0) size -= static_cast<Py_ssize_t>(sizeof(PyObject*));
  return size == g_indexable_type->tp_basicsize;
}

PyObject* indexable_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  (void)args;  // positional arguments are accepted and ignored
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ObjectAttributes attributes;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
      attributes.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)));
      // A value's __hash__ may change or empty the dict and so drop the last
      // reference to a name or value: its pairs are held before any runs.
      absl::InlinedVector<std::pair<py::PyRef, py::PyRef>, 8> pairs;
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &pos, &key, &value))
        if (PyUnicode_Check(key)) pairs.emplace_back(py::PyRef::borrow(key), py::PyRef::borrow(value));
      for (const auto& [key_ref, value_ref] : pairs) {
        PyObject* key = key_ref.get();
        PyObject* value = value_ref.get();
        Py_ssize_t size;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        std::string_view name;
        if (utf8) {
          name = std::string_view(utf8, static_cast<std::size_t>(size));
        } else {
          PyErr_Clear();  // a name without a UTF-8 form is stored under ""
        }
        attributes.insert_or_assign(name, PyValue::from_object(value));
      }
    }
    std::optional<std::uint32_t> id = draw_object_id();
    if (!id)
      py::raise(PyExc_OverflowError,
                "object ids exhausted: this process has already created 2**32 - 1 Indexable objects");
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) py::throw_error_set();
    IndexableObject* o = self_of(self);
    new (static_cast<IndexableState*>(o)) IndexableState{.attributes = std::move(attributes)};
    o->id = *id;
    // Like a tuple of atoms, an object whose values are all of types the
    // collector never tracks (numbers, strings, None) and whose class gives
    // it nowhere else to keep references (no instance dict, no slots) cannot
    // be part of a cycle: keeping it out of the collector's lists spares
    // every collection a visit. Assigning a value of a type the collector
    // tracks tracks the object again.
    if (holds_references_only_in_attributes(type) &&
        std::none_of(o->attributes.begin(), o->attributes.end(),
                     [](const ObjectAttributes::Entry& e) { return PyObject_IS_GC(e.second.object()); }))
      PyObject_GC_UnTrack(self);
    return self;
  });
}

void destroy_fields(IndexableObject* o) {
  if (!ReadyFlag::get(o)) return;
  static_cast<IndexableState*>(o)->~IndexableState();
  o->id = 0;
}

void indexable_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Freeing an object may free the next one of a long chain through its
  // attributes: the trashcan defers deep levels so the native stack holds.
  Py_TRASHCAN_BEGIN(self, indexable_dealloc)
  destroy_fields(self_of(self));
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

int indexable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  IndexableObject* o = self_of(self);
  if (!ReadyFlag::get(o)) return 0;
  // Each captured value's box belongs to one object's map (index copies share
  // it but are not containers the collector sees), so visiting it here counts
  // its one reference once.
  for (const auto& [name, value] : o->attributes) Py_VISIT(value.object());
  return 0;
}

int indexable_clear(PyObject* self) {
  IndexableObject* o = self_of(self);
  // A borrowed object is in use by a running call; leave it whole.
  if (!ReadyFlag::get(o) || !o->borrow.is_free()) return 0;
  ObjectAttributes dropped;
  dropped.swap(o->attributes);
  return 0;
}

const py::Signature kGetattrSignature{"Indexable.__getattribute__()", nullptr, 0};
const py::Signature kSetattrSignature{"Indexable.__setattr__()", nullptr, 0};

// Waits until no writer holds or awaits any of the object's indexes, and
// faults on a poisoned one: what holding their read locks during the lookup
// would observe. Used when a lock word shows a writer.
void wait_for_index_writers(IndexableObject* o) {
  py::SharedBorrow borrow(o->borrow);
  absl::InlinedVector<std::shared_ptr<AttributeMapCell>, 2> maps;
  for (const IndexRef& ref : o->index_refs) {
    std::shared_ptr<AttributeMapCell> map = ref.map.lock();
    // The list is ordered by address: a map registered twice is adjacent,
    // and is read-locked once.
    if (!map || (!maps.empty() && maps.back() == map)) continue;
    maps.push_back(std::move(map));
  }
  absl::InlinedVector<ReadGuard, 2> guards;
  for (const auto& map : maps) guards.push_back(py::read_lock(map->lock));
}

PyObject* indexable_getattro(PyObject* self, PyObject* name) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!PyUnicode_Check(name)) py::raise_argument_type(kGetattrSignature, "name", "str", name);
    IndexableObject* o = self_of(self);
    // The object's map changes only under the interpreter lock, which this
    // read holds throughout, and it waits for nothing: checking the borrow
    // flag and the index lock words stands for taking the shared borrow and
    // the read locks (which are taken for real when a writer is about).
    if (o->borrow.is_exclusive()) py::raise_shared_refused();
    for (const IndexRef& ref : o->index_refs) {
      if (ref.map.expired()) continue;
      if (!reinterpret_cast<AttributeMapCell*>(ref.address)->lock.readable_now()) {
        wait_for_index_writers(o);
        break;
      }
    }
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (!utf8) {
      PyErr_Clear();
      PyErr_SetObject(PyExc_AttributeError, name);
      py::throw_error_set();
    }
    auto it = o->attributes.find(std::string_view(utf8, static_cast<std::size_t>(size)));
    if (it != o->attributes.end()) return it->second.new_reference();
    // The generic lookup may run Python code (properties, descriptors) that
    // touches this object or its indexes: no lock and no borrow is held here.
    PyObject* result = PyObject_GenericGetAttr(self, name);
    if (!result && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_SetObject(PyExc_AttributeError, name);
    }
    return result;
  });
}

int indexable_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return py::guarded<int>(-1, [&] {
    if (!value) py::raise(PyExc_AttributeError, "can't delete attribute");
    IndexableObject* o = self_of(self);
    if (!PyUnicode_Check(name)) py::raise_argument_type(kSetattrSignature, "name", "str", name);
    // The value's hash runs before the object is taken, so that it may read
    // the object itself (a value holding its owner); a caller's borrowed
    // name and value are held while it runs.
    py::PyRef name_ref = py::PyRef::borrow(name);
    py::PyRef value_ref = py::PyRef::borrow(value);
    std::string_view key_text = utf8_of(name);
    PyValue captured = PyValue::from_object(value);
    py::ExclusiveBorrow borrow(o->borrow);
    // One probe serves both the old value and the store below. What the
    // store needs is allocated before any index changes.
    auto slot = o->attributes.find(key_text);
    SmallString key(key_text);
    if (slot == o->attributes.end()) {
      o->attributes.make_room_for_one();
      slot = o->attributes.end();
    }
    if (!o->index_refs.empty() && (key_text.empty() || key_text.front() != '_')) {
      std::shared_ptr<const NestedCapture> nested = capture_for(o, key_text, captured);
      const PyValue* old_value = slot == o->attributes.end() ? nullptr : &slot->second;
      py::GilRelease release;
      for (const IndexRef& ref : o->index_refs) {
        std::shared_ptr<AttributeMapCell> map = ref.map.lock();
        if (!map) continue;
        WriteGuard guard = py::write_lock(map->lock);
        change_or_fault([&] { update_attribute(map->map, key, old_value, captured, o->id, nested); });
      }
    }
    if (!PyObject_GC_IsTracked(self) && PyObject_IS_GC(value)) PyObject_GC_Track(self);
    if (slot != o->attributes.end()) {
      slot->second = std::move(captured);
    } else {
      o->attributes.append(std::move(key), std::move(captured));
    }
    return 0;
  });
}

PyObject* indexable_repr(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&] {
    IndexableObject* o = self_of(self);
    py::SharedBorrow borrow(o->borrow);
    return py::check(PyUnicode_FromFormat("<MyClass with %zu attributes>", o->attributes.size()));
  });
}

PyObject* indexable_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Signature sig{"Indexable.__dir__()", nullptr, 0};
  return py::guarded<PyObject*>(nullptr, [&] {
    py::match_arguments(sig, args, nargs, kwnames, nullptr);
    IndexableObject* o = self_of(self);
    py::PyRef names;
    {
      py::SharedBorrow borrow(o->borrow);
      names = py::PyRef::steal(py::check(PyList_New(0)));
      for (const auto& [name, value] : o->attributes) {
        std::string_view v = name.view();
        py::PyRef text = py::PyRef::steal(
            py::check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogatepass")));
        py::check_status(PyList_Append(names.get(), text.get()));
      }
    }
    py::PyRef builtins = py::PyRef::steal(py::check(PyImport_ImportModule("builtins")));
    py::PyRef object_type = py::PyRef::steal(py::check(PyObject_GetAttrString(builtins.get(), "object")));
    py::PyRef dir = py::PyRef::steal(py::check(PyObject_GetAttrString(object_type.get(), "__dir__")));
    py::PyRef listing = py::PyRef::steal(py::check(PyObject_CallOneArg(dir.get(), self)));
    if (!PyList_Check(listing.get())) py::raise_format(PyExc_TypeError, "object.__dir__() returned %s, not a list", Py_TYPE(listing.get())->tp_name);
    Py_ssize_t n = PyList_GET_SIZE(listing.get());
    for (Py_ssize_t i = 0; i < n; ++i) py::check_status(PyList_Append(names.get(), PyList_GET_ITEM(listing.get(), i)));
    return names.release();
  });
}


PyMethodDef methods[] = {
    {"__dir__", py::as_method(indexable_dir), METH_FASTCALL | METH_KEYWORDS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(indexable_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indexable_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(indexable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(indexable_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(indexable_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(indexable_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(indexable_repr)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Indexable(*_args, **kwargs)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec spec = {
    "Indexable",
    sizeof(IndexableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* create_indexable_type(PyObject* module) {
  if (!g_indexable_type)
    g_indexable_type = py::make_type(module, &spec);
  return g_indexable_type;
}

}  // namespace quorvane
