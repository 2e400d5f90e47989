"""What both models (model.py and index_model.py) say about single values:
which values the index holds equal, which take part in ranges, and how a
range compares them."""

import decimal
import fractions
import math
import numbers


def _is_numpy_bool(value):
    return type(value).__module__ == "numpy" and type(value).__name__ in ("bool", "bool_")


def _number_kind(value):
    """How Python compares the value as a number: "truth" (bool: equal to 0
    and 1 but unordered here), "real", "complex" (equal-only), or None."""
    if isinstance(value, bool) or _is_numpy_bool(value):
        return "truth"
    if isinstance(value, (numbers.Real, decimal.Decimal)):
        return "real"
    if isinstance(value, numbers.Complex):
        return "complex"
    return None


def _exact(value):
    """A real number as Python compares it: an exact Fraction, or the float
    infinity or NaN it is."""
    if isinstance(value, numbers.Integral):
        return fractions.Fraction(int(value))
    try:
        return fractions.Fraction(*value.as_integer_ratio())
    except (ValueError, OverflowError):  # NaN and the infinities refuse a ratio
        return float(value)


def equality_key(value):
    """A key equal for exactly the values the index holds equal, as Python's
    == says: numbers by value whatever their type, text by its characters,
    bytes by their bytes, unhashable values and NaN by identity, anything
    else by hash and == (a dict key does just that)."""
    try:
        hash(value)
    except Exception:  # noqa: BLE001 - unhashable: only itself
        return ("same", id(value))
    kind = _number_kind(value)
    if kind == "truth":
        return ("number", fractions.Fraction(int(bool(value))))
    if kind == "real":
        x = _exact(value)
        return ("same", id(value)) if isinstance(x, float) and math.isnan(x) else ("number", x)
    if kind == "complex":
        c = complex(value)
        if c.imag == 0:
            return ("same", id(value)) if math.isnan(c.real) else ("number", _exact(c.real))
    if isinstance(value, str):
        return ("text", str.__str__(value))
    if isinstance(value, bytes):
        return ("bytes", bytes(value))
    return ("other", value)


def is_nan(value):
    """A float, Decimal or numpy NaN: missing, to value_counts' dropna."""
    if _number_kind(value) != "real":
        return False
    x = _exact(value)
    return isinstance(x, float) and math.isnan(x)


def numeric(value):
    """The number a value orders as (exactly), or None when it takes no part
    in ranges."""
    if _number_kind(value) != "real":
        return None
    x = _exact(value)
    return None if isinstance(x, float) and math.isnan(x) else x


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
