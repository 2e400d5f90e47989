"""How values are captured, shown and compared."""

import dataclasses
import enum
import math
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q

from conftest import Item, strip_addresses
from model_values import is_nan


class IntSub(int):
    pass


class Color(enum.IntEnum):
    RED = 1


class Unhashable:
    __hash__ = None


class RaisingHash:
    def __hash__(self):
        raise ValueError("no hash")


def shown(value):
    """The `primitave` and `hash` fields of the captured value."""
    text = strip_addresses(repr(Q.eq("a", value)))
    return text[text.index("primitave: ") + len("primitave: "): text.rindex(" }")]


@pytest.mark.parametrize(
    "value, primitive",
    [
        (5, "Int(5)"),
        (-5, "Int(-5)"),
        (2**63 - 1, "Int(9223372036854775807)"),
        (-(2**63), "Int(-9223372036854775808)"),
        (2**63, "Float(9.223372036854776e18)"),  # a double holds it exactly
        (-(2**63) - 1, "Unknown"),  # an exact number no int64 or double holds
        (2.5, "Float(2.5)"),
        ("abc", 'Str("abc")'),
        (True, "Unknown"),
        (None, "Unknown"),
        ([1, 2], "Unknown"),
        ({"a": 1}, "Unknown"),
        (IntSub(3), "Int(3)"),
        (Color.RED, "Int(1)"),
        (np.int64(3), "Int(3)"),
        (np.float32(0.5), "Float(0.5)"),
        (Decimal("2.5"), "Float(2.5)"),
        (Decimal("0.1"), "Unknown"),
        (complex(2, 0), "Unknown"),  # equal to 2, but no part in ranges
        (np.True_, "Unknown"),
        ("\ud800", "Unknown"),
        (b"ab", "Unknown"),
    ],
)
def test_classification(value, primitive):
    assert shown(value).split(", hash: ")[0] == primitive


def test_indexable_value_is_ind_and_kept_by_identity():
    inner = Item()
    assert shown(inner).startswith("Ind(Py(@))")
    outer = Item(inner=inner)
    assert outer.inner is inner


@pytest.mark.parametrize(
    "value, hash_text",
    [
        (5, "5"),
        (-1, str(2**64 - 2)),
        (True, "1"),
        ([1, 2], "0"),
        (Unhashable(), "0"),
        (RaisingHash(), "0"),
    ],
)
def test_stored_hash(value, hash_text):
    assert shown(value).split(", hash: ")[1] == hash_text


@pytest.mark.parametrize(
    "value, text",
    [
        (1e16, "1e16"),
        (1.5e-5, "1.5e-5"),
        (-2.5e20, "-2.5e20"),
        (-0.0, "-0.0"),
        (0.0, "0.0"),
        (1.0, "1.0"),
        (0.001, "0.001"),
        (1e-4, "0.0001"),
        (12.75, "12.75"),
        (123456789012345.6, "123456789012345.6"),
        (9999999999999998.0, "9999999999999998.0"),
        (math.nan, "NaN"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (5e-324, "5e-324"),
    ],
)
def test_float_text(value, text):
    assert shown(value).split(", hash: ")[0] == f"Float({text})"


@pytest.mark.parametrize(
    "value, quoted",
    [
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("\t\r\n\0", r'"\t\r\n\0"'),
        ("it's", '"it\'s"'),
        ("\x01\x7f", r'"\u{1}\u{7f}"'),
        ("café ✓", '"café ✓"'),
        ("e\u0301", r'"e\u{301}"'),
        ("zero\u200bwidth", r'"zero\u{200b}width"'),
    ],
)
def test_quoted_text(value, quoted):
    assert shown(value).split(", hash: ")[0] == f"Str({quoted})"


REPLACED_UNICODEDATA = """
import sys, types
def category(c):
    return {answer}
sys.modules["unicodedata"] = types.SimpleNamespace(category=category)
from Quorvane import PyQueryExpr as Q  # takes the replaced database's lookup
try:
    text = repr(Q.eq("a", "e\u0301"))
    print("escaped" if "e\\\\u{{301}}" in text else "plain" if "e\u0301" in text else text)
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("answer, shown", [
    ("10**100", "plain"),  # not a str: no mark
    ("object()", "plain"),
    ("None", "plain"),
    ("'Mn'", "escaped"),
    ("1 / 0", "plain"),  # an ordinary error: no mark
    ("(_ for _ in ()).throw(KeyboardInterrupt)", "interrupted"),
])
def test_quoted_text_with_a_replaced_unicode_database(answer, shown):
    # The database is looked up once per process, so each case runs alone.
    run = subprocess.run([sys.executable, "-c", REPLACED_UNICODEDATA.format(answer=answer)],
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, shown + "\n"), run.stderr


def test_debug_text_layout():
    five = 5
    text = repr(Q.eq("a", five))
    assert text == f'<QueryExpr: Eq("a", PyValue {{ obj: Py({hex(id(five))}), primitave: Int(5), hash: 5 }})>'


class Weekday(enum.Enum):
    MON = 1


class FloatSub(float):
    pass


class StrSub(str):
    pass


class IntOwnEq(int):
    """Claims equality with everything; hashes as its int."""

    def __eq__(self, other):
        return True

    __hash__ = int.__hash__


class StrOwnEq(str):
    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class HashesAs:
    def __init__(self, h):
        self.h = h

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        return isinstance(other, HashesAs) and other.h == self.h


@dataclasses.dataclass
class Row(Indexable):
    """eq=True makes the dataclass unhashable."""

    n: int = 0


def fresh(value):
    """An equal value of the same type that is a different object."""
    made = {int: lambda: int(str(value)), float: lambda: float(repr(value)),
            str: lambda: "".join(list(value)), tuple: lambda: tuple(list(value))}[type(value)]()
    assert made == value and made is not value
    return made


def unhashable(value):
    try:
        hash(value)
    except Exception:  # noqa: BLE001
        return True
    return False


def fresh_bytes(value):
    made = bytes(bytearray(value))
    assert made == value and made is not value
    return made


NAN = math.nan
DEC_NAN = Decimal("NaN")
NP_NAN = np.float32("nan")
SHARED_LIST = [1, 2]
SHARED_ROW = Row(n=1)
MERSENNE = 2**61 - 1  # the modulus of Python's numeric hash

# (a, b, equal): whether an object holding `a` is found by `b` and back.
EQUALITY = [
    # Numbers compare by value, whatever their type.
    (1, 1.0, True),
    (1, True, True),
    (1.0, True, True),
    (1, Color.RED, True),
    (True, Color.RED, True),
    (0, False, True),
    (-0.0, 0.0, True),
    (0, -0.0, True),
    (3, IntSub(3), True),
    (1.5, FloatSub(1.5), True),
    (4, FloatSub(4.0), True),
    (0.5, fresh(0.5), True),
    (math.inf, float("inf"), True),
    # Equal Python hashes are no longer enough.
    (-1, -2, False),
    (2, 2**62, False),
    (0, MERSENNE, False),
    (1, MERSENNE + 1, False),
    (2**53 + 1, float(2**53 + 1), False),
    (math.inf, -math.inf, False),
    (0.1, 0.1 + 2**-56, False),
    # Either side of 64 bits.
    (2**63 - 1, fresh(2**63 - 1), True),
    (-(2**63), float(-(2**63)), True),
    (2**63, float(2**63), True),
    (2**64 + 2**12, 2.0**64 + 2**12, True),
    (-(2**63) - 1, fresh(-(2**63) - 1), True),
    (2**64 + 1, float(2**64 + 1), False),
    (2**100 + 1, fresh(2**100 + 1), True),
    (2**100 + 1, 2**100 + 1 + MERSENNE, False),
    (2**70 + 3, 2**70 + 3 + MERSENNE * 2**64, False),  # equal hash and low 64 bits
    (-(2**70 + 3), 2**70 + 3, False),
    (10**400, math.inf, False),
    (2**64, 2**64 + MERSENNE, False),
    # NaN only by identity.
    (NAN, NAN, True),
    (NAN, float("nan"), False),
    # Text compares by its characters.
    ("abc", fresh("abc"), True),
    ("é😀", "".join(["é", "😀"]), True),
    ("abc", "abd", False),
    ("1", 1, False),
    ("a", StrSub("a"), True),
    ("\ud800", "".join(["\ud800"]), True),
    # A subclass is a number or text whatever its own __eq__ (Python asks
    # the subclass first, and these agree).
    (3, IntOwnEq(3), True),
    (IntOwnEq(3), IntOwnEq(3), True),
    ("a", StrOwnEq("a"), True),
    # Unhashable values: only themselves.
    (SHARED_LIST, SHARED_LIST, True),
    ([1, 2], [1, 2], False),
    ([], 0, False),
    ([], False, False),
    ({}, [], False),
    (Unhashable(), 0, False),
    (RaisingHash(), 0, False),
    (SHARED_ROW, SHARED_ROW, True),
    (Row(n=1), Row(n=1), False),
    (Row(n=0), 0, False),
    # Other number types: by value, exactly.
    (Decimal("1.5"), Decimal("1.50"), True),
    (Decimal(1), 1, True),
    (Decimal("1.1"), 1.1, False),
    (Decimal("0.5"), 0.5, True),
    (Decimal("-0"), 0, True),
    (Decimal("Infinity"), math.inf, True),
    (Decimal("-Infinity"), math.inf, False),
    (Decimal(-1), Decimal(-2), False),  # equal hashes
    (Decimal(-1), Fraction(-1), True),
    (Decimal(1) / 3, Fraction(1, 3), False),  # 28 digits, not a third
    (Fraction(1, 2), 0.5, True),
    (Fraction(1, 3), Fraction(2, 6), True),
    (Fraction(2**70 + 1), 2**70 + 1, True),
    (Decimal(2**70 + 1), 2**70 + 1, True),
    (Decimal(2**64), 2**64, True),
    (Decimal(10) ** 400, 10**400, True),
    (DEC_NAN, DEC_NAN, True),
    (DEC_NAN, Decimal("NaN"), False),
    (complex(1, 0), 1, True),
    (complex(2.5, 0), 2.5, True),
    (complex(1, 1), complex(1, 1), True),
    (complex(1, 1), 1, False),
    # numpy scalars: the int, float or text they are.
    (np.int64(5), 5, True),
    (np.uint8(200), 200, True),
    (np.int8(-1), -2, False),
    (np.uint64(2**64 - 1), 2**64 - 1, True),
    (np.float64(2.5), 2.5, True),
    (np.float32(0.5), 0.5, True),
    (np.float32(0.1), 0.1, False),
    (np.float16(1.5), Fraction(3, 2), True),
    (np.float64(3.0), 3, True),
    (NP_NAN, NP_NAN, True),
    (NP_NAN, np.float64("nan"), False),
    (np.str_("LAX"), "LAX", True),
    (np.True_, 1, True),
    (np.False_, 0, True),
    (np.True_, True, True),
    # Text and bytes are never equal.
    (b"abc", fresh_bytes(b"abc"), True),
    (b"abc", "abc", False),
    # Everything else: equal hashes and ==.
    ((1, 2), fresh((1, 2)), True),
    ((1, 2), (2, 1), False),
    ((1, -1), (1, -2), False),  # equal hashes
    ((1, "a"), (1.0, "a"), True),
    ((1, (2, Decimal(3))), (1.0, (2, 3)), True),
    ((NAN,), (NAN,), True),  # containers compare the same NaN as equal
    (frozenset({1, 2}), frozenset({2.0, 1.0}), True),
    (frozenset({-1}), frozenset({-2}), False),
    (None, None, True),
    (None, 0, False),
    (Weekday.MON, Weekday.MON, True),
    (HashesAs(5), HashesAs(5), True),
    (HashesAs(5), 5, False),
    (HashesAs(hash("x")), "x", False),
    (HashesAs(-1), HashesAs(-2), False),  # equal hashes, unequal
]


@pytest.mark.parametrize("a, b, equal", EQUALITY, ids=[f"{a!r}-{b!r}" for a, b, _ in EQUALITY])
def test_values_are_equal_as_python_says(a, b, equal):
    holds_a, holds_b, other = Item(v=a), Item(v=b), Item(v="other")
    idx = Index()
    idx.add_object_many([holds_a, holds_b, other])
    for probe, holder in [(a, holds_a), (b, holds_b)]:
        expected = [holds_a, holds_b] if equal else [holder]
        assert idx.get_by_attribute(v=[probe]) == expected
        assert idx.reduced_query(Q.eq("v", probe)).collect() == expected
        assert idx.reduced_query(Q.in_("v", ["absent", probe])).collect() == expected
        assert idx.reduced_query(Q.ne("v", probe)).collect() == [o for o in (holds_a, holds_b, other) if o not in expected]
    if all(not unhashable(v) and not is_nan(v) for v in (a, b)):  # those are no keys, or dropped
        assert sorted(idx.value_counts("v").values()) == ([1, 2] if equal else [1, 1, 1])
    idx.reduce(v=[a])
    assert idx.get_by_attribute(v=[b]) == ([holds_a, holds_b] if equal else [])


@pytest.mark.parametrize("value", [FloatSub(1.5), FloatSub(4.0), IntSub(3), Color.RED, np.int64(3), np.float64(1.5),
                                   np.float32(0.5), Decimal("1.5"), Fraction(7, 2), 2**70, Decimal("9.99")], ids=repr)
def test_real_numbers_of_every_type_take_part_in_ranges(value):
    holder, plain = Item(v=value), Item(v=2)
    idx = Index()
    idx.add_object_many([holder, plain])
    both = [holder, plain]
    assert idx.reduced_query(Q.eq("v", value)).collect() == [holder]
    assert idx.reduced_query(Q.bt("v", value, value)).collect() == [holder]
    assert idx.reduced_query(Q.ge("v", value)).collect() == [o for o in both if o.v >= value]
    assert idx.reduced_query(Q.lt("v", value)).collect() == [o for o in both if o.v < value]
    assert idx.sorted_by("v") == sorted(both, key=lambda o: o.v)
    assert idx.min("v") is min(both, key=lambda o: o.v).v


@pytest.mark.parametrize("value", [True, np.True_, complex(1, 0), "1"], ids=repr)
def test_equal_only_values_take_no_part_in_ranges(value):
    holder = Item(v=value)
    idx = Index()
    idx.add_object(holder)
    for query in (Q.ge("v", 0), Q.lt("v", 100), Q.gt("v", -math.inf)):
        assert idx.reduced_query(query).collect() == [], query
    assert idx.sorted_by("v", numbers_only=True) == [] and idx.min("v") is None


def test_capture_of_raising_hash_is_absorbed():
    o = Item(v=RaisingHash())
    idx = Index()
    idx.add_object(o)
    assert idx.get_by_attribute(v=[o.v]) == [o]
    assert idx.get_by_attribute(v=[0]) == []


def test_reduce_and_nested_paths_keep_equal_hashes_apart():
    two, big, minus_one, minus_two = Item(v=2), Item(v=2**62), Item(v=-1), Item(v=-2)
    idx = Index()
    idx.add_object_many([two, big, minus_one, minus_two])
    idx.reduce(v=[2, -1])
    assert idx.get_by_attribute(v=[2, 2**62, -1, -2]) == [two, minus_one]
    outer = [Item(inner=o) for o in (two, big, minus_one, minus_two)]
    nested = Index()
    nested.add_object_many(outer)
    assert nested.reduced_query(Q.eq("inner.v", 2**62)).collect() == [outer[1]]
    assert nested.reduced_query(Q.in_("inner.v", [-1, 0])).collect() == [outer[2]]


# (low, high): low < high as Python says, including pairs whose first 79
# significant bits agree (the tree's key), which must be told apart exactly.
ORDERED_PAIRS = [
    (Decimal(1) / 3, Fraction(1, 3)),
    (Decimal("9.99"), 9.99),
    (0.1, np.float32(0.1)),
    (float(2**64), 2**64 + 1),
    (2**100, 2**100 + 1),
    (-(2**100) - 1, -(2**100)),
    (Fraction(2**80 + 1, 2**80), Fraction(2**80 + 3, 2**80)),
    (-Fraction(2**80 + 3, 2**80), -Fraction(2**80 + 1, 2**80)),
    (0, Fraction(1, 2**1100)),
    (Decimal("1e-400"), Decimal("1e-399")),
    (Decimal("1e400"), Decimal("1e401")),
    (Decimal("1e401"), math.inf),
    (-math.inf, -Decimal("1e401")),
    (np.int64(-1), Decimal("-0.5")),
    (np.uint64(2**64 - 2), np.uint64(2**64 - 1)),
    (Decimal("9.99"), Decimal("9.990000000000000000000000001")),
]


@pytest.mark.parametrize("low, high", ORDERED_PAIRS, ids=[f"{a!r}<{b!r}" for a, b in ORDERED_PAIRS])
def test_numbers_order_exactly_as_python_orders_them(low, high):
    plain = [v.item() if isinstance(v, np.generic) else v for v in (low, high)]
    assert plain[0] < plain[1]  # the table itself, numpy scalars as the numbers they are
    lo, hi, other = Item(v=low), Item(v=high), Item(v="x")
    idx = Index()
    idx.add_object_many([hi, other, lo])

    def found(query):
        return idx.reduced_query(query).collect()

    assert found(Q.gt("v", low)) == [hi] and found(Q.ge("v", high)) == [hi]
    assert found(Q.lt("v", high)) == [lo] and found(Q.le("v", low)) == [lo]
    assert found(Q.ge("v", low)) == found(Q.bt("v", low, high)) == [lo, hi]
    assert found(Q.bt("v", low, low)) == [lo] and found(Q.bt("v", high, low)) == []
    assert idx.sorted_by("v") == [lo, hi, other] and idx.sorted_by("v", reverse=True) == [hi, lo, other]
    assert idx.min("v") is low and idx.max("v") is high
    # A view of few objects sorts them directly, by the same rule.
    view = idx.reduced_query(Q.ne("v", "x"))
    assert view.sorted_by("v", reverse=True) == [hi, lo] and view.min("v", where=Q.ge("v", low)) is low
    # Assignments move both across the edge.
    lo.v, hi.v = high, low
    assert found(Q.gt("v", low)) == [lo] and idx.sorted_by("v", numbers_only=True) == [hi, lo]


class EqRaises:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return id(self.error)  # one hash per case: no other test's value shares it

    def __eq__(self, other):
        raise self.error


@pytest.mark.parametrize("error", [ValueError("no =="), KeyboardInterrupt()], ids=repr)
def test_an_eq_that_raises_propagates_and_changes_nothing(error):
    first = EqRaises(error)
    holder = Item(v=first)  # the first of its hash: nothing to compare with
    idx = Index()
    idx.add_object(holder)
    second = EqRaises(error)
    with pytest.raises(type(error)):
        idx.get_by_attribute(v=[second])
    with pytest.raises(type(error)):
        holder.v = second
    assert holder.v is first and idx.get_by_attribute(v=[first]) == [holder]
    with pytest.raises(type(error)):
        Item(v=second)


def test_a_representative_lives_as_long_as_the_values_equal_to_it():
    import gc
    import weakref

    made = [HashesAs(7) for _ in range(3)]
    refs = [weakref.ref(m) for m in made]
    holders = [Item(v=m) for m in made]
    idx = Index()
    idx.add_object_many(holders)
    del made
    # The first value's object stays while the others are equal to it...
    holders[0].v = None
    gc.collect()
    assert idx.get_by_attribute(v=[HashesAs(7)]) == holders[1:]
    # ... and every one goes with the last of them.
    for h in holders:
        h.v = None
    gc.collect()
    assert [r() for r in refs] == [None, None, None]
    assert idx.get_by_attribute(v=[HashesAs(7)]) == []


def test_capturing_a_value_keeps_no_class_alive():
    import gc
    import weakref

    def make():
        class Local:
            def __hash__(self):
                return 1

            def __eq__(self, other):
                return isinstance(other, Local)

        return Local

    cls = make()
    holder = Item(v=cls())
    assert Index().get_by_attribute(v=[cls()]) == []
    ref = weakref.ref(cls)
    holder.v = None
    del cls
    gc.collect()
    assert ref() is None
