// PyValue: a captured Python value. It holds the object itself (shared box),
// its classification and its Python hash, computed once at capture. Values
// are equal exactly when their hashes are equal, so no lookup anywhere calls
// back into Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

#include "binding/box.hpp"
#include "structures/ranged_b_tree.hpp"
#include "support/fixed_hash.hpp"

namespace quorvane {

enum class Primitive : std::uint8_t { Int, Float, Str, Ind, Unknown };

class PyValue {
 public:
  PyValue() noexcept : int_(0) {}

  // Capture; needs the interpreter lock and may run the object's __hash__.
  // Never raises: a failing hash counts as 0, and an int outside 64 bits or a
  // str without a UTF-8 form is classified Unknown.
  static PyValue from_object(PyObject* object);

  Primitive primitave() const noexcept { return primitave_; }
  std::uint64_t hash() const noexcept { return hash_; }
  const py::BoxRef& obj() const noexcept { return obj_; }
  PyObject* object() const noexcept { return obj_.get(); }

  bool is_numeric() const noexcept { return primitave_ == Primitive::Int || primitave_ == Primitive::Float; }
  // Only for Int and Float values.
  NumericValue numeric() const noexcept {
    return primitave_ == Primitive::Int ? NumericValue::of_int(int_) : NumericValue::of_float(float_);
  }
  std::int64_t int_payload() const noexcept { return int_; }
  double float_payload() const noexcept { return float_; }

  friend bool operator==(const PyValue& a, const PyValue& b) noexcept { return a.hash_ == b.hash_; }

  // "PyValue { obj: Py(0x...), primitave: ..., hash: ... }"; needs the
  // interpreter lock (a Str is shown from the str object itself).
  void append_debug_text(std::string& out) const;

 private:
  py::BoxRef obj_;
  std::uint64_t hash_ = 0;
  union {
    std::int64_t int_;
    double float_;
  };
  Primitive primitave_ = Primitive::Unknown;
};

// Hasher for value maps: the stored Python hash through the fixed step.
struct PyValueHash {
  std::size_t operator()(const PyValue& v) const noexcept { return mix_word(v.hash()); }
};

// Text helpers shared with the query repr.
void append_quoted(std::string& out, PyObject* str);
void append_float_text(std::string& out, double value);
void append_object_text(std::string& out, PyObject* object);

}  // namespace quorvane
