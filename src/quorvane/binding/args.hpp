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
#include <cstring>

namespace quorvane::py {

struct Signature {
  const char* display;            // "Index.add_object()": how messages name the callable
  const char* const* names;       // parameter names, in order
  int count;                      // number of named parameters
  bool var_positional = false;    // *args
  bool var_keyword = false;       // **kwargs
  int positional = -1;            // how many lead parameters may be positional; -1: all
  std::uint32_t optional = 0;     // bit i: parameter i may be left out
  // Room for the names as interned strs, filled at the first call with
  // keywords: a caller's keyword names are nearly always those very objects,
  // told apart by address. Null: names are compared by text only.
  PyObject** interned = nullptr;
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

namespace args_detail {

// The TypeErrors of a mismatch (throw PyErrorSet), out of line.
[[noreturn]] void raise_too_many_positional(const Signature& sig, Py_ssize_t given);
[[noreturn]] void raise_no_keywords(const Signature& sig);
[[noreturn]] void raise_bad_keyword(const Signature& sig, PyObject* name, bool repeated);
[[noreturn]] void raise_missing(const Signature& sig, PyObject* const* out);

// Keyword names are nearly always compact ASCII strs, compared in place.
inline bool names_parameter(PyObject* name, const char* parameter) noexcept {
  if (PyUnicode_IS_COMPACT_ASCII(name)) {
    // The first letter tells most names of a signature apart.
    const char* text = static_cast<const char*>(PyUnicode_DATA(name));
    const std::size_t size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(name));
    return size > 0 && text[0] == parameter[0] && std::strlen(parameter) == size &&
           std::memcmp(text, parameter, size) == 0;
  }
  return PyUnicode_CompareWithASCIIString(name, parameter) == 0;
}

// Fills sig.interned once; on failure (no memory) leaves it empty, and the
// names are compared by text.
void intern_names(const Signature& sig) noexcept;

inline int find_parameter(const Signature& sig, PyObject* name) noexcept {
  if (sig.interned) {
    for (int i = 0; i < sig.count; ++i)
      if (sig.interned[i] == name) return i;
  }
  for (int i = 0; i < sig.count; ++i)
    if (names_parameter(name, sig.names[i])) return i;
  return -1;
}

// Places one keyword argument; raises for an unknown or repeated name.
inline void place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(name)) raise_bad_keyword(sig, name, false);
  const int i = find_parameter(sig, name);
  if (i < 0) {
    if (!sig.var_keyword) raise_bad_keyword(sig, name, false);
    return;  // collected by the method itself
  }
  if (out[i]) raise_bad_keyword(sig, name, true);
  out[i] = value;
}

inline void check_missing(const Signature& sig, PyObject* const* out) {
  for (int i = 0; i < sig.count; ++i)
    if (!out[i] && !sig.is_optional(i)) raise_missing(sig, out);
}

}  // namespace args_detail

// Matches the arguments; on a mismatch raises TypeError (throws PyErrorSet).
// `out` must have room for `sig.count` entries. Inline, as it runs on every
// call: with the signature known where it is called, the loops fold away.
inline void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                            PyObject** out) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (!sig.var_positional) {
    if (nargs > sig.positional_count()) args_detail::raise_too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  }
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (sig.var_positional && nkw > 0) args_detail::raise_no_keywords(sig);
    if (sig.interned && sig.count > 0 && !sig.interned[0]) [[unlikely]]
      args_detail::intern_names(sig);
    for (Py_ssize_t i = 0; i < nkw; ++i)
      args_detail::place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out);
  }
  args_detail::check_missing(sig, out);
}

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
