"""sorted_by, min, max and value_counts against answers computed in Python,
over an index, views of every kind, after reduce and after assignments."""

import math
import random
from collections import Counter

import pytest

from Quorvane import Index, PyQueryExpr as Q

from conftest import Item
from model_values import is_nan, numeric

NAN = float("nan")
# Numbers that order (ints within 64 bits and floats other than NaN, never
# bools), ties across int and float, and values that are not numbers.
VALUES = [3, 1, 1.0, 2, -7, 2.5, 0, -0.0, 10**6, 2**53 + 1, float(2**53), float("inf"), float("-inf"),
          True, False, None, "x", "y", NAN, 2**70, -2**70]


def number_of(obj, attr):
    return numeric(getattr(obj, attr, None))


def expected_order(objects, attr, reverse=False, limit=None, offset=0, numbers_only=False):
    """`objects` in creation order; numbers first, ties by creation order."""
    numbered = [o for o in objects if number_of(o, attr) is not None]
    numbered.sort(key=lambda o: number_of(o, attr), reverse=reverse)  # stable: ties keep creation order
    rest = [] if numbers_only else [o for o in objects if number_of(o, attr) is None]
    answer = (numbered + rest)[offset:]
    return answer if limit is None else answer[:limit]


def expected_counts(objects, attr):
    """value_counts' answer: NaN left out, as by default."""
    counts, first = Counter(), {}
    for seq, o in enumerate(objects):
        if hasattr(o, attr) and not is_nan(getattr(o, attr)):
            counts[getattr(o, attr)] += 1
            first.setdefault(getattr(o, attr), seq)
    return sorted(counts.items(), key=lambda kv: (-kv[1], first[kv[0]]))


def make_objects(seed, size):
    rng = random.Random(seed)
    objects = []
    for _ in range(size):
        attrs = {"k": rng.choice("abc")}
        if rng.random() < 0.9:
            attrs["n"] = rng.choice(VALUES) if rng.random() < 0.5 else rng.randint(-50, 50) / rng.choice([1, 2, 4])
        objects.append(Item(**attrs))
    return objects


@pytest.fixture(scope="module")
def objects():
    return make_objects(7, 3000)


# Each source: how to get it from a fresh index over the objects, and which
# objects it holds (in creation order).
SOURCES = {
    "index": (lambda idx: idx, lambda objs: objs),
    "keywords": (lambda idx: idx.reduced(k=["a", "b"]), lambda objs: [o for o in objs if o.k in "ab"]),
    "query": (lambda idx: idx.reduced_query(Q.or_(Q.eq("k", "c"), Q.lt("n", 0))),
              lambda objs: [o for o in objs if o.k == "c" or (number_of(o, "n") is not None and o.n < 0)]),
    "view_of_view": (lambda idx: idx.reduced(k=["a", "c"]).reduced(k="a"), lambda objs: [o for o in objs if o.k == "a"]),
    "empty_view": (lambda idx: idx.reduced(k="zz"), lambda objs: []),
    # A few objects against a large tree: sorted directly instead of walked.
    "sparse_view": (lambda idx: idx.reduced_query(Q.or_(Q.bt("n", 10, 11), Q.eq("n", "x"))),
                    lambda objs: [o for o in objs if number_of(o, "n") is not None and 10 <= o.n <= 11
                                  or getattr(o, "n", None) == "x"]),
}


@pytest.fixture(params=list(SOURCES))
def source(request, objects):
    idx = Index()
    idx.add_object_many(objects)
    get, held = SOURCES[request.param]
    return get(idx), held(objects)


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("limit, offset", [(None, 0), (10, 0), (1, 0), (0, 0), (25, 40), (None, 2990), (5, 10**6),
                                           (2**80, 3)])
@pytest.mark.parametrize("numbers_only", [False, True])
def test_sorted_by_matches_a_sort(source, reverse, limit, offset, numbers_only):
    where, held = source
    got = where.sorted_by("n", reverse=reverse, limit=limit, offset=offset, numbers_only=numbers_only)
    assert got == expected_order(held, "n", reverse, limit, offset, numbers_only)


def test_min_max_and_counts_match_python(source):
    where, held = source
    numbers = [number_of(o, "n") for o in held if number_of(o, "n") is not None]
    assert where.min("n") == (min(numbers) if numbers else None)
    assert where.max("n") == (max(numbers) if numbers else None)
    assert where.min("missing") is None and where.sorted_by("missing", numbers_only=True) == []
    assert list(where.value_counts("n").items()) == expected_counts(held, "n")
    assert list(where.value_counts("k").items()) == expected_counts(held, "k")
    assert where.value_counts("missing") == {}


def test_counts_agree_with_equality_lookups(source):
    where, held = source
    counts = where.value_counts("n")
    for value, count in counts.items():
        if isinstance(value, float) and math.isnan(value):
            continue  # NaN equals only itself: a filter by another NaN finds nothing
        assert len(where.reduced(n=[value]).collect()) == count, value
    assert sum(counts.values()) == len([o for o in held if hasattr(o, "n") and not is_nan(o.n)])


@pytest.mark.parametrize("stored, smallest, largest", [
    ([1.0, 1, 2, 2.0], 1.0, 2),
    ([1, 1.0, 2.0, 2], 1, 2.0),
    ([True, 5, False], 5, 5),
    ([2**70, 3, -2**70], -2**70, 2**70),
    ([NAN, "a", None], None, None),
])
def test_min_max_give_the_number_as_its_first_holder_stores_it(stored, smallest, largest):
    idx = Index()
    idx.add_object_many([Item(n=v) for v in stored])
    for got, want in [(idx.min("n"), smallest), (idx.max("n"), largest)]:
        assert got == want and type(got) is type(want)


def test_reverse_keeps_creation_order_within_a_number():
    objs = [Item(n=v) for v in [2, 1, 2.0, 1.0, 2, 3]]
    idx = Index()
    idx.add_object_many(objs)
    assert idx.sorted_by("n", reverse=True) == [objs[i] for i in [5, 0, 2, 4, 1, 3]]
    assert idx.sorted_by("n") == [objs[i] for i in [1, 3, 0, 2, 4, 5]]
    assert idx.sorted_by("n", reverse=True, offset=2, limit=2) == [objs[2], objs[4]]


@pytest.mark.parametrize("reverse", [False, True])
def test_long_walks_resume_across_stretches(reverse):
    # More objects than one stretch of the walk takes between signal checks,
    # on few numbers: ties run across stretch boundaries.
    objs = [Item(n=i % 3 if i % 11 else None) for i in range(40000)]
    idx = Index()
    idx.add_object_many(objs)
    view = idx.reduced_query(Q.ne("n", 1))
    kept = [o for o in objs if o.n != 1]
    assert view.sorted_by("n", reverse=reverse) == expected_order(kept, "n", reverse)
    assert view.sorted_by("n", reverse=reverse, offset=20000, limit=7) == expected_order(kept, "n", reverse, 7, 20000)


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("limit, offset", [(8, 0), (3, 4), (2, 6), (64, 0)])
@pytest.mark.parametrize("on_view", [False, True], ids=["index", "view"])
def test_short_walks_past_the_last_number_go_on_to_the_rest(reverse, limit, offset, on_view):
    # Few numbers among many objects: a short walk runs out of numbers
    # before it has what it wants and must go on to the objects without one.
    objs = [Item(k="a" if i % 5 else "b", n=i % 3 if i % 4 == 0 else "x") for i in range(20)]
    objs += [Item(k="a") for _ in range(3)]
    idx = Index()
    idx.add_object_many(objs)
    source = idx.reduced(k="a") if on_view else idx
    held = [o for o in objs if o.k == "a"] if on_view else objs
    got = source.sorted_by("n", reverse=reverse, limit=limit, offset=offset)
    assert got == expected_order(held, "n", reverse, limit, offset)
    assert source.min("n") == min(o.n for o in held if number_of(o, "n") is not None)


def test_answers_follow_reduce_and_assignments_as_queries_do():
    objs = make_objects(11, 400)
    idx = Index()
    idx.add_object_many(objs)
    idx.reduce(k="a")  # value sets narrow, the tree keeps every member's number
    rng = random.Random(3)
    for o in rng.sample(objs, 100):
        o.n = rng.choice([5, -5, 2.5, None, "s", 0])
    everything = Q.ge("n", float("-inf"))
    ranged = idx.reduced_query(everything).collect()
    assert set(map(id, idx.sorted_by("n", numbers_only=True))) == set(map(id, ranged))
    assert idx.sorted_by("n") == expected_order(objs, "n")
    assert idx.min("n") == min(number_of(o, "n") for o in ranged)
    for value, count in idx.value_counts("n").items():
        assert len(idx.get_by_attribute(n=value)) == count
    view = idx.reduced_query(Q.bt("n", -5, 5))
    held = view.collect()
    assert view.sorted_by("n", reverse=True) == expected_order(held, "n", reverse=True)
    assert view.max("n") == max(number_of(o, "n") for o in held)


def test_a_view_sees_assignments_to_its_objects_but_keeps_its_ids():
    objs = [Item(n=i, k="a" if i % 2 else "b") for i in range(10)]
    idx = Index()
    idx.add_object_many(objs)
    view = idx.reduced(k="a")
    objs[1].n = 100
    objs[2].n = -100  # not in the view
    assert view.sorted_by("n", reverse=True, limit=2) == [objs[1], objs[9]]
    assert view.min("n") == 3
    assert view.value_counts("n") == {100: 1, 3: 1, 5: 1, 7: 1, 9: 1}


def test_counts_over_many_ids_match_python():
    # Enough ids in sparse blocks (100 values over 300,000 objects) that the
    # count is shared out between two threads.
    rng = random.Random(11)
    objs = [Item(n=rng.randrange(100), k=rng.choice("ab")) for _ in range(300_000)]
    idx = Index()
    idx.add_object_many(objs)
    expr = Q.lt("n", 50) | Q.eq("k", "a")
    for o in rng.sample(objs, 2_000):
        o.n = rng.randrange(150)
    held = [o for o in objs if o.n < 50 or o.k == "a"]
    for counts in [idx.reduced_query(expr).value_counts("n"), idx.value_counts("n", where=expr)]:
        assert list(counts.items()) == expected_counts(held, "n")


def test_counts_merge_equal_values_and_drop_or_gather_nan():
    nan_a, nan_b = float("nan"), float("nan")
    idx = Index()
    idx.add_object_many([Item(v=v) for v in [1, 1.0, True, "s", nan_b, nan_a, nan_a, None, 2, 2]])
    assert list(idx.value_counts("v").items()) == [(1, 3), (2, 2), ("s", 1), (None, 1)]
    # Every NaN under one key, the first NaN met, placed by its count.
    gathered = idx.value_counts("v", dropna=False)
    assert list(gathered.values()) == [3, 3, 2, 1, 1]
    assert list(gathered)[1] is nan_b


# Filters for `where=`: every kind of condition, ones the per-object test
# cannot take (a dotted path, a deep tree), and conjunctions whose estimate
# is far above their answer (the per-object walk gives up part way).
DEEP = Q.lt("n", 40)
for _ in range(12):
    DEEP = Q.not_(Q.not_(DEEP))
FILTERS = {
    "eq": Q.eq("k", "a"),
    "ne": Q.ne("k", "a"),
    "in": Q.in_("k", ["b", "c"]),
    "eq number": Q.eq("n", 1),
    "lt": Q.lt("n", 0),
    "ge float": Q.ge("n", 2.5),
    "between": Q.bt("n", -10, 10),
    "crossed between": Q.bt("n", 10, -10),
    "nan bound": Q.lt("n", NAN),
    "str bound": Q.gt("n", "a"),
    "missing attribute": Q.lt("zz", 3),
    "not": Q.not_(Q.lt("n", 0)),
    "and": Q.and_(Q.eq("k", "b"), Q.gt("n", -20)),
    "or": Q.or_(Q.eq("k", "c"), Q.ge("n", 40)),
    "never both": Q.and_(Q.eq("k", "a"), Q.eq("k", "b")),
    "rare": Q.and_(Q.ge("n", 49), Q.eq("k", "c")),
    "dotted": Q.eq("k.x", 1),
    "deep": DEEP,
}
WHERE_CALLS = {
    "top 10": lambda s, **w: s.sorted_by("n", limit=10, **w),
    "top 3 after 4, reversed": lambda s, **w: s.sorted_by("n", limit=3, offset=4, reverse=True, **w),
    "first, numbers only": lambda s, **w: s.sorted_by("n", limit=1, numbers_only=True, **w),
    "past the numbers": lambda s, **w: s.sorted_by("n", limit=5, offset=2700, **w),
    "all": lambda s, **w: s.sorted_by("n", **w),
    "by k": lambda s, **w: s.sorted_by("k", limit=4, **w),
    "min": lambda s, **w: s.min("n", **w),
    "max": lambda s, **w: s.max("n", **w),
    "counts": lambda s, **w: list(s.value_counts("n", **w).items()),
    "counts of k": lambda s, **w: list(s.value_counts("k", **w).items()),
}


@pytest.mark.parametrize("call", list(WHERE_CALLS))
@pytest.mark.parametrize("name", list(FILTERS))
def test_where_answers_as_the_filtered_view_does(source, name, call):
    src, held = source
    expr, ask = FILTERS[name], WHERE_CALLS[call]
    assert ask(src, where=expr) == ask(src.reduced_query(expr))
    assert ask(src, where=None) == ask(src)


@pytest.mark.parametrize("expr, keeps", [
    (Q.ge("n", 2), lambda n: n >= 2),
    (Q.gt("n", 2), lambda n: n > 2),
    (Q.le("n", 2), lambda n: n <= 2),
    (Q.lt("n", 2), lambda n: n < 2),
    (Q.bt("n", 1, 3), lambda n: 1 <= n <= 3),
    (Q.gt("n", 2.0), lambda n: n > 2),
    (Q.lt("n", 2.5), lambda n: n < 2.5),
], ids=["ge", "gt", "le", "lt", "between", "gt float bound", "lt float bound"])
def test_where_on_another_number_keeps_the_holders_of_each_bound_exactly(expr, keeps):
    # Ordered by `p`, the walk meets holders of every `n` and tests each
    # one's number against the bounds, ints and floats at the bounds too.
    objs = [Item(n=v, p=i * 0.5) for i, v in enumerate([1, 2, 3, 2.0, 1.0, 3.0, 2, 2.5, -2, 4] * 6)]
    idx = Index()
    idx.add_object_many(objs)
    want = [o for o in objs if keeps(o.n)]
    for limit in (1, 3, 8, None):
        assert idx.sorted_by("p", limit=limit, where=expr) == want[:limit], limit
    assert idx.min("p", where=expr) == want[0].p


def test_where_follows_reduce_and_assignments():
    objs = make_objects(13, 2000)
    idx = Index()
    idx.add_object_many(objs)
    idx.reduce(k=["a", "b"])  # narrowed value sets; the tree keeps every number
    rng = random.Random(5)
    for o in rng.sample(objs, 300):
        o.n = rng.choice([7, -7, 0.5, None, "s", 30, NAN])
        o.k = rng.choice("abc")
    for expr in (Q.eq("k", "a"), Q.lt("n", 1), Q.and_(Q.eq("k", "b"), Q.ge("n", 0)), Q.eq("n", 7)):
        for reverse in (False, True):
            assert idx.sorted_by("n", limit=8, reverse=reverse, where=expr) == \
                idx.reduced_query(expr).sorted_by("n", limit=8, reverse=reverse)
        assert idx.min("n", where=expr) == idx.reduced_query(expr).min("n")
        assert idx.value_counts("k", where=expr) == idx.reduced_query(expr).value_counts("k")


def test_a_filter_made_before_any_object_has_its_name_finds_later_holders():
    # A name no other test uses: the filter is first tried while no object
    # in the process has ever had it.
    expr = Q.lt("held_only_from_later_on", 5)
    objs = [Item(n=i) for i in range(3)]
    idx = Index()
    idx.add_object_many(objs)
    assert idx.sorted_by("n", limit=5, where=expr) == []
    objs[1].held_only_from_later_on = 1
    objs[2].held_only_from_later_on = 9
    assert idx.sorted_by("n", limit=5, where=expr) == [objs[1]]
    assert idx.sorted_by("n", limit=5, where=Q.not_(expr)) == [objs[0], objs[2]]


@pytest.fixture
def small():
    idx = Index()
    objs = [Item(n=v) for v in [3, 1, 2]]
    idx.add_object_many(objs)
    return idx


BAD_CALLS = [
    ("no attr", lambda w: w.sorted_by(), TypeError, "missing required argument: 'attr'"),
    ("attr not str", lambda w: w.sorted_by(1), TypeError, "argument 'attr': expected str, got int"),
    ("two positionals", lambda w: w.sorted_by("n", True), TypeError, "takes 1 positional argument"),
    ("attr twice", lambda w: w.sorted_by("n", attr="n"), TypeError, "multiple values for argument 'attr'"),
    ("unknown keyword", lambda w: w.sorted_by("n", revers=True), TypeError, "unexpected keyword argument 'revers'"),
    ("reverse not bool", lambda w: w.sorted_by("n", reverse=1), TypeError, "'reverse': expected bool, got int"),
    ("numbers_only not bool", lambda w: w.sorted_by("n", numbers_only=None), TypeError, "expected bool"),
    ("limit float", lambda w: w.sorted_by("n", limit=1.0), TypeError, "'limit': expected int or None, got float"),
    ("limit bool", lambda w: w.sorted_by("n", limit=True), TypeError, "expected int or None, got bool"),
    ("limit negative", lambda w: w.sorted_by("n", limit=-1), ValueError, "'limit' must not be negative"),
    ("offset None", lambda w: w.sorted_by("n", offset=None), TypeError, "'offset': expected int, got NoneType"),
    ("offset hugely negative", lambda w: w.sorted_by("n", offset=-2**80), ValueError, "must not be negative"),
    ("dotted sorted_by", lambda w: w.sorted_by("a.n"), ValueError, "a dotted path cannot be used here"),
    ("dotted min", lambda w: w.min("a.n"), ValueError, "a dotted path cannot be used here"),
    ("dotted value_counts", lambda w: w.value_counts("a.n"), ValueError, "a dotted path cannot be used here"),
    ("max no attr", lambda w: w.max(), TypeError, "missing required argument"),
    ("value_counts bytes", lambda w: w.value_counts(b"n"), TypeError, "expected str, got bytes"),
    ("surrogate name", lambda w: w.min("\ud800"), UnicodeEncodeError, None),
    ("where str", lambda w: w.sorted_by("n", where="n"), TypeError, "'where': expected PyQueryExpr or None, got str"),
    ("min where dict", lambda w: w.min("n", where={}), TypeError, "'where': expected PyQueryExpr or None, got dict"),
    ("value_counts where", lambda w: w.value_counts("n", where=1), TypeError, "expected PyQueryExpr or None, got int"),
]


@pytest.mark.parametrize("on_view", [False, True], ids=["index", "view"])
@pytest.mark.parametrize("call, error, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_raise_and_change_nothing(small, on_view, call, error, message):
    where = small.reduced(n=[1, 2, 3]) if on_view else small
    before = where.collect()
    with pytest.raises(error) as info:
        call(where)
    if message:
        assert message in str(info.value)
        assert ("FilteredIndex." if on_view else "Index.") in str(info.value)
    assert where.collect() == before
    assert [o.n for o in where.sorted_by("n")] == [1, 2, 3]


def test_unhashable_values_are_refused_by_value_counts_only():
    idx = Index()
    objs = [Item(v=[1]), Item(v=2)]
    idx.add_object_many(objs)
    with pytest.raises(TypeError, match="unhashable"):
        idx.value_counts("v")
    assert idx.sorted_by("v") == [objs[1], objs[0]]


@pytest.mark.parametrize("reverse", [False, True])
def test_a_walk_over_many_numbers_lists_each_object_once(reverse):
    # 129 numbers: the tree keeps pairs, not a set per number, and the walk
    # takes more than one stretch of them.
    objs = [Item(n=i % 129) for i in range(16_500)]
    idx = Index()
    idx.add_object_many(objs)
    for source in (idx, idx.reduced_query(Q.ge("n", 0))):
        assert source.sorted_by("n", reverse=reverse) == expected_order(objs, "n", reverse)


@pytest.mark.parametrize("limit", [2, None])
def test_where_built_by_a_long_operator_chain(limit):
    # Past a few terms, a chain of | shares its earlier part instead of
    # copying it: walks test it object by object or evaluate it whole.
    objs = [Item(n=i % 50, k=i % 30) for i in range(3000)]
    idx = Index()
    idx.add_object_many(objs)
    where = Q.eq("k", 0)
    for k in range(1, 20):
        where = where | Q.eq("k", k) if k % 2 else Q.eq("k", k) | where
    kept = [o for o in objs if o.k < 20]
    assert idx.sorted_by("n", limit=limit, where=where) == expected_order(kept, "n", False, limit)
    assert idx.sorted_by("n", limit=limit, where=where & Q.ge("n", 10) & Q.lt("n", 40)) == expected_order(
        [o for o in kept if 10 <= o.n < 40], "n", False, limit)


def ordered_by_held_values(answer, held, reverse):
    """Whether each object of `answer` can be given one of the values it held
    so that the values follow the order: each takes the first that keeps it."""
    bound = -math.inf
    for o in answer:
        keys = sorted(-v if reverse else v for v in held[id(o)])
        fits = [k for k in keys if k >= bound]
        if not fits:
            return False
        bound = fits[0]
    return True


def moving_numbers(objs, held, rng):
    """Moves a random object to a random number, either side of most others."""
    o = rng.choice(objs)
    v = rng.choice([1, -1]) * rng.randrange(len(objs))
    held[id(o)].add(v)
    o.v = v


# While the walk lets its locks go between stretches, numbers move both ways
# across it: from another thread, or from a signal handler on the walk's own.
def moved_by_threads(objs, held, call):
    import os
    import threading
    stop = threading.Event()

    def assign(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            moving_numbers(objs, held, rng)

    # One core is left to the walk.
    threads = [threading.Thread(target=assign, args=(seed,)) for seed in range(max(1, min(3, (os.cpu_count() or 2) - 1)))]
    for thread in threads:
        thread.start()
    try:
        return [call() for _ in range(3)]
    finally:
        stop.set()
        for thread in threads:
            thread.join()


def moved_by_a_handler(objs, held, call):
    import signal
    rng = random.Random(4)
    busy = []

    def handler(signum, frame):
        if busy:  # the timer fired again while the handler ran
            return
        busy.append(True)
        for _ in range(300):
            moving_numbers(objs, held, rng)
        busy.clear()

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    try:
        return [call() for _ in range(3)]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("move", [moved_by_threads, moved_by_a_handler], ids=["threads", "handler"])
@pytest.mark.parametrize("on_view", [False, True], ids=["index", "view"])
@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("limit, offset", [(None, 0), (60000, 5000)])
def test_a_walk_across_moving_numbers_lists_each_object_once_in_order(move, on_view, reverse, limit, offset):
    # Several stretches' worth of objects.
    objs = [Item(v=i) for i in range(100_000)]
    held = {id(o): {o.v} for o in objs}
    idx = Index()
    idx.add_object_many(objs)
    source = idx.reduced_query(Q.and_()) if on_view else idx
    answers = move(objs, held, lambda: source.sorted_by("v", reverse=reverse, limit=limit, offset=offset))
    for answer in answers:
        assert len({id(o) for o in answer}) == len(answer), "an object listed twice"
        assert len(answer) == (len(objs) if limit is None else limit)
        assert ordered_by_held_values(answer, held, reverse)


@pytest.mark.parametrize("reverse", [False, True])
def test_an_object_moving_back_into_the_offset_pushes_the_answer_on_by_one(reverse):
    # One object jumps from the far end to the front while the walk passes
    # over its offset: an answer may take it under either number, so it is
    # one of two slices, and never one that forgets the offset.
    import signal
    n, offset, limit = 100_000, 40_000, 20  # an offset of a few stretches
    objs = [Item(v=i) for i in range(n)]
    idx = Index()
    idx.add_object_many(objs)
    jumper = objs[0] if reverse else objs[-1]
    armed = []

    def handler(signum, frame):
        if armed:
            armed.clear()
            jumper.v = n if reverse else -1

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.00005, 0.00005)
    try:
        armed.append(True)
        got = idx.sorted_by("v", reverse=reverse, offset=offset, limit=limit)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    ordered = objs[::-1] if reverse else objs
    stayed = ordered[offset:offset + limit]
    moved = ([jumper] + [o for o in ordered if o is not jumper])[offset:offset + limit]
    assert got in (stayed, moved)
