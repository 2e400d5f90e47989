// Method table entries declared once. An entry gives the docstring, whose
// text signature line ("sorted_by($self, attr, *, limit=None)\n--\n\n", as
// CPython reads it for __text_signature__) is also the signature the
// arguments are matched against, the borrow the call takes of its object,
// and whether its body may release the interpreter lock. The adapter
// generated for it does what every entry point does before its body runs:
// error translation, argument matching, the cast of self and the borrow.
//
//   PyObject* add_object(IndexObject* index, const py::Args& a);
//   py::method<"Index", "add_object($self, py_ref)\n--\n\nAdds one object.",
//              py::Borrow::Exclusive, py::Gil::Held, add_object>()
//
// The signature is parsed while compiling; a malformed one does not compile.
// Matching fills an array on the stack: nothing is allocated per call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/errors.hpp"

namespace quorvane::py {

// What the call holds of its object's borrow flag while the body runs.
enum class Borrow { None, Shared, Exclusive };
// Whether the body may let the interpreter lock go: itself, with
// GilRelease, or waiting for an index lock (py::read_lock, py::write_lock);
// Python code it calls may do anything. For readers of the table: the body
// releases the lock itself.
enum class Gil { Held, MayRelease };

// A string literal as a template argument.
template <std::size_t N>
struct Text {
  char chars[N];
  consteval Text(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// The matched arguments as the body sees them: a named parameter by its
// position in the signature (null when an optional one is absent), and for
// *args or **kwargs the call's own positionals or keywords.
class Args {
 public:
  Args(const Signature& sig, PyObject* const* matched, PyObject* const* args, Py_ssize_t nargsf,
       PyObject* kwnames) noexcept
      : sig_(sig), matched_(matched), args_(args), nargsf_(nargsf), kwnames_(kwnames) {}

  PyObject* operator[](int i) const noexcept { return matched_[i]; }
  const Signature& signature() const noexcept { return sig_; }
  Py_ssize_t positional_count() const noexcept { return PyVectorcall_NARGS(nargsf_); }
  PyObject* positional(Py_ssize_t i) const noexcept { return args_[i]; }
  Keywords keywords() const noexcept { return keywords_of(args_, nargsf_, kwnames_); }

 private:
  const Signature& sig_;
  PyObject* const* matched_;
  PyObject* const* args_;
  Py_ssize_t nargsf_;
  PyObject* kwnames_;
};

namespace method_detail {

inline constexpr int kMaxParameters = 16;
inline constexpr std::size_t kMaxText = 256;

// The signature line read apart: the display name ("Index.add_object()"),
// then the method's name and each parameter's, each ending in NUL, in `text`.
struct Parsed {
  char text[kMaxText]{};
  std::size_t name_at = 0;
  std::size_t parameter_at[kMaxParameters]{};
  int count = 0;
  int positional = 0;
  std::uint32_t optional = 0;
  bool has_self = false;
  bool var_positional = false;
  bool var_keyword = false;
};

consteval bool is_name_char(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Not constexpr: reaching it while parsing makes the entry fail to compile,
// the compiler naming the call and so the reason.
inline void malformed(const char* /*reason*/) {}

consteval Parsed parse(std::string_view owner, std::string_view doc) {
  Parsed p;
  std::size_t out = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (out + 1 >= kMaxText) malformed("signature too long");
      p.text[out++] = c;
    }
  };
  auto end_string = [&] {
    if (out + 1 >= kMaxText) malformed("signature too long");
    p.text[out++] = '\0';
  };
  const std::size_t open = doc.find('(');
  const std::size_t close = doc.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    malformed("no parameter list");
  if (doc.substr(close + 1, 5) != "\n--\n\n") malformed("the signature line must end in \\n--\\n\\n");
  const std::string_view name = doc.substr(0, open);
  if (name.empty()) malformed("no name");
  for (char c : name)
    if (!is_name_char(c)) malformed("bad name");
  if (!owner.empty()) {
    put(owner);
    put(".");
  }
  put(name);
  put("()");
  end_string();
  p.name_at = out;
  put(name);
  end_string();

  std::string_view rest = doc.substr(open + 1, close - open - 1);
  bool keyword_only = false;
  bool first = true;
  bool optional_seen = false;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    if (item == "$self") {
      if (!first) malformed("$self must come first");
      p.has_self = true;
    } else if (item == "*") {
      if (keyword_only) malformed("two keyword-only markers");
      keyword_only = true;
    } else if (item.starts_with("**")) {
      if (!rest.empty()) malformed("**kwargs must come last");
      p.var_keyword = true;
    } else if (item.starts_with("*")) {
      if (keyword_only) malformed("*args after the keyword-only marker");
      p.var_positional = true;
      keyword_only = true;
    } else {
      const std::size_t equals = item.find('=');
      const std::string_view parameter = item.substr(0, equals);
      if (parameter.empty()) malformed("empty parameter");
      for (char c : parameter)
        if (!is_name_char(c)) malformed("bad parameter name");
      if (p.count == kMaxParameters) malformed("too many parameters");
      const bool optional = equals != std::string_view::npos;
      if (!keyword_only) {
        if (optional_seen && !optional) malformed("a required parameter after an optional one");
        optional_seen = optional_seen || optional;
        ++p.positional;
      }
      if (optional) p.optional |= std::uint32_t{1} << p.count;
      p.parameter_at[p.count++] = out;
      put(parameter);
      end_string();
    }
    first = false;
  }
  // *args with named parameters is needed by no method, and the matcher
  // does not take it.
  if (p.var_positional && p.count > 0) malformed("*args with named parameters");
  return p;
}

// What the parser makes of each form, checked by every build.
consteval bool parses(std::string_view owner, std::string_view doc, std::string_view display, int count,
                      int positional, std::uint32_t optional, bool has_self, bool var_positional, bool var_keyword) {
  const Parsed p = parse(owner, doc);
  return std::string_view(p.text) == display && p.count == count && p.positional == positional &&
         p.optional == optional && p.has_self == has_self && p.var_positional == var_positional &&
         p.var_keyword == var_keyword;
}
static_assert(parses("A", "f($self)\n--\n\n", "A.f()", 0, 0, 0, true, false, false));
static_assert(parses("", "g(a, b)\n--\n\n", "g()", 2, 2, 0, false, false, false));
static_assert(parses("A", "f($self, a, b=1, *, c, d=None)\n--\n\n", "A.f()", 4, 2, 0b1010, true, false, false));
static_assert(parses("A", "f(*xs)\n--\n\n", "A.f()", 0, 0, 0, false, true, false));
static_assert(parses("A", "f($self, **kw)\n--\n\n", "A.f()", 0, 0, 0, true, false, true));
// The name of the method (parameter -1) or of a parameter.
consteval bool names(std::string_view doc, int parameter, std::string_view expected) {
  const Parsed p = parse("A", doc);
  return std::string_view(p.text + (parameter < 0 ? p.name_at : p.parameter_at[parameter])) == expected;
}
static_assert(names("sorted_by($self, attr)\n--\n\n", -1, "sorted_by"));
static_assert(names("f($self, attr, *, where=None)\n--\n\n", 1, "where"));

// Parsed from copies of the texts: with its sanitizer checks on, GCC does not
// let a constant evaluation test a pointer into a template argument itself.
template <Text Owner, Text Doc>
inline constexpr Parsed kParsed = []() consteval {
  const auto owner = Owner;
  const auto doc = Doc;
  return parse(owner.view(), doc.view());
}();

template <Text Owner, Text Doc>
inline constexpr std::array<const char*, kMaxParameters> kNames = [] {
  std::array<const char*, kMaxParameters> names{};
  for (int i = 0; i < kParsed<Owner, Doc>.count; ++i) names[i] = kParsed<Owner, Doc>.text + kParsed<Owner, Doc>.parameter_at[i];
  return names;
}();

// The entry's names as interned strs, made at its first call with keywords.
template <Text Owner, Text Doc>
inline PyObject* g_interned[kMaxParameters] = {};

template <Text Owner, Text Doc>
inline constexpr Signature kSignature{
    .display = kParsed<Owner, Doc>.text,
    .names = kNames<Owner, Doc>.data(),
    .count = kParsed<Owner, Doc>.count,
    .var_positional = kParsed<Owner, Doc>.var_positional,
    .var_keyword = kParsed<Owner, Doc>.var_keyword,
    .positional = kParsed<Owner, Doc>.positional,
    .optional = kParsed<Owner, Doc>.optional,
    .interned = g_interned<Owner, Doc>,
};

// The body's form tells whether it takes the object.
template <class Body>
struct BodyOf;
template <class Self>
struct BodyOf<PyObject* (*)(Self*, const Args&)> {
  using Object = Self;
  static constexpr bool takes_self = true;
};
template <>
struct BodyOf<PyObject* (*)(const Args&)> {
  using Object = void;
  static constexpr bool takes_self = false;
};

template <Text Owner, Text Doc, Borrow B, auto Body>
PyObject* adapter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  using Form = BodyOf<decltype(Body)>;
  constexpr const Signature& sig = kSignature<Owner, Doc>;
  static_assert(Form::takes_self == kParsed<Owner, Doc>.has_self, "a body takes its object exactly when the signature has $self");
  static_assert(Form::takes_self || B == Borrow::None, "only a method on an object borrows it");
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* matched[sig.count > 0 ? sig.count : 1];
    match_arguments(sig, args, nargsf, kwnames, matched);
    const Args a(sig, matched, args, nargsf, kwnames);
    if constexpr (!Form::takes_self) {
      (void)self;
      return Body(a);
    } else {
      auto* object = static_cast<typename Form::Object*>(self);
      if constexpr (B == Borrow::Shared) {
        SharedBorrow borrow(object->borrow);
        return Body(object, a);
      } else if constexpr (B == Borrow::Exclusive) {
        ExclusiveBorrow borrow(object->borrow);
        return Body(object, a);
      } else {
        return Body(object, a);
      }
    }
  });
}

}  // namespace method_detail

// The method table entry. `Owner` names the class in messages ("" for a
// module function); a class's function without $self is a static method.
// `G` is for the reader: it states what the body does.
template <Text Owner, Text Doc, Borrow B, Gil G, auto Body>
PyMethodDef method() {
  using method_detail::kParsed;
  constexpr const method_detail::Parsed& p = kParsed<Owner, Doc>;
  constexpr int kStatic = (!p.has_self && Owner.view().size() > 0) ? METH_STATIC : 0;
  (void)G;
  return PyMethodDef{p.text + p.name_at, as_method(method_detail::adapter<Owner, Doc, B, Body>),
                     METH_FASTCALL | METH_KEYWORDS | kStatic, Doc.chars};
}

}  // namespace quorvane::py
