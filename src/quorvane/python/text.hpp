// Text of values and query trees as PyQueryExpr's repr shows them. All of
// it needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "core/value.hpp"
#include "query/expr.hpp"

namespace quorvane {

// Looks up what the texts need (unicodedata.category); called when the
// module loads. False with a Python error set on failure.
bool init_text_caches() noexcept;

void append_quoted(std::string& out, PyObject* str);
void append_float_text(std::string& out, double value);
void append_object_text(std::string& out, PyObject* object);

// "PyValue { obj: Py(0x...), primitave: ..., hash: ... }" (a Str is shown
// from the str object itself).
void append_debug_text(std::string& out, const PyValue& value);

// Text of the tree as repr shows it.
void append_query_text(std::string& out, const QueryExpr& expr);

}  // namespace quorvane
