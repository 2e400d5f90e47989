#include "value.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <absl/container/flat_hash_map.h>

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
  Primitive primitave = Primitive::Unknown;
  std::uint64_t payload = 0;
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyLong_Type) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      primitave = Primitive::Int;
      payload = std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    }
  } else if (type == &PyFloat_Type) {
    primitave = Primitive::Float;
    payload = std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(object));
  } else if (type == &PyUnicode_Type) {
    // The text itself is read from the str object when it is shown; here we
    // only need to know that it has a UTF-8 form.
    Py_ssize_t size;
    if (PyUnicode_AsUTF8AndSize(object, &size)) {
      primitave = Primitive::Str;
    } else {
      PyErr_Clear();
    }
  } else if (is_indexable_type(type)) {
    primitave = Primitive::Ind;
  }
  Py_hash_t h = PyObject_Hash(object);
  bool hashable = true;
  if (h == -1 && PyErr_Occurred()) {
    // A value whose hash fails is equal only to itself (its hash shows as
    // 0). An interrupt or exit (anything
    // not an Exception) and this module's own borrow refusal say nothing
    // about the value: they end the call.
    if (py::pending_error_is_borrow_refusal()) py::throw_error_set();
    py::absorb_ordinary_error();
    h = 0;
    hashable = false;
  }
  py::WideBox* box = py::allocate_wide_box(object);
  box->tag = static_cast<std::uint8_t>(primitave);
  box->word0 = static_cast<std::uint64_t>(h);
  box->word1 = payload;
  set_equality_key(box, object, hashable);
  return PyValue(box);
}

namespace {

// Ints are read in place: the sign in the low bits of lv_tag, the digit count
// above them, the digits after it. Python 3.12 and 3.13 share this layout;
// another version must be checked against its longintrepr.h first.
static_assert(PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000,
              "the digit layout read below is the one of Python 3.12 and 3.13");
static_assert(_PyLong_SIGN_MASK == 3 && _PyLong_NON_SIZE_BITS == 3,
              "lv_tag packs the sign and digit count differently in this Python");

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

// Whether an int's magnitude fits a double exactly (and is finite there).
bool fits_double(PyObject* object) noexcept {
  IntDigits n = digits_of(object);
  if (n.count == 0) return true;
  std::size_t low = 0;
  while (n.digits[low] == 0) ++low;
  const std::size_t trailing = low * PyLong_SHIFT + static_cast<std::size_t>(std::countr_zero(n.digits[low]));
  const std::size_t bits = (n.count - 1) * PyLong_SHIFT + static_cast<std::size_t>(std::bit_width(n.digits[n.count - 1]));
  return bits <= DBL_MAX_EXP && bits - trailing <= DBL_MANT_DIG;
}

// Whether `type` compares and hashes as `base` does: a subclass that
// overrides either may disagree with the base's `==`, so it is compared by
// hash like any other value.
bool behaves_as(PyTypeObject* type, PyTypeObject* base) {
  if (type == base) return true;
  static PyObject* eq_name = PyUnicode_InternFromString("__eq__");
  static PyObject* hash_name = PyUnicode_InternFromString("__hash__");
  if (!eq_name || !hash_name) {
    PyErr_Clear();
    return false;
  }
  return _PyType_Lookup(type, eq_name) == _PyType_Lookup(base, eq_name) &&
         _PyType_Lookup(type, hash_name) == _PyType_Lookup(base, hash_name);
}

}  // namespace

void PyValue::set_equality_key(py::WideBox* box, PyObject* object, bool hashable) {
  EqualityKind kind = EqualityKind::ByHash;
  PyTypeObject* type = Py_TYPE(object);
  if (!hashable) {
    kind = EqualityKind::Identity;
  } else if (box->tag == static_cast<std::uint8_t>(Primitive::Int)) {
    kind = EqualityKind::Integer;  // word1 already holds it
  } else if (PyLong_Check(object) && behaves_as(type, &PyLong_Type)) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      kind = EqualityKind::Integer;
      box->word1 = std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    } else if (fits_double(object)) {
      kind = EqualityKind::Double;
      box->word1 = std::bit_cast<std::uint64_t>(PyLong_AsDouble(object));
    } else {
      kind = EqualityKind::BigInteger;
      box->word1 = PyLong_AsUnsignedLongLongMask(object);
    }
  } else if (PyFloat_Check(object) && behaves_as(type, &PyFloat_Type)) {
    const double d = PyFloat_AS_DOUBLE(object);
    if (std::isnan(d)) {
      kind = EqualityKind::Identity;
    } else if (d >= -0x1p63 && d < 0x1p63 && std::trunc(d) == d) {
      kind = EqualityKind::Integer;
      // An exact float keeps its double for ranges; the key is converted on
      // compare. Any other float stores the integer itself.
      if (type != &PyFloat_Type) box->word1 = std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(d));
    } else {
      kind = EqualityKind::Double;
      box->word1 = std::bit_cast<std::uint64_t>(d);
    }
  } else if (PyUnicode_Check(object) && behaves_as(type, &PyUnicode_Type)) {
    kind = EqualityKind::Text;
  }
  box->tag = static_cast<std::uint8_t>(box->tag | (static_cast<unsigned>(kind) << kEqualityShift));
}

bool PyValue::same_digits(PyObject* a, PyObject* b) noexcept {
  IntDigits x = digits_of(a);
  IntDigits y = digits_of(b);
  return x.sign == y.sign && x.count == y.count && std::memcmp(x.digits, y.digits, x.count * sizeof(digit)) == 0;
}

bool PyValue::same_text(PyObject* a, PyObject* b) noexcept {
  // A str is kept in the narrowest kind that holds its characters, so equal
  // texts have equal kinds and equal bytes.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

bool PyValue::is_number_of_code(u128 code) const noexcept {
  switch (equality_kind()) {
    case EqualityKind::Integer:
      return numeric_code(NumericValue::of_int(std::bit_cast<std::int64_t>(integer_key()))) == code;
    case EqualityKind::Double:
      return numeric_code(NumericValue::of_float(std::bit_cast<double>(box()->word1))) == code;
    default:
      return false;
  }
}
bool init_value_caches() noexcept {
  if (!g_immortal_boxes) {
    g_immortal_boxes = new (std::nothrow) ImmortalBoxes();
    if (!g_immortal_boxes) {
      PyErr_NoMemory();
      return false;
    }
  }
  return true;
}

}  // namespace quorvane
