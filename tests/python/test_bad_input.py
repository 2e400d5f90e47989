"""Wrong and hostile input across the whole surface: each refused call raises
a plain Python exception and leaves every index, view and object as it was;
hostile but valid input (odd hashes, callbacks that re-enter the module,
huge names and lists) gives the documented results. Nothing may crash the
process or raise InternalFault (a BaseException, so pytest.raises would not
catch it)."""

import functools
import os
import re
import signal
import subprocess
import sys
import types

import pytest

import Quorvane
from Quorvane import FilteredIndex, Index, Indexable, PyQueryExpr as Q
from model_values import numeric


class Rec(Indexable):
    pass


class RaisingHash:
    def __hash__(self):
        raise ValueError("no hash")


class HugeHash:
    def __hash__(self):
        return 2**200 + 12345


class WrongHashType:
    def __hash__(self):
        return "not an int"


class EqOnly:
    def __eq__(self, other):
        return self is other


class Boom(Exception):
    pass


def raising_iter(items, at):
    """An iterator that fails after `at` items."""
    for i, item in enumerate(items):
        if i == at:
            raise Boom("midway")
        yield item


class RaisingSeq:
    """A sequence whose item `at` raises."""

    def __init__(self, items, at=None, length_error=False):
        self.items, self.at, self.length_error = items, at, length_error

    def __len__(self):
        if self.length_error:
            raise Boom("no length")
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            raise Boom("midway")
        return self.items[i]


class HashRaises:
    """A value whose hash raises `error`."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        raise self.error


class IterRaises:
    """A keyword value whose __iter__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


class HashCallsBack:
    """A value whose hash runs `action` and lets what it raises through."""

    def __init__(self, action):
        self.action = action

    def __hash__(self):
        self.action()
        return 4242


class ClaimsMaxsize(RaisingSeq):
    """A sequence whose length is a lie."""

    def __len__(self):
        return sys.maxsize


def nested_not(depth):
    return functools.reduce(lambda e, _: Q.not_(e), range(depth - 1), Q.eq("n", 1))


def nested_and(depth):
    return functools.reduce(lambda e, _: Q.and_(e), range(depth - 1), Q.eq("n", 1))


@pytest.fixture
def w():
    inner = Rec(city="Oslo")
    objects = [Rec(_key=k, n=n, s=s, inner=inner) for k, n, s in [("a", 1, "x"), ("b", 2, "y"), ("c", 3.5, "x")]]
    outsider = Rec(_key="d", n=4, s="x")
    idx = Index()
    idx.add_object_many(objects)
    other = Index()
    other.add_object(outsider)
    view = idx.reduced(s="x")
    return types.SimpleNamespace(idx=idx, other=other, view=view, objects=objects + [outsider],
                                 o=objects[0], outsider=outsider, e=Q.eq("n", 1))


def keys(objects):
    return [o._key for o in objects]


def stored(o):
    """An object's stored attributes; reading them also proves it is not left borrowed."""
    count = int(re.search(r"with (\d+) attributes", repr(o)).group(1))
    return {name: getattr(o, name) for name in o.__dir__()[:count]}


def observe(w):
    """Everything a caller can see of the fixture's indexes, view and objects."""
    queries = [Q.ge("n", 2), Q.ne("s", "x"), Q.eq("inner.city", "Oslo"), Q.in_("n", [1, 4])]
    seen = [keys(w.idx.collect()), keys(w.other.collect()), keys(w.view.collect())]
    for target in (w.idx, w.other):
        seen += [keys(target.get_by_attribute(s=["x", "y"])), keys(target.get_by_attribute(n=[1, 2, 3.5, 4]))]
        seen += [keys(target.reduced_query(q).collect()) for q in queries]
    seen += [keys(w.view.reduced(n=[1, 2, 3.5]).collect()), keys(w.view.reduced_query(Q.lt("n", 3)).collect())]
    seen += [stored(o) for o in w.objects]
    return seen


def calls_back_into(w):
    # The keyword value's iteration runs while `reduce` holds the index.
    def values():
        yield 1
        w.idx.get_by_attribute(n=1)
    return values()


def delete(o, name):
    delattr(o, name)


ROWS = [
    # Index construction and adding
    ("Index(1)", lambda w: Index(1), TypeError, None),
    ("Index(x=1)", lambda w: Index(x=1), TypeError, None),
    ("subclass Index", lambda w: type("Sub", (Index,), {}), TypeError, None),
    ("subclass FilteredIndex", lambda w: type("Sub", (FilteredIndex,), {}), TypeError, None),
    ("add_object()", lambda w: w.idx.add_object(), TypeError, None),
    ("add_object(int)", lambda w: w.idx.add_object(1), TypeError, "py_ref"),
    ("add_object(Index)", lambda w: w.idx.add_object(w.other), TypeError, "py_ref"),
    ("add_object(object)", lambda w: w.idx.add_object(object()), TypeError, "py_ref"),
    ("add_object two args", lambda w: w.idx.add_object(w.outsider, w.outsider), TypeError, None),
    ("add_object unknown keyword", lambda w: w.idx.add_object(py_ref=w.outsider, x=1), TypeError, None),
    ("add_object_many str", lambda w: w.idx.add_object_many("ab"), TypeError, "objs"),
    ("add_object_many set", lambda w: w.idx.add_object_many({w.outsider}), TypeError, "objs"),
    ("add_object_many generator", lambda w: w.idx.add_object_many(o for o in [w.outsider]), TypeError, "objs"),
    ("add_object_many empty generator", lambda w: w.idx.add_object_many(o for o in []), TypeError, "objs"),
    ("add_object_many dict keys", lambda w: w.idx.add_object_many({w.outsider: 1}.keys()), TypeError, "objs"),
    ("add_object_many int", lambda w: w.idx.add_object_many(5), TypeError, "objs"),
    ("add_object_many None", lambda w: w.idx.add_object_many(None), TypeError, "objs"),
    ("add_object_many wrong item", lambda w: w.idx.add_object_many([w.outsider, 1]), TypeError, "objs"),
    ("add_object_many same object twice", lambda w: w.idx.add_object_many([w.outsider, w.outsider]),
     RuntimeError, "Already borrowed"),
    ("add_object_many item raises", lambda w: w.idx.add_object_many(RaisingSeq([w.outsider, w.o, w.o], at=2)),
     Boom, None),
    ("add_object_many len raises", lambda w: w.idx.add_object_many(RaisingSeq([w.outsider], length_error=True)),
     Boom, None),
    # Keyword filters
    ("get_by_attribute positional", lambda w: w.idx.get_by_attribute(1), TypeError, None),
    ("get_by_attribute __iter__ raises", lambda w: w.idx.get_by_attribute(n=IterRaises(Boom("no iter"))), Boom,
     None),
    ("get_by_attribute hash meets a refusal",
     lambda w: w.idx.get_by_attribute(n=HashCallsBack(lambda: w.idx.add_object(w.outsider))),
     RuntimeError, "^Already borrowed$"),
    ("get_by_attribute iteration raises", lambda w: w.idx.get_by_attribute(n=raising_iter([1, 2], 1)), Boom, None),
    ("get_by_attribute lone surrogate name", lambda w: w.idx.get_by_attribute(**{"\ud800": 1}),
     UnicodeEncodeError, None),
    ("get_by_attribute non-str keyword", lambda w: w.idx.get_by_attribute(**{1: 2}), TypeError, None),
    ("reduce positional", lambda w: w.idx.reduce(1), TypeError, None),
    ("reduce positional dict", lambda w: w.idx.reduce({"s": "x"}), TypeError, None),
    ("reduce iteration raises", lambda w: w.idx.reduce(n=raising_iter([1, 2], 1)), Boom, None),
    ("reduce sequence item raises", lambda w: w.idx.reduce(n=RaisingSeq([1, 2], at=1)), Boom, None),
    ("reduce lone surrogate name", lambda w: w.idx.reduce(s="x", **{"\ud800": 1}), UnicodeEncodeError, None),
    ("reduce iteration calls the index", lambda w: w.idx.reduce(n=calls_back_into(w)), RuntimeError,
     "Already mutably borrowed"),
    ("reduce hash calls the index", lambda w: w.idx.reduce(n=[1, HashCallsBack(w.idx.collect)]), RuntimeError,
     "^Already mutably borrowed$"),
    ("reduce __iter__ raises", lambda w: w.idx.reduce(n=IterRaises(Boom("no iter"))), Boom, None),
    ("reduce __iter__ raises TypeError", lambda w: w.idx.reduce(n=IterRaises(TypeError("mine"))), TypeError,
     "mine"),
    ("Index.reduced positional", lambda w: w.idx.reduced("s"), TypeError, None),
    ("Index.reduced iteration raises", lambda w: w.idx.reduced(n=raising_iter([1], 0)), Boom, None),
    ("Index.reduced __iter__ raises", lambda w: w.idx.reduced(n=IterRaises(Boom("no iter"))), Boom, None),
    # Queries on an index
    ("reduced_query()", lambda w: w.idx.reduced_query(), TypeError, None),
    ("reduced_query(str)", lambda w: w.idx.reduced_query("n == 1"), TypeError, "query"),
    ("reduced_query two args", lambda w: w.idx.reduced_query(w.e, w.e), TypeError, None),
    ("reduced_query unknown keyword", lambda w: w.idx.reduced_query(query=w.e, x=1), TypeError, None),
    # Listing and union
    ("collect(1)", lambda w: w.idx.collect(1), TypeError, None),
    ("union_with()", lambda w: w.idx.union_with(), TypeError, None),
    ("union_with(int)", lambda w: w.idx.union_with(1), TypeError, "other"),
    ("union_with(view)", lambda w: w.idx.union_with(w.view), TypeError, "other"),
    ("union_with(itself)", lambda w: w.idx.union_with(w.idx), RuntimeError, None),
    # Views
    ("FilteredIndex()", lambda w: FilteredIndex(), TypeError, None),
    ("view.reduced positional", lambda w: w.view.reduced(1), TypeError, None),
    ("view.reduced __iter__ raises", lambda w: w.view.reduced(n=IterRaises(KeyError("k"))), KeyError, None),
    ("view.reduced iteration raises", lambda w: w.view.reduced(n=raising_iter([1, 2], 1)), Boom, None),
    ("view.reduced_query(str)", lambda w: w.view.reduced_query("s"), TypeError, "query"),
    ("view.reduced_query(Index)", lambda w: w.view.reduced_query(w.idx), TypeError, "query"),
    ("view.reduced_query(int)", lambda w: w.view.reduced_query(1), TypeError, "query"),
    ("view.collect(1)", lambda w: w.view.collect(1), TypeError, None),
    ("view.rebase(1)", lambda w: w.view.rebase(1), TypeError, None),
    ("unbound view method on an Index", lambda w: FilteredIndex.collect(w.idx), TypeError, None),
    # Query expressions
    ("PyQueryExpr()", lambda w: Q(), TypeError, None),
    ("subclass PyQueryExpr", lambda w: type("Sub", (Q,), {}), TypeError, None),
    ("eq non-str attr", lambda w: Q.eq(1, 2), TypeError, "attr"),
    ("eq missing value", lambda w: Q.eq("n"), TypeError, None),
    ("eq surplus argument", lambda w: Q.eq("n", 1, 2), TypeError, None),
    ("eq unknown keyword", lambda w: Q.eq(attr="n", value=1, x=2), TypeError, None),
    ("eq lone surrogate attr", lambda w: Q.eq("\ud800", 1), UnicodeEncodeError, None),
    ("bt missing upper", lambda w: Q.bt("n", 1), TypeError, None),
    ("in_ str", lambda w: Q.in_("n", "abc"), TypeError, "values"),
    ("in_ set", lambda w: Q.in_("n", {1, 2}), TypeError, "values"),
    ("in_ generator", lambda w: Q.in_("n", (i for i in range(3))), TypeError, "values"),
    ("in_ int", lambda w: Q.in_("n", 5), TypeError, "values"),
    # a range within 64 bits is kept as its bounds; one beyond them is copied
    ("in_ range beyond memory", lambda w: Q.in_("n", range(2**64, 2**64 + 2**62)), MemoryError, None),
    ("in_ length claims sys.maxsize", lambda w: Q.in_("n", ClaimsMaxsize([1, 2])), MemoryError, None),
    ("in_ sequence item raises", lambda w: Q.in_("n", RaisingSeq([1, 2, 3], at=1)), Boom, None),
    ("not_ two operands", lambda w: Q.not_(w.e, w.e), TypeError, None),
    ("not_ non-query", lambda w: Q.not_(1), TypeError, "exprs"),
    ("and_ non-query operand", lambda w: Q.and_(w.e, "n"), TypeError, "exprs"),
    ("or_ keyword operand", lambda w: Q.or_(x=w.e), TypeError, None),
    ("not_ chain 1001 deep", lambda w: nested_not(1001), RecursionError, None),
    ("and_ chain 1001 deep", lambda w: nested_and(1001), RecursionError, None),
    # Objects
    ("del attribute", lambda w: delete(w.o, "n"), AttributeError, "can't delete attribute"),
    ("del missing attribute", lambda w: delete(w.o, "zz"), AttributeError, "can't delete attribute"),
    ("set lone surrogate name", lambda w: setattr(w.o, "\ud800", 1), UnicodeEncodeError, None),
    ("set non-str name", lambda w: Rec.__setattr__(w.o, 1, 2), TypeError, "name"),
    ("get non-str name", lambda w: Rec.__getattribute__(w.o, 1), TypeError, "name"),
    ("get lone surrogate name", lambda w: getattr(w.o, "\ud800"), AttributeError, None),
    ("get missing", lambda w: w.o.missing, AttributeError, "^missing$"),
    ("__dir__ argument", lambda w: w.o.__dir__(1), TypeError, None),
    ("Indexable.__new__ of a non-subclass", lambda w: Indexable.__new__(int), TypeError, None),
    ("Indexable.__setattr__ on an Index", lambda w: Indexable.__setattr__(w.idx, "n", 1), TypeError, None),
    # Module function
    ("sum_as_string negative", lambda w: Quorvane.sum_as_string(-1, 0), OverflowError, None),
    ("sum_as_string too big", lambda w: Quorvane.sum_as_string(2**64, 0), OverflowError, None),
    ("sum_as_string float", lambda w: Quorvane.sum_as_string(1.5, 1), TypeError, None),
    ("sum_as_string str", lambda w: Quorvane.sum_as_string("1", 2), TypeError, None),
]


@pytest.mark.parametrize("call, error, match", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_refused_input_changes_nothing(w, call, error, match):
    before = observe(w)
    with pytest.raises(error, match=match):
        call(w)
    assert observe(w) == before


INTERRUPT_SITES = [
    ("construction", lambda w, v: Rec(n=v)),
    ("assignment", lambda w, v: setattr(w.o, "n", v)),
    ("eq", lambda w, v: Q.eq("n", v)),
    ("in_", lambda w, v: Q.in_("n", [1, v])),
    ("get_by_attribute", lambda w, v: w.idx.get_by_attribute(n=[1, v])),
    ("reduced", lambda w, v: w.idx.reduced(n=v)),
    ("reduce", lambda w, v: w.idx.reduce(n=[v, 1])),
    ("view.reduced", lambda w, v: w.view.reduced(s=v)),
]
ITER_SITES = [
    ("get_by_attribute", lambda w, v: w.idx.get_by_attribute(n=v)),
    ("reduced", lambda w, v: w.idx.reduced(s="x", n=v)),
    ("reduce", lambda w, v: w.idx.reduce(n=v)),
]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("source, call", [("__hash__",) + site[1:] for site in INTERRUPT_SITES] +
                         [("__iter__",) + site[1:] for site in ITER_SITES],
                         ids=[f"__hash__ in {site[0]}" for site in INTERRUPT_SITES] +
                             [f"__iter__ in {site[0]}" for site in ITER_SITES])
def test_interrupts_from_a_value_propagate_and_change_nothing(w, source, call, error):
    # Only an Exception makes a value's hash count as 0; an interrupt or an
    # exit ends the call.
    value = HashRaises(error()) if source == "__hash__" else IterRaises(error())
    before = observe(w)
    with pytest.raises(error):
        call(w, value)
    assert observe(w) == before


class SlowHash:
    """A hash during which SIGINT arrives; the handler raises on its next instruction."""

    def __hash__(self):
        signal.raise_signal(signal.SIGINT)
        for _ in range(1000):
            pass
        return 1


@pytest.fixture
def sigint_raises():
    """Python's own SIGINT handler, whatever the runner inherited (a job
    started in the background may ignore SIGINT)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("site", [site[1] for site in INTERRUPT_SITES], ids=[site[0] for site in INTERRUPT_SITES])
def test_sigint_during_a_hash_interrupts_the_call(w, site, sigint_raises):
    before = observe(w)
    with pytest.raises(KeyboardInterrupt):
        site(w, SlowHash())
    assert observe(w) == before


def test_a_value_may_hash_the_object_it_is_assigned_to():
    class Keyed(Rec):
        def __hash__(self):
            return hash(self.key)

        def __eq__(self, other):
            return isinstance(other, Keyed) and other.key == self.key

    h, other = Keyed(key=5), Keyed(key=6)
    idx = Index()
    idx.add_object_many([h, other])
    h.me = h
    other.me = h
    assert idx.get_by_attribute(me=h) == [h, other]
    assert idx.get_by_attribute(me=0) == []
    # Filed under its hash, not as a value whose hash failed (equal only to
    # itself): another object equal to it finds it.
    twin = Keyed(key=5)
    assert idx.reduced_query(Q.eq("me", twin)).collect() == [h, other]


@pytest.mark.parametrize("value, equals, differs", [
    (RaisingHash(), [], [0, False]),  # a raising __hash__: only itself
    (HashRaises(RuntimeError("Already borrowed")), [], [0]),  # the module's words, not its refusal
    (WrongHashType(), [], [0, 0.0]),
    (EqOnly(), [], [[], -0.0]),  # unhashable
    (HugeHash(), [], [hash(HugeHash())]),
    ("\ud800", ["\ud800"], []),
    (2**100, [2**100, float(2**100)], [2**100 + 2**61 - 1]),
    (-(2**63) - 1, [-(2**63) - 1], [-(2**63) - 1 - (2**61 - 1)]),
])
def test_hostile_values_are_found_by_their_own_equality(value, equals, differs):
    o, plain = Rec(a=value), Rec(a=2)
    idx = Index()
    idx.add_object_many([o, plain])
    for probe in [value] + equals:
        assert idx.get_by_attribute(a=[probe]) == [o]
        assert idx.reduced_query(Q.eq("a", probe)).collect() == [o]
        assert idx.reduced_query(Q.in_("a", [probe, 99])).collect() == [o]
    for probe in differs:
        assert idx.get_by_attribute(a=[probe]) == []
        assert idx.reduced_query(Q.eq("a", probe)).collect() == []
    # Ranges find it exactly when it is a number (an int beyond 64 bits included).
    above = [x for x in (o, plain) if numeric(x.a) is not None and numeric(x.a) > -(2**63)]
    assert idx.reduced_query(Q.gt("a", -(2**63))).collect() == above
    assert idx.reduced_query(Q.bt("a", value, value)).collect() == ([o] if numeric(value) is not None else [])
    o.a = 2
    assert idx.get_by_attribute(a=2) == [o, plain]


class Reenter:
    """A value whose hash runs `action` and records what came of it."""

    def __init__(self, action):
        self.action, self.outcome = action, None

    def __hash__(self):
        try:
            self.action()
            self.outcome = "ok"
        except RuntimeError as error:
            self.outcome = str(error)
        return 4242


@pytest.mark.parametrize("call, action, outcome", [
    ("assign", lambda w: w.idx.add_object(w.o), "ok"),  # the object is not yet held by its assignment
    ("assign", lambda w: setattr(w.o, "s", "q"), "ok"),
    ("assign", lambda w: w.o.n, "ok"),
    ("assign", lambda w: w.view.rebase(), "ok"),
    ("assign", lambda w: w.idx.add_object(w.outsider), "ok"),
    ("assign", lambda w: w.idx.reduce(s=["x", "y"]), "ok"),
    ("get_by_attribute", lambda w: w.idx.add_object(w.outsider), "Already borrowed"),
    ("get_by_attribute", lambda w: setattr(w.objects[1], "s", "x"), "ok"),
    ("reduce", lambda w: w.idx.collect(), "Already mutably borrowed"),
    ("view.reduced", lambda w: w.view.rebase(), "ok"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_hashes_that_call_back_into_the_module(w, call, action, outcome):
    value = Reenter(lambda: action(w))
    if call == "assign":
        w.o.extra = value
    elif call == "get_by_attribute":
        assert w.idx.get_by_attribute(extra=value) == []
    elif call == "reduce":
        w.idx.reduce(n=[value, 1, 2, 3.5])
    else:
        w.view.reduced(extra=value)
    assert value.outcome == outcome
    # Whatever happened inside, every index still answers from current values.
    for o in w.idx.collect():
        assert o in w.idx.get_by_attribute(s=o.s) and o in w.idx.reduced_query(Q.eq("n", o.n)).collect()


def test_property_getters_may_use_the_index_and_the_object():
    idx = Index()

    class Lazy(Rec):
        @property
        def label(self):
            idx.add_object(self)
            self.seen = True
            return [o.n for o in idx.get_by_attribute(seen=True)]

    o = Lazy(n=1)
    assert o.label == [1]
    assert idx.reduced_query(Q.eq("seen", True)).collect() == [o]


def test_objects_holding_themselves():
    o = Rec(n=1)
    o.me = o
    idx = Index()
    idx.add_object_many([o])
    o.me = o
    rebased = idx.reduced(me=[o]).rebase()
    for target in (idx, rebased):
        assert target.get_by_attribute(me=[o]) == [o]
        assert target.reduced_query(Q.eq("me.n", 1)).collect() == [o]


def test_ten_thousand_byte_names_and_paths():
    name = "n" * 10_000
    o = Rec(**{name: 1})
    setattr(o, name + "x", Rec(**{name: 2}))
    idx = Index()
    idx.add_object(o)
    assert getattr(o, name) == 1
    assert idx.get_by_attribute(**{name: 1}) == [o]
    assert idx.reduced_query(Q.eq(name + "x." + name, 2)).collect() == [o]
    assert name in repr(Q.eq(name, 1))
    setattr(o, name, 3)
    assert idx.reduced_query(Q.ge(name, 2)).collect() == [o]


def test_a_million_values_in_one_in_():
    objects = [Rec(n=i) for i in range(0, 3_000_000, 300_000)]
    idx = Index()
    idx.add_object_many(objects)
    query = Q.in_("n", range(1_000_000))
    assert idx.reduced_query(query).collect() == objects[:4]
    assert idx.reduced_query(Q.not_(query)).collect() == objects[4:]


def test_queries_at_the_depth_limit_evaluate():
    o, p = Rec(n=1), Rec(n=2)
    idx = Index()
    idx.add_object_many([o, p])
    assert idx.reduced_query(nested_not(1000)).collect() == [p]  # 999 negations
    assert idx.reduced_query(nested_and(1000)).collect() == [o]


DEEP_QUERY_ON_A_SMALL_STACK = """
import functools, sys, threading
from Quorvane import Index, Indexable, PyQueryExpr as Q

class Rec(Indexable):
    pass

steps = {
    "and": lambda e, i: Q.and_(e, Q.ge("n", 0)) if i % 2 else Q.and_(e),
    "or": lambda e, i: Q.or_(e, Q.eq("n", 7)),
    "not": lambda e, i: Q.not_(e),
    "mix": lambda e, i: [Q.and_(Q.ge("n", 0), e), Q.or_(e, Q.eq("n", 7)), Q.not_(e)][i % 3],
}
kind, stack_kib = sys.argv[1], int(sys.argv[2])
idx = Index()
idx.add_object_many([Rec(n=n) for n in (1, 2, 7)])

def attempt(stage, *args):
    try:
        return stage(*args)
    except RecursionError:
        return "RecursionError"

def life():
    # Every stage of a 1000-level tree's life: building (operands are
    # copied), repr, evaluation, destruction.
    q = attempt(functools.reduce, steps[kind], range(999), Q.eq("n", 1))
    if q == "RecursionError":
        return [q]
    seen = ["built", attempt(repr, q), attempt(lambda: [o.n for o in idx.reduced_query(q).collect()])]
    del q
    return seen

expected = life()  # the main thread's large stack
assert "RecursionError" not in expected, expected
got = []
threading.stack_size(stack_kib * 1024)
thread = threading.Thread(target=lambda: got.extend(life()))
thread.start()
thread.join()
assert got and all(g in (e, "RecursionError") for g, e in zip(got, expected)), (got, expected)
# Evaluation moves to a thread with room: a tree that could be built is answered.
assert len(got) == 1 or got[2] == expected[2], (got, expected)
print(" ".join("refused" if g == "RecursionError" else "done" for g in got))
"""


@pytest.mark.parametrize("kind", ["and", "or", "not", "mix"])
@pytest.mark.parametrize("stack_kib", [256, 64])
def test_the_deepest_queries_on_a_small_thread_stack(kind, stack_kib):
    run = subprocess.run([sys.executable, "-c", DEEP_QUERY_ON_A_SMALL_STACK, kind, str(stack_kib)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    if stack_kib == 256 and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        # Without a sanitizer's larger frames every stage fits 256 KiB.
        assert run.stdout.split() == ["done"] * 3
