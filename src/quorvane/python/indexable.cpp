#include "indexable.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "binding/methods.hpp"
#include "binding/py_ref.hpp"
#include "binding/types.hpp"
#include "core/attribute_index.hpp"
#include "core/index_core.hpp"
#include "core/membership.hpp"
#include "core/nested.hpp"
#include "support/fast_path_gate.hpp"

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

// The instance dict a Python subclass gets is made only when first asked
// for, and only through its `__dict__` descriptor (our __setattr__ refuses
// object.__setattr__, and every other write lands in the attribute table).
// The class's own descriptor is swapped, at its first instance, for one that
// tracks the object before handing the dict out, so an untracked object
// never has a dict that could close a cycle; the swap delegates to the
// original functions, so reading, setting and deleting behave as before.
getter g_standard_dict_get = nullptr;
setter g_standard_dict_set = nullptr;

void track(PyObject* self) {
  if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}

PyObject* tracking_dict_get(PyObject* self, void* closure) {
  track(self);
  return g_standard_dict_get(self, closure);
}

int tracking_dict_set(PyObject* self, PyObject* value, void* closure) {
  track(self);
  return g_standard_dict_set(self, value, closure);
}

PyGetSetDef tracking_dict_getset = {"__dict__", tracking_dict_get, tracking_dict_set,
                                    "dictionary for instance variables", nullptr};

PyObject* dict_name() {
  static PyObject* name = PyUnicode_InternFromString("__dict__");
  return name;
}

// Learns the functions of the `__dict__` descriptor classes get from the
// class statement, from a throwaway class. False with an exception set.
bool learn_standard_dict_descriptor() {
  if (g_standard_dict_get) return true;
  if (!dict_name()) return false;
  py::PyRef probe = py::PyRef::steal(
      PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){}", "_DictProbe"));
  if (!probe) return false;
  PyObject* descriptor = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(probe.get()), dict_name());
  if (!descriptor || !Py_IS_TYPE(descriptor, &PyGetSetDescr_Type)) {
    PyErr_SetString(PyExc_RuntimeError, "a class's __dict__ is not the expected descriptor");
    return false;
  }
  PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset;
  g_standard_dict_get = def->get;
  g_standard_dict_set = def->set;
  return true;
}

// True when every way to the instance dict of `type` tracks the object
// first, swapping the standard descriptor for the tracking one if need be.
// A class whose `__dict__` is something else (a property of its own, say)
// keeps its objects tracked.
bool instance_dict_tracks(PyTypeObject* type) {
  PyObject* descriptor = _PyType_Lookup(type, dict_name());
  if (!descriptor || !Py_IS_TYPE(descriptor, &PyGetSetDescr_Type)) return false;
  auto* getset = reinterpret_cast<PyGetSetDescrObject*>(descriptor);
  if (getset->d_getset == &tracking_dict_getset) return true;
  PyTypeObject* owner = getset->d_common.d_type;
  if (getset->d_getset->get != g_standard_dict_get || getset->d_getset->set != g_standard_dict_set ||
      !is_indexable_type(owner) || !(owner->tp_flags & Py_TPFLAGS_HEAPTYPE))
    return false;
  py::PyRef replacement = py::PyRef::steal(py::check(PyDescr_NewGetSet(owner, &tracking_dict_getset)));
  py::check_status(PyDict_SetItem(owner->tp_dict, dict_name(), replacement.get()));
  PyType_Modified(owner);
  return true;
}

// True when instances of `type` keep references only in their attribute
// table and in an instance dict reached through the tracking descriptor: a
// subclass may add slots, which are written without us (slot descriptors)
// and may close cycles.
bool holds_references_only_in_attributes(PyTypeObject* type) {
  const bool managed_dict = type->tp_flags & Py_TPFLAGS_MANAGED_DICT;
  if (!managed_dict && type->tp_dictoffset != 0) return false;
  Py_ssize_t size = type->tp_basicsize;
  if (type->tp_weaklistoffset > 0) size -= static_cast<Py_ssize_t>(sizeof(PyObject*));
  return size == g_indexable_type->tp_basicsize && (!managed_dict || instance_dict_tracks(type));
}

using HeldPairs = absl::InlinedVector<std::pair<py::PyRef, py::PyRef>, 8>;

// The str-named pairs of a keyword dict. A value's __hash__ may change or
// empty the dict and so drop the last reference to a name or value: the
// pairs are held before any runs.
HeldPairs held_str_pairs(PyObject* dict) {
  HeldPairs pairs;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value))
    if (PyUnicode_Check(key)) pairs.emplace_back(py::PyRef::new_ref(key), py::PyRef::new_ref(value));
  return pairs;
}

// A keyword's name as stored: a name without a UTF-8 form is stored under "".
std::string_view keyword_name(PyObject* key) {
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8) return {utf8, static_cast<std::size_t>(size)};
  PyErr_Clear();
  return {};
}

PyObject* indexable_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  (void)args;  // positional arguments are accepted and ignored
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ObjectAttributes attributes;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
      attributes.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)));
      for (const auto& [key, value] : held_str_pairs(kwargs))
        attributes.insert_or_assign(keyword_name(key.get()), PyValue::from_object(value.get()));
    }
    // Like a tuple of atoms, an object whose values are all of types the
    // collector never tracks (numbers, strings, None) and whose class gives
    // it nowhere else to keep references (no slots; an instance dict only
    // through the tracking descriptor) cannot be part of a cycle: keeping it
    // out of the collector's lists spares every collection a visit.
    // Assigning a value of a type the collector tracks, or reaching for the
    // instance dict, tracks the object again.
    const bool may_untrack = holds_references_only_in_attributes(type);
    std::optional<std::uint32_t> id = draw_object_id();
    if (!id)
      py::raise(PyExc_OverflowError,
                "object ids exhausted: this process has already created 2**32 - 1 Indexable objects");
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) py::throw_error_set();
    IndexableObject* o = self_of(self);
    new (static_cast<IndexableState*>(o)) IndexableState{.attributes = std::move(attributes)};
    o->id = *id;
    if (may_untrack &&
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

// The name's text: a compact ASCII str (nearly every name) is read in place.
// False, with no error set, for a name without a UTF-8 form.
bool name_text(PyObject* name, std::string_view& text) noexcept {
  if (PyUnicode_IS_COMPACT_ASCII(name)) {
    text = {static_cast<const char*>(PyUnicode_DATA(name)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(name))};
    return true;
  }
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (!utf8) {
    PyErr_Clear();
    return false;
  }
  text = {utf8, static_cast<std::size_t>(size)};
  return true;
}

// The stored names of interned strs seen by reads, each with the position it
// was last found at, so that a read by such a name compares one entry's name
// by pointer (objects of one class mostly hold their names in one order). A
// slot holds a reference to its str: the address it is keyed by cannot pass
// to another str while the slot keeps it. Touched only with the interpreter
// lock held.
class ReadNames {
 public:
  // The stored name and its position in one word, so that the read makes
  // one load for both: the name's copies sit in allocated nodes, aligned to
  // 8 bytes at least (a name that is not is never remembered), and a position
  // past the last that fits reads as that one, which fails the name check.
  class Known {
   public:
    const SmallString* stored() const noexcept { return reinterpret_cast<const SmallString*>(word_ & ~kAtMask); }
    std::size_t at() const noexcept { return word_ & kAtMask; }

   private:
    friend class ReadNames;
    static constexpr std::uintptr_t kAtMask = 7;
    std::uintptr_t word_ = 0;
  };

  Known find(PyObject* name) const noexcept {
    const Slot& slot = slots_[slot_of(name)];
    return slot.name == name ? slot.known : Known{};
  }
  void remember(PyObject* name, const SmallString* stored, std::size_t at) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(stored);
    if (!PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name) || (address & Known::kAtMask)) return;
    Slot& slot = slots_[slot_of(name)];
    slot.known.word_ = address | std::min<std::uintptr_t>(at, Known::kAtMask);
    if (slot.name == name) return;
    PyObject* evicted = std::exchange(slot.name, Py_NewRef(name));
    Py_XDECREF(evicted);  // a str: its release runs no Python code
  }

 private:
  struct Slot {
    PyObject* name = nullptr;
    Known known;
  };
  static constexpr std::size_t kSlots = 64;
  // Objects are 16-byte aligned; the next bits tell the few names a program
  // reads by apart, in the fewest instructions.
  static std::size_t slot_of(PyObject* name) noexcept { return (reinterpret_cast<std::uintptr_t>(name) >> 4) % kSlots; }
  Slot slots_[kSlots];
};
ReadNames g_read_names;

// What checking the lock words of the object's indexes shows: no writer holds
// or awaits any of them and none is poisoned. With the interpreter lock held,
// no thread released (see kGateThreadReleased) and no lock ever poisoned,
// that is so of every lock, and the object's list need not be read.
inline bool indexes_readable_now(const IndexableObject* o) noexcept {
  if (!py::any_thread_released() && !PoisonRwLock::any_poisoned()) [[likely]]
    return true;
  for (const IndexRef& ref : o->index_refs)
    if (!ref.map.expired() && !reinterpret_cast<AttributeMapCell*>(ref.address)->lock.readable_now()) return false;
  return true;
}

// The read in full, for every one the short path below does not finish: a
// name it does not know, a value not stored, the object held exclusively, a
// writer maybe about, releases pending. The short path gives the very result
// this would, or leaves the read to it.
[[gnu::noinline]] PyObject* getattro_in_full(PyObject* self, PyObject* name) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!PyUnicode_Check(name)) py::raise_argument_type(kGetattrSignature, "name", "str", name);
    IndexableObject* o = self_of(self);
    // The object's map changes only under the interpreter lock, which this
    // read holds unless it waits for a writer below (and then it looks
    // again). The stored object is fetched before the checks so that
    // reaching it overlaps with them: they are memory reads, mostly misses.
    std::string_view text;
    const bool named = name_text(name, text);
    auto stored = [&]() -> PyObject* {
      auto it = named ? o->attributes.find(text) : o->attributes.end();
      if (it == o->attributes.end()) return nullptr;
      g_read_names.remember(name, &it->first.get(), static_cast<std::size_t>(it - o->attributes.begin()));
      return it->second.object();
    };
    PyObject* found = stored();
    // Checking the borrow flag and the index lock words stands for taking
    // the shared borrow and the read locks (which are taken for real when a
    // writer is about).
    if (o->borrow.is_exclusive()) py::raise_shared_refused();
    if (!indexes_readable_now(o)) {
      wait_for_index_writers(o);
      found = stored();
    }
    if (found) return Py_NewRef(found);
    if (!named) {
      PyErr_SetObject(PyExc_AttributeError, name);
      py::throw_error_set();
    }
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

// Whether a read by a known name may answer from the object at once: the
// object is not held exclusively, and the gate is clear: no thread runs
// module code with the interpreter lock released (so no index writer is
// about), no lock was ever poisoned and no release waits. The read then
// holds no borrow and no lock, releases nothing and runs no Python code, so
// it needs none of the entry point's bookkeeping (the fork gate: a fork
// waits for the interpreter lock, which it keeps).
inline bool answers_at_once(const IndexableObject* o) noexcept {
  return !o->borrow.is_exclusive() && g_fast_path_gate.load(std::memory_order_acquire) == 0;
}

// Answers with a stored entry after the checks the gate stands for, taken
// one by one: while another thread runs released, the lock words of the
// object's own indexes still let the read answer at once when none shows a
// writer; a pending release or a lock that shows one leaves the read to the
// full one, which drains the first and waits out the second.
[[gnu::noinline]] PyObject* getattro_checked(PyObject* self, PyObject* name, const ObjectAttributes::Entry* entry) {
  const IndexableObject* o = self_of(self);
  if (o->borrow.is_exclusive() || py::releases_pending() || !indexes_readable_now(o))
    return getattro_in_full(self, name);
  return Py_NewRef(entry->second.object());
}

// A known name away from the position it was last seen at: the object's
// entries are searched, and the position found is remembered.
[[gnu::noinline]] PyObject* getattro_searching(PyObject* self, PyObject* name, const SmallString* known) {
  const IndexableObject* o = self_of(self);
  auto it = o->attributes.find_shared(known);
  if (it == o->attributes.end()) return getattro_in_full(self, name);
  g_read_names.remember(name, known, static_cast<std::size_t>(it - o->attributes.begin()));
  return getattro_checked(self, name, &*it);
}

// The common read, in as few instructions as it takes: reading objects
// scattered over memory waits on each one, and the shorter each read, the
// more of those waits the processor overlaps (one more check here has cost
// reads of random objects half their speed). The checks that fail are left
// to the reads above, out of line.
PyObject* indexable_getattro(PyObject* self, PyObject* name) {
  const ReadNames::Known known = g_read_names.find(name);
  const SmallString* stored = known.stored();
  if (!stored) [[unlikely]]
    return getattro_in_full(self, name);
  const IndexableObject* o = self_of(self);
  const ObjectAttributes::Entry* entry = o->attributes.entry_at(known.at());
  if (!entry || &entry->first.get() != stored) [[unlikely]]
    return getattro_searching(self, name, stored);
  if (!answers_at_once(o)) [[unlikely]]
    return getattro_checked(self, name, entry);
  return Py_NewRef(entry->second.object());
}

// Stores a value captured beforehand (its hash has run) under `key_text`,
// updating every index that holds the object first. The caller owns the
// name's text and the value for the duration.
void store_captured(PyObject* self, std::string_view key_text, PyValue captured) {
  IndexableObject* o = self_of(self);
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
    // Moving one plain value is shorter than letting the interpreter lock go
    // and taking it back. A nested snapshot coming in or going out may be
    // large, so that is done with the lock released. Holding it is allowed:
    // write_lock never waits with it held, and what is dropped under an
    // index lock is queued.
    std::optional<py::GilRelease> release;
    const bool displaces = nested || (old_value && old_value->primitave() == Primitive::Ind);
    if (displaces) release.emplace();
    update_object_indexes(*o, key, old_value, captured, nested, displaces);
    // What the updates dropped is released here, with no index lock held,
    // as retaking the interpreter lock would have done.
    if (!release) py::drain_deferred_releases();
  }
  // The value's type is asked first: the collector's header lies before the
  // object, for one object in four on the cache line before its first, which
  // storing an int or a str then need not bring in.
  if (PyObject_IS_GC(captured.object()) && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
  if (slot != o->attributes.end()) {
    slot->second = std::move(captured);
  } else {
    o->attributes.append(std::move(key), std::move(captured));
  }
}

int indexable_setattro(PyObject* self, PyObject* name, PyObject* value) {
  // The interpreter brought in the object's first line to call this; the
  // rest (later attributes, the index list) is asked for now, while the
  // value is captured, rather than met cold half way through the store.
  const char* record = reinterpret_cast<const char*>(self);
  for (std::size_t at = 64; at < sizeof(IndexableObject); at += 64) __builtin_prefetch(record + at, 1);
  __builtin_prefetch(record + sizeof(IndexableObject) - 1, 1);
  return py::guarded<int>(-1, [&] {
    if (!value) py::raise(PyExc_AttributeError, "can't delete attribute");
    if (!PyUnicode_Check(name)) py::raise_argument_type(kSetattrSignature, "name", "str", name);
    // The value's hash runs before the object is taken, so that it may read
    // the object itself (a value holding its owner); a caller's borrowed
    // name and value are held while it runs.
    py::PyRef name_ref = py::PyRef::new_ref(name);
    py::PyRef value_ref = py::PyRef::new_ref(value);
    std::string_view key_text = utf8_of(name);
    store_captured(self, key_text, PyValue::from_object(value));
    return 0;
  });
}

using CapturedPairs = absl::InlinedVector<std::pair<std::string_view, PyValue>, 8>;

// Captures every value before storing any, so that a hash that raises
// changes nothing; the names' texts live in `pairs`.
void store_pairs(PyObject* self, const HeldPairs& pairs, bool skip_unchanged) {
  IndexableObject* o = self_of(self);
  CapturedPairs captured;
  for (const auto& [key, value] : pairs) {
    std::string_view name = keyword_name(key.get());
    // Only for an object in no index is storing the very same object again
    // a pure no-op (an index would take a fresh snapshot of a nested value).
    if (skip_unchanged && o->index_refs.empty()) {
      auto it = o->attributes.find(name);
      if (it != o->attributes.end() && it->second.object() == value.get()) continue;
    }
    captured.emplace_back(name, PyValue::from_object(value.get()));
  }
  for (auto& [name, value] : captured) store_captured(self, name, std::move(value));
}

// Keywords become attributes as they do at construction. Construction has
// stored them already when this runs as part of it (Product(name=...), or a
// subclass's __init__ passing them on to super().__init__): a keyword whose
// value is still the attribute's very object is not stored twice. Others
// (super().__init__(name=title)) are stored like assignments, indexes and all.
int indexable_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guarded<int>(-1, [&] {
    // What object.__init__ said before: positional arguments are ignored by
    // construction, but refused when a subclass's own __init__ passes them on.
    if (PyTuple_GET_SIZE(args) > 0 && Py_TYPE(self)->tp_init != indexable_init)
      py::raise(PyExc_TypeError, "object.__init__() takes exactly one argument (the instance to initialize)");
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) store_pairs(self, held_str_pairs(kwargs), true);
    return 0;
  });
}

bool has_instance_dict(PyTypeObject* type) {
  return type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

// The slot descriptors of the object's class, by (mangled) name, as copyreg
// lists them; a name whose class attribute is no longer a slot is left out.
std::vector<std::pair<py::PyRef, py::PyRef>> slot_descriptors(PyTypeObject* type) {
  std::vector<std::pair<py::PyRef, py::PyRef>> result;
  py::PyRef copyreg = py::PyRef::steal(py::check(PyImport_ImportModule("copyreg")));
  py::PyRef names = py::PyRef::steal(
      py::check(PyObject_CallMethod(copyreg.get(), "_slotnames", "O", reinterpret_cast<PyObject*>(type))));
  py::PyRef sequence = py::PyRef::steal(py::check(PySequence_Fast(names.get(), "slot names must be a sequence")));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    py::PyRef name = py::PyRef::new_ref(PySequence_Fast_GET_ITEM(sequence.get(), i));
    py::PyRef descriptor =
        py::PyRef::steal(py::check(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name.get())));
    if (Py_IS_TYPE(descriptor.get(), &PyMemberDescr_Type)) result.emplace_back(std::move(name), std::move(descriptor));
  }
  return result;
}

// The stored attributes as a dict, every name (private ones too) in storage
// order. An object whose class gives it an instance dict with entries, or
// slots with values, has state (attributes, instance dict or None, slots or
// None), the last two as object.__getstate__ gives them.
PyObject* indexable_getstate(IndexableObject* o, const py::Args&) {
  PyObject* self = o;
  PyTypeObject* type = Py_TYPE(self);
  py::PyRef attributes = py::PyRef::steal(py::check(PyDict_New()));
  {
    py::SharedBorrow borrow(o->borrow);
    for (const auto& [name, value] : o->attributes) {
      std::string_view v = name.view();
      py::PyRef text = py::PyRef::steal(
          py::check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogatepass")));
      py::check_status(PyDict_SetItem(attributes.get(), text.get(), value.object()));
    }
  }
  py::PyRef instance_dict = py::PyRef::new_ref(Py_None);
  if (has_instance_dict(type)) {
    py::PyRef dict = py::PyRef::steal(py::check(PyObject_GenericGetDict(self, nullptr)));
    if (PyDict_GET_SIZE(dict.get()) > 0) instance_dict = py::PyRef::steal(py::check(PyDict_Copy(dict.get())));
  }
  py::PyRef slots = py::PyRef::new_ref(Py_None);
  for (const auto& [name, descriptor] : slot_descriptors(type)) {
    PyObject* value = Py_TYPE(descriptor.get())->tp_descr_get(descriptor.get(), self, reinterpret_cast<PyObject*>(type));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_error_set();
      PyErr_Clear();  // an empty slot
      continue;
    }
    py::PyRef held = py::PyRef::steal(value);
    if (slots.get() == Py_None) slots = py::PyRef::steal(py::check(PyDict_New()));
    py::check_status(PyDict_SetItem(slots.get(), name.get(), value));
  }
  if (instance_dict.get() == Py_None && slots.get() == Py_None) return attributes.release();
  return py::check(PyTuple_Pack(3, attributes.get(), instance_dict.get(), slots.get()));
}

// Restores what __getstate__ gave: the attributes are stored as assignments
// store them (so an index holding the object follows), the instance dict's
// entries and slot values are written as they were read. Malformed state is
// refused before anything changes.
PyObject* indexable_setstate(IndexableObject* o, const py::Args& a) {
  PyObject* self = o;
  const py::Signature& sig = a.signature();
  PyObject* state = a[0];
  PyObject* parts[3] = {state, Py_None, Py_None};
  if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 3)
    for (int i = 0; i < 3; ++i) parts[i] = PyTuple_GET_ITEM(state, i);
  const char* wanted = "a dict of attributes, or a tuple (attributes, instance dict or None, slots or None)";
  // What is applied is a copy taken at the check: storing the attributes
  // runs their values' __hash__, which may change the caller's dicts.
  py::PyRef checked[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && parts[i] == Py_None) continue;
    if (!PyDict_Check(parts[i])) py::raise_argument_type(sig, "state", wanted, state);
    checked[i] = py::PyRef::steal(py::check(PyDict_Copy(parts[i])));
    PyObject* part = parts[i] = checked[i].get();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(part, &pos, &key, &value))
      if (!PyUnicode_Check(key)) py::raise_argument_type(sig, "state", "names that are str", key);
  }
  PyTypeObject* type = Py_TYPE(self);
  if (parts[1] != Py_None && !has_instance_dict(type))
    py::raise_format(PyExc_TypeError, "Indexable.__setstate__(): %s objects have no instance dict", type->tp_name);
  std::vector<std::pair<py::PyRef, py::PyRef>> slots;
  if (parts[2] != Py_None) {
    auto descriptors = slot_descriptors(type);
    for (const auto& [key, value] : held_str_pairs(parts[2])) {
      auto it = std::find_if(descriptors.begin(), descriptors.end(), [&](const auto& d) {
        return PyUnicode_Compare(d.first.get(), key.get()) == 0;
      });
      if (it == descriptors.end())
        py::raise_format(PyExc_TypeError, "Indexable.__setstate__(): %s objects have no slot %R", type->tp_name,
                         key.get());
      slots.emplace_back(it->second, value);
    }
  }
  py::PyRef held_state = py::PyRef::new_ref(state);
  store_pairs(self, held_str_pairs(parts[0]), false);
  if (parts[1] != Py_None) {
    track(self);  // the dict's entries may close a cycle
    py::PyRef dict = py::PyRef::steal(py::check(PyObject_GenericGetDict(self, nullptr)));
    py::check_status(PyDict_Update(dict.get(), parts[1]));
  }
  for (const auto& [descriptor, value] : slots)
    py::check_status(Py_TYPE(descriptor.get())->tp_descr_set(descriptor.get(), self, value.get()));
  Py_RETURN_NONE;
}

// Pickling and copying rebuild the object as cls.__new__(cls) followed by
// __setstate__, __init__ not being called: object.__reduce_ex__ does that
// from protocol 2 on, and its result serves every protocol (protocols 0
// and 1 would rebuild through a base class's constructor instead).
PyObject* indexable_reduce_ex(IndexableObject* self, const py::Args& a) {
  long protocol = PyLong_AsLong(a[0]);
  if (protocol == -1 && PyErr_Occurred()) py::throw_error_set();
  py::PyRef reduce = py::PyRef::steal(
      py::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__reduce_ex__")));
  return py::check(PyObject_CallFunction(reduce.get(), "Ol", self, std::max(protocol, 2L)));
}

PyObject* indexable_repr(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&] {
    IndexableObject* o = self_of(self);
    py::SharedBorrow borrow(o->borrow);
    return py::check(PyUnicode_FromFormat("<MyClass with %zu attributes>", o->attributes.size()));
  });
}

PyObject* indexable_dir(IndexableObject* o, const py::Args&) {
  PyObject* self = o;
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
}


// The class's methods, each declared once: signature and docstring. None
// borrows the object for the whole call: each takes the shared borrow while
// it reads the attributes, and runs Python code (the default listing, the
// instance dict, slots, object.__reduce_ex__) without it.
template <py::Text Doc, py::Gil G, auto Body>
PyMethodDef method() {
  return py::method<"Indexable", Doc, py::Borrow::None, G, Body>();
}
using enum py::Gil;

PyMethodDef methods[] = {
    method<"__dir__($self)\n--\n\n"
           "Stored attribute names first, then the default listing.",
           Held, indexable_dir>(),
    method<"__getstate__($self)\n--\n\n"
           "The stored attributes; with instance dict entries or slot values, (attributes, dict, slots).",
           Held, indexable_getstate>(),
    method<"__setstate__($self, state)\n--\n\n"
           "Stores the attributes as assignments do, then fills the instance dict and slots.",
           MayRelease, indexable_setstate>(),
    method<"__reduce_ex__($self, protocol)\n--\n\n"
           "Rebuilds as cls.__new__(cls, *__getnewargs__()) (no arguments without __getnewargs__) and "
           "__setstate__, for every protocol; the copy is in no index.",
           Held, indexable_reduce_ex>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(indexable_new)},
    {Py_tp_init, reinterpret_cast<void*>(indexable_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indexable_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(indexable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(indexable_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(indexable_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(indexable_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(indexable_repr)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Indexable(*_args, **kwargs)\n--\n\n"
                                  "Base class of objects an Index can hold: keyword arguments become attributes,\n"
                                  "and assigning an attribute updates every index holding the object.")},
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
  if (!learn_standard_dict_descriptor()) return nullptr;
  if (!g_indexable_type)
    g_indexable_type = py::make_type(module, &spec);
  return g_indexable_type;
}

}  // namespace quorvane
