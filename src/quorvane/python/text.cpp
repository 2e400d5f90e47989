/*
 * Renders query expressions and the values they hold as text, each function appending to a string
 * the caller owns. append_query_text recurses through the tree; at a leaf, the path goes through
 * append_quoted and the values through append_debug_text, which hands on to the float, string and
 * object writers. Quoting may call into Python, so the interpreter lock must be held, and a
 * failure leaves as an exception with the text written so far still in the string.
 * init_text_caches has to succeed first for combining marks to be recognised by category; without
 * it only the built-in table counts.
 */
#include "python/text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "binding/errors.hpp"
#include "binding/py_ref.hpp"
#include "support/stack.hpp"

namespace quorvane {

namespace {

// unicodedata.category, looked up when the module loads.
PyObject* g_unicode_category = nullptr;

}  // namespace

void append_object_text(std::string& out, PyObject* object) {
  char buf[32];
  // to_chars writes no 0x prefix, hence the literal one; 32 characters leave ample room for a
  // 64-bit address, which takes at most 16.
  auto res = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(object), 16);
  out += "Py(0x";
  out.append(buf, res.ptr);
  out += ')';
}

void append_float_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // -0.0 == 0.0, so only signbit tells them apart. Zero must leave here, as its magnitude is below
  // 1e-4 and it would otherwise come out in exponent form.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out by magnitude.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over: for 1.5e+02 it reads 02
  // and gives 2.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);
  // The digits without their point, to be placed anew from the exponent: 150.0 arrives as 1.5e+02
  // and becomes "15" with exponent 2.
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out += '-';
  double magnitude = std::fabs(value);
  // The same bounds as Python's float repr, but the exponent has no plus or padding: 1e16 gives
  // 1e16 and 0.00001 gives 1e-5.
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += std::to_string(exponent);
    return;
  }
  if (exponent >= 0) {
    std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    // Fewer digits than integer places are filled with zeros: "15" with exponent 2 needs 3 places
    // and gives 150.0. The .0 keeps a whole float distinct from an int.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12.5 is "125" with exponent 1, split after 2 digits.
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    // An exponent of -3 puts two zeros after the point, so "15" gives 0.0015.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

namespace {

// Encodes one code point in one to four bytes: U+00E9 becomes C3 A9. Surrogates are not rejected
// here, but append_quoted escapes them first as unprintable.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Code points with the Grapheme_Extend property beyond the Mn and Me
// categories.
bool is_other_grapheme_extend(Py_UCS4 c) {
  static constexpr Py_UCS4 singles[] = {0x09BE, 0x09D7, 0x0B3E, 0x0B57, 0x0BBE, 0x0BD7, 0x0CC2, 0x0D3E,
                                        0x0D57, 0x0DCF, 0x0DDF, 0x1B35, 0x200C, 0x1133E, 0x11357, 0x114B0,
                                        0x114BD, 0x115AF, 0x11930, 0x1D165};
  for (Py_UCS4 s : singles)
    if (c == s) return true;
  return (c >= 0x0CD5 && c <= 0x0CD6) || (c >= 0x302E && c <= 0x302F) || (c >= 0xFF9E && c <= 0xFF9F) ||
         (c >= 0x1D16E && c <= 0x1D172) || (c >= 0xE0020 && c <= 0xE007F);
}

// Whether a code point extends the grapheme before it (combining marks and
// their kin). The category comes from the interpreter's Unicode database; an
// answer that is not a str (a replaced module) marks nothing, and only an
// ordinary error is absorbed, so an interrupt still ends the repr.
bool is_grapheme_extend(Py_UCS4 c) {
  // No combining mark lies below U+0300, so plain Latin text never pays for a call into Python.
  if (c < 0x300) return false;
  if (is_other_grapheme_extend(c)) return true;
  // Looked up once at module import; a replaced module later changes nothing.
  if (!g_unicode_category) return false;
  py::PyRef ch = py::PyRef::steal(py::check(PyUnicode_FromOrdinal(static_cast<int>(c))));
  py::PyRef cat = py::PyRef::steal(PyObject_CallOneArg(g_unicode_category, ch.get()));
  if (!cat) {
    py::absorb_ordinary_error();
    return false;
  }
  if (!PyUnicode_Check(cat.get())) return false;
  return PyUnicode_CompareWithASCIIString(cat.get(), "Mn") == 0 ||
         PyUnicode_CompareWithASCIIString(cat.get(), "Me") == 0;
}

}  // namespace

// `str` must be a str object, since the macros below read its storage unchecked. In the switch,
// `continue` finishes a character that has a short escape, while `break` passes the others on to
// the printable test.
void append_quoted(std::string& out, PyObject* str) {
  out += '"';
  Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (!Py_UNICODE_ISPRINTABLE(c) || is_grapheme_extend(c)) {
      char buf[16];
      auto res = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
      out += "\\u{";
      out.append(buf, res.ptr);
      out += '}';
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
}

void append_debug_text(std::string& out, const PyValue& value) {
  out += "PyValue { obj: ";
  append_object_text(out, value.object());
  out += ", primitave: ";
  // The tag decides which member of numeric() may be read, and only a Str value's object may go to
  // append_quoted.
  switch (value.primitave()) {
    case Primitive::Int:
      out += "Int(";
      out += std::to_string(value.numeric().i);
      out += ')';
      break;
    case Primitive::Float:
      out += "Float(";
      append_float_text(out, value.numeric().f);
      out += ')';
      break;
    case Primitive::Str:
      out += "Str(";
      append_quoted(out, value.object());
      out += ')';
      break;
    case Primitive::Ind:
      out += "Ind(";
      append_object_text(out, value.object());
      out += ')';
      break;
    case Primitive::Real:  // shown as before exact numbers took part in ranges
    case Primitive::Unknown:
      out += "Unknown";
      break;
  }
  out += ", hash: ";
  out += std::to_string(value.hash());
  out += " }";
}

// Returns false with the Python error set, for the caller to pass on. Calling again after success
// does nothing; after a failure the pointer is still null, so a later call tries afresh.
bool init_text_caches() noexcept {
  if (!g_unicode_category) {
    PyObject* module = PyImport_ImportModule("unicodedata");
    if (!module) return false;
    g_unicode_category = PyObject_GetAttrString(module, "category");
    Py_DECREF(module);
    if (!g_unicode_category) return false;
  }
  return true;
}

namespace {

const char* kind_name(QueryExpr::Kind kind) {
  // Indexed by the enumerator's number, so the order must match QueryExpr::Kind; a new kind needs
  // its name at the same position.
  static constexpr const char* names[] = {"Eq", "Ne", "Gt", "Ge", "Lt", "Le", "Bt", "In", "Not", "And", "Or"};
  return names[static_cast<int>(kind)];
}

}  // namespace

void append_query_text(std::string& out, const QueryExpr& expr) {
  // Runs at each level before anything is written for it, because the recursion goes as deep as
  // the expression nests.
  check_native_stack();
  out += kind_name(expr.kind);
  out += '(';
  switch (expr.kind) {
    case QueryExpr::Kind::Not:
      append_query_text(out, expr.only_operand());
      break;
    case QueryExpr::Kind::And:
    case QueryExpr::Kind::Or: {
      out += '[';
      // Lives outside the callback so that it lasts from one operand to the next; an And without
      // operands prints And([]).
      bool first = true;
      expr.for_each_operand([&](const QueryExpr& operand) {
        if (!first) out += ", ";
        first = false;
        append_query_text(out, operand);
        return true;
      });
      out += ']';
      break;
    }
    default: {
      // append_quoted takes a str object, so the stored UTF-8 is decoded again; surrogatepass lets
      // an encoded lone surrogate through to be escaped instead of raising.
      py::PyRef text = py::PyRef::steal(PyUnicode_DecodeUTF8(expr.path.view().data(), expr.path.size(), "surrogatepass"));
      if (!text) py::throw_error_set();
      append_quoted(out, text.get());
      out += ", ";
      // Tested before the In case: in_() over a range stores only the bounds and leaves `values`
      // empty, which would print as []. A step of 1 is left out, so range(0, 10, 1) shows as
      // range(0, 10).
      if (expr.range) {
        // As Python shows the range.
        out += "range(";
        out += std::to_string(expr.range->start);
        out += ", ";
        out += std::to_string(expr.range->stop);
        if (expr.range->step != 1) {
          out += ", ";
          out += std::to_string(expr.range->step);
        }
        out += ')';
      } else if (expr.kind == QueryExpr::Kind::In) {
        out += '[';
        for (std::size_t i = 0; i < expr.values.size(); ++i) {
          if (i) out += ", ";
          append_debug_text(out, expr.values[i]);
        }
        out += ']';
      } else {
        // Comparisons hold one value and Bt two, lower then upper, written as further arguments
        // without brackets.
        for (std::size_t i = 0; i < expr.values.size(); ++i) {
          if (i) out += ", ";
          append_debug_text(out, expr.values[i]);
        }
      }
    }
  }
  out += ')';
}

}  // namespace quorvane
