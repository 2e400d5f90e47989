/*
 * Turns the arguments of a Python call into one slot per named parameter, for both the vectorcall
 * and the tuple/dict convention. Both entry points clear the slots, place positionals, then
 * keywords, and finally look for gaps. A null slot means "not given yet", and the checks for
 * repeated and missing arguments both rest on that, so the order of these steps matters.
 * Mismatches leave through raise_format, so a normal return means every named slot is filled.
 */
#include "args.hpp"

#include <string>

#include "errors.hpp"

namespace quorvane::py {

namespace {

const char* plural(Py_ssize_t n, const char* one, const char* many) { return n == 1 ? one : many; }

int find_parameter(const Signature& sig, PyObject* name) {
  for (int i = 0; i < sig.count; ++i)
    if (PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) return i;
  return -1;
}

// With two parameters and three arguments the message ends "takes 2 positional arguments but 3
// were given"; each count picks its own singular or plural.
[[noreturn]] void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  raise_format(PyExc_TypeError, "%s takes %d positional %s but %zd %s given", sig.display, sig.count,
               plural(sig.count, "argument", "arguments"), given, plural(given, "was", "were"));
}

void check_missing(const Signature& sig, PyObject** out) {
  int missing = 0;
  for (int i = 0; i < sig.count; ++i)
    if (!out[i]) ++missing;
  if (!missing) return;
  std::string names;
  int seen = 0;
  for (int i = 0; i < sig.count; ++i) {
    if (out[i]) continue;
    // Two missing names read 'a' and 'b'; three read 'a', 'b', and 'c'. The separator goes before
    // a name, so the last one is recognised by seen == missing - 1.
    if (seen > 0) names += (seen == missing - 1) ? (missing > 2 ? ", and " : " and ") : ", ";
    names += '\'';
    names += sig.names[i];
    names += '\'';
    ++seen;
  }
  raise_format(PyExc_TypeError, "%s missing %d required %s: %s", sig.display, missing,
               plural(missing, "argument", "arguments"), names.c_str());
}

// Places one keyword argument; raises for an unknown or repeated name.
void place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  // Must come before the lookup, whose comparison requires a str object.
  if (!PyUnicode_Check(name)) raise_format(PyExc_TypeError, "%s keywords must be strings", sig.display);
  int index = find_parameter(sig, name);
  if (index < 0) {
    if (sig.var_keyword) return;  // collected by the method itself
    raise_format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, name);
  }
  // The slot may have been filled by a positional or by an earlier keyword; either way the name
  // was given twice.
  if (out[index]) raise_format(PyExc_TypeError, "%s got multiple values for argument '%U'", sig.display, name);
  out[index] = value;
}

}  // namespace

void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                     PyObject** out) {
  // nargsf can carry a flag bit beside the count, so it must not be used as a length directly.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  // With *args the positionals stay in `args` for the method to read, and keywords are refused
  // below. Nothing then fills `out`, so such a signature passes check_missing only with a count of
  // 0.
  if (!sig.var_positional) {
    if (nargs > sig.count) raise_too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  }
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (sig.var_positional && nkw > 0)
      raise_format(PyExc_TypeError, "%s takes no keyword arguments", sig.display);
    // Keyword values follow the positionals in `args`, so name i belongs to args[nargs + i].
    for (Py_ssize_t i = 0; i < nkw; ++i) place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out);
  }
  check_missing(sig, out);
}

void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (!sig.var_positional) {
    if (nargs > sig.count) raise_too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  }
  // An empty dict counts as no keywords, so it does not trip the *args refusal.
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
