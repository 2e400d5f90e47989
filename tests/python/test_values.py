"""How values are captured, shown and compared."""

import enum
import math
import subprocess
import sys

import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q

from conftest import Item, strip_addresses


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
        (2**63, "Unknown"),
        (-(2**63) - 1, "Unknown"),
        (2.5, "Float(2.5)"),
        ("abc", 'Str("abc")'),
        (True, "Unknown"),
        (None, "Unknown"),
        ([1, 2], "Unknown"),
        ({"a": 1}, "Unknown"),
        (IntSub(3), "Unknown"),
        (Color.RED, "Unknown"),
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


@pytest.fixture
def index_of():
    def build(*values):
        objects = [Item(v=v) for v in values]
        idx = Index()
        idx.add_object_many(objects)
        return idx, objects

    return build


def test_equal_hashes_are_equal_values(index_of):
    nan = math.nan
    idx, objs = index_of(1, 1.0, True, -1, -2, 0, 0.0, -0.0, False, [], {}, nan, float("nan"), "1")
    assert idx.get_by_attribute(v=1) == objs[0:3]
    assert idx.get_by_attribute(v=-2) == objs[3:5]
    assert idx.get_by_attribute(v=[0]) == objs[5:11]
    assert idx.get_by_attribute(v=[nan]) == [objs[11]]
    assert idx.get_by_attribute(v="1") == [objs[13]]


def test_capture_of_raising_hash_is_absorbed():
    o = Item(v=RaisingHash())
    idx = Index()
    idx.add_object(o)
    assert idx.get_by_attribute(v=[0]) == [o]
