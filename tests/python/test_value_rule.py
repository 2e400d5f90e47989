"""Values of every kind against Python's own == and <: random mixtures of
ints either side of 64 bits, floats, Decimals, Fractions, numpy scalars,
complex numbers, text, bytes and containers, each answer checked against a
brute-force filter over the same objects."""

import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
from hypothesis import given, settings, strategies as st

from Quorvane import Index, PyQueryExpr as Q

from conftest import Item


def python_value(v):
    """The value as Python's own types see it: a numpy scalar is the int,
    float, bool or str it holds."""
    return v.item() if isinstance(v, np.generic) else v


def equal(a, b):
    """As a Python container compares: identity first, then ==."""
    if a is b:
        return True
    try:
        hash(a), hash(b)
    except TypeError:
        return False
    return python_value(a) == python_value(b)


def number(v):
    """The value as ranges order it, or None (bools, complex, NaN, non-numbers)."""
    v = python_value(v)
    if isinstance(v, bool) or not isinstance(v, (int, float, Decimal, Fraction)):
        return None
    if (isinstance(v, float) and math.isnan(v)) or (isinstance(v, Decimal) and v.is_nan()):
        return None
    return v


NP_INTS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
NP_FLOATS = [np.float16, np.float32, np.float64]
SMALL = st.integers(-5, 5)
numbers_ = st.one_of(
    SMALL,
    st.integers(-(2**70), 2**70),
    st.sampled_from([2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 2**64 + 1, 2**53 + 1]),
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.sampled_from([0.5, -0.0, 0.0, 2.5, 9.99, 1 / 3]),
    st.builds(Decimal, SMALL),
    st.sampled_from([Decimal("9.99"), Decimal("0.5"), Decimal("-2"), Decimal("NaN"), Decimal("Infinity"),
                     Decimal(1) / 3, Decimal("-0"), Decimal("2.50")]),
    st.builds(Fraction, SMALL, st.integers(1, 6)),
    st.builds(lambda t, n: t(n), st.sampled_from(NP_INTS), st.integers(0, 100)),
    st.builds(lambda t, x: t(x), st.sampled_from(NP_FLOATS), st.sampled_from([0.5, 2.5, 0.1, -3.0, 1.0, math.nan])),
    st.sampled_from([np.True_, np.False_, True, False]),
    st.builds(complex, SMALL, st.sampled_from([0, 0, 1])),
)
others = st.one_of(
    st.sampled_from(["a", "b", np.str_("a"), b"a", None]),
    st.tuples(SMALL, st.sampled_from(["a", -1, -2])),
    st.builds(lambda x: (x, (1.0, "a")), SMALL),
    st.frozensets(SMALL, max_size=2),
)
values = st.one_of(numbers_, numbers_, others)


@settings(max_examples=150, deadline=None)
@given(stored=st.lists(values, min_size=1, max_size=30), probes=st.lists(values, min_size=1, max_size=4),
       data=st.data())
def test_every_answer_is_pythons(stored, probes, data):
    objs = [Item(v=v) for v in stored]
    idx = Index()
    idx.add_object_many(objs)
    for probe in probes:
        same = [o for o in objs if equal(o.v, probe)]
        assert idx.reduced_query(Q.eq("v", probe)).collect() == same, probe
        assert idx.reduced_query(Q.ne("v", probe)).collect() == [o for o in objs if o not in same], probe
        assert idx.get_by_attribute(v=[probe]) == same, probe
        assert idx.reduced_query(Q.in_("v", [probe, "absent"])).collect() == same, probe
        bound = number(probe)
        ranged = [o for o in objs if number(o.v) is not None]
        for op, test in [("gt", lambda x: x > bound), ("ge", lambda x: x >= bound),
                         ("lt", lambda x: x < bound), ("le", lambda x: x <= bound)]:
            want = [o for o in ranged if test(number(o.v))] if bound is not None else []
            assert idx.reduced_query(getattr(Q, op)("v", probe)).collect() == want, (op, probe)
    low, high = data.draw(st.sampled_from(probes)), data.draw(st.sampled_from(probes))
    if number(low) is not None and number(high) is not None:
        want = [o for o in objs if number(o.v) is not None and number(low) <= number(o.v) <= number(high)]
        assert idx.reduced_query(Q.bt("v", low, high)).collect() == want
    ranked = sorted((o for o in objs if number(o.v) is not None), key=lambda o: number(o.v))
    assert idx.sorted_by("v", numbers_only=True) == ranked
    assert idx.sorted_by("v", numbers_only=True, reverse=True) == sorted(ranked, key=lambda o: number(o.v),
                                                                          reverse=True)
    assert idx.min("v") is (ranked[0].v if ranked else None)
    assert idx.max("v") is (max(ranked, key=lambda o: number(o.v)).v if ranked else None)
    counts = idx.value_counts("v", dropna=False)
    assert sum(counts.values()) == len(objs) - sum(1 for o in objs if _unhashable(o.v))
    for value, count in counts.items():
        if number(value) is None and isinstance(python_value(value), (float, Decimal)):
            continue  # the NaNs, gathered under one key
        assert count == len(idx.get_by_attribute(v=[value])) == sum(equal(o.v, value) for o in objs), value


def _unhashable(v):
    try:
        hash(v)
    except TypeError:
        return True
    return False
