#include "keyword_filters.hpp"

#include <algorithm>
#include <vector>

#include "binding/errors.hpp"
#include "binding/py_ref.hpp"
#include "core/attribute_index.hpp"
#include "support/hash_growth.hpp"
#include "support/memory.hpp"

namespace quorvane {

namespace {

// The sequence check admits classes that define only __getitem__, which PyObject_GetIter can also
// walk.
bool iterable(PyObject* value) noexcept { return Py_TYPE(value)->tp_iter || PySequence_Check(value); }

// What one value of a filter takes at least: its place and its box.
constexpr std::uint64_t kBytesPerValue = sizeof(PyValue) + sizeof(py::WideBox);

bool iter_is_none(PyTypeObject* type) {
  static PyObject* const name = PyUnicode_InternFromString("__iter__");
  return name && _PyType_Lookup(type, name) == Py_None;
}

}  // namespace

KeywordFilters keyword_filters(const py::Keywords& keywords) {
  KeywordFilters filters;
  Py_ssize_t n = keywords.size();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keywords.name(i), &size);
    if (!utf8) py::throw_error_set();
    SmallString name(std::string_view(utf8, static_cast<std::size_t>(size)));
    PyObject* value = keywords.value(i);
    ValueSet values;
    auto add = [&](PyObject* object) {
      PyValue captured = PyValue::from_object(object);
      make_room_for_one(values);
      values.insert(std::move(captured));
    };
    py::PyRef it;
    if (!PyUnicode_Check(value) && iterable(value)) {
      it = py::PyRef::steal(PyObject_GetIter(value));
      // A class that sets __iter__ to None says it is not iterable; any
      // other failure of its __iter__ is the caller's error.
      if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || !iter_is_none(Py_TYPE(value))) py::throw_error_set();
        PyErr_Clear();
      }
    }
    if (it) {
      // More values than memory could ever hold are refused before one is
      // read; a long or endless iterator hears signals as it goes.
      const Py_ssize_t hint = PyObject_LengthHint(value, 0);
      if (hint < 0) py::throw_error_set();
      if (static_cast<std::uint64_t>(hint) > memory_at_most() / kBytesPerValue)
        py::raise_format(PyExc_MemoryError, "a keyword filter cannot hold %zd values", hint);
      std::size_t read = 0;
      while (PyObject* item = PyIter_Next(it.get())) {
        py::PyRef owned = py::PyRef::steal(item);
        add(item);
        if (++read % py::kSignalCheckEvery == 0) py::check_signals();
      }
      if (PyErr_Occurred()) py::throw_error_set();
    } else {
      // A str or not iterable: the object itself is the one value.
      add(value);
    }
    make_room_for_one(filters);
    filters.insert_or_assign(std::move(name), std::move(values));
  }
  return filters;
}

Bitmap match_keywords(const AttributeMap& attributes, const KeywordFilters& filters) {
  struct Entry {
    const AttributeIndex* index;  // null: no object has the attribute
    const ValueSet* values;
    std::uint64_t estimate;
  };
  std::vector<Entry> entries;
  entries.reserve(filters.size());
  for (const auto& [name, values] : filters) {
    auto found = attributes.find(name);
    const AttributeIndex* index = found == attributes.end() ? nullptr : found->second.get();
    std::uint64_t estimate = 0;
    // An id under two of the values is counted twice. This affects only the order of the entries,
    // not the answer.
    if (index)
      for (const PyValue& v : values)
        if (const HybridSet* set = index->find(v)) estimate += set->size();
    entries.push_back({index, &values, estimate});
  }
  // Smallest first, so that a rare value ends the matching early.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.estimate < b.estimate; });

  Bitmap result;
  bool first = true;
  for (const Entry& entry : entries) {
    Bitmap acc;
    if (entry.index)
      for (const PyValue& v : *entry.values)
        if (const HybridSet* set = entry.index->find(v)) set->union_into(acc);
    // The first union is taken as it is, since intersecting with the initial empty bitmap would
    // leave nothing. With no filters at all, that empty bitmap is the answer.
    if (first) {
      result = std::move(acc);
      first = false;
    } else {
      if (result.empty()) return Bitmap();
      result.intersect_in_place(acc);
    }
  }
  return result;
}

}  // namespace quorvane
