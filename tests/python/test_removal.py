"""Taking objects out of an index: remove_object, discard_object,
remove_object_many and clear."""

import gc
import os
import subprocess
import sys

import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q

from conftest import Item, found, heap_bytes


@pytest.fixture
def shop(make):
    """Three objects with numbers, strings and a shared nested object."""
    maker = make("maker", name="acme", country="nl")
    other = make("other", name="bolt", country="de")
    objs = {
        "a": make("a", kind="tool", price=10, maker=maker),
        "b": make("b", kind="tool", price=20, maker=maker),
        "c": make("c", kind="toy", price=30, maker=other),
    }
    idx = Index()
    idx.add_object_many(list(objs.values()))
    return idx, objs


def by_keyword(where, **kwargs):
    """get_by_attribute on an index, reduced on a view."""
    if isinstance(where, Index):
        return found(where, **kwargs)
    return [o._key for o in where.reduced(**kwargs).collect()]


# Every way of finding an object, as (label, call on an index or view).
FINDERS = [
    ("keyword", lambda i: by_keyword(i, kind="tool")),
    ("keyword list", lambda i: by_keyword(i, price=[10, 20, 30])),
    ("eq", lambda i: found(i, Q.eq("kind", "tool"))),
    ("ne", lambda i: found(i, Q.ne("kind", "toy"))),
    ("range", lambda i: found(i, Q.bt("price", 0, 100))),
    ("in", lambda i: found(i, Q.in_("price", [10, 20]))),
    ("not", lambda i: found(i, Q.not_(Q.eq("missing", 1)))),
    ("or", lambda i: found(i, Q.or_(Q.lt("price", 15), Q.eq("kind", "toy")))),
    ("dotted", lambda i: found(i, Q.eq("maker.name", "acme"))),
    ("dotted range", lambda i: found(i, Q.ne("maker.country", "xx"))),
    ("collect", lambda i: [o._key for o in i.collect()]),
]


def remove_a(idx, objs):
    idx.remove_object(objs["a"])


def discard_a(idx, objs):
    assert idx.discard_object(objs["a"]) is True


def remove_many_a(idx, objs):
    idx.remove_object_many([objs["a"]])


@pytest.mark.parametrize("remove", [remove_a, discard_a, remove_many_a])
@pytest.mark.parametrize("label, find", FINDERS, ids=[f[0] for f in FINDERS])
def test_a_removed_object_is_found_by_nothing(shop, remove, label, find):
    idx, objs = shop
    old_view = idx.reduced_query(Q.ge("price", 0))
    remove(idx, objs)
    new_view = idx.reduced_query(Q.ge("price", 0))
    for where in (idx, old_view, new_view, old_view.rebase()):
        assert "a" not in find(where)
    # The others are untouched.
    assert "b" in find(idx) or "c" in find(idx)


def test_removal_keeps_the_rest_and_the_object_may_come_back(shop):
    idx, objs = shop
    old_view = idx.reduced(kind="tool")
    idx.remove_object(objs["a"])
    assert found(idx, kind="tool") == ["b"]
    assert found(idx, Q.eq("maker.name", "acme")) == ["b"]
    # An object removed no longer costs the index anything: assignments
    # leave it alone.
    objs["a"].kind = "toy"
    assert found(idx, kind="toy") == ["c"]
    idx.add_object(objs["a"])
    assert found(idx, kind="toy") == ["a", "c"]
    assert found(idx, Q.eq("maker.name", "acme")) == ["a", "b"]
    # An old view's ids are fixed: the object is in it again once it is back.
    assert [o._key for o in old_view.collect()] == ["a", "b"]
    objs["a"].price = 99
    assert found(idx, Q.gt("price", 50)) == ["a"]


def test_inner_objects_leave_with_their_last_holder(shop):
    idx, objs = shop
    idx.remove_object(objs["a"])
    assert found(idx, Q.eq("maker.name", "acme")) == ["b"]
    idx.remove_object(objs["b"])
    assert found(idx, Q.eq("maker.name", "acme")) == []
    assert found(idx, Q.eq("maker.country", "de")) == ["c"]
    # Inner objects change after their holders left: nothing stale answers.
    objs["a"].maker.name = "gone"
    idx.add_object(objs["a"])
    assert found(idx, Q.eq("maker.name", "gone")) == ["a"]
    assert found(idx, Q.eq("maker.name", "acme")) == []


@pytest.mark.parametrize("how", ["remove_object", "discard_object", "remove_object_many"])
def test_an_object_not_held_changes_nothing(shop, how):
    idx, objs = shop
    stranger = Item(_key="x", kind="tool")
    before = [find(idx) for _, find in FINDERS]
    if how == "discard_object":
        assert idx.discard_object(stranger) is False
    else:
        arg = [objs["a"], stranger] if how == "remove_object_many" else stranger
        with pytest.raises(KeyError) as error:
            getattr(idx, how)(arg)
        assert error.value.args == (stranger,)
        assert repr(stranger) in str(error.value)
    assert [find(idx) for _, find in FINDERS] == before
    # The objects still update the index.
    objs["a"].kind = "gadget"
    assert found(idx, kind="gadget") == ["a"]


@pytest.mark.parametrize("call, arg, message", [
    ("remove_object", 5, "Index.remove_object() argument 'obj': expected Indexable, got int"),
    ("discard_object", "x", "Index.discard_object() argument 'obj': expected Indexable, got str"),
    ("remove_object_many", "ab", "Index.remove_object_many() argument 'objs': expected a sequence of Indexable "
                                 "objects, got str"),
    ("remove_object_many", {1}, "Index.remove_object_many() argument 'objs': expected a sequence of Indexable "
                                "objects, got set"),
    ("remove_object_many", [None], "Index.remove_object_many() argument 'objs': expected a sequence of Indexable "
                                   "objects, got NoneType"),
])
def test_bad_arguments_raise_type_error_and_change_nothing(shop, call, arg, message):
    idx, objs = shop
    with pytest.raises(TypeError) as error:
        getattr(idx, call)(arg)
    assert str(error.value) == message
    assert found(idx, kind="tool") == ["a", "b"]


def test_remove_object_many_is_all_or_nothing(shop):
    idx, objs = shop
    with pytest.raises(RuntimeError, match="Already borrowed"):
        idx.remove_object_many([objs["a"], objs["a"]])
    with pytest.raises(TypeError):
        idx.remove_object_many([objs["a"], 3])
    assert found(idx, Q.ge("price", 0)) == ["a", "b", "c"]
    idx.remove_object_many((objs["a"], objs["c"]))
    assert found(idx, Q.ge("price", 0)) == ["b"]
    assert found(idx, Q.eq("maker.country", "de")) == []


def test_clear_empties_the_index_and_its_views(shop):
    idx, objs = shop
    view = idx.reduced(kind="tool")
    idx.clear()
    for where in (idx, view):
        assert all(find(where) == [] for _, find in FINDERS)
    objs["a"].kind = "toy"  # unregistered: costs the index nothing
    idx.clear()  # clearing an empty index is fine
    idx.add_object_many(list(objs.values()))
    assert found(idx, kind="toy") == ["a", "c"]
    assert found(idx, Q.eq("maker.name", "acme")) == ["a", "b"]


def test_removal_after_reduce_leaves_nothing_behind(shop):
    idx, objs = shop
    idx.reduce(kind="toy")  # a and b narrowed away from their value sets
    idx.remove_object(objs["a"])
    idx.remove_object_many([objs["b"], objs["c"]])
    # Tree pairs and nested parents went too: ranges and paths find nothing,
    # even once the objects come back under other values.
    assert found(idx, Q.ge("price", 0)) == []
    assert found(idx, Q.eq("maker.name", "acme")) == []
    objs["a"].price = 11
    idx.add_object(objs["a"])
    assert found(idx, Q.ge("price", 0)) == ["a"]
    assert found(idx, Q.eq("price", 10)) == []
    assert found(idx, Q.eq("maker.name", "acme")) == ["a"]


def test_union_with_brings_back_no_removed_object(shop):
    idx, objs = shop
    other = Index()
    other.add_object_many(list(objs.values()))
    idx.remove_object(objs["a"])
    idx.union_with(other)
    assert found(idx, kind="tool") == ["b"]
    other.remove_object(objs["b"])
    idx.union_with(other)
    assert found(idx, kind="tool") == ["b"]


def test_removed_objects_are_released(shop):
    idx, objs = shop
    import weakref

    class Weak(Indexable):
        __slots__ = ("__weakref__",)

    gone = Weak(kind="tool")
    ref = weakref.ref(gone)
    idx.add_object(gone)
    idx.remove_object(gone)
    del gone
    gc.collect()
    assert ref() is None


def _populate(n):
    inners = [Item(k=i) for i in range(n // 100)]
    return [Item(n=i, f=i / 2, s=f"s{i}", inner=inners[i % len(inners)]) for i in range(n)]


def _one_round(remove):
    """Adds 200,000 objects to a new index and takes them out again: the heap
    bytes filling took, those left afterwards, and the index."""
    objs = _populate(200_000)
    gc.collect()
    empty = heap_bytes()
    idx = Index()
    idx.add_object_many(objs)
    filled = heap_bytes()
    remove(idx, objs)
    gc.collect()
    return filled - empty, heap_bytes() - empty, idx


def _assert_memory_came_back(filled, left):
    # Filling takes some 70 MB here, several of them reference boxes whose
    # pools give their chunks back; what stays must be a small constant.
    assert filled > 20 * 1024 * 1024
    assert left < 512 * 1024


@pytest.mark.parametrize("remove", [
    lambda idx, objs: idx.remove_object_many(objs),
    lambda idx, objs: [idx.remove_object(o) for o in objs],
    lambda idx, objs: idx.clear(),
], ids=["remove_object_many", "remove_object", "clear"])
def test_memory_goes_back_after_removal(remove):
    if heap_bytes() == 0:
        pytest.skip("the allocator in use (a sanitizer's) reports no heap size")
    filled, left, idx = _one_round(remove)
    _assert_memory_came_back(filled, left)
    assert idx.collect() == []


def test_a_table_past_half_a_million_objects_finds_and_gives_back_its_pages():
    # Past half a million objects an index keeps its newer pages in huge-page
    # slabs, apart from the older ones on the heap: slices taken out of both
    # and put back must be found exactly, and emptying must give every slab
    # back.
    if heap_bytes() == 0:
        pytest.skip("the allocator in use (a sanitizer's) reports no heap size")
    n = 600_000
    objs = [Item(n=i) for i in range(n)]
    gc.collect()
    empty = heap_bytes()
    idx = Index()
    idx.add_object_many(objs)

    def numbers(low, high):
        return sorted(o.n for o in idx.reduced_query(Q.bt("n", low, high)).collect())

    out = [(0, 100_000), (550_000, 580_000), (590_000, n)]
    for low, high in out:
        idx.remove_object_many(objs[low:high])
    assert len(idx) == n - 140_000
    assert numbers(99_990, 100_010) == list(range(100_000, 100_011))
    assert numbers(549_995, 590_005) == [*range(549_995, 550_000), *range(580_000, 590_000)]
    for low, high in reversed(out):
        idx.add_object_many(objs[low:high])
    assert len(idx) == n
    assert numbers(0, n) == list(range(n))
    idx.remove_object_many(objs)
    gc.collect()
    assert idx.collect() == []
    assert heap_bytes() - empty < 512 * 1024


def _chunks(first, last, step):
    """Steps adding 1,000 objects at a time, from objs[first:] to objs[last:]."""
    return [("add", lambda o, late, i=i: o[i:i + 1000]) for i in range(first, last + step, step)]


# Ways an index's objects may lie among the ids drawn, and change: added in
# order or backwards, spread thin and then filled in, filled and then
# thinned with a latecomer far beyond, emptied and spread, thinned and
# filled backwards. Each step is (add or remove, which objects of 20,000
# and a latecomer).
ARRANGEMENTS = {
    "ascending": _chunks(0, 19_000, 1000),
    "descending": _chunks(19_000, 0, -1000),
    "spread, then filled": [("add", lambda o, late: o[::500]), ("add", lambda o, late: o)],
    "filled, thinned, a latecomer": [
        ("add", lambda o, late: o),
        ("remove", lambda o, late: [x for k, x in enumerate(o) if k % 700]),
        ("add", lambda o, late: [late]),
    ],
    "emptied, then spread": [
        ("add", lambda o, late: o),
        ("remove", lambda o, late: o),
        ("add", lambda o, late: o[::500]),
    ],
    "thinned, filled backwards": [
        ("add", lambda o, late: o),
        ("remove", lambda o, late: o[:19_000]),
        *_chunks(18_000, 0, -1000),
    ],
}


@pytest.mark.parametrize("arrangement", ARRANGEMENTS)
def test_objects_are_found_however_their_ids_lie(arrangement):
    # Lookups by id take a direct directory while the objects' ids lie
    # close together and a hash map where they are spread out; every
    # arrangement passes through one or both, and every way of reaching an
    # object must agree with what was added.
    objs = [Item(n=i) for i in range(20_000)]
    for _ in range(200_000):  # ids drawn elsewhere before the latecomer's
        Item()
    late = Item(n=-1)
    idx = Index()
    held = {}
    for step, (change, which) in enumerate(ARRANGEMENTS[arrangement]):
        chunk = which(objs, late)
        if change == "add":
            idx.add_object_many(chunk)
            held.update((id(o), o) for o in chunk)
        else:
            idx.remove_object_many(chunk)
            for o in chunk:
                del held[id(o)]
        want = sorted(held)
        assert sorted(map(id, idx.collect())) == want, step
        assert sorted(map(id, idx)) == want, step
        assert len(idx) == len(held)
        assert [o in idx for o in [*objs, late]] == [id(o) in held for o in [*objs, late]], step
        middle = sorted(o.n for o in held.values() if 9_000 <= o.n <= 11_000)
        assert sorted(o.n for o in idx.reduced_query(Q.bt("n", 9_000, 11_000)).collect()) == middle, step


# In a fresh process no earlier test can have left the box pools at a peak
# that this round stays under.
FIRST_ROUND_IN_FRESH_PROCESS = """
import sys
sys.path.insert(0, sys.argv[1])
from test_removal import _one_round

filled, left, _ = _one_round(lambda idx, objs: idx.remove_object_many(objs))
print(filled, left)
"""


def test_memory_goes_back_after_the_first_round_in_a_fresh_process():
    if heap_bytes() == 0:
        pytest.skip("the allocator in use (a sanitizer's) reports no heap size")
    run = subprocess.run([sys.executable, "-c", FIRST_ROUND_IN_FRESH_PROCESS, os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    _assert_memory_came_back(*map(int, run.stdout.split()))

KEYBOARD_INTERRUPT_DURING_REMOVAL = """
import signal
from Quorvane import Index, Indexable, PyQueryExpr as Q

held = [Indexable(a=i % 7, n=i, inner=Indexable(k=i % 3)) for i in range(200_000)]
idx = Index()
idx.add_object_many(held)
idx.reduce(a=[0, 1, 2, 3, 4, 5])  # a=6 narrowed away: undo must keep it so
view = idx.reduced_query(Q.eq("n", 1))  # held[1] alone: a cheap check for the handler

def state():
    return ([len(idx.get_by_attribute(a=v)) for v in range(7)], len(idx.reduced_query(Q.ge("n", 0)).collect()),
            len(idx.reduced_query(Q.eq("inner.k", 1)).collect()), len(view.reduced(a=1).collect()))

def handler(signum, frame):
    # Raises once removal has begun: the view no longer finds held[1].
    if not view.reduced(a=1).collect():
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

before = state()
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
try:
    idx.remove_object_many(held)
    print("completed")
except KeyboardInterrupt:
    print("interrupted")
signal.setitimer(signal.ITIMER_REAL, 0)
print(state() == before)
held[1].a = 6  # still registered: the index follows
print(held[1] in idx.get_by_attribute(a=6))
"""


def test_keyboard_interrupt_during_remove_object_many_leaves_everything():
    run = subprocess.run([sys.executable, "-c", KEYBOARD_INTERRUPT_DURING_REMOVAL], capture_output=True, text=True,
                         timeout=300)
    assert run.stdout.split() == ["interrupted", "True", "True"], run.stdout + run.stderr


# Interrupts a batch between two of its slices, once `begun()` says the first
# has gone through; prints "interrupted" (or "completed"), then `state()`
# compared with what it was before.
INTERRUPTED_BATCH = """
import signal
from Quorvane import Index, Indexable, PyQueryExpr as Q

def found(query):
    return len(idx.reduced_query(query).collect())

{setup}
before = state()

def handler(signum, frame):
    if begun():
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
try:
    {call}
    print("completed")
except KeyboardInterrupt:
    print("interrupted")
signal.setitimer(signal.ITIMER_REAL, 0)
print(state() == before or (before, state()))
"""

INTERRUPTED_BATCHES = {
    # The objects' snapshots of the inner object say "old"; it says "new" now.
    "removal keeps nested snapshots": ("""
inner = Indexable(x="old")
held = [Indexable(ref=inner, n=i) for i in range(20000)]
idx = Index()
idx.add_object_many(held)
inner.x = "new"
view = idx.reduced_query(Q.eq("n", 1))
begun = lambda: not view.reduced(n=1).collect()
state = lambda: (len(idx), found(Q.eq("ref.x", "old")), found(Q.eq("ref.x", "new")))
""", "idx.remove_object_many(held)"),
    # Newcomers bring a snapshot saying "new" for the inner object the index
    # holds as "old".
    "addition keeps nested snapshots": ("""
inner = Indexable(x="old")
idx = Index()
idx.add_object_many([Indexable(ref=inner, n=i) for i in range(10)])
inner.x = "new"
batch = [Indexable(ref=inner, n=i) for i in range(10, 20000)]
view = idx.reduced_query(Q.and_())  # answers while the index is borrowed for the call
begun = lambda: bool(view.reduced_query(Q.eq("ref.x", "new")).collect())
state = lambda: (len(idx), found(Q.eq("ref.x", "old")), found(Q.eq("ref.x", "new")))
""", "idx.add_object_many(batch)"),
    # The first slice takes out every holder of v, a narrowed attribute whose
    # ranges a value set would answer were it not marked narrowed: True
    # shares the set of 1, with as many holders as the narrowed-away 1s.
    "removal keeps a narrowing": ("""
ones = [Indexable(v=1, n=i) for i in range(64)]
trues = [Indexable(v=True, n=64 + i) for i in range(64)]
spread = [Indexable(v=1000 + i, n=128 + i) for i in range(200)]  # a tree, not runs
held = ones + trues + spread + [Indexable(n=i) for i in range(328, 20000)]
idx = Index()
idx.add_object_many(held)
idx.reduce(n=list(range(64, 20000)))
view = idx.reduced_query(Q.eq("n", 100))
begun = lambda: not view.reduced(n=100).collect()
def state():
    got = idx.reduced_query(Q.bt("v", 1, 2)).collect()
    return len(idx), sum(o in ones for o in got), sum(o in trues for o in got), found(Q.eq("v", 1))
""", "idx.remove_object_many(held)"),
}


@pytest.mark.parametrize("setup, call", INTERRUPTED_BATCHES.values(), ids=INTERRUPTED_BATCHES.keys())
def test_an_interrupted_batch_leaves_snapshots_and_narrowing_as_they_were(setup, call):
    script = INTERRUPTED_BATCH.format(setup=setup, call=call)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.stdout.split("\n", 1) == ["interrupted", "True\n"], run.stdout + run.stderr


# The members come back with the values: every answer that starts from the
# members (iteration, ne, not_) lists each held object again.
INTERRUPTED_REMOVAL_KEEPS_THE_MEMBERS = """
import signal
from Quorvane import Index, Indexable, PyQueryExpr as Q

held = [Indexable(a=i % 7, n=i) for i in range(200_000)]
idx = Index()
idx.add_object_many(held)
view = idx.reduced_query(Q.eq("n", 1))  # held[1] alone: a cheap check for the handler

def handler(signum, frame):
    # Raises once removal has begun: the view no longer finds held[1].
    if not view.reduced(a=1).collect():
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
try:
    idx.remove_object_many(held)
    print("completed")
except KeyboardInterrupt:
    print("interrupted")
signal.setitimer(signal.ITIMER_REAL, 0)
print(list(idx) == held)
print(idx.reduced_query(Q.ne("a", 99)).collect() == held)
print(idx.reduced_query(Q.not_(Q.eq("a", 0))).collect() == [o for o in held if o.a != 0])
"""


def test_interrupted_remove_object_many_puts_the_members_back():
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_REMOVAL_KEEPS_THE_MEMBERS], capture_output=True,
                         text=True, timeout=300)
    assert run.stdout.split() == ["interrupted", "True", "True", "True"], run.stdout + run.stderr
