"""A plain-Python account of what queries and filters select, used to check
the index against a recomputation from the objects' own attributes."""

import math

from Quorvane import Indexable

INT64 = range(-(2**63), 2**63)
MISSING = object()


def _lookup(cls, name):
    """The attribute `name` as the type's MRO holds it (no descriptor call)."""
    for klass in cls.__mro__:
        if name in klass.__dict__:
            return klass.__dict__[name]
    return None


def _behaves_as(value, base):
    """Whether the value's type compares and hashes as `base` does."""
    return all(_lookup(type(value), name) is _lookup(base, name) for name in ("__eq__", "__hash__"))


def equality_key(value):
    """A key equal for exactly the values the index holds equal: numbers by
    value, text by its characters, unhashable values and NaN by identity,
    anything else by hash among its kind."""
    try:
        h = hash(value)
    except Exception:  # noqa: BLE001 - unhashable: only itself
        return ("same", id(value))
    if isinstance(value, int) and _behaves_as(value, int):
        return ("number", int(value))
    if isinstance(value, float) and _behaves_as(value, float):
        return ("same", id(value)) if math.isnan(value) else ("number", float(value))
    if isinstance(value, str) and _behaves_as(value, str):
        return ("text", str.__str__(value))
    return ("hash", h)


def numeric(value):
    """The number a value orders as, or None when it takes no part in ranges."""
    if type(value) is int and value in INT64:
        return value
    if type(value) is float and not math.isnan(value):
        return value
    return None


def attribute(obj, path):
    """The value a dotted path reaches from `obj`, or MISSING."""
    head, _, rest = path.partition(".")
    value = getattr(obj, head, MISSING)
    if not rest:
        return value
    if value is MISSING or not isinstance(value, Indexable):
        return MISSING
    return attribute(value, rest)


def matches(value, op, args):
    """Whether one object's value satisfies a leaf condition."""
    if value is MISSING:
        return op == "ne"
    if op in ("eq", "ne"):
        equal = equality_key(value) == equality_key(args[0])
        return equal if op == "eq" else not equal
    if op == "in_":
        return any(equality_key(value) == equality_key(v) for v in args[0])
    x = numeric(value)
    bounds = [numeric(a) for a in args]
    if x is None or any(b is None for b in bounds):
        return False
    lo = bounds[0]
    return {
        "gt": lambda: x > lo,
        "ge": lambda: x >= lo,
        "lt": lambda: x < lo,
        "le": lambda: x <= lo,
        "bt": lambda: lo <= x <= bounds[1],
    }[op]()


def select(objects, tree):
    """Objects satisfying a query tree given as nested tuples."""
    op = tree[0]
    if op == "and_":
        result = list(objects)
        for sub in tree[1:]:
            keep = {id(o) for o in select(result, sub)}
            result = [o for o in result if id(o) in keep]
        return result
    if op == "or_":
        keep = set()
        for sub in tree[1:]:
            keep |= {id(o) for o in select(objects, sub)}
        return [o for o in objects if id(o) in keep]
    if op == "not_":
        drop = {id(o) for o in select(objects, tree[1])}
        return [o for o in objects if id(o) not in drop]
    path, args = tree[1], tree[2:]
    return [o for o in objects if matches(attribute(o, path), op, args)]


def build(tree):
    """The PyQueryExpr of a tree given as nested tuples."""
    from Quorvane import PyQueryExpr as Q

    op = tree[0]
    if op in ("and_", "or_"):
        return getattr(Q, op)(*(build(t) for t in tree[1:]))
    if op == "not_":
        return Q.not_(build(tree[1]))
    return getattr(Q, op)(*tree[1:])
