// PyValue: a captured Python value. It holds the object itself (shared box),
// its classification and its Python hash, computed once at capture. Values
// are equal exactly when their hashes are equal, so no lookup anywhere calls
// back into Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "binding/box.hpp"
#include "structures/ranged_b_tree.hpp"
#include "support/fixed_hash.hpp"

namespace quorvane {

enum class Primitive : std::uint8_t { Int, Float, Str, Ind, Unknown };

// The captured value lives in one immutable, pooled box (object, kind, hash
// and payload); copies share the box, so a value costs one pointer wherever
// it is stored and copying it never needs the interpreter lock.
class PyValue {
 public:
  PyValue() noexcept = default;
  PyValue(const PyValue& other) noexcept : box_(other.box_) {
    if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PyValue(PyValue&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  PyValue& operator=(const PyValue& other) noexcept {
    PyValue copy(other);
    std::swap(box_, copy.box_);
    return *this;
  }
  PyValue& operator=(PyValue&& other) noexcept {
    PyValue moved(std::move(other));
    std::swap(box_, moved.box_);
    return *this;
  }
  ~PyValue() {
    if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) py::release_box(box_);
  }

  // Capture; needs the interpreter lock and may run the object's __hash__.
  // A hash that fails with an Exception counts as 0, and an int outside 64
  // bits or a str without a UTF-8 form is classified Unknown. Throws
  // (PyErrorSet) only when the hash raises something that is not an
  // Exception (KeyboardInterrupt, SystemExit) or this module's borrow
  // refusal: those propagate, and the caller must change nothing.
  static PyValue from_object(PyObject* object);

  Primitive primitave() const noexcept { return static_cast<Primitive>(box_->tag); }
  std::uint64_t hash() const noexcept { return box_->word0; }
  // Borrowed; valid while this value is held.
  PyObject* object() const noexcept { return box_->object; }
  // True when no other copy shares this value's box.
  bool is_sole_copy() const noexcept { return box_->refs.load(std::memory_order_relaxed) == 1; }
  // A new strong reference to the captured object; needs the interpreter lock.
  PyObject* new_reference() const noexcept { return Py_NewRef(box_->object); }

  bool is_numeric() const noexcept {
    Primitive p = primitave();
    return p == Primitive::Int || p == Primitive::Float;
  }
  // Only for Int and Float values.
  NumericValue numeric() const noexcept {
    return primitave() == Primitive::Int ? NumericValue::of_int(std::bit_cast<std::int64_t>(box_->word1))
                                         : NumericValue::of_float(std::bit_cast<double>(box_->word1));
  }

  friend bool operator==(const PyValue& a, const PyValue& b) noexcept { return a.hash() == b.hash(); }

  // "PyValue { obj: Py(0x...), primitave: ..., hash: ... }"; needs the
  // interpreter lock (a Str is shown from the str object itself).
  void append_debug_text(std::string& out) const;

 private:
  explicit PyValue(py::WideBox* box) noexcept : box_(box) {}
  static PyValue capture(PyObject* object);
  py::WideBox* box_ = nullptr;
};

// A stored hash on its own, to look a value up without having one.
struct StoredHash {
  std::uint64_t value;
};

// Hasher and equality for value maps: the stored Python hash through the
// fixed step; a bare stored hash finds the value that has it.
struct PyValueHash {
  using is_transparent = void;
  std::size_t operator()(const PyValue& v) const noexcept { return mix_word(v.hash()); }
  std::size_t operator()(StoredHash h) const noexcept { return mix_word(h.value); }
};
struct PyValueEq {
  using is_transparent = void;
  bool operator()(const PyValue& a, const PyValue& b) const noexcept { return a == b; }
  bool operator()(const PyValue& a, StoredHash b) const noexcept { return a.hash() == b.value; }
  bool operator()(StoredHash a, const PyValue& b) const noexcept { return a.value == b.hash(); }
};

// Makes the caches that captures and texts use; called when the module
// loads, so that no later first use has to allocate. False with a Python
// error set on failure.
bool init_value_caches() noexcept;

// Text helpers shared with the query repr.
void append_quoted(std::string& out, PyObject* str);
void append_float_text(std::string& out, double value);
void append_object_text(std::string& out, PyObject* object);

}  // namespace quorvane
