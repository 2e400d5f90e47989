"""What both models (model.py and index_model.py) say about single values:
which values the index holds equal, which take part in ranges, and how a
range compares them."""

import math

INT64 = range(-(2**63), 2**63)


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


RANGE_OPS = {
    "gt": lambda x, bounds: x > bounds[0],
    "ge": lambda x, bounds: x >= bounds[0],
    "lt": lambda x, bounds: x < bounds[0],
    "le": lambda x, bounds: x <= bounds[0],
    "bt": lambda x, bounds: bounds[0] <= x <= bounds[1],
}


def range_bounds(args):
    """The numbers a range's arguments order as, or None when one takes no
    part in ranges (the range then selects nothing)."""
    bounds = [numeric(a) for a in args]
    return None if any(b is None for b in bounds) else bounds


def in_range(op, x, bounds):
    """Whether the number `x` satisfies the range `op` over `bounds`."""
    return RANGE_OPS[op](x, bounds)
