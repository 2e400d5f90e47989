#include "value.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "binding/borrow.hpp"
#include "binding/errors.hpp"
#include "binding/py_ref.hpp"
#include "core/indexable_object.hpp"
#include "support/hash_growth.hpp"

namespace quorvane {

namespace {

// Boxes of immortal built-in values (small ints, interned strings, None,
// True, False), shared by every capture of the same object: categories and
// small numbers then cost one pointer per object instead of one box each.
// Such objects never die and their hash never changes, so an entry stays
// valid for the life of the process; the cache holds one reference to each
// box. Guarded by the interpreter lock, which a capture holds. Made when
// the module loads (never destroyed); entries are never erased.
using ImmortalBoxes = absl::flat_hash_map<PyObject*, py::WideBox*>;
ImmortalBoxes* g_immortal_boxes = nullptr;

ImmortalBoxes& immortal_boxes() noexcept { return *g_immortal_boxes; }

bool shareable(PyObject* object) noexcept {
  if (!_Py_IsImmortal(object)) return false;
  PyTypeObject* type = Py_TYPE(object);
  return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
         object == Py_None;
}

}  // namespace

PyValue PyValue::from_object(PyObject* object) {
  const bool share = shareable(object);
  if (share) {
    auto found = immortal_boxes().find(object);
    if (found != immortal_boxes().end()) {
      found->second->refs.fetch_add(1, std::memory_order_relaxed);
      return PyValue(found->second);
    }
  }
  PyValue value = capture(object);
  if (share) {
    make_room_for_one(immortal_boxes());
    py::WideBox* box = value.ref_.box();
    box->refs.fetch_add(1, std::memory_order_relaxed);
    immortal_boxes().emplace(object, box);
  }
  return value;
}

PyValue PyValue::capture(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Primitive primitave = Primitive::Unknown;
  EqualityKind kind = EqualityKind::ByHash;
  std::uint64_t payload = 0;
  bool fast = false;
  // The common exact types first, as they always were: nothing but the hash
  // below calls into Python for them.
  if (type == &PyLong_Type) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      primitave = Primitive::Int;
      kind = EqualityKind::Integer;
      payload = std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(n));
      fast = true;
    }
  } else if (type == &PyFloat_Type) {
    const double d = PyFloat_AS_DOUBLE(object);
    if (!std::isnan(d)) {
      primitave = Primitive::Float;
      kind = d >= -0x1p63 && d < 0x1p63 && std::trunc(d) == d ? EqualityKind::Integer : EqualityKind::Double;
      payload = std::bit_cast<std::uint64_t>(d);
      fast = true;
    }
  } else if (type == &PyUnicode_Type) {
    // The text itself is read from the str object when it is compared or
    // shown; here we only need to know that it has a UTF-8 form.
    Py_ssize_t size;
    if (PyUnicode_AsUTF8AndSize(object, &size)) {
      primitave = Primitive::Str;
      kind = EqualityKind::Text;
      fast = true;
    } else {
      PyErr_Clear();
    }
  }
  Py_hash_t h = PyObject_Hash(object);
  bool hashable = true;
  if (h == -1 && PyErr_Occurred()) {
    // A value whose hash fails is equal only to itself (its hash shows as
    // 0). An interrupt or exit (anything not an Exception) and this module's
    // own borrow refusal say nothing about the value: they end the call.
    if (py::pending_error_is_borrow_refusal()) py::throw_error_set();
    py::absorb_ordinary_error();
    h = 0;
    hashable = false;
  }
  py::WideBox* box = py::allocate_wide_box(object);
  box->word0 = static_cast<std::uint64_t>(h);
  box->word1 = payload;
  box->tag = static_cast<std::uint8_t>(static_cast<unsigned>(primitave) | (static_cast<unsigned>(kind) << kEqualityShift));
  PyValue value(box);
  if (!fast) classify(box, object, hashable);
  return value;
}

namespace {

// Ints are read in place: the sign in the low bits of lv_tag, the digit count
// above them, the digits after it. Python 3.12 and 3.13 share this layout;
// another version must be checked against its longintrepr.h first.
static_assert(PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000,
              "the digit layout read below is the one of Python 3.12 and 3.13");
static_assert(_PyLong_SIGN_MASK == 3 && _PyLong_NON_SIZE_BITS == 3,
              "lv_tag packs the sign and digit count differently in this Python");
static_assert(PyLong_SHIFT == kExactDigitBits, "exact numbers keep the interpreter's digits");

struct IntDigits {
  std::uintptr_t sign;  // 0 positive, 1 zero, 2 negative
  std::size_t count;
  const digit* digits;  // least significant first, the top one nonzero
};

IntDigits digits_of(PyObject* object) noexcept {
  const auto* value = reinterpret_cast<const PyLongObject*>(object);
  const std::uintptr_t tag = value->long_value.lv_tag;
  return {tag & _PyLong_SIGN_MASK, static_cast<std::size_t>(tag >> _PyLong_NON_SIZE_BITS),
          value->long_value.ob_digit};
}

std::size_t bit_length(const IntDigits& n) noexcept {
  if (n.count == 0) return 0;
  return (n.count - 1) * PyLong_SHIFT + static_cast<std::size_t>(std::bit_width(n.digits[n.count - 1]));
}

// Bits [from, from + 80) of a magnitude, and whether any bit below `from`
// is set.
std::pair<u128, bool> bits_at(const IntDigits& n, std::size_t from) noexcept {
  u128 out = 0;
  for (std::size_t bit = 0; bit < 80; ++bit) {
    const std::size_t at = from + bit;
    const std::size_t d = at / PyLong_SHIFT;
    if (d < n.count && (n.digits[d] >> (at % PyLong_SHIFT) & 1)) out |= u128{1} << bit;
  }
  bool rest = false;
  for (std::size_t d = 0; d * PyLong_SHIFT < from && d < n.count && !rest; ++d) {
    const std::size_t below = from - d * PyLong_SHIFT;
    const digit mask = below >= PyLong_SHIFT ? PyLong_MASK : static_cast<digit>((digit{1} << below) - 1);
    rest = (n.digits[d] & mask) != 0;
  }
  return {out, rest};
}

// The magnitude's first 80 bits as a tree mantissa: leading one on bit 79,
// the scale that makes it the number, and whether bits were left below.
struct Mantissa {
  u128 bits;
  std::int64_t scale;
  bool rest;
};

Mantissa mantissa_of_integer(const IntDigits& n) noexcept {
  const std::size_t length = bit_length(n);
  if (length <= 80) {
    auto [bits, rest] = bits_at(n, 0);
    return {bits << (80 - length), static_cast<std::int64_t>(80 - length), rest};
  }
  auto [bits, rest] = bits_at(n, length - 80);
  return {bits, -static_cast<std::int64_t>(length - 80), rest};
}

std::vector<std::uint32_t> magnitude_of(const IntDigits& n) { return {n.digits, n.digits + n.count}; }

// Python's hash of the exact number: n / d modulo 2**61 - 1 (see the
// interpreter's numeric hash), with the inverse of d by Fermat.
std::uint64_t numeric_hash(const ExactNumber& x) noexcept {
  constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
  const auto reduce = [&](const std::vector<std::uint32_t>& digits) {
    std::uint64_t r = 0;
    for (std::size_t i = digits.size(); i-- > 0;)
      r = static_cast<std::uint64_t>(((u128{r} << kExactDigitBits) + digits[i]) % kModulus);
    return r;
  };
  const auto multiply = [&](std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>(u128{a} * b % kModulus);
  };
  const std::uint64_t d = reduce(x.denominator);
  std::int64_t h;
  if (d == 0) {
    h = 314159;  // the interpreter's hash of infinity, for a denominator it cannot invert
  } else {
    std::uint64_t inverse = 1, base = d;
    for (std::uint64_t e = kModulus - 2; e; e >>= 1, base = multiply(base, base))
      if (e & 1) inverse = multiply(inverse, base);
    h = static_cast<std::int64_t>(multiply(reduce(x.numerator), inverse));
  }
  if (x.negative) h = -h;
  return static_cast<std::uint64_t>(h == -1 ? -2 : h);
}

bool is_identity_hashed(PyTypeObject* type) noexcept {
  return type->tp_hash == PyBaseObject_Type.tp_hash && type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// Kinds of the types a capture meets beyond the built-in ones. Static types
// (numpy's scalars, Decimal, datetime) are decided once: the cache holds
// each, so its address is never reused. A class made in Python is asked
// each time (the ABCs cache their own answers), so that the cache keeps no
// class alive.
enum class TypeKind : std::uint8_t { Other, Integral, Real, Complex, Truth };

using TypeKinds = absl::flat_hash_map<PyTypeObject*, TypeKind>;
TypeKinds* g_type_kinds = nullptr;

// `numbers.Integral`, `numbers.Real`, `numbers.Complex`, once imported.
PyObject* g_number_abcs[3] = {nullptr, nullptr, nullptr};

bool is_subclass_of(PyTypeObject* type, PyObject* base) {
  if (!base) return false;
  const int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(type), base);
  if (r < 0) {
    py::absorb_ordinary_error();
    return false;
  }
  return r == 1;
}

bool load_number_abcs() {
  if (g_number_abcs[0]) return true;
  py::PyRef numbers = py::PyRef::steal(PyImport_ImportModule("numbers"));
  if (!numbers) return false;
  const char* names[] = {"Integral", "Real", "Complex"};
  for (int i = 0; i < 3; ++i) {
    g_number_abcs[i] = PyObject_GetAttrString(numbers.get(), names[i]);
    if (!g_number_abcs[i]) return false;
  }
  return true;
}

// decimal.Decimal registers as a number but not as a real one; it is
// recognised by its class once the decimal module is loaded.
bool is_decimal_type(PyTypeObject* type) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* decimal = PyDict_GetItemString(modules, "decimal");
  if (!decimal) return false;
  py::PyRef cls = py::PyRef::steal(PyObject_GetAttrString(decimal, "Decimal"));
  if (!cls) {
    py::absorb_ordinary_error();
    return false;
  }
  return is_subclass_of(type, cls.get());
}

// numpy's bool scalar compares as a bool does, and registers as no number.
bool is_truth_type(PyTypeObject* type) noexcept {
  const std::string_view name = type->tp_name;
  return name == "numpy.bool" || name == "numpy.bool_";
}

TypeKind type_kind_of(PyTypeObject* type) {
  auto found = g_type_kinds->find(type);
  if (found != g_type_kinds->end()) return found->second;
  TypeKind kind = TypeKind::Other;
  if (!load_number_abcs()) {
    py::absorb_ordinary_error();
  } else if (is_subclass_of(type, g_number_abcs[0])) {
    kind = TypeKind::Integral;
  } else if (is_subclass_of(type, g_number_abcs[1]) || is_decimal_type(type)) {
    kind = TypeKind::Real;
  } else if (is_subclass_of(type, g_number_abcs[2])) {
    kind = TypeKind::Complex;
  } else if (is_truth_type(type)) {
    kind = TypeKind::Truth;
  }
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
    make_room_for_one(*g_type_kinds);
    Py_INCREF(type);
    g_type_kinds->emplace(type, kind);
  }
  return kind;
}

// Value classes by hash; touched under the interpreter lock.
using ClassTable = absl::flat_hash_map<std::uint64_t, absl::InlinedVector<ValueClass*, 1>>;
ClassTable* g_classes = nullptr;

void drop_class(ValueClass* cls) noexcept {
  if (--cls->refs) return;
  auto bucket = g_classes->find(cls->hash);
  if (bucket != g_classes->end()) {
    auto& list = bucket->second;
    list.erase(std::find(list.begin(), list.end(), cls));
    if (list.empty()) g_classes->erase(bucket);
  }
  PyObject* owned = cls->maker ? nullptr : cls->representative;
  delete cls;
  Py_XDECREF(owned);
}

void finalise_value_box(py::WideBox* box) noexcept {
  auto* cls = reinterpret_cast<ValueClass*>(box->word1);
  if (cls->maker == box) {
    // The representative outlives its box while equal values remain.
    cls->maker = nullptr;
    if (cls->refs > 1) Py_XINCREF(cls->representative);
    else cls->representative = nullptr;
  }
  drop_class(cls);
}

// The class of the value `object` (a number when `exact` is given), found
// among the classes of equal hash by `==` (exactly, for numbers) or made.
// Returns it with one reference for the caller. __eq__ may run any code,
// captures included: the candidates are held while it runs, and classes
// that appear meanwhile are tried too.
ValueClass* class_of(const py::WideBox* box, PyObject* object, std::uint64_t hash, const ExactNumber* exact) {
  absl::InlinedVector<ValueClass*, 2> tried;
  for (;;) {
    absl::InlinedVector<ValueClass*, 2> candidates;
    if (auto bucket = g_classes->find(hash); bucket != g_classes->end())
      for (ValueClass* cls : bucket->second)
        if (cls->number == (exact != nullptr) && std::find(tried.begin(), tried.end(), cls) == tried.end())
          candidates.push_back(cls);
    if (candidates.empty()) break;
    for (ValueClass* cls : candidates) ++cls->refs;
    ValueClass* match = nullptr;
    int error = 0;
    for (ValueClass* cls : candidates) {
      tried.push_back(cls);
      if (match || error) continue;
      if (exact) {
        if (compare_exact(cls->exact, *exact) == 0) match = cls;
        continue;
      }
      const int equal = PyObject_RichCompareBool(cls->representative, object, Py_EQ);
      if (equal < 0) error = 1;
      else if (equal) match = cls;
    }
    if (match) ++match->refs;
    // Dropping may free a class and run its representative's finaliser,
    // which must not see our error.
    PyObject* raised = error ? PyErr_GetRaisedException() : nullptr;
    for (ValueClass* cls : candidates) drop_class(cls);
    if (error) {
      PyErr_SetRaisedException(raised);
      py::throw_error_set();
    }
    if (match) return match;
  }
  auto cls = std::make_unique<ValueClass>();
  if (exact) cls->exact = *exact;
  cls->representative = exact ? nullptr : object;
  cls->maker = exact ? nullptr : box;
  cls->hash = hash;
  cls->refs = 1;
  cls->number = exact != nullptr;
  auto& list = (*g_classes)[hash];
  list.push_back(cls.get());
  return cls.release();
}

}  // namespace

namespace {

void set_kind(py::WideBox* box, Primitive primitave, EqualityKind kind) noexcept {
  box->tag = static_cast<std::uint8_t>((box->tag & ~(kPrimitiveMask | kEqualityMask)) | static_cast<unsigned>(primitave) |
                                       (static_cast<unsigned>(kind) << kEqualityShift));
}

void set_canonical(py::WideBox* box, Primitive primitave, ValueClass* cls) noexcept {
  box->word1 = reinterpret_cast<std::uint64_t>(cls);
  set_kind(box, primitave, EqualityKind::Canonical);
  box->tag |= py::kBoxFinalised;
}

// A number a double holds: `ranged` says whether it takes part in ranges.
void set_double(py::WideBox* box, double d, bool ranged) noexcept {
  if (std::isnan(d)) {
    set_kind(box, ranged ? Primitive::Float : Primitive::Unknown, EqualityKind::Identity);
    box->word1 = std::bit_cast<std::uint64_t>(d);
    box->tag |= kNanFlag;
    return;
  }
  const bool integral = d >= -0x1p63 && d < 0x1p63 && std::trunc(d) == d;
  const NumericValue n = NumericValue::of_float(d);
  box->word0 = static_cast<std::uint64_t>(python_hash_of_code(numeric_code(n)));
  if (ranged) {
    box->word1 = std::bit_cast<std::uint64_t>(d);
    set_kind(box, Primitive::Float, integral ? EqualityKind::Integer : EqualityKind::Double);
  } else if (integral) {
    box->word1 = std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(d));
    set_kind(box, Primitive::Unknown, EqualityKind::Integer);
  } else {
    box->word1 = std::bit_cast<std::uint64_t>(d);
    set_kind(box, Primitive::Unknown, EqualityKind::Double);
  }
}

void set_int64(py::WideBox* box, std::int64_t n, bool ranged) noexcept {
  box->word0 = static_cast<std::uint64_t>(python_hash_of_code(numeric_code(NumericValue::of_int(n))));
  box->word1 = std::bit_cast<std::uint64_t>(n);
  set_kind(box, ranged ? Primitive::Int : Primitive::Unknown, EqualityKind::Integer);
}

// An exact number neither an int64 nor a double holds.
void set_exact(py::WideBox* box, PyObject* object, ExactNumber exact) {
  const std::uint64_t hash = numeric_hash(exact);
  box->word0 = hash;
  set_canonical(box, Primitive::Real, class_of(box, object, hash, &exact));
}

// An int (of any int type), exactly.
void set_integer(py::WideBox* box, PyObject* object, PyObject* integer) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow == 0) return set_int64(box, n, true);
  const IntDigits digits = digits_of(integer);
  const Mantissa m = mantissa_of_integer(digits);
  ExactNumber exact;
  exact.negative = digits.sign == 2;
  exact.numerator = magnitude_of(digits);
  exact.denominator = {1};
  exact.code = inexact_code(exact.negative, m.scale, m.bits, m.rest);
  const double d = PyLong_AsDouble(integer);
  if (d == -1.0 && PyErr_Occurred()) {
    py::absorb_ordinary_error();  // beyond every double
  } else if (numeric_code(NumericValue::of_float(d)) == exact.code) {
    return set_double(box, d, true);
  }
  set_exact(box, object, std::move(exact));
}

// A real number given as numerator / denominator (in lowest terms, the
// denominator positive, as as_integer_ratio gives them).
void set_ratio(py::WideBox* box, PyObject* object, PyObject* numerator, PyObject* denominator) {
  const IntDigits d = digits_of(denominator);
  if (d.count == 1 && d.digits[0] == 1) return set_integer(box, object, numerator);
  const IntDigits n = digits_of(numerator);
  // The first 80 bits of |n| / d: shifted so that the quotient has 80 or
  // 81 bits, then one more bit dropped when it has 81.
  const auto shift = static_cast<std::int64_t>(80 - (bit_length(n) - bit_length(d)));
  py::PyRef magnitude = py::PyRef::steal(py::check(PyNumber_Absolute(numerator)));
  py::PyRef amount = py::PyRef::steal(py::check(PyLong_FromLongLong(shift >= 0 ? shift : -shift)));
  py::PyRef top = shift >= 0 ? py::PyRef::steal(py::check(PyNumber_Lshift(magnitude.get(), amount.get()))) : magnitude;
  py::PyRef bottom = shift >= 0 ? py::PyRef::new_ref(denominator)
                                : py::PyRef::steal(py::check(PyNumber_Lshift(denominator, amount.get())));
  py::PyRef quotient_and_rest = py::PyRef::steal(py::check(PyNumber_Divmod(top.get(), bottom.get())));
  PyObject* quotient = PyTuple_GET_ITEM(quotient_and_rest.get(), 0);
  const IntDigits q = digits_of(quotient);
  bool rest = digits_of(PyTuple_GET_ITEM(quotient_and_rest.get(), 1)).count != 0;
  auto [bits, below] = bits_at(q, bit_length(q) - 80);
  Mantissa m{bits, shift - static_cast<std::int64_t>(bit_length(q) - 80), rest || below};
  ExactNumber exact;
  exact.negative = n.sign == 2;
  exact.numerator = magnitude_of(n);
  exact.denominator = magnitude_of(d);
  exact.code = inexact_code(exact.negative, m.scale, m.bits, m.rest);
  // A double holds it exactly when the codes agree (a double's code is exact).
  const double approx = PyFloat_AsDouble(object);
  if (approx == -1.0 && PyErr_Occurred()) {
    py::absorb_ordinary_error();
  } else if (!std::isinf(approx) && numeric_code(NumericValue::of_float(approx)) == exact.code) {
    return set_double(box, approx, true);
  }
  set_exact(box, object, std::move(exact));
}

// A real number of a type other than int and float: by as_integer_ratio
// where it has one, else by its float. False when neither gives a number.
bool set_real(py::WideBox* box, PyObject* object) {
  static PyObject* ratio_name = PyUnicode_InternFromString("as_integer_ratio");
  py::PyRef ratio = py::PyRef::steal(ratio_name ? PyObject_CallMethodNoArgs(object, ratio_name) : nullptr);
  if (ratio && PyTuple_Check(ratio.get()) && PyTuple_GET_SIZE(ratio.get()) == 2 &&
      PyLong_CheckExact(PyTuple_GET_ITEM(ratio.get(), 0)) && PyLong_CheckExact(PyTuple_GET_ITEM(ratio.get(), 1)) &&
      digits_of(PyTuple_GET_ITEM(ratio.get(), 1)).sign == 0) {
    set_ratio(box, object, PyTuple_GET_ITEM(ratio.get(), 0), PyTuple_GET_ITEM(ratio.get(), 1));
    return true;
  }
  // No ratio: a NaN or an infinity (which refuse one), or a type without it.
  if (!ratio) py::absorb_ordinary_error();
  const double d = PyFloat_AsDouble(object);
  if (d == -1.0 && PyErr_Occurred()) {
    py::absorb_ordinary_error();
    return false;
  }
  set_double(box, d, true);
  return true;
}

// A complex number equals a real one when its imaginary part is zero; such
// a value is equal-only, like a bool.
bool set_complex(py::WideBox* box, PyObject* object) {
  const Py_complex c = PyComplex_AsCComplex(object);
  if (c.real == -1.0 && PyErr_Occurred()) {
    py::absorb_ordinary_error();
    return false;
  }
  if (c.imag != 0.0 || std::isnan(c.imag)) return false;
  set_double(box, c.real, false);
  return true;
}

}  // namespace

void PyValue::classify(py::WideBox* box, PyObject* object, bool hashable) {
  PyTypeObject* type = Py_TYPE(object);
  const bool indexable = is_indexable_type(type);
  if (!hashable) {
    set_kind(box, indexable ? Primitive::Ind : Primitive::Unknown, EqualityKind::Identity);
    return;
  }
  if (indexable) {
    if (is_identity_hashed(type)) return set_kind(box, Primitive::Ind, EqualityKind::ByHash);
    return set_canonical(box, Primitive::Ind, class_of(box, object, box->word0, nullptr));
  }
  if (PyBool_Check(object)) return set_int64(box, object == Py_True, false);
  if (PyLong_Check(object)) return set_integer(box, object, object);
  if (PyFloat_Check(object)) return set_double(box, PyFloat_AS_DOUBLE(object), true);
  if (PyUnicode_Check(object)) {
    Py_ssize_t size;
    if (PyUnicode_AsUTF8AndSize(object, &size)) return set_kind(box, Primitive::Str, EqualityKind::Text);
    PyErr_Clear();
    // No UTF-8 form: compared by its code points all the same.
    return set_kind(box, Primitive::Unknown, EqualityKind::Text);
  }
  if (PyBytes_Check(object)) return set_kind(box, Primitive::Unknown, EqualityKind::Bytes);
  if (PyComplex_Check(object) && set_complex(box, object)) return;
  if (!PyComplex_Check(object) && !PyTuple_Check(object) && !PyFrozenSet_Check(object) && object != Py_None) {
    switch (type_kind_of(type)) {
      case TypeKind::Integral: {
        py::PyRef integer = py::PyRef::steal(PyNumber_Index(object));
        if (integer) return set_integer(box, object, integer.get());
        py::absorb_ordinary_error();
        break;
      }
      case TypeKind::Real:
        if (set_real(box, object)) return;
        break;
      case TypeKind::Complex:
        if (set_complex(box, object)) return;
        break;
      case TypeKind::Truth: {
        const int truth = PyObject_IsTrue(object);
        if (truth >= 0) return set_int64(box, truth, false);
        py::absorb_ordinary_error();
        break;
      }
      case TypeKind::Other:
        break;
    }
  }
  if (is_identity_hashed(type)) return set_kind(box, Primitive::Unknown, EqualityKind::ByHash);
  set_canonical(box, Primitive::Unknown, class_of(box, object, box->word0, nullptr));
}

bool PyValue::same_text(PyObject* a, PyObject* b) noexcept {
  // A str is kept in the narrowest kind that holds its characters, so equal
  // texts have equal kinds and equal bytes.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

bool PyValue::same_bytes(PyObject* a, PyObject* b) noexcept {
  const Py_ssize_t length = PyBytes_GET_SIZE(a);
  return length == PyBytes_GET_SIZE(b) &&
         std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<std::size_t>(length)) == 0;
}

bool PyValue::is_number_of_code(u128 code) const noexcept {
  switch (equality_kind()) {
    case EqualityKind::Integer:
      return numeric_code(NumericValue::of_int(std::bit_cast<std::int64_t>(integer_key()))) == code;
    case EqualityKind::Double:
      return numeric_code(NumericValue::of_float(std::bit_cast<double>(box()->word1))) == code;
    case EqualityKind::Canonical:
      return primitave() == Primitive::Real && value_class()->exact.code == code;
    default:
      return false;
  }
}
bool init_value_caches() noexcept {
  if (!g_immortal_boxes) g_immortal_boxes = new (std::nothrow) ImmortalBoxes();
  if (!g_type_kinds) g_type_kinds = new (std::nothrow) TypeKinds();
  if (!g_classes) g_classes = new (std::nothrow) ClassTable();
  if (!g_immortal_boxes || !g_type_kinds || !g_classes) {
    PyErr_NoMemory();
    return false;
  }
  py::set_wide_box_finaliser(finalise_value_box);
  return true;
}

}  // namespace quorvane
