// Argument matching for METH_FASTCALL | METH_KEYWORDS entry points. The
// first `positional` named parameters may be given positionally or by
// keyword, the rest by keyword only; a method with **kwargs collects the
// other keywords itself; a method with *args takes positionals only.
// Matching fills a caller-provided array of borrowed references, null for an
// optional parameter not given: no heap allocation per call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace quorvane::py {

struct Signature {
  const char* display;            // "Index.add_object()": how messages name the callable
  const char* const* names;       // parameter names, in order
  int count;                      // number of named parameters
  bool var_positional = false;    // *args
  bool var_keyword = false;       // **kwargs
  int positional = -1;            // how many lead parameters may be positional; -1: all
  std::uint32_t optional = 0;     // bit i: parameter i may be left out
  int positional_count() const noexcept { return positional < 0 ? count : positional; }
  bool is_optional(int i) const noexcept { return (optional >> i) & 1u; }
};

// Keyword arguments of a **kwargs method, as the vectorcall protocol hands
// them over: names in `names` (a tuple, or null), values after the positionals.
struct Keywords {
  PyObject* names = nullptr;
  PyObject* const* values = nullptr;
  Py_ssize_t size() const noexcept { return names ? PyTuple_GET_SIZE(names) : 0; }
  PyObject* name(Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(names, i); }
  PyObject* value(Py_ssize_t i) const noexcept { return values[i]; }
};

// Matches the arguments; on a mismatch raises TypeError (throws PyErrorSet).
// `out` must have room for `sig.count` entries.
void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                     PyObject** out);

// Same for the tuple/dict calling convention (type constructors).
void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

inline Keywords keywords_of(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return Keywords{kwnames, args + PyVectorcall_NARGS(nargsf)};
}

using FastcallMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A METH_FASTCALL | METH_KEYWORDS function as the method table stores it.
inline PyCFunction as_method(FastcallMethod fn) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

// TypeError for an argument of the wrong type:
// "Index.add_object() argument 'py_ref': expected Indexable, got int".
[[noreturn]] void raise_argument_type(const Signature& sig, const char* name, const char* expected, PyObject* got);

}  // namespace quorvane::py
