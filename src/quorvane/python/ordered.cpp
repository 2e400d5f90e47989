#include "python/ordered.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "binding/py_ref.hpp"
#include "core/attribute_index.hpp"
#include "core/indexable_object.hpp"
#include "python/index.hpp"
#include "python/query_expr.hpp"
#include "query/evaluate.hpp"
#include "query/matcher.hpp"
#include "query/ordered.hpp"
#include "query/walk_plan.hpp"

namespace quorvane {

namespace {

// The attribute name: a str naming a plain attribute (ordering and counting
// by a dotted path are not supported).
std::string attribute_name(const py::Signature& sig, PyObject* attr) {
  if (!PyUnicode_Check(attr))
    py::raise_format(PyExc_TypeError, "%s argument 'attr': expected str, got %s", sig.display, Py_TYPE(attr)->tp_name);
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(attr, &size);
  if (!utf8) py::throw_error_set();
  std::string name(utf8, static_cast<std::size_t>(size));
  if (name.find('.') != std::string::npos)
    py::raise_format(PyExc_ValueError, "%s argument 'attr': a dotted path cannot be used here, got '%s'",
                     sig.display, name.c_str());
  return name;
}

bool flag(const py::Signature& sig, const char* name, PyObject* value) {
  if (!value) return false;
  if (!PyBool_Check(value))
    py::raise_format(PyExc_TypeError, "%s argument '%s': expected bool, got %s", sig.display, name,
                     Py_TYPE(value)->tp_name);
  return value == Py_True;
}

// A count of objects: an int at or above zero (None for no limit when
// `none_is_unbounded`); past the range of size_t it is as good as unbounded.
std::size_t count_argument(const py::Signature& sig, const char* name, PyObject* value, std::size_t absent,
                           bool none_allowed) {
  if (!value || (none_allowed && value == Py_None)) return absent;
  if (!PyLong_Check(value) || PyBool_Check(value))
    py::raise_format(PyExc_TypeError, "%s argument '%s': expected %s, got %s", sig.display, name,
                     none_allowed ? "int or None" : "int", Py_TYPE(value)->tp_name);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (n == -1 && PyErr_Occurred()) py::throw_error_set();
  if (overflow < 0 || (!overflow && n < 0))
    py::raise_format(PyExc_ValueError, "%s argument '%s' must not be negative", sig.display, name);
  return overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(n);
}

// The `where` argument: a query expression or None.
const QueryExpr* where_argument(const py::Signature& sig, PyObject* value) {
  if (!value || value == Py_None) return nullptr;
  if (!is_query_expr(value))
    py::raise_format(PyExc_TypeError, "%s argument 'where': expected PyQueryExpr or None, got %s", sig.display,
                     Py_TYPE(value)->tp_name);
  // Immutable, and the caller keeps it alive for the call.
  return &static_cast<PyQueryExprObject*>(value)->expr;
}

}  // namespace

PyObject* sorted_by_of(const AnswerSource& source, const py::Args& a) {
  const py::Signature& sig = a.signature();
  const std::string name = attribute_name(sig, a[0]);
  OrderWalk walk;
  walk.descending = flag(sig, "reverse", a[1]);
  walk.want = count_argument(sig, "limit", a[2], SIZE_MAX, true);
  walk.skip = count_argument(sig, "offset", a[3], 0, false);
  walk.numbers_only = flag(sig, "numbers_only", a[4]);
  const QueryExpr* where = where_argument(sig, a[5]);
  if (walk.want == 0) return py::check(PyList_New(0));
  run_walk(walk, source, name, where);
  // An object removed since the walk passed it is left out.
  std::vector<py::PyRef> objects;
  const std::span<const TreeEntry> answer = walk.answer();
  objects.reserve(answer.size());
  {
    ReadGuard guard = py::read_lock(source.items.lock);
    for (const TreeEntry& e : answer)
      if (const StoredItem* item = source.items.table.find(e.id())) objects.push_back(py::PyRef::new_ref(item->get()));
  }
  return list_of(objects);
}

PyObject* extreme_of(bool largest, const AnswerSource& source, const py::Args& a) {
  const py::Signature& sig = a.signature();
  const std::string name = attribute_name(sig, a[0]);
  const QueryExpr* where = where_argument(sig, a[1]);
  // The number is read back from its first holder, as that object stores it
  // (1 or 1.0). An assignment between the walk and the read may have
  // changed it: then the walk is run again.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    OrderWalk walk;
    walk.descending = largest;
    walk.numbers_only = true;
    walk.want = 1;
    run_walk(walk, source, name, where);
    const std::optional<TreeEntry> first = walk.first();
    if (!first) Py_RETURN_NONE;
    py::PyRef holder;
    {
      ReadGuard guard = py::read_lock(source.items.lock);
      if (const StoredItem* item = source.items.table.find(first->id())) holder = py::PyRef::new_ref(item->get());
    }
    if (holder) {
      // Read with the interpreter lock held: see IndexableState.
      const ObjectAttributes& attributes = as_indexable(holder.get())->attributes;
      auto it = attributes.find(name);
      if (it != attributes.end() && it->second.is_numeric() &&
          (it->second.is_number_of_code(first->code()) || attempt == kAttempts))
        return it->second.new_reference();
    }
    if (attempt == kAttempts) Py_RETURN_NONE;
  }
}

// NaN values are left out with `dropna` (a NaN is missing, as pandas
// counts), else counted under one key, the NaN whose first holder comes
// first; the counts keep their order (most held first, ties by first
// holder).
void gather_nans(std::vector<ValueCount>& counts, bool dropna) {
  auto nan = [](const ValueCount& c) { return c.value.is_nan(); };
  if (dropna) {
    std::erase_if(counts, nan);
    return;
  }
  auto first = std::find_if(counts.begin(), counts.end(), nan);
  if (first == counts.end()) return;
  ValueCount all = *first;
  for (const ValueCount& c : counts) {
    if (!nan(c) || &c == &*first) continue;
    all.count += c.count;
    if (c.first < all.first) {
      all.first = c.first;
      all.value = c.value;
    }
  }
  std::erase_if(counts, nan);
  auto at = std::find_if(counts.begin(), counts.end(), [&](const ValueCount& c) {
    return c.count != all.count ? c.count < all.count : c.first > all.first;
  });
  counts.insert(at, std::move(all));
}

PyObject* value_counts_of(const AnswerSource& source, const py::Args& a) {
  const py::Signature& sig = a.signature();
  const std::string name = attribute_name(sig, a[0]);
  const QueryExpr* where = where_argument(sig, a[1]);
  const bool dropna = a[2] ? py::check_status(PyObject_IsTrue(a[2])) != 0 : true;
  std::optional<Bitmap> kept;
  if (where) kept = matching_ids(source, *where);
  const AnswerSource counted = kept ? AnswerSource{source.attributes, source.items, nullptr, &*kept} : source;
  // Declared out here: the values go with the interpreter lock held.
  std::vector<ValueCount> counts;
  read_attribute(counted, name, false, [&](const AttributeIndex* index, Universe universe, const ItemTable&) {
    // An index's value sets hold its members only: their sizes are the counts.
    if (index) counts = count_values(*index, universe.confining());
  });
  gather_nans(counts, dropna);
  py::PyRef dict = py::PyRef::steal(py::check(PyDict_New()));
  for (const ValueCount& c : counts) {
    // Two values kept apart here that a dict takes for one key (a class
    // whose __eq__ claims a number) share it: their counts add up.
    std::uint64_t total = c.count;
    PyObject* earlier = PyDict_GetItemWithError(dict.get(), c.value.object());
    if (!earlier && PyErr_Occurred()) py::throw_error_set();
    if (earlier) total += PyLong_AsUnsignedLongLong(earlier);
    py::PyRef count = py::PyRef::steal(py::check(PyLong_FromUnsignedLongLong(total)));
    py::check_status(PyDict_SetItem(dict.get(), c.value.object(), count.get()));
  }
  return dict.release();
}

}  // namespace quorvane
