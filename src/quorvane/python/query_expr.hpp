// The PyQueryExpr type: an immutable Python object over one QueryExpr.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/borrow.hpp"
#include "query/expr.hpp"

namespace quorvane {

// The native fields, built as one after allocation and destroyed as one.
struct PyQueryExprState {
  py::BorrowFlag borrow;
  QueryExpr expr;
};
struct PyQueryExprObject : PyObject, PyQueryExprState {};

extern PyTypeObject* g_query_expr_type;

inline bool is_query_expr(PyObject* object) noexcept {
  return PyObject_TypeCheck(object, g_query_expr_type);
}

PyTypeObject* create_query_expr_type(PyObject* module);

}  // namespace quorvane
