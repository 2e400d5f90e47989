/*
 * Turns the tuple and dict of a constructor call into one array slot per named parameter, and
 * words the TypeErrors that both matching overloads raise. Matching clears the slots, fills them
 * from the positionals, then from the keywords, and last looks for required slots still null. The
 * raising helpers leave by throwing, so the code after a call to one relies on the check having
 * passed.
 */
#include "args.hpp"

#include <string>

#include "errors.hpp"

namespace quorvane::py {

namespace {

const char* plural(Py_ssize_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

namespace args_detail {

void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  const int most = sig.positional_count();
  // Stops at the first optional parameter: with three positional ones and only bit 2 set, least is
  // 2 and the message says "from 2 to 3".
  int least = 0;
  while (least < most && !sig.is_optional(least)) ++least;
  if (least < most)
    raise_format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given", sig.display, least,
                 most, given, plural(given, "was", "were"));
  raise_format(PyExc_TypeError, "%s takes %d positional %s but %zd %s given", sig.display, most,
               plural(most, "argument", "arguments"), given, plural(given, "was", "were"));
}

void intern_names(const Signature& sig) noexcept {
  // Filled last to first: the first entry set says all are.
  PyObject* made[32] = {};
  // All names are made before any is stored, so a failure leaves sig.interned empty and a later
  // call with keywords tries again. The local array limits such a signature to 32 names.
  for (int i = 0; i < sig.count; ++i) {
    made[i] = PyUnicode_InternFromString(sig.names[i]);
    if (!made[i]) {
      // The caller carries on matching by text, so no error may stay pending.
      PyErr_Clear();
      for (int j = 0; j < i; ++j) Py_DECREF(made[j]);
      return;
    }
  }
  // Kept for the life of the process, like the signature.
  for (int i = sig.count - 1; i >= 0; --i) sig.interned[i] = made[i];
}

void raise_no_keywords(const Signature& sig) {
  raise_format(PyExc_TypeError, "%s takes no keyword arguments", sig.display);
}

void raise_bad_keyword(const Signature& sig, PyObject* name, bool repeated) {
  // Must come first: the %U in the messages below needs a str.
  if (!PyUnicode_Check(name)) raise_format(PyExc_TypeError, "%s keywords must be strings", sig.display);
  if (repeated) raise_format(PyExc_TypeError, "%s got multiple values for argument '%U'", sig.display, name);
  raise_format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, name);
}

void raise_missing(const Signature& sig, PyObject* const* out) {
  int missing = 0;
  for (int i = 0; i < sig.count; ++i)
    if (!out[i] && !sig.is_optional(i)) ++missing;
  std::string names;
  int seen = 0;
  for (int i = 0; i < sig.count; ++i) {
    if (out[i] || sig.is_optional(i)) continue;
    // Two names give "'a' and 'b'", three give "'a', 'b', and 'c'".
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

}  // namespace args_detail

void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  // Null marks a slot as not given; both the repeated-name check and the missing check depend on
  // it.
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (!sig.var_positional) {
    if (nargs > sig.positional_count()) args_detail::raise_too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  }
  // An empty dict counts as no keywords, so a *args signature accepts it.
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    if (sig.var_positional) args_detail::raise_no_keywords(sig);
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(kwargs, &pos, &name, &value)) args_detail::place_keyword(sig, name, value, out);
  }
  args_detail::check_missing(sig, out);
}

void raise_argument_type(const Signature& sig, const char* name, const char* expected, PyObject* got) {
  raise_format(PyExc_TypeError, "%s argument '%s': expected %s, got %s", sig.display, name, expected,
               Py_TYPE(got)->tp_name);
}

}  // namespace quorvane::py
