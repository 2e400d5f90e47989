"""Indexes and views as Python collections: len, in, iter and bool agree with
collect() at every moment, and iteration survives changes made meanwhile."""

import gc
import signal
import weakref

import pytest

import Quorvane
from Quorvane import Index, Indexable, PyQueryExpr as Q

from conftest import Item


def world():
    """Eight objects in an index; tens in `color` and `n`."""
    objects = [Item(_key=k, color=c, n=n) for k, c, n in
               zip("abcdefgh", ["red", "blue"] * 4, range(8))]
    idx = Index()
    idx.add_object_many(objects)
    return idx, objects


def reduced_index():
    idx, objects = world()
    idx.reduce(color="red")
    return idx, objects


def united_index():
    idx, objects = world()
    other = Index()
    other.add_object_many(objects[:3] + [Item(color="red")])
    idx.reduce(color="blue")
    idx.union_with(other)
    return idx, objects


def rebased_index():
    idx, objects = world()
    return idx.reduced(color="red").rebase(), objects


# Each shape is a collection and the objects of the world it was made from.
SHAPES = {
    "index": world,
    "empty_index": lambda: (Index(), [Item(a=1)]),
    "view": lambda: (lambda idx, objs: (idx.reduced(color="red"), objs))(*world()),
    "empty_view": lambda: (lambda idx, objs: (idx.reduced(color="green"), objs))(*world()),
    "view_of_view": lambda: (lambda idx, objs: (idx.reduced(color="red").reduced_query(Q.ge("n", 3)), objs))(
        *world()),
    "index_after_reduce": reduced_index,
    "view_after_reduce": lambda: (lambda idx, objs: (idx.reduced_query(Q.ne("color", "green")), objs))(
        *reduced_index()),
    "index_after_union": united_index,
    "view_after_union": lambda: (lambda idx, objs: (idx.reduced(color="red"), objs))(*united_index()),
    "rebased": rebased_index,
    "view_of_rebased": lambda: (lambda idx, objs: (idx.reduced_query(Q.lt("n", 5)), objs))(*rebased_index()),
}


@pytest.mark.parametrize("make_shape", SHAPES.values(), ids=SHAPES.keys())
def test_len_in_iter_and_bool_agree_with_collect(make_shape):
    x, objects = make_shape()
    held = x.collect()
    assert len(x) == len(held)
    assert bool(x) == bool(held)
    assert list(x) == held
    assert [o in x for o in objects] == [o in held for o in objects]


@pytest.mark.parametrize("value", [3, "a", None, Item, [], {"a": 1}, Indexable(a=1), Item(color="red")],
                         ids=["int", "str", "none", "class", "unhashable_list", "dict", "indexable", "never_added"])
def test_what_was_never_added_is_not_in_it(value):
    idx, _ = world()
    view = idx.reduced(color="red")
    assert value not in idx and value not in view


def test_views_count_only_their_own_objects_after_the_base_changes():
    idx, objects = world()
    red = idx.reduced(color="red")
    newcomer = Item(color="red", n=99)
    idx.add_object(newcomer)
    objects[0].color = "blue"  # a view keeps its ids; the object stays held
    assert len(red) == len(red.collect()) == 4 and newcomer not in red and objects[0] in red
    assert len(idx) == 9 and newcomer in idx


def test_iteration_takes_its_ids_at_iter_and_survives_changes_meanwhile():
    idx, objects = world()
    view = idx.reduced(color="red")
    index_it, view_it = iter(idx), iter(view)
    seen = []
    for o in index_it:
        seen.append(o)
        idx.add_object(Item(color="red"))  # a new id comes after the snapshot
        o.color = "green"
    assert seen == objects
    assert list(view_it) == objects[::2]  # a view keeps its ids whatever the values now
    assert len(idx) == 16 == len(list(idx))
    assert next(index_it, "done") == "done"


@pytest.mark.parametrize("ahead", [1, 5, 16, 17, 40])
@pytest.mark.parametrize("of_view", [False, True], ids=["index", "view"])
def test_what_the_index_holds_when_the_iterator_reaches_an_object_decides_whether_it_comes(of_view, ahead):
    # Removals and additions land just ahead of the iterator and far ahead of
    # it, across the stretches of ids it takes from its snapshot at a time.
    objects = [Item(n=i) for i in range(100)]
    idx = Index()
    idx.add_object_many(objects)
    it = iter(idx.reduced_query(Q.ge("n", 0)) if of_view else idx)

    def events(n, remove, add):
        if n % 10 == 0:
            for k in (n + ahead, n + ahead + 1):
                if k < 100:
                    remove(k)
        if n % 20 == 0 and n + ahead < 100:
            add(n + ahead)

    seen = []
    for o in it:
        seen.append(o.n)
        events(o.n, lambda k: idx.remove_object(objects[k]) if objects[k] in idx else None,
               lambda k: idx.add_object(objects[k]))

    held, expected = set(range(100)), []
    for n in range(100):
        if n in held:
            expected.append(n)
            events(n, held.discard, held.add)
    assert seen == expected
    assert len(expected) < 100  # some removals landed ahead of the iterator


def view_after_base_changed():
    idx, objects = world()
    red = idx.reduced(color="red")
    idx.remove_object(objects[0])
    objects[2].color = "blue"  # still held: a view keeps its ids
    return red


@pytest.mark.parametrize("make, expected", [
    (Index, "<Index with 0 objects>"),
    (lambda: (lambda idx: (idx.add_object(Item()), idx)[1])(Index()), "<Index with 1 object>"),
    (lambda: world()[0], "<Index with 8 objects>"),
    (lambda: (lambda idx, objs: (idx.remove_object_many(objs[1:]), idx)[1])(*world()), "<Index with 1 object>"),
    (lambda: (lambda idx, _: (idx.clear(), idx)[1])(*world()), "<Index with 0 objects>"),
    (lambda: world()[0].reduced(), "<FilteredIndex with 0 objects>"),
    (lambda: world()[0].reduced(n=2), "<FilteredIndex with 1 object>"),
    (lambda: world()[0].reduced(color="red"), "<FilteredIndex with 4 objects>"),
    (view_after_base_changed, "<FilteredIndex with 3 objects>"),
    (lambda: view_after_base_changed().rebase(), "<Index with 3 objects>"),
], ids=["empty", "one", "many", "after_removal", "after_clear", "empty_view", "one_view", "view",
        "view_after_base_changed", "rebased"])
def test_repr_counts_what_len_counts(make, expected):
    x = make()
    assert repr(x) == str(x) == expected
    assert f" {len(x)} " in expected


def test_repr_works_while_the_index_is_in_use():
    # The sequence is read while add_object_many holds the index, which
    # refuses other calls meanwhile; its repr must not.
    idx, objects = world()
    view = idx.reduced(color="blue")
    seen = []

    class Reporting(list):
        def __iter__(self):
            seen.append((repr(idx), repr(view)))
            with pytest.raises(RuntimeError):
                idx.collect()
            return super().__iter__()

    idx.add_object_many(Reporting([Item()]))
    assert seen == [("<Index with 8 objects>", "<FilteredIndex with 4 objects>")]
    assert repr(idx) == "<Index with 9 objects>"


def test_the_iterator_is_a_plain_unexported_iterator():
    idx, _ = world()
    it = iter(idx)
    assert iter(it) is it
    assert type(it).__name__ == "IndexIterator" and type(iter(idx.reduced())) is type(it)
    assert not hasattr(Quorvane, "IndexIterator")
    with pytest.raises(TypeError):
        type(it)()


def test_a_live_iterator_does_not_keep_a_cycle_through_the_index_alive():
    # The iterator holds the index object, not its item table: the index
    # still reports its records to the collector, so the ring goes.
    idx = Index()
    o = Item(color="red")
    idx.add_object(o)
    o._ring = (idx, iter(idx))
    ref = weakref.ref(o)
    del idx, o
    gc.collect()
    assert ref() is None


class Stop(Exception):
    pass


def test_a_batch_in_progress_is_seen_consistently_and_undone_ids_are_skipped():
    """A signal handler runs between the slices of add_object_many: at every
    point the answers agree with collect(), and an iterator taken there skips
    the ids of objects the interrupted batch never added."""
    idx, objects = world()
    red = idx.reduced(color="red")
    batch = objects[:2] + [Item(color="red", n=i) for i in range(3 * 4096 + 10)]
    checks = []

    def observe():
        # Mid-call the index refuses collect(); every record of a batch is
        # put at its very end, in one step, so its last object tells.
        done = batch[-1] in idx
        held = objects + batch[2:] if done else objects
        checks.append((len(idx) == len(held), list(idx) == held, bool(idx), (batch[5] in idx) == done,
                       objects[0] in idx, len(red) == len(red.collect()) == 4, list(red) == red.collect()))

    for stop_at in range(1, 500):
        calls, armed, rearm, iterators = 0, False, True, []

        def handler(signum, frame):
            nonlocal calls
            calls += 1
            observe()
            iterators.append(iter(idx))
            if armed and calls >= stop_at and batch[-1] not in idx:
                raise Stop
            if rearm:
                signal.setitimer(signal.ITIMER_REAL, 3e-4)  # the next one, once this one is over

        previous = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 3e-4)
            armed = True
            idx.add_object_many(batch)
            armed = False
            break
        except Stop:
            pass
        finally:
            # A handler may still run between these lines: it must not arm
            # a timer that would fire after the default action is back.
            armed = rearm = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert [list(it) for it in iterators] == [objects] * len(iterators)
        observe()
    assert checks and [c for c in checks if not all(c)] == []
    assert len(idx) == len(idx.collect()) == len(batch) + 6 == len(list(idx))


# An iterator over an index that has since let go of every object but the
# last walks two million ids it no longer holds before it finds one: it
# runs signal handlers on the way (every third call of the handler raises,
# which it can only do during next() if handlers run there) and goes on
# where it stopped afterwards.
ITERATOR_SKIPPING_REMOVED_IDS = """
import signal
from Quorvane import Index, Indexable

held = [Indexable(a=1) for _ in range(2_000_000)]
idx = Index()
idx.add_object_many(held)
it = iter(idx)
idx.remove_object_many(held[:-1])

class Interrupted(Exception):
    pass

calls = 0
def handler(signum, frame):
    global calls
    calls += 1
    if calls == 3:
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise Interrupted

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    next(it)
    print("returned")
except Interrupted:
    print("interrupted")
signal.setitimer(signal.ITIMER_REAL, 0)
print(list(it) == held[-1:])
"""


def test_iterating_past_removed_ids_hears_signals_and_resumes():
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", ITERATOR_SKIPPING_REMOVED_IDS], capture_output=True, text=True,
                         timeout=300)
    assert run.stdout.split() == ["interrupted", "True"], run.stdout + run.stderr
