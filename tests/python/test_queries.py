"""Query evaluation checked against a recomputation from the objects."""

import enum
import itertools
import math
import subprocess
import sys
import random

import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q

from conftest import Item
from model import build, select

POOL = [0, 1, -1, 2, 3, 5, 7, 10, 2**62, -(2**63), 2**63 - 1, 2**70, 0.0, -0.0, 1.0, 2.5, -3.5, 1e300,
        math.inf, -math.inf, 5e-324, True, False, None, "a", "b", "", [1], (1, 2)]


def dataset(seed, size=2000):
    rng = random.Random(seed)
    suppliers = [Item(x=rng.choice(POOL[:12]), y=rng.choice("abc"),
                      deep=Item(z=rng.randrange(4))) for _ in range(30)]
    objects = []
    for _ in range(size):
        attrs = {}
        for name in ("n", "m", "s"):
            if rng.random() < 0.9:
                attrs[name] = rng.choice(POOL) if name != "s" else rng.choice("abcd")
        if rng.random() < 0.8:
            attrs["inner"] = rng.choice(suppliers)
        objects.append(Item(**attrs))
    return objects


def random_leaf(rng):
    path = rng.choice(["n", "m", "s", "inner.x", "inner.y", "inner.deep.z", "missing", "inner.missing"])
    op = rng.choice(["eq", "ne", "gt", "ge", "lt", "le", "bt", "in_"])
    value = lambda: rng.choice(POOL + ["c", "d"])  # noqa: E731
    if op == "bt":
        return (op, path, value(), value())
    if op == "in_":
        return (op, path, [value() for _ in range(rng.randrange(4))])
    return (op, path, value())


def random_tree(rng, depth=0):
    if depth > 2 or rng.random() < 0.4:
        return random_leaf(rng)
    op = rng.choice(["and_", "or_", "not_"])
    if op == "not_":
        return (op, random_tree(rng, depth + 1))
    return (op, *(random_tree(rng, depth + 1) for _ in range(rng.randrange(4))))


@pytest.fixture(scope="module")
def indexed():
    objects = dataset(7)
    idx = Index()
    idx.add_object_many(objects[:1000])
    for o in objects[1000:]:
        idx.add_object(o)
    return idx, objects


@pytest.mark.parametrize("seed", range(4))
def test_random_queries_match_recomputation(indexed, seed):
    idx, objects = indexed
    rng = random.Random(seed)
    for _ in range(50):
        tree = random_tree(rng)
        assert idx.reduced_query(build(tree)).collect() == select(objects, tree), tree


def build_with_operators(tree):
    """The tree written with `&`, `|` and `~` wherever it has operands to join."""
    import functools
    import operator

    op = tree[0]
    if op in ("and_", "or_") and len(tree) > 1:
        join = operator.and_ if op == "and_" else operator.or_
        return functools.reduce(join, (build_with_operators(t) for t in tree[1:]))
    if op == "not_":
        return ~build_with_operators(tree[1])
    return build(tree)


@pytest.mark.parametrize("seed", range(2))
def test_operator_built_queries_answer_as_function_built_ones(indexed, seed):
    idx, objects = indexed
    rng = random.Random(200 + seed)
    for _ in range(40):
        tree = random_tree(rng)
        expected = select(objects, tree)
        assert idx.reduced_query(build_with_operators(tree)).collect() == expected, tree
        assert idx.reduced_query(build(tree)).collect() == expected, tree


@pytest.mark.parametrize("seed", range(3))
def test_random_queries_on_a_view_match_recomputation(indexed, seed):
    idx, objects = indexed
    rng = random.Random(100 + seed)
    view = idx.reduced(s=["a", "b"])
    members = [o for o in objects if getattr(o, "s", None) in ("a", "b")]
    assert view.collect() == members
    for _ in range(40):
        tree = random_tree(rng)
        assert view.reduced_query(build(tree)).collect() == select(members, tree), tree


@pytest.fixture
def small():
    objects = [Item(a=1), Item(a=1.0), Item(a=True), Item(a=5), Item(a=10), Item(a="x"), Item(b=1)]
    idx = Index()
    idx.add_object_many(objects)
    return idx, objects


@pytest.mark.parametrize(
    "query, expected",
    [
        (Q.eq("missing", 1), []),
        (Q.ne("missing", 1), [0, 1, 2, 3, 4, 5, 6]),
        (Q.and_(), [0, 1, 2, 3, 4, 5, 6]),
        (Q.or_(), []),
        (Q.not_(Q.and_()), []),
        (Q.not_(Q.or_()), [0, 1, 2, 3, 4, 5, 6]),
        (Q.in_("a", []), []),
        (Q.in_("a", [5, 5]), [3]),
        (Q.eq("a", 1), [0, 1, 2]),
        (Q.ge("a", 1), [0, 1, 3, 4]),
        (Q.gt("a", 5), [4]),
        (Q.ge("a", 5), [3, 4]),
        (Q.lt("a", 5), [0, 1]),
        (Q.le("a", 5), [0, 1, 3]),
        (Q.bt("a", 1, 10), [0, 1, 3, 4]),
        (Q.bt("a", 10, 1), []),
        (Q.gt("a", "x"), []),
        (Q.lt("a", "x"), []),
        (Q.gt("a", True), []),
        (Q.gt("a", Item()), []),
        (Q.bt("a", 1, "z"), []),
        (Q.bt("a", None, 5), []),
        (Q.gt("a", math.nan), []),
        (Q.bt("a", math.nan, 10), []),
        (Q.and_(Q.eq("missing", 1), Q.gt("a", Item())), []),
        (Q.ne("a", 1), [3, 4, 5, 6]),
        (Q.eq(".a", 1), []),
    ],
)
def test_query_edge_cases(small, query, expected):
    idx, objects = small
    assert idx.reduced_query(query).collect() == [objects[i] for i in expected]


def test_indexable_value_matches_by_identity():
    target, other = Item(), Item()
    holders = [Item(a=target), Item(a=other)]
    idx = Index()
    idx.add_object_many(holders)
    assert idx.reduced_query(Q.eq("a", target)).collect() == [holders[0]]


def test_nan_is_found_by_identity_but_never_by_range():
    nan = math.nan
    objects = [Item(a=nan), Item(a=float("nan")), Item(a=1.0)]
    idx = Index()
    idx.add_object_many(objects)
    assert idx.reduced_query(Q.eq("a", nan)).collect() == [objects[0]]
    for query in (Q.gt("a", 0), Q.lt("a", 0), Q.ge("a", -math.inf), Q.le("a", math.inf)):
        assert nan not in [o.a for o in idx.reduced_query(query).collect()]


def _moved_number(rng, value):
    """Mostly a nearby number (the same leaf or subtree of the tree), now and
    then a far one, a float, True, NaN or a str."""
    r = rng.random()
    if r < 0.7 and isinstance(value, int) and not isinstance(value, bool):
        return value + rng.randint(-3, 3)
    if r < 0.8:
        return rng.randint(-500, 500)
    if r < 0.88:
        return rng.randint(-500, 500) + 0.5
    return rng.choice([True, math.nan, "text", 7.0])


@pytest.mark.parametrize("seed", [1, 2])
def test_numbers_moved_by_assignment_keep_ranges_and_equality_exact(seed):
    rng = random.Random(seed)
    objects = [Item(n=rng.randint(-500, 500)) for _ in range(3000)]
    idx = Index()
    idx.add_object_many(objects)

    def numeric(v):  # what ranges take: no bool, no NaN
        return type(v) in (int, float) and not math.isnan(v)

    for step in range(6000):
        o = rng.choice(objects)
        o.n = _moved_number(rng, o.n)
        if step % 1000 == 999:
            for low, high in [(-600, 600), (-20, 20), (100, 103), (-3, -3), (0.5, 0.5)]:
                want = [x for x in objects if numeric(x.n) and low <= x.n <= high]
                assert idx.reduced_query(Q.bt("n", low, high)).collect() == want, (step, low, high)
            want = [x for x in objects if numeric(x.n) and x.n > 250]
            assert idx.reduced_query(Q.gt("n", 250)).collect() == want
            for value in (1, 7, 0.5):
                assert idx.get_by_attribute(n=value) == [x for x in objects if x.n == value]


def test_floats_keep_every_significant_bit():
    above_one, big = Item(a=1 + 2**-52), Item(a=float(2**53 + 2))
    idx = Index()
    idx.add_object_many([Item(a=1.0), above_one, big, Item(a=2**53 + 1)])
    assert idx.reduced_query(Q.gt("a", 1.0)).collect()[0] is above_one
    assert big in idx.reduced_query(Q.ge("a", 2**53 + 2)).collect()
    assert idx.reduced_query(Q.bt("a", 2**53 + 2, 2**53 + 2)).collect() == [big]


def test_reduce_then_assignments_keep_ranges_and_paths_exact():
    inner_a, inner_b = Item(city="Oslo"), Item(city="Rome")
    kept, dropped, other = Item(n=1, tag="k", at=inner_a), Item(n=2, tag="d", at=inner_a), Item(n=3, tag="o")
    idx = Index()
    idx.add_object_many([kept, dropped, other])
    idx.reduce(tag="k")
    dropped.n = 20
    kept.n = 10
    dropped.at = inner_b
    assert idx.reduced_query(Q.bt("n", 1, 2)).collect() == []
    assert idx.reduced_query(Q.ge("n", 10)).collect() == [kept, dropped]
    assert idx.reduced_query(Q.lt("n", 5)).collect() == [other]
    assert idx.reduced_query(Q.eq("at.city", "Oslo")).collect() == [kept]
    assert idx.reduced_query(Q.eq("at.city", "Rome")).collect() == [dropped]
    assert idx.get_by_attribute(n=20) == [dropped]  # found again under its new value


def test_deep_query_is_evaluated_or_refused():
    idx = Index()
    o = Item(a=1)
    idx.add_object(o)
    e = Q.eq("a", 1)
    depth = 1
    try:
        while depth < 100_000:
            e = Q.not_(e)
            depth += 1
    except RecursionError:
        pass
    expected = [o] if depth % 2 == 1 else []
    assert idx.reduced_query(e).collect() == expected


# Numbers whose hashes collide with each other or with values that take no
# part in ranges (True beside 1, 2**61 and 2**70 beside 1 and 512, 0.5 beside
# 2**60): wide ranges over few distinct numbers, thousands of pairs each, must
# still select by number alone, also once reduce or a union changed the sets.
COLLIDING = [1, True, 1.0, 2**61, -1, -2, 0.5, 2**60, 512, 2**70, 3, 2.5, None, "a"]
WIDE_RANGES = [("ge", "v", -2), ("lt", "v", 600), ("bt", "v", -1, 2**60), ("gt", "v", 0), ("le", "v", 1),
               ("bt", "v", 1, 1), ("ge", "v", 2**61)]


@pytest.fixture(scope="module")
def colliding():
    rng = random.Random(5)
    return [Item(v=rng.choice(COLLIDING), k=rng.choice("xyz")) for _ in range(12000)]


@pytest.mark.parametrize("narrowing", ["none", "reduce", "union"])
def test_wide_ranges_over_colliding_numbers_match_recomputation(colliding, narrowing):
    idx = Index()
    members = colliding
    eq_sees = colliding
    if narrowing == "union":
        members = colliding[:6000]
        idx.add_object_many(members)
        other = Index()
        other.add_object_many(colliding[6000:])
        idx.union_with(other)
    else:
        idx.add_object_many(colliding)
    if narrowing == "reduce":
        idx.reduce(k=["x", "y"])
        eq_sees = [o for o in colliding if o.k in "xy"]
    for rng_tree in WIDE_RANGES:
        assert idx.reduced_query(build(rng_tree)).collect() == select(members, rng_tree), rng_tree
        for k in "xz":
            tree = ("and_", rng_tree, ("eq", "k", k))
            keep = {id(o) for o in select(eq_sees, ("eq", "k", k))}
            expected = [o for o in select(members, rng_tree) if id(o) in keep]
            assert idx.reduced_query(build(tree)).collect() == expected, tree


def test_range_after_reduce_when_a_narrowed_set_has_the_numbers_count():
    # After reduce the set under hash(1) keeps 3000 holders of 1 and 2000 of
    # True: as many ids as the 5000 holders of the number 1, but not the same.
    ones_kept = [Item(v=1, k="x") for _ in range(3000)]
    ones_dropped = [Item(v=1, k="z") for _ in range(2000)]
    trues = [Item(v=True, k="x") for _ in range(2000)]
    idx = Index()
    idx.add_object_many(ones_kept + ones_dropped + trues)
    idx.reduce(k="x")
    assert idx.reduced_query(Q.bt("v", 1, 1)).collect() == ones_kept + ones_dropped


@pytest.mark.parametrize("tree", [
    ("and_", ("lt", "n", 10), ("in_", "tag", ["a", "b"])),
    ("and_", ("in_", "tag", ["b", "a", "zz"]), ("le", "n", 9)),
    ("and_", ("bt", "n", 0, 9), ("in_", "tag", ["a", "b"]), ("ne", "tag", "zz")),
], ids=["range-first", "set-first", "three-operands"])
def test_a_small_range_with_several_stored_sets_uses_them_all(tree):
    # The range (10 ids) is smaller than the sets (50 each), so it goes first
    # and is confined to the sets it meets: all of them, not only the first.
    objects = [Item(n=i, tag="ab"[i % 2]) for i in range(100)]
    idx = Index()
    idx.add_object_many(objects)
    assert idx.reduced_query(build(tree)).collect() == select(objects, tree) == objects[:10]


@pytest.mark.parametrize("tree", [
    ("and_", ("eq", "s", "a"), ("eq", "t", 1)),
    ("and_", ("eq", "t", 2), ("eq", "s", "b"), ("eq", "u", "x")),
    ("and_", ("eq", "u", "y"), ("eq", "t", 0), ("eq", "s", "c"), ("eq", "v", True)),
    ("and_", ("eq", "s", "a"), ("eq", "t", 1), ("lt", "n", 300)),
    ("and_", ("eq", "s", "d"), ("in_", "t", [0, 2])),
], ids=["two", "three", "four", "with-a-range", "with-a-union"])
@pytest.mark.parametrize("where", ["index", "view"])
def test_equalities_together_keep_only_objects_holding_every_value(tree, where):
    # Every value set here is large, so the first two that open the answer
    # are intersected together: each term must still take its part.
    objects = [Item(n=i, s="abcd"[i % 4], t=i % 3, u="xy"[i % 5 == 0], v=i % 7 == 0) for i in range(600)]
    idx = Index()
    idx.add_object_many(objects)
    source, members = idx, objects
    if where == "view":
        source, members = idx.reduced_query(Q.ge("n", 50)), objects[50:]
    assert source.reduced_query(build(tree)).collect() == select(members, tree)
    assert select(members, tree), "the case must find something"


# A long And: its operands are ordered by their sizes in n log n, and the
# evaluation lets signal handlers run (every third call of the handler
# raises, which it can only do while the query is running if handlers run
# during it). Before the handler, the answer is checked against the objects.
LONG_AND = """
import signal, sys
from Quorvane import Index, Indexable, PyQueryExpr as Q

held = [Indexable(a=i % 3) for i in range(30_000)]
idx = Index()
idx.add_object_many(held)
query = Q.and_(*([Q.ne("a", 99)] * 200_000 + [Q.eq("a", 1)] * 200_000))
print(idx.reduced_query(query).collect() == [o for o in held if o.a == 1])

class Interrupted(Exception):
    pass

calls = 0
def handler(signum, frame):
    global calls
    calls += 1
    if calls % 3 == 0:
        raise Interrupted

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    idx.reduced_query(query)
    outcome = "completed"
except Interrupted:
    outcome = "interrupted"
signal.setitimer(signal.ITIMER_REAL, 0)
print(outcome)
print(len(idx.reduced_query(Q.and_(Q.eq("a", 1), Q.ne("a", 99)))) == 10_000)

# Handlers that change the index while the query pauses: the answer is
# the one after the last change, not a mix of before and after.
# (Every tenth call: the first few come while the operands are planned.)
calls = changes = 0
def changer(signum, frame):
    global calls, changes
    calls += 1
    if calls % 10 == 0 and changes < 2:
        held[3 * changes + 1].a = 2
        changes += 1

signal.signal(signal.SIGALRM, changer)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
found = idx.reduced_query(query).collect()
signal.setitimer(signal.ITIMER_REAL, 0)
print(changes > 0, found == [o for o in held if o.a == 1])
"""


def test_a_long_and_is_evaluated_quickly_and_hears_signals():
    run = subprocess.run([sys.executable, "-c", LONG_AND], capture_output=True, text=True, timeout=60)
    assert run.stdout.split() == ["True", "interrupted", "True", "True", "True"], run.stdout + run.stderr


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 1000


RANGE_VALUES = [0, 1, 2, 3, 6, 7, -1, -4, 1000, 10**6, 2**62, -(2**63), 2**63 - 1, 2**64, 2**70, 1.0, 3.0, 2.5,
                -4.0, 2.0**62, 1e300, -math.inf, math.nan, True, False, Level.HIGH, None, "a", (1,)]
RANGES = [range(10), range(0), range(5, 0), range(-4, 8, 3), range(10, -10, -2), range(7, 8), range(1000, 1001),
          range(2**62, 2**63 - 1, 2**60), range(-(2**63), 2**63 - 1), range(-(2**63), 2**63 - 1, 3),
          range(2**63 - 2, 2**63 - 1), range(2**63 - 1, -(2**63), -(2**62)), range(10**6, -10**6, -7),
          range(2**64, 2**64 + 3), range(2**70 - 1, 2**70 + 2)]


def equals_a_number_of(value, numbers):
    """Whether the value equals one of the range's numbers, as == says."""
    if isinstance(value, int):
        return int(value) in numbers
    return isinstance(value, float) and math.isfinite(value) and value.is_integer() and int(value) in numbers


@pytest.fixture(scope="module")
def range_indexed():
    objects = [Item(a=v, n=i, inner=Item(a=v)) for i, v in enumerate(RANGE_VALUES * 3)]
    idx = Index()
    idx.add_object_many(objects)
    return idx, objects


@pytest.mark.parametrize("numbers", RANGES, ids=repr)
def test_in_over_a_range_selects_what_its_numbers_select(range_indexed, numbers):
    # A range of ints is kept as its bounds: short ones look each number up,
    # long ones test each stored value; either way as the list of them would.
    idx, objects = range_indexed
    expected = [o for o in objects if equals_a_number_of(o.a, numbers)]
    query = Q.in_("a", numbers)
    assert idx.reduced_query(query).collect() == expected
    assert idx.reduced_query(Q.in_("inner.a", numbers)).collect() == expected
    assert idx.reduced_query(Q.and_(query, Q.ge("n", 30))).collect() == [o for o in expected if o.n >= 30]
    assert idx.reduced_query(Q.not_(query)).collect() == [o for o in objects if o not in expected]
    assert idx.sorted_by("n", reverse=True, limit=2, where=query) == expected[::-1][:2]
    short = list(itertools.islice(numbers, 100))
    if len(short) < 100:
        assert idx.reduced_query(Q.in_("a", short)).collect() == expected
