// PyValue: a captured Python value. It holds the object itself (shared box),
// its classification, its Python hash and an equality key, all computed once
// at capture, so no lookup anywhere calls back into Python. Two values are
// one value exactly when Python's `==` says so: numbers by their numeric
// value whatever their type, text by its text, NaN and unhashable values
// only as the same object, and every other value through one representative
// per value, chosen at capture by `==` among the values of equal hash.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "binding/box.hpp"
#include "structures/exact_number.hpp"
#include "structures/ranged_b_tree.hpp"
#include "support/fixed_hash.hpp"

namespace quorvane {

// Int and Float are the numbers a 64-bit int or a double holds, Real the
// other real numbers (exactly, see ExactNumber); all three take part in
// ranges. Equal-only numbers (bool, complex with no imaginary part) are
// Unknown.
enum class Primitive : std::uint8_t { Int, Float, Str, Ind, Unknown, Real };

// How a value is compared, fixed at capture. Values of different kinds are
// never equal.
//   ByHash:    objects compared by identity and hashed by address (no
//              __eq__ or __hash__ of their own): equal hashes, same object.
//   Integer:   an integral number within 64 bits; word1 holds it (a Float
//              keeps its double there for ranges and converts on compare).
//   Double:    any other number a double holds exactly; word1 has its bits.
//   Text:      a str; the hash screens, the text decides.
//   Identity:  NaN and unhashable values: only the same object.
//   Bytes:     bytes; the hash screens, the bytes decide.
//   Canonical: everything else (other numbers, tuples, None, enums, your
//              classes): word1 points to the value's ValueClass, shared by
//              every value equal to it.
enum class EqualityKind : std::uint8_t { ByHash, Integer, Double, Text, Identity, Bytes, Canonical };

// The box's tag holds the primitive in its low bits, the equality kind
// above them, then whether the value is a NaN (of any number type), and
// the binding's finaliser bit (set with Canonical).
inline constexpr unsigned kEqualityShift = 3;
inline constexpr std::uint8_t kPrimitiveMask = (1u << kEqualityShift) - 1;
inline constexpr std::uint8_t kEqualityMask = 0x38;
inline constexpr std::uint8_t kNanFlag = 0x40;

// One value as Python's `==` sees it: the representative object met first
// and, for a number, its exact form. Shared by the boxes of every value
// equal to it, and found by hash when one is captured; touched only under
// the interpreter lock.
struct ValueClass {
  ExactNumber exact;  // for a Real, which needs no representative
  // The object of the box that made the class, borrowed while that box
  // lives (`maker`), so that the class adds no reference the collector
  // cannot see; a strong reference once the box is gone before the class.
  PyObject* representative;
  const py::WideBox* maker;
  std::uint64_t hash;
  std::uint32_t refs;  // boxes holding it
  bool number;
};

class PyValue {
 public:
  PyValue() noexcept = default;
  // Capture; needs the interpreter lock and may run Python code: the
  // object's __hash__, and __eq__ against the representatives of equal hash,
  // number conversions (__index__, as_integer_ratio) for number types other
  // than int and float. A hash that fails with an Exception makes the value
  // equal only to itself (its hash shows as 0); a str without a UTF-8 form
  // is classified Unknown. Throws (PyErrorSet) when __eq__ raises, or the
  // hash raises something that is not an Exception (KeyboardInterrupt,
  // SystemExit) or this module's borrow refusal: those propagate, and the
  // caller must change nothing.
  static PyValue from_object(PyObject* object);

  Primitive primitave() const noexcept { return static_cast<Primitive>(box()->tag & kPrimitiveMask); }
  EqualityKind equality_kind() const noexcept {
    return static_cast<EqualityKind>((box()->tag & kEqualityMask) >> kEqualityShift);
  }
  // A float, Decimal or numpy NaN: equal to nothing but itself.
  bool is_nan() const noexcept { return (box()->tag & kNanFlag) != 0; }
  std::uint64_t hash() const noexcept { return box()->word0; }
  // Borrowed; valid while this value is held.
  PyObject* object() const noexcept { return box()->object; }
  // True when no other copy shares this value's box.
  bool is_sole_copy() const noexcept { return box()->refs.load(std::memory_order_relaxed) == 1; }
  // A new strong reference to the captured object; needs the interpreter lock.
  PyObject* new_reference() const noexcept { return Py_NewRef(box()->object); }

  bool is_numeric() const noexcept {
    Primitive p = primitave();
    return p == Primitive::Int || p == Primitive::Float || p == Primitive::Real;
  }
  // Only for Int, Float and Real values; a Real's exact number lives as
  // long as this value.
  NumericValue numeric() const noexcept {
    switch (primitave()) {
      case Primitive::Int:
        return NumericValue::of_int(std::bit_cast<std::int64_t>(box()->word1));
      case Primitive::Real:
        return NumericValue::of_exact(&value_class()->exact);
      default:
        return NumericValue::of_float(std::bit_cast<double>(box()->word1));
    }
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
      case EqualityKind::Canonical:
        return a.box()->word1 == b.box()->word1;
      case EqualityKind::Text:
        return a.hash() == b.hash() && same_text(a.object(), b.object());
      case EqualityKind::Bytes:
        return a.hash() == b.hash() && same_bytes(a.object(), b.object());
      case EqualityKind::Identity:
        return a.object() == b.object();
      case EqualityKind::ByHash:
        break;
    }
    return a.hash() == b.hash();
  }
  // The word value maps hash: equal values give equal words. Numbers give
  // the hash Python gives their value, whatever their type.
  std::uint64_t hash_key() const noexcept {
    return equality_kind() == EqualityKind::Identity ? reinterpret_cast<std::uintptr_t>(object()) : hash();
  }
  // Whether this value is the number a tree code stands for (an inexact
  // code stands for no one number).
  bool is_number_of_code(u128 code) const noexcept;
  // The integer an Integer value equals (bool and 1.0 included).
  std::int64_t integer() const noexcept { return std::bit_cast<std::int64_t>(integer_key()); }

 private:
  // Takes over one reference the caller holds on `box`.
  explicit PyValue(py::WideBox* box) noexcept : ref_(py::BasicBoxRef<py::WideBox>::adopt(box)) {}
  const py::WideBox* box() const noexcept { return ref_.box(); }
  static PyValue capture(PyObject* object);
  const ValueClass* value_class() const noexcept { return reinterpret_cast<const ValueClass*>(box()->word1); }
  // Classifies every object but an exact int, float or str within reach
  // (see capture): sets the primitive, the equality kind and both words.
  static void classify(py::WideBox* box, PyObject* object, bool hashable);
  std::uint64_t integer_key() const noexcept {
    return primitave() == Primitive::Float
               ? static_cast<std::uint64_t>(static_cast<std::int64_t>(std::bit_cast<double>(box()->word1)))
               : box()->word1;
  }
  // Read without the interpreter lock: a str's text and an int's digits
  // never change, and the boxes keep both objects alive.
  static bool same_text(PyObject* a, PyObject* b) noexcept;
  static bool same_bytes(PyObject* a, PyObject* b) noexcept;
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

// Makes the caches that captures use and sets the finaliser of value boxes;
// called when the module loads, so that no later first use has to
// allocate. False with a Python error set on failure.
bool init_value_caches() noexcept;

}  // namespace quorvane
