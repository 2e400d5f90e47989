// sorted_by, min, max and value_counts, shared by Index (over its members)
// and FilteredIndex (over its ids).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/errors.hpp"
#include "core/index_core.hpp"
#include "query/expr.hpp"
#include "query/walk_plan.hpp"

namespace quorvane {

// `owner` names the class in messages ("Index" or "FilteredIndex").
PyObject* sorted_by_of(const char* owner, const AnswerSource& source, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);
PyObject* extreme_of(const char* owner, bool largest, const AnswerSource& source, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames);
PyObject* value_counts_of(const char* owner, const AnswerSource& source, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);

// The four methods for a class whose objects carry a borrow flag and give
// their answers' source through `Source`; `Owner` names the class in
// messages. Each reads under a shared borrow.
template <class Object, const char* Owner, AnswerSource (*Source)(Object*)>
struct OrderedMethods {
  template <class Answer>
  static PyObject* read(PyObject* self, Answer&& answer) {
    return py::guarded<PyObject*>(nullptr, [&] {
      Object* object = static_cast<Object*>(self);
      py::SharedBorrow borrow(object->borrow);
      return answer(Source(object));
    });
  }
  static PyObject* sorted_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return read(self, [&](const AnswerSource& s) { return sorted_by_of(Owner, s, args, nargs, kwnames); });
  }
  static PyObject* min(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return read(self, [&](const AnswerSource& s) { return extreme_of(Owner, false, s, args, nargs, kwnames); });
  }
  static PyObject* max(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return read(self, [&](const AnswerSource& s) { return extreme_of(Owner, true, s, args, nargs, kwnames); });
  }
  static PyObject* value_counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return read(self, [&](const AnswerSource& s) { return value_counts_of(Owner, s, args, nargs, kwnames); });
  }
};

// The method table entries of OrderedMethods `M`, alike for both classes.
#define ORDERED_METHODS(M)                                                                               \
  {"sorted_by", py::as_method(M::sorted_by), METH_FASTCALL | METH_KEYWORDS,                              \
   "sorted_by($self, attr, *, reverse=False, limit=None, offset=0, numbers_only=False, where=None)\n--\n\n" \
   "The objects by their number under attr, ties in creation order; non-numbers last\n"                \
   "unless numbers_only; only those the query where keeps, if given."},                                                                             \
      {"min", py::as_method(M::min), METH_FASTCALL | METH_KEYWORDS,                                      \
       "min($self, attr, *, where=None)\n--\n\n"                                                      \
       "The smallest number held under attr, as its first holder stores it; None if there is none."},   \
      {"max", py::as_method(M::max), METH_FASTCALL | METH_KEYWORDS,                                      \
       "max($self, attr, *, where=None)\n--\n\n"                                                      \
       "The largest number held under attr, as its first holder stores it; None if there is none."},    \
      {"value_counts", py::as_method(M::value_counts), METH_FASTCALL | METH_KEYWORDS,                    \
       "value_counts($self, attr, *, where=None, dropna=True)\n--\n\n"                                             \
       "Each value held under attr with its number of holders: most held first, ties by first holder."},

}  // namespace quorvane
