"""Index: adding objects, live updates, listing and union."""

import gc
import itertools
import os
import random
import subprocess
import sys
import threading

import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q

from conftest import Item, found, heap_bytes


def test_new_index_is_empty():
    idx = Index()
    assert idx.collect() == [] and idx.get_by_attribute(a=1) == []
    assert idx.reduced_query(Q.ne("a", 1)).collect() == []


def test_assignment_moves_the_object_in_every_registered_index(make):
    o, other = make("o", a=1), make("other", a=1)
    first, second = Index(), Index()
    first.add_object_many([o, other])
    second.add_object(o)
    o.a = 2
    for idx in (first, second):
        assert o not in idx.get_by_attribute(a=1)
        assert idx.get_by_attribute(a=2) == [o]
        assert found(idx, Q.ge("a", 2)) == ["o"]
    assert found(first, Q.le("a", 1)) == ["other"]


def test_private_attributes_are_held_but_not_indexed():
    o = Item(_secret=1)
    idx = Index()
    idx.add_object(o)
    o._other = 2
    assert idx.collect() == [o]
    assert idx.get_by_attribute(_secret=1) == [] and idx.get_by_attribute(_other=2) == []


def test_object_added_twice_is_held_once_and_stays_current():
    o = Item(a=1)
    idx = Index()
    idx.add_object(o)
    idx.add_object(o)
    assert idx.collect() == [o] and idx.get_by_attribute(a=1) == [o]
    o.a = 2
    assert idx.get_by_attribute(a=1) == [] and idx.get_by_attribute(a=2) == [o]
    assert idx.reduced_query(Q.eq("a", 1)).collect() == []
    assert idx.reduced_query(Q.gt("a", 1)).collect() == [o]


def test_adding_an_object_again_keeps_one_registration():
    o = Item(a=1)
    idx = Index()
    idx.add_object(o)
    before = heap_bytes()
    for _ in range(3000):
        idx.add_object(o)
    # One more registration per re-add would take 24 bytes each.
    assert heap_bytes() - before < 16 * 1024
    o.a = 2
    assert idx.get_by_attribute(a=2) == [o] and idx.get_by_attribute(a=1) == []


def test_setting_the_same_value_keeps_the_object_found():
    o = Item(a=5)
    idx = Index()
    idx.add_object(o)
    o.a = 5
    o.a = 5.0
    assert idx.get_by_attribute(a=5) == [o] and idx.reduced_query(Q.bt("a", 5, 5)).collect() == [o]


def test_index_holds_its_objects_but_objects_do_not_hold_the_index():
    o = Item(a=1)
    base = sys.getrefcount(o)
    idx = Index()
    idx.add_object(o)
    assert sys.getrefcount(o) == base + 1
    del idx
    gc.collect()
    assert sys.getrefcount(o) == base
    o.a = 2  # the dead registration is skipped
    fresh = Index()
    fresh.add_object(o)
    assert fresh.get_by_attribute(a=2) == [o]


def test_add_object_many_accepts_any_sequence():
    objs = [Item(a=i % 2) for i in range(6)]
    idx = Index()
    idx.add_object_many([])
    idx.add_object_many(tuple(objs[:3]))
    idx.add_object_many(objs[3:])
    assert idx.collect() == objs
    assert idx.get_by_attribute(a=1) == objs[1::2]


@pytest.mark.parametrize("claimed", [sys.maxsize, 2**40, 0])
def test_add_object_many_does_not_trust_the_length(claimed):
    class Claims:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return claimed

        def __getitem__(self, i):
            return self.items[i]

    objs = [Item(a=1), Item(a=2), Item(a=1)]
    idx = Index()
    idx.add_object_many(Claims(objs))
    assert idx.collect() == objs and idx.get_by_attribute(a=1) == objs[::2]


def test_collect_lists_in_creation_order():
    first, second = Item(), Item()
    idx = Index()
    idx.add_object(second)
    idx.add_object(first)
    assert idx.collect() == [first, second]


def test_union_adds_other_sets_and_values(make):
    o1, o2 = make("o1", x=1), make("o2", x=1)
    a, b = Index(), Index()
    a.add_object_many([o1, o2])
    b.add_object_many([o1, o2])
    a.reduce(x=2)  # every set of `a` is now empty, entries kept
    o1.x = 5       # `a` loses its entry for 1 altogether
    a.union_with(b)
    assert found(a, x=1) == ["o2"] and found(a, x=5) == ["o1"]


def test_union_gives_missing_attributes_without_foreign_objects():
    a, b = Index(), Index()
    a.add_object(Item(x=1))
    b.add_object(Item(y=1))
    a.union_with(b)
    assert a.get_by_attribute(y=1) == []  # the object itself is not in `a`
    assert len(a.collect()) == 1


def test_union_then_assignment_leaves_no_stale_copy():
    o = Item(x=1)
    a, b = Index(), Index()
    a.add_object(o)
    b.add_object(o)
    a.union_with(b)
    o.x = 2
    assert a.get_by_attribute(x=1) == [] and a.get_by_attribute(x=2) == [o]


def test_union_takes_only_ids_of_objects_it_holds():
    o = Item(v=1)
    a, b = Index(), Index()
    a.add_object(o)
    b.union_with(a)  # b does not hold o: nothing would keep o's id there current
    o.v = 2
    a.union_with(b)
    assert a.get_by_attribute(v=1) == [] and a.get_by_attribute(v=2) == [o]
    b.add_object(o)
    assert b.get_by_attribute(v=1) == [] and b.get_by_attribute(v=2) == [o]


def test_union_refuses_an_object_another_call_holds():
    # A batch addition holds its objects exclusively while it iterates its
    # argument; a union meeting one of them then must not copy its entries.
    o = Item(v=1)
    a, b, c = Index(), Index(), Index()
    a.add_object(o)
    b.add_object(o)
    a.reduce(v=99)
    refused = []

    def batch():
        yield o
        try:
            a.union_with(b)
        except RuntimeError as error:
            refused.append(str(error))
        yield Item(v=2)

    class Batch(list):
        def __iter__(self):
            return batch()

    c.add_object_many(Batch())
    assert refused == ["Already mutably borrowed"]
    assert a.get_by_attribute(v=1) == []  # the refused union changed nothing
    a.union_with(b)
    assert a.get_by_attribute(v=1) == [o]


def run_threads(targets, timeout=60):
    errors = []

    def guard(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)
        return run

    threads = [threading.Thread(target=guard(t)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "threads did not finish: deadlock"
    assert not errors, errors


def test_crossed_unions_do_not_deadlock():
    a, b = Index(), Index()
    a.add_object_many([Item(x=i) for i in range(50)])
    b.add_object_many([Item(x=i) for i in range(50)])

    def unite(left, right):
        def run():
            for _ in range(300):
                try:
                    left.union_with(right)
                except RuntimeError:
                    pass  # the other call holds one of the two: a borrow conflict, not a wait
        return run

    run_threads([unite(a, b), unite(b, a)])
    assert len(a.get_by_attribute(x=3)) == 1


def test_threads_mixing_assignments_reads_additions_and_unions():
    shared = [Item(n=i, tag=i % 3) for i in range(40)]
    indexes = [Index(), Index()]
    for idx in indexes:
        idx.add_object_many(shared)
    conflicts = []

    def writer(offset):
        def run():
            for round_ in range(200):
                for o in shared[offset::4]:
                    try:
                        o.n = round_
                        o.tag = (round_ + offset) % 3
                    except RuntimeError:
                        conflicts.append(1)
        return run

    def reader():
        for _ in range(300):
            try:
                for idx in indexes:
                    idx.get_by_attribute(tag=[0, 1])
                    idx.reduced_query(Q.and_(Q.ge("n", 10), Q.ne("tag", 2))).collect()
                [o.n for o in shared]
            except RuntimeError:  # a borrow held by another thread's call
                conflicts.append(1)

    def adder():
        for _ in range(50):
            extra = Index()
            extra.add_object_many([Item(n=1)])
            try:
                indexes[0].union_with(extra)
            except RuntimeError:
                conflicts.append(1)

    run_threads([writer(0), writer(1), writer(2), writer(3), reader, reader, adder])
    for idx in indexes:
        for o in shared:
            assert o in idx.get_by_attribute(n=o.n, tag=o.tag)
            assert o in idx.reduced_query(Q.bt("n", o.n, o.n)).collect()


def test_unions_between_indexes_under_assignment_leave_no_stale_value():
    # An assignment updates its indexes one after the other: a union taken
    # between two of those updates must not copy the old value back. Every
    # value is assigned once, so no later assignment hides a stale entry.
    objects = [Item(v=0) for _ in range(10)]
    indexes = [Index() for _ in range(12)]
    for idx in indexes:
        idx.add_object_many(objects)
    history = [[0] for _ in objects]
    fresh = itertools.count(1)
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)

    def assign(seed):
        def run():
            rng = random.Random(seed)
            for _ in range(20000):
                k = rng.randrange(len(objects))
                value = next(fresh)
                try:
                    objects[k].v = value
                except RuntimeError:
                    continue
                history[k].append(value)
        return run

    def unite(seed):
        def run():
            rng = random.Random(seed)
            for _ in range(20000):
                left, right = rng.sample(indexes, 2)
                try:
                    left.union_with(right)
                except RuntimeError:
                    pass  # an object or index in use: the union is refused whole
        return run

    try:
        run_threads([assign(1), assign(2), unite(3), unite(4), unite(5)])
    finally:
        sys.setswitchinterval(previous)
    stale = [(i, k) for i, idx in enumerate(indexes) for k, o in enumerate(objects)
             if o in idx.get_by_attribute(v=history[k][:-1])]
    assert stale == []
    for idx in indexes:
        assert [idx.get_by_attribute(v=o.v) for o in objects] == [[o] for o in objects]


INTERRUPTED_BATCH = """
import signal
from Quorvane import Index, Indexable, PyQueryExpr as Q

class Interrupted(Exception):
    pass

held = [Indexable(a=i % 7, n=i) for i in range(100)]
idx = Index()
idx.add_object_many(held)
idx.reduce(a=0)  # re-adding the held objects would put them back under their values
batch = held + [Indexable(a=i % 7, s=str(i % 5), n=i) for i in range(400_000)]

def state():
    return (idx.collect(), [idx.get_by_attribute(a=v) for v in range(7)], idx.get_by_attribute(s="1"),
            idx.reduced_query(Q.ge("n", 50)).collect())

def handler(signum, frame):
    try:
        batch[0].a  # refused while the call holds the batch
        inside = False
    except RuntimeError:
        inside = True
    raise Interrupted(inside)

before = state()
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    idx.add_object_many(batch)
    print("completed")
except Interrupted as error:
    print("inside" if error.args[0] else "outside")
print(state() == before)
held[1].a = 0
print(idx.get_by_attribute(a=0) == [held[0], held[1]] + held[7::7])
"""


def test_a_signal_handler_raising_ends_add_object_many_with_nothing_added():
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_BATCH], capture_output=True, text=True, timeout=300)
    assert run.stdout.split() == ["inside", "True", "True"], run.stdout + run.stderr


INTERRUPTED_SLICES = """
import signal
from Quorvane import Index, Indexable

class Interrupted(Exception):
    pass

held = [Indexable(a=i % 7) for i in range(100)]
idx = Index()
idx.add_object_many(held)
view = idx.reduced(a=1)
idx.reduce(a=0)
batch = held + [Indexable(a=i % 7, s="new") for i in range(200_000)]

def handler(signum, frame):
    # Raises once the first slice is indexed: held[1] is back under a=1 then.
    if view.reduced(a=1).collect():
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise Interrupted

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    idx.add_object_many(batch)
    print("completed")
except Interrupted:
    print("interrupted")
signal.setitimer(signal.ITIMER_REAL, 0)
print(view.reduced(a=1).collect() == [])
late = batch[100]  # indexed in the first slice, then taken back
late.s = "changed"
idx.add_object(late)
print(idx.get_by_attribute(s="new") == [])
"""


def test_a_handler_raising_between_slices_takes_back_what_they_indexed():
    # Ids left in value sets have no record, so answers hide them until the
    # object comes back: then a stale value and a narrowed one show.
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_SLICES], capture_output=True, text=True, timeout=300)
    assert run.stdout.split() == ["interrupted", "True", "True"], run.stdout + run.stderr


def test_item_table_memory_follows_the_objects_held():
    for _ in range(1_000_000):
        Indexable()  # draws ids; the objects go at once
    before = heap_bytes()
    keep = []
    for _ in range(20):
        idx = Index()
        idx.add_object_many([Item(a=i) for i in range(10)])
        keep.append(idx)
    # A table sized by the largest id would take 8 MB per index here.
    assert heap_bytes() - before < 2 * 1024 * 1024


@pytest.mark.parametrize("start, step", [(0, 1), (1.7e9, 0.001)], ids=["version", "updated_at"])
def test_numbers_that_only_grow_keep_memory_bounded(start, step):
    objs = [Item(n=start) for _ in range(100)]
    idx = Index()
    idx.add_object_many(objs)
    for o in objs:
        o.n += step
    before = heap_bytes()
    for _ in range(3000):
        for o in objs:
            o.n += step
    # The numeric tree holds 100 pairs throughout; leaving its emptied nodes
    # behind cost about 68 bytes per assignment (20 MB here).
    assert heap_bytes() - before < 2 * 1024 * 1024
    now = objs[0].n
    assert len(idx.reduced_query(Q.bt("n", now, now)).collect()) == 100
    assert idx.reduced_query(Q.lt("n", now)).collect() == []


# Values of long-lived objects share box chunks with values that come and
# go: a chunk filled once must take new boxes again as its boxes are freed.
# In a fresh process, so that no earlier test has left the pools at a peak.
BOX_CHUNKS_AFTER_REASSIGNMENT = """
import sys
sys.path.insert(0, sys.argv[1])
from conftest import heap_bytes
from Quorvane import Indexable

n = 200_000
objects = [Indexable(name="name %d" % i, x=i + 0.5) for i in range(n)]
before = heap_bytes()
for round in range(1, 4):
    for i, o in enumerate(objects):
        o.x = i + round + 0.25
print((heap_bytes() - before) / (3 * n))
"""


def test_reassigned_values_reuse_the_box_chunks_they_shared():
    if heap_bytes() == 0:
        pytest.skip("the allocator in use (a sanitizer's) reports no heap size")
    run = subprocess.run([sys.executable, "-c", BOX_CHUNKS_AFTER_REASSIGNMENT, os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    # Boxes of freed floats left in chunks never listed again: about 11 bytes.
    assert float(run.stdout) < 1
