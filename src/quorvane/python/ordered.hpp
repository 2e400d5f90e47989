// sorted_by, min, max and value_counts, shared by Index (over its members)
// and FilteredIndex (over its ids); each class declares its own entries.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/methods.hpp"
#include "core/index_core.hpp"
#include "query/expr.hpp"
#include "query/walk_plan.hpp"

namespace quorvane {

// The bodies behind the method table entries; the arguments are matched
// against the entries' signatures:
//   sorted_by($self, attr, *, reverse=False, limit=None, offset=0, numbers_only=False, where=None)
//   min($self, attr, *, where=None) and max alike
//   value_counts($self, attr, *, where=None, dropna=True)
PyObject* sorted_by_of(const AnswerSource& source, const py::Args& a);
PyObject* extreme_of(bool largest, const AnswerSource& source, const py::Args& a);
PyObject* value_counts_of(const AnswerSource& source, const py::Args& a);

// The bodies for a class whose objects give their answers' source through
// `Source`; each entry reads under a shared borrow.
template <class Object, AnswerSource (*Source)(Object*)>
struct OrderedBodies {
  static PyObject* sorted_by(Object* o, const py::Args& a) { return sorted_by_of(Source(o), a); }
  static PyObject* min(Object* o, const py::Args& a) { return extreme_of(false, Source(o), a); }
  static PyObject* max(Object* o, const py::Args& a) { return extreme_of(true, Source(o), a); }
  static PyObject* value_counts(Object* o, const py::Args& a) { return value_counts_of(Source(o), a); }
};

}  // namespace quorvane
