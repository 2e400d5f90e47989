// PyValue: a captured Python value. It holds the object itself (shared box),
// its classification, its Python hash and an equality key, all computed once
// at capture, so no lookup anywhere calls back into Python. Values are equal
// as Python's `==` says for numbers and text; unhashable values and NaN are
// equal only to themselves; anything else is equal by hash among its kind.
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

// How a value is compared, fixed at capture. Values of different kinds are
// never equal.
//   Integer:    an integral number within 64 bits; word1 holds it (a Float
//               keeps its double there for ranges and converts on compare).
//   Double:     any other number a double holds exactly; word1 has its bits.
//   BigInteger: an int beyond both; the hash and the low 64 bits in word1
//               screen, the digits decide.
//   Text:       a str; the hash screens, the text decides.
//   Identity:   NaN and unhashable values: only the same object.
//   ByHash:     everything else: equal Python hashes.
enum class EqualityKind : std::uint8_t { ByHash, Integer, Double, BigInteger, Text, Identity };

// The box's tag holds the primitive in its low bits and the equality kind
// above them.
inline constexpr unsigned kEqualityShift = 3;

// The captured value lives in one immutable, pooled box (object, kind, hash
// and payload); copies share the box, so a value costs one pointer wherever
// it is stored and copying it never needs the interpreter lock.
class PyValue {
 public:
  PyValue() noexcept = default;
  // Capture; needs the interpreter lock and may run the object's __hash__.
  // A hash that fails with an Exception makes the value equal only to itself
  // (its hash shows as 0), and an int outside 64 bits or a str without a
  // UTF-8 form is classified Unknown. Throws (PyErrorSet) only when the hash
  // raises something that is not an Exception (KeyboardInterrupt, SystemExit)
  // or this module's borrow refusal: those propagate, and the caller must
  // change nothing.
  static PyValue from_object(PyObject* object);

  Primitive primitave() const noexcept { return static_cast<Primitive>(box()->tag & ((1u << kEqualityShift) - 1)); }
  EqualityKind equality_kind() const noexcept { return static_cast<EqualityKind>(box()->tag >> kEqualityShift); }
  std::uint64_t hash() const noexcept { return box()->word0; }
  // Borrowed; valid while this value is held.
  PyObject* object() const noexcept { return box()->object; }
  // True when no other copy shares this value's box.
  bool is_sole_copy() const noexcept { return box()->refs.load(std::memory_order_relaxed) == 1; }
  // A new strong reference to the captured object; needs the interpreter lock.
  PyObject* new_reference() const noexcept { return Py_NewRef(box()->object); }

  bool is_numeric() const noexcept {
    Primitive p = primitave();
    return p == Primitive::Int || p == Primitive::Float;
  }
  // Only for Int and Float values.
  NumericValue numeric() const noexcept {
    return primitave() == Primitive::Int ? NumericValue::of_int(std::bit_cast<std::int64_t>(box()->word1))
                                         : NumericValue::of_float(std::bit_cast<double>(box()->word1));
  }

  friend bool operator==(const PyValue& a, const PyValue& b) noexcept {
    if (a.ref_.same_box(b.ref_)) return true;
    const EqualityKind kind = a.equality_kind();
    if (kind != b.equality_kind()) return false;
    switch (kind) {
      case EqualityKind::Integer:
        return a.integer_key() == b.integer_key();
      case EqualityKind::Double:
        return a.box()->word1 == b.box()->word1;
      case EqualityKind::BigInteger:
        return a.hash() == b.hash() && a.box()->word1 == b.box()->word1 && same_digits(a.object(), b.object());
      case EqualityKind::Text:
        return a.hash() == b.hash() && same_text(a.object(), b.object());
      case EqualityKind::Identity:
        return a.object() == b.object();
      case EqualityKind::ByHash:
        break;
    }
    return a.hash() == b.hash();
  }
  // The word value maps hash: equal values give equal words. Numbers give
  // their Python hash, which agrees across int, float and bool.
  std::uint64_t hash_key() const noexcept {
    return equality_kind() == EqualityKind::Identity ? reinterpret_cast<std::uintptr_t>(object()) : hash();
  }
  // Whether this value is the number a tree code stands for.
  bool is_number_of_code(u128 code) const noexcept;
  // The integer an Integer value equals (bool and 1.0 included).
  std::int64_t integer() const noexcept { return std::bit_cast<std::int64_t>(integer_key()); }

 private:
  // Takes over one reference the caller holds on `box`.
  explicit PyValue(py::WideBox* box) noexcept : ref_(py::BasicBoxRef<py::WideBox>::adopt(box)) {}
  const py::WideBox* box() const noexcept { return ref_.box(); }
  static PyValue capture(PyObject* object);
  // Sets the equality kind (and, for numbers outside Int and Float, word1).
  static void set_equality_key(py::WideBox* box, PyObject* object, bool hashable);
  std::uint64_t integer_key() const noexcept {
    return primitave() == Primitive::Float
               ? static_cast<std::uint64_t>(static_cast<std::int64_t>(std::bit_cast<double>(box()->word1)))
               : box()->word1;
  }
  // Read without the interpreter lock: a str's text and an int's digits
  // never change, and the boxes keep both objects alive.
  static bool same_digits(PyObject* a, PyObject* b) noexcept;
  static bool same_text(PyObject* a, PyObject* b) noexcept;
  py::BasicBoxRef<py::WideBox> ref_;
};

static_assert(sizeof(PyValue) == sizeof(void*), "a value is stored in many maps: one pointer each");

// A number of the tree on its own (its order code and Python hash), to look
// its value up without having one.
struct StoredNumber {
  u128 code;
  std::uint64_t hash;
};

// Hasher and equality for value maps: the hash key through the fixed step;
// a stored number finds the value equal to it.
struct PyValueHash {
  using is_transparent = void;
  std::size_t operator()(const PyValue& v) const noexcept { return mix_word(v.hash_key()); }
  std::size_t operator()(const StoredNumber& n) const noexcept { return mix_word(n.hash); }
};
struct PyValueEq {
  using is_transparent = void;
  bool operator()(const PyValue& a, const PyValue& b) const noexcept { return a == b; }
  bool operator()(const PyValue& a, const StoredNumber& b) const noexcept {
    return a.hash() == b.hash && a.is_number_of_code(b.code);
  }
  bool operator()(const StoredNumber& a, const PyValue& b) const noexcept { return (*this)(b, a); }
};

// Makes the cache that captures use; called when the module loads, so that
// no later first use has to allocate. False with a Python error set on
// failure.
bool init_value_caches() noexcept;

}  // namespace quorvane
