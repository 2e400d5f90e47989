#include "query_expr.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>

#include "binding/args.hpp"
#include "binding/box.hpp"
#include "binding/errors.hpp"
#include "binding/methods.hpp"
#include "binding/py_ref.hpp"
#include "binding/types.hpp"
#include "python/text.hpp"
#include "support/memory.hpp"
#include "support/stack.hpp"

namespace quorvane {

// Null until create_query_expr_type succeeds. wrap and is_query_expr read it without a check, so
// no expression may be made or tested before then.
PyTypeObject* g_query_expr_type = nullptr;

namespace {

// Takes over a finished tree. The depth limit is enforced here for all the builders, which also
// bounds the recursion of visit_values and clear_values, since both go one call deeper per level.
PyObject* wrap(QueryExpr&& expr) {
  if (expr.depth > kMaxQueryDepth)
    py::raise_format(PyExc_RecursionError, "query expression nested more than %u levels deep",
                     static_cast<unsigned>(kMaxQueryDepth));
  PyObject* self = g_query_expr_type->tp_alloc(g_query_expr_type, 0);
  if (!self) py::throw_error_set();
  // tp_alloc returns memory the collector may already track, so the fields are constructed at
  // once, with no Python call in between that could start a collection.
  new (static_cast<PyQueryExprState*>(static_cast<PyQueryExprObject*>(self))) PyQueryExprState{.expr = std::move(expr)};
  return self;
}

void dealloc(PyObject* self) {
  auto* obj = static_cast<PyQueryExprObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before the fields go, so a collection started while values are being released cannot
  // walk a half-destroyed tree.
  PyObject_GC_UnTrack(self);
  // A value may be an expression too, and so on down a long chain.
  Py_TRASHCAN_BEGIN(self, dealloc)
  static_cast<PyQueryExprState*>(obj)->~PyQueryExprState();
  type->tp_free(self);
  // An instance owns a reference to its heap type. It is dropped last, because tp_free is read
  // through the same pointer.
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// An expression owns its captured values and a reference to each operand's
// object. A value's box may be shared with another holder (a cached box):
// it is visited only when this expression holds its only copy (copies are
// made and dropped only under the interpreter lock, so both passes of a
// collection agree). A shared box is not visited, which at worst leaves a
// cycle uncollected.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const QueryExpr& expr = static_cast<PyQueryExprObject*>(self)->expr;
  for (const PyValue& value : expr.values)
    if (value.is_sole_copy()) Py_VISIT(value.object());
  for (const QueryOperand& part : expr.parts) Py_VISIT(part.owner.get());
  return 0;
}

// Breaks a cycle by putting None in place of the values this expression
// alone holds; the tree keeps its shape (its operands' objects clear their
// own values).
int clear(PyObject* self) {
  try {
    const PyValue none = PyValue::from_object(Py_None);
    for (PyValue& value : static_cast<PyQueryExprObject*>(self)->expr.values)
      if (value.is_sole_copy()) value = none;
  } catch (const std::bad_alloc&) {
    // No box for None: the cycle stays, to be broken elsewhere or not at all.
  }
  return 0;
}

// Gives text such as <QueryExpr: Not(Eq("a", ...))>. The borrow is held throughout, as writing the
// text can call into Python for a character's category.
PyObject* repr(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&] {
    auto* obj = static_cast<PyQueryExprObject*>(self);
    py::SharedBorrow borrow(obj->borrow);
    std::string text = "<QueryExpr: ";
    append_query_text(text, obj->expr);
    text += '>';
    return py::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

// Keeps the dotted path as one UTF-8 string, not split here. The size is passed along, so an
// embedded null does not cut the path short; a str with a lone surrogate has no UTF-8 form and
// raises.
SmallString attribute_path(const py::Signature& sig, PyObject* attr) {
  if (!PyUnicode_Check(attr)) py::raise_argument_type(sig, "attr", "str", attr);
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(attr, &size);
  if (!utf8) py::throw_error_set();
  return SmallString(std::string_view(utf8, static_cast<std::size_t>(size)));
}

QueryExpr leaf(const py::Signature& sig, QueryExpr::Kind kind, PyObject* attr, std::initializer_list<PyObject*> values) {
  QueryExpr e{kind, attribute_path(sig, attr), {}, 1};
  e.values.reserve(values.size());
  for (PyObject* v : values) e.values.push_back(PyValue::from_object(v));
  return e;
}

const QueryExpr& expr_of(PyObject* object) noexcept { return static_cast<PyQueryExprObject*>(object)->expr; }

const QueryExpr& operand(const py::Signature& sig, PyObject* object) {
  if (!is_query_expr(object)) py::raise_argument_type(sig, "exprs", "PyQueryExpr", object);
  return expr_of(object);
}

void add_part(QueryExpr& e, const QueryOperand& part) {
  e.parts.push_back(part);
  e.operand_count += part.spliced ? part.expr->operand_count : 1;
  e.has_splices = e.has_splices || part.spliced;
}

// Makes `object` (an expression) an operand of `e`, shared, not copied.
void add_operand(QueryExpr& e, PyObject* object, bool spliced) {
  add_part(e, QueryOperand{py::PyRef::new_ref(object), &expr_of(object), spliced});
}

template <QueryExpr::Kind kKind>
PyObject* comparison(const py::Args& a) {
  return wrap(leaf(a.signature(), kKind, a[0], {a[1]}));
}

PyObject* between(const py::Args& a) {
  return wrap(leaf(a.signature(), QueryExpr::Kind::Bt, a[0], {a[1], a[2]}));
}

// Limits the first reservation in in(): a reported length of 1,000,000 reserves room for 65,536
// values, and the vector grows from there as items really arrive.
constexpr std::size_t kReserveAtMost = 1 << 16;

// What a copied value of in_() takes at least: its place and its box.
constexpr std::uint64_t kBytesPerValue = sizeof(PyValue) + sizeof(py::WideBox);

// The range's ints, when its bounds and step fit 64 bits; nothing for a
// range beyond them (copied like any other sequence).
std::optional<IntegerRange> integer_range(PyObject* range) {
  std::int64_t parts[3];
  const char* names[] = {"start", "stop", "step"};
  for (int i = 0; i < 3; ++i) {
    py::PyRef n = py::PyRef::steal(py::check(PyObject_GetAttrString(range, names[i])));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) py::throw_error_set();
    if (overflow) return std::nullopt;
    parts[i] = v;
  }
  const auto [start, stop, step] = parts;
  const __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  const __int128 stride = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
  const auto length = static_cast<std::uint64_t>(span <= 0 ? 0 : (span - 1) / stride + 1);
  return IntegerRange{start, stop, step, length};
}

PyObject* in(const py::Args& a) {
  const py::Signature& sig = a.signature();
  QueryExpr e{QueryExpr::Kind::In, attribute_path(sig, a[0]), {}, 1};
  PyObject* values = a[1];
  if (PyUnicode_Check(values) || !PySequence_Check(values))
    py::raise_argument_type(sig, "values", "a sequence that is not a str", values);
  // A range of ints is kept as its bounds, however long.
  if (PyRange_Check(values)) {
    if (std::optional<IntegerRange> range = integer_range(values)) {
      e.range = *range;
      return wrap(std::move(e));
    }
  }
  Py_ssize_t hint = PyObject_LengthHint(values, 0);
  if (hint < 0) py::throw_error_set();
  // More values than memory could ever hold is refused before one is
  // read, as list() refuses them; otherwise the length (which a sequence
  // may misstate) only sizes the first block.
  if (static_cast<std::uint64_t>(hint) > memory_at_most() / kBytesPerValue)
    py::raise_format(PyExc_MemoryError, "in_() cannot hold %zd values", hint);
  e.values.reserve(std::min(static_cast<std::size_t>(hint), kReserveAtMost));
  py::PyRef it = py::PyRef::steal(py::check(PyObject_GetIter(values)));
  while (PyObject* item = PyIter_Next(it.get())) {
    py::PyRef owned = py::PyRef::steal(item);
    e.values.push_back(PyValue::from_object(item));
    // A long C iterator (a huge range) runs no Python code that would.
    if (e.values.size() % py::kSignalCheckEvery == 0) py::check_signals();
  }
  if (PyErr_Occurred()) py::throw_error_set();
  return wrap(std::move(e));
}

template <QueryExpr::Kind kKind>
PyObject* combination(const py::Args& a) {
  const Py_ssize_t n = a.positional_count();
  QueryExpr e{kKind, 1};
  e.parts.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const QueryExpr& op = operand(a.signature(), a.positional(i));
    e.depth = std::max(e.depth, op.depth + 1);
    if (e.depth > kMaxQueryDepth) return wrap(std::move(e));  // refused before taking more
    add_operand(e, a.positional(i), false);
  }
  return wrap(std::move(e));
}

PyObject* negate(PyObject* object) {
  QueryExpr e{QueryExpr::Kind::Not, expr_of(object).depth + 1};
  if (e.depth > kMaxQueryDepth) return wrap(std::move(e));  // refused
  add_operand(e, object, false);
  return wrap(std::move(e));
}

PyObject* negation(const py::Args& a) {
  operand(a.signature(), a[0]);
  return negate(a[0]);
}

// `a & b` and `a | b` build what and_(a, b) and or_(a, b) build, except
// that an operand of the same kind lends its operands instead of nesting:
// a chain of `&` is one and_ of every term (and_ and or_ are associative, and
// an empty and_ or or_ is the operation's identity), so its depth stays flat.
// The lending side is spliced in whole, so each `&` of a chain takes the
// same time however long the chain has grown; a side of a few parts lends
// them one by one instead, so that a short query has no splice to walk.
constexpr std::size_t kLentOneByOneAtMost = 8;

template <QueryExpr::Kind kKind>
PyObject* combine_operator(PyObject* left, PyObject* right) {
  if (!is_query_expr(left) || !is_query_expr(right)) Py_RETURN_NOTIMPLEMENTED;
  return py::guarded<PyObject*>(nullptr, [&] {
    QueryExpr e{kKind, 1};
    const auto lent_one_by_one = [](const QueryExpr& side) {
      return side.kind == kKind && side.parts.size() <= kLentOneByOneAtMost;
    };
    std::size_t count = 0;
    for (PyObject* object : {left, right}) count += lent_one_by_one(expr_of(object)) ? expr_of(object).parts.size() : 1;
    e.parts.reserve(count);
    for (PyObject* object : {left, right}) {
      const QueryExpr& side = expr_of(object);
      const bool lends = side.kind == kKind;
      e.depth = std::max(e.depth, lends ? side.depth : side.depth + 1);
      if (e.depth > kMaxQueryDepth) return wrap(std::move(e));  // refused
      if (lent_one_by_one(side)) {
        for (const QueryOperand& part : side.parts) add_part(e, part);
      } else {
        add_operand(e, object, lends);
      }
    }
    return wrap(std::move(e));
  });
}

PyObject* invert_operator(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&] { return negate(self); });
}

// The class's static methods, each declared once: signature and docstring.
// None takes a borrow (an operand is immutable) or lets the interpreter lock go.
template <py::Text Doc, auto Body>
PyMethodDef method() {
  return py::method<"PyQueryExpr", Doc, py::Borrow::None, py::Gil::Held, Body>();
}
using Kind = QueryExpr::Kind;

PyMethodDef methods[] = {
    method<"eq(attr, value)\n--\n\n"
           "Objects whose `attr` (a dotted path reaches nested objects) equals `value` (equal hashes).",
           comparison<Kind::Eq>>(),
    method<"ne(attr, value)\n--\n\n"
           "Members whose `attr` does not equal `value`, those lacking the attribute included.",
           comparison<Kind::Ne>>(),
    method<"gt(attr, value)\n--\n\n"
           "Objects whose numeric `attr` is greater than `value`.",
           comparison<Kind::Gt>>(),
    method<"ge(attr, value)\n--\n\n"
           "Objects whose numeric `attr` is greater than or equal to `value`.",
           comparison<Kind::Ge>>(),
    method<"le(attr, value)\n--\n\n"
           "Objects whose numeric `attr` is less than or equal to `value`.",
           comparison<Kind::Le>>(),
    method<"bt(attr, lower, upper)\n--\n\n"
           "Objects whose numeric `attr` lies in lower .. upper, both ends included (never swapped).",
           between>(),
    method<"lt(attr, value)\n--\n\n"
           "Objects whose numeric `attr` is less than `value`.",
           comparison<Kind::Lt>>(),
    method<"in_(attr, values)\n--\n\n"
           "Members whose `attr` equals one of `values` (a sequence, not a str).",
           in>(),
    method<"and_(*exprs)\n--\n\n"
           "Objects selected by every operand; with no operand, every member.",
           combination<Kind::And>>(),
    method<"or_(*exprs)\n--\n\n"
           "Objects selected by any operand; with no operand, nothing.",
           combination<Kind::Or>>(),
    method<"not_(exprs)\n--\n\n"
           "Members that the one operand does not select.",
           negation>(),
    {nullptr, nullptr, 0, nullptr},
};

// There is no comparison slot, so == between two expressions tests identity; it neither compares
// the trees nor builds a query.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("An immutable query expression for reduced_query(), built by the static methods\n"
                                  "and combined with &, | and ~; it has no constructor.")},
    {Py_nb_and, reinterpret_cast<void*>(combine_operator<QueryExpr::Kind::And>)},
    {Py_nb_or, reinterpret_cast<void*>(combine_operator<QueryExpr::Kind::Or>)},
    {Py_nb_invert, reinterpret_cast<void*>(invert_operator)},
    {0, nullptr},
};

// Having the GC flag is what makes the traverse slot mandatory. The type cannot be subclassed, as
// the base type flag is absent.
PyType_Spec spec = {
    "PyQueryExpr",
    sizeof(PyQueryExprObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

// Creates the type on the first call and returns the same one afterwards, ignoring the module then
// passed. After a failure the global is still null, so a later call tries again.
PyTypeObject* create_query_expr_type(PyObject* module) {
  if (!g_query_expr_type)
    g_query_expr_type = py::make_type(module, &spec);
  return g_query_expr_type;
}

}  // namespace quorvane
