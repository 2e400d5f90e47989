"""Who keeps what alive: indexes hold their objects, objects never hold
indexes, expressions and filters hold their values only as long as they live,
and a long run of ordinary work leaves no memory behind."""

import functools
import gc
import subprocess
import sys
import weakref

import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q

from conftest import heap_bytes


class Node(Indexable):
    pass


class Token:
    """A hashable value that can be watched through a weak reference."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return self.n

    def __eq__(self, other):
        return isinstance(other, Token) and other.n == self.n


def gone(ref):
    gc.collect()
    return ref() is None


def test_object_lives_until_its_last_index_view_and_rebased_index_go():
    o = Node(color="red", size=3)
    ref = weakref.ref(o)
    idx = Index()
    idx.add_object(o)
    view = idx.reduced(color="red")
    rebased = view.rebase()
    del o
    del idx
    assert not gone(ref)  # the view's item table and the rebased index hold it
    del view
    assert not gone(ref)  # the rebased index shares the record
    assert rebased.get_by_attribute(size=3) == [ref()]
    del rebased
    assert gone(ref)


def test_inner_objects_live_as_long_as_an_outer_object_holds_them():
    inner = Node(city="Oslo")
    ref = weakref.ref(inner)
    outer, other = Node(address=inner), Node(address="elsewhere")
    idx = Index()
    idx.add_object_many([outer, other])
    inner.city = "Rome"
    outer.address = inner  # a second snapshot replaces the first
    del inner
    assert not gone(ref)
    outer.address = None
    assert gone(ref)  # held by no outer object, it has left the nested index
    assert idx.reduced_query(Q.eq("address.city", "Rome")).collect() == []


def test_replaced_values_are_released():
    token = Token(12345)
    ref = weakref.ref(token)
    o = Node(a=token)
    idx = Index()
    idx.add_object(o)
    del token
    o.a = 1
    assert gone(ref)
    assert idx.get_by_attribute(a=1) == [o]


def test_a_value_an_assignment_lets_go_is_released_before_it_returns():
    first, second = Token(777), Token(777)
    ref = weakref.ref(first)
    a, b = Node(a=first), Node(a=second)
    idx = Index()
    idx.add_object_many([a, b])
    a.a = 1  # the index keeps `first` as the entry of the value 777
    del first
    assert ref() is not None
    b.a = 1  # the last holder of 777 leaves: the entry goes under the index lock
    assert ref() is None  # no later call was needed to release it
    assert idx.get_by_attribute(a=1) == [a, b]


def test_index_is_not_kept_alive_by_its_objects():
    objects = [Node(n=i, s=str(i), half=i / 2) for i in range(20_000)]
    idx = Index()
    count = sys.getrefcount(idx)
    before = heap_bytes()
    idx.add_object_many(objects)
    for o in objects[:100]:
        idx.add_object(o)
    assert sys.getrefcount(idx) == count
    grown = heap_bytes() - before
    del idx
    gc.collect()
    objects[0].n = -1  # a registration whose index is gone is skipped
    if before == 0:
        pytest.skip("this allocator (a sanitizer's) does not report heap usage")
    assert grown > 1_000_000  # the index's own structures, not the objects
    assert heap_bytes() - before < grown / 10


@pytest.mark.parametrize("build", [
    lambda v: Q.eq("a", v),
    lambda v: Q.ne("a.b", v),
    lambda v: Q.bt("a", v, v),
    lambda v: Q.in_("a", [1, v, v]),
    lambda v: Q.not_(Q.gt("a", v)),
    lambda v: Q.and_(Q.eq("a", 1), Q.or_(Q.lt("a", v))),
], ids=["eq", "ne", "bt", "in_", "not_", "and_or"])
def test_query_values_live_as_long_as_their_expression(build):
    token = Token(7)
    ref = weakref.ref(token)
    expr = build(token)
    del token
    assert not gone(ref)
    wrapped = Q.or_(expr, expr)  # operands are copied: the copy holds the value too
    idx = Index()
    idx.add_object(Node(a=7))
    view = idx.reduced_query(wrapped)
    del expr
    assert not gone(ref)
    del wrapped
    assert gone(ref)  # neither the index nor the view keeps the query
    assert len(view.collect()) <= 1


def test_keyword_values_are_released_after_the_call():
    token = Token(99)
    ref = weakref.ref(token)
    idx = Index()
    idx.add_object(Node(a=1))
    idx.get_by_attribute(a=[token])
    view = idx.reduced(a=(token, 1))
    view.reduced(a=token)
    idx.reduce(a=iter([token, 1]))
    del token
    assert gone(ref)
    assert len(view.collect()) == 1


@pytest.mark.parametrize("indexed", [False, True])
def test_reference_cycles_through_attributes_are_collected(indexed):
    a, b = Node(name="a"), Node(name="b")
    a.peer, b.peer, a.me = b, a, a
    refs = [weakref.ref(a), weakref.ref(b)]
    if indexed:
        idx = Index()
        idx.add_object_many([a, b])
        assert idx.reduced_query(Q.eq("peer.name", "b")).collect() == [a]
        del idx
    del a, b
    assert all(gone(r) for r in refs)


def _index_kept_by_its_object(o):
    idx = Index()
    idx.add_object(o)
    o.world = idx


def _view_kept_by_its_object(o):
    idx = Index()
    idx.add_object(o)
    o.view = idx.reduced(a=1)  # the index goes: the view alone holds the table


def _rebased_index_kept_by_its_object(o):
    idx = Index()
    idx.add_object(o)
    o.world = idx.reduced(a=1).rebase()


def _expression_kept_by_its_value(o):
    o.query = Q.or_(Q.eq("a", o), Q.not_(Q.in_("b", [2, o])))


@pytest.mark.parametrize("close", [
    _index_kept_by_its_object, _view_kept_by_its_object, _rebased_index_kept_by_its_object,
    _expression_kept_by_its_value,
], ids=["index", "view", "rebased", "expression"])
def test_cycles_through_an_index_view_or_expression_are_collected(close):
    o = Node(a=1)
    ref = weakref.ref(o)
    close(o)
    del o
    assert gone(ref)


def test_a_collected_holder_leaves_what_a_live_one_shares_intact():
    """The collector must not count a shared reference for a holder that
    dies while another keeps it: the survivor's objects keep their values."""
    o, p, q = Node(a=1), Node(a=1), Node(a=1)
    refs = [weakref.ref(x) for x in (o, p, q)]
    idx = Index()
    idx.add_object_many([o, p])
    o.world = idx  # an unreachable index whose item table a view shares
    view = idx.reduced(a=1)
    p.view = idx.reduced(a=1)  # an unreachable view whose table a live index shares
    live = Index()
    live.add_object(p)
    shared = Q.eq("a", q)  # an expression whose operand a live one shares
    q.query = Q.and_(shared, Q.gt("a", 0))
    del idx, o, p, q
    assert not any(gone(r) for r in refs)
    assert [r().a for r in refs] == [1, 1, 1]  # none was cleared
    assert sorted(x.a for x in view.collect()) == [1, 1]
    assert refs[0]().world.collect() and refs[1]().view.collect()
    assert "None" not in repr(refs[2]().query)


def test_a_shared_reference_is_never_counted_twice():
    """Holders that share a reference (an index and its view one item table,
    two expressions one value) are unreachable, but the objects they hold are
    kept by this frame: counting the reference once per holder would find
    them unreachable and clear them."""
    o, p = Node(a=1), Node(a=2)
    idx = Index()
    idx.add_object(o)
    o.world, o.view = idx, idx.reduced(a=1)
    leaf = Q.eq("a", p)
    p.query, p.leaf = Q.and_(leaf, Q.gt("a", 0)), leaf
    del idx, leaf
    gc.collect()
    assert (o.a, p.a) == (1, 2)
    assert o.view.collect() == [o] and o.world.collect() == [o]
    assert "None" not in repr(p.query)


def churn(rounds):
    keep = Index()
    anchor = Node(a=0, tag="anchor")
    keep.add_object(anchor)
    for i in range(rounds):
        o = Node(a=i % 7, s="x" * (i % 5), inner=Node(k=i % 3))
        idx = Index()
        idx.add_object(o)
        o.a = float(i % 11)
        o.inner = anchor
        view = idx.reduced_query(Q.and_(Q.ge("a", 2), Q.ne("inner.a", 1), Q.in_("s", ["", "xx"])))
        view.reduced(a=[1.0, 2.0]).collect()
        idx.get_by_attribute(a=o.a)
        if i % 10 == 0:
            view.rebase().collect()
            keep.reduced(tag="anchor").collect()
        anchor.a = i % 2


def test_a_long_run_of_work_leaves_no_memory_behind():
    churn(2_000)  # warm caches, free lists and arenas
    gc.collect()
    blocks, heap = sys.getallocatedblocks(), heap_bytes()
    churn(100_000)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 2_000
    assert heap_bytes() - heap < 4 * 1024 * 1024


class Cached(Indexable):
    @functools.cached_property
    def neighbours(self):
        return [self]  # stored in the instance dict: a cycle through it


class Slotted(Indexable):
    __slots__ = ("link", "__weakref__")


def cycle_through_instance_dict():
    o = Cached(n=1)
    assert o.neighbours == [o]
    return o


def cycle_through_slot():
    o = Slotted(n=1)
    Slotted.link.__set__(o, o)
    return o


@pytest.mark.parametrize("make", [cycle_through_instance_dict, cycle_through_slot])
def test_cycles_through_a_subclass_instance_dict_or_slots_are_collected(make):
    ref = weakref.ref(make())
    assert gone(ref)


EMPTIES_ITS_KEYWORDS = """
import gc
import subprocess
from Quorvane import Indexable

class Node(Indexable):
    pass

class Evil:
    # Empties the keyword dict it sits in: that dict held the last reference
    # to the value itself and to the (not interned) names.
    def __hash__(self):
        for d in gc.get_referrers(self):
            if isinstance(d, dict) and "v" in d:
                d.clear()
        return 7

name = "".join(["lo", "ng" * 50])
for _ in range(100):
    o = Node(**{name: Evil(), "v": Evil(), "w": [1, 2]})
    stored = o.__dir__()[:3]
    assert sorted(stored) == sorted([name, "v", "w"]), stored
    assert type(getattr(o, name)).__name__ == "Evil" and o.w == [1, 2]
print("ok")
"""


def test_construction_holds_its_keywords_while_hashes_run():
    run = subprocess.run([sys.executable, "-c", EMPTIES_ITS_KEYWORDS], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "ok\n"), run.stderr


def test_nothing_deeper_than_eight_levels_below_an_indexed_object_is_held():
    nodes = [Node(n=i) for i in range(12)]
    for a, b in zip(nodes, nodes[1:]):
        a.next = b
    idx = Index()
    idx.add_object(nodes[0])
    # The snapshot records nodes[1] to nodes[8] and the values of nodes[8]
    # (nodes[9] among them), but not what nodes[9] holds.
    tenth, eleventh = nodes[9], weakref.ref(nodes[10])
    del nodes[1:], a, b
    assert not gone(eleventh)  # the tenth still holds it
    tenth.next = None
    assert gone(eleventh)
    assert idx.reduced_query(Q.eq("next." * 8 + "n", 8)).collect() == [idx.collect()[0]]


def test_a_cycle_through_a_value_of_a_combined_expression_is_collected():
    # Combined expressions hold their operands' objects: the collector must
    # reach a value through every level, whether spliced by `&` or not.
    p, q = Node(a=1), Node(a=2)
    refs = [weakref.ref(p), weakref.ref(q)]
    chain = Q.eq("b", 0)
    for i in range(1, 50):
        chain = chain & Q.eq("b", i)
    p.query = (chain & Q.eq("a", p)) | ~Q.eq("c", 1)
    q.query = Q.and_(Q.or_(Q.in_("a", [0, q]), Q.gt("b", 1)), chain)
    del p, q, chain
    gc.collect()
    assert all(gone(r) for r in refs)
