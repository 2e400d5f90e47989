#include "args.hpp"

#include <cstring>
#include <string>

#include "errors.hpp"

namespace quorvane::py {

namespace {

const char* plural(Py_ssize_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Keyword names are nearly always compact ASCII strs, compared in place.
bool names_parameter(PyObject* name, const char* parameter) {
  if (PyUnicode_IS_COMPACT_ASCII(name)) {
    const std::size_t size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(name));
    return std::strlen(parameter) == size && std::memcmp(PyUnicode_DATA(name), parameter, size) == 0;
  }
  return PyUnicode_CompareWithASCIIString(name, parameter) == 0;
}

int find_parameter(const Signature& sig, PyObject* name) {
  for (int i = 0; i < sig.count; ++i)
    if (names_parameter(name, sig.names[i])) return i;
  return -1;
}

[[noreturn]] void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  const int most = sig.positional_count();
  int least = 0;
  while (least < most && !sig.is_optional(least)) ++least;
  if (least < most)
    raise_format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given", sig.display, least,
                 most, given, plural(given, "was", "were"));
  raise_format(PyExc_TypeError, "%s takes %d positional %s but %zd %s given", sig.display, most,
               plural(most, "argument", "arguments"), given, plural(given, "was", "were"));
}

void check_missing(const Signature& sig, PyObject** out) {
  int missing = 0;
  for (int i = 0; i < sig.count; ++i)
    if (!out[i] && !sig.is_optional(i)) ++missing;
  if (!missing) return;
  std::string names;
  int seen = 0;
  for (int i = 0; i < sig.count; ++i) {
    if (out[i] || sig.is_optional(i)) continue;
    if (seen > 0) names += (seen == missing - 1) ? (missing > 2 ? ", and " : " and ") : ", ";
    names += '\'';
    names += sig.names[i];
    names += '\'';
    ++seen;
  }
  // A method with keyword-only parameters names what is missing without a
  // count, as those methods always have.
  if (sig.positional_count() < sig.count)
    raise_format(PyExc_TypeError, "%s missing required %s: %s", sig.display, plural(missing, "argument", "arguments"),
                 names.c_str());
  raise_format(PyExc_TypeError, "%s missing %d required %s: %s", sig.display, missing,
               plural(missing, "argument", "arguments"), names.c_str());
}

// Places one keyword argument; raises for an unknown or repeated name.
void place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(name)) raise_format(PyExc_TypeError, "%s keywords must be strings", sig.display);
  int index = find_parameter(sig, name);
  if (index < 0) {
    if (sig.var_keyword) return;  // collected by the method itself
    raise_format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, name);
  }
  if (out[index]) raise_format(PyExc_TypeError, "%s got multiple values for argument '%U'", sig.display, name);
  out[index] = value;
}

}  // namespace

void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                     PyObject** out) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (!sig.var_positional) {
    if (nargs > sig.positional_count()) raise_too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  }
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (sig.var_positional && nkw > 0)
      raise_format(PyExc_TypeError, "%s takes no keyword arguments", sig.display);
    for (Py_ssize_t i = 0; i < nkw; ++i) place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out);
  }
  check_missing(sig, out);
}

void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (!sig.var_positional) {
    if (nargs > sig.positional_count()) raise_too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  }
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    if (sig.var_positional) raise_format(PyExc_TypeError, "%s takes no keyword arguments", sig.display);
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(kwargs, &pos, &name, &value)) place_keyword(sig, name, value, out);
  }
  check_missing(sig, out);
}

void raise_argument_type(const Signature& sig, const char* name, const char* expected, PyObject* got) {
  raise_format(PyExc_TypeError, "%s argument '%s': expected %s, got %s", sig.display, name, expected,
               Py_TYPE(got)->tp_name);
}

}  // namespace quorvane::py
