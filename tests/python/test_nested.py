"""Nested objects and dotted paths."""

import pytest

from Quorvane import Index, PyQueryExpr as Q

from conftest import Item, heap_bytes


def select(idx, query):
    return idx.reduced_query(query).collect()


def test_dotted_paths_through_acyclic_objects():
    oslo = Item(city="Oslo", zip=150)
    rome = Item(city="Rome", zip=100)
    ann, bob = Item(address=oslo), Item(address=rome)
    orders = [Item(customer=ann, total=5), Item(customer=bob, total=7), Item(customer=ann, total=9), Item(total=1)]
    idx = Index()
    idx.add_object_many(orders)
    assert select(idx, Q.eq("customer.address.city", "Oslo")) == [orders[0], orders[2]]
    assert select(idx, Q.gt("customer.address.zip", 120)) == [orders[0], orders[2]]
    assert select(idx, Q.in_("customer.address.city", ["Rome", "Lima"])) == [orders[1]]
    assert select(idx, Q.ne("customer.address.city", "Oslo")) == [orders[1], orders[3]]
    assert select(idx, Q.and_(Q.eq("customer.address.city", "Oslo"), Q.gt("total", 6))) == [orders[2]]
    assert select(idx, Q.eq("total.x", 1)) == []
    assert select(idx, Q.eq("customer.", 1)) == []


def test_nested_index_is_a_snapshot_taken_at_insertion():
    inner = Item(b=1)
    outer = Item(a=inner)
    idx = Index()
    idx.add_object(outer)
    inner.b = 2
    assert select(idx, Q.eq("a.b", 1)) == [outer]
    assert select(idx, Q.eq("a.b", 2)) == []
    outer.a = inner  # re-assigning takes a new snapshot
    assert select(idx, Q.eq("a.b", 2)) == [outer]


def test_replacing_a_nested_value_forgets_the_outer_object():
    shared = Item(b=1)
    p1, p2 = Item(a=shared), Item(a=shared)
    idx = Index()
    idx.add_object_many([p1, p2])
    assert select(idx, Q.eq("a.b", 1)) == [p1, p2]
    p1.a = 5
    assert select(idx, Q.eq("a.b", 1)) == [p2]


def test_self_cycle():
    o = Item(a=1)
    o.me = o
    idx = Index()
    idx.add_object(o)
    assert select(idx, Q.eq("me.a", 1)) == [o]
    assert select(idx, Q.eq("me.me.a", 1)) == []


def test_parent_child_back_references():
    parent = Item(name="P")
    child = Item(name="C", parent=parent)
    parent.child = child
    idx = Index()
    idx.add_object(parent)
    assert select(idx, Q.eq("child.parent.name", "P")) == [parent]
    assert select(idx, Q.eq("child.name", "C")) == [parent]
    assert select(idx, Q.eq("child.parent.child.name", "C")) == []


def chain(length, doubly):
    nodes = [Item(n=i) for i in range(length)]
    for a, b in zip(nodes, nodes[1:]):
        a.next = b
        if doubly:
            b.prev = a
    return nodes


def test_nesting_stops_eight_levels_down():
    nodes = chain(12, doubly=False)
    idx = Index()
    idx.add_object(nodes[0])
    assert select(idx, Q.eq("next." * 8 + "n", 8)) == [nodes[0]]
    assert select(idx, Q.eq("next." * 9 + "n", 9)) == []


def growth_per_object(nodes):
    before = heap_bytes()
    idx = Index()
    idx.add_object_many(nodes)
    return idx, (heap_bytes() - before) / len(nodes)


@pytest.mark.parametrize("doubly", [False, True])
def test_long_linked_lists_cost_linear_memory(doubly):
    _, small = growth_per_object(chain(10_000, doubly))
    nodes = chain(100_000, doubly)
    idx, large = growth_per_object(nodes)
    # Each object reaches a bounded neighbourhood (tens of nested records),
    # so the cost per object does not grow with the length of the list.
    assert large < 1.5 * small + 1024
    assert large < 40 * 1024
    assert select(idx, Q.eq("next.next.n", 7)) == [nodes[5]]
    if doubly:
        assert select(idx, Q.eq("next.prev.n", 5)) == [nodes[5]]
        assert select(idx, Q.eq("prev.next.n", 5)) == [nodes[5]]
        assert select(idx, Q.eq("prev.next.prev.n", 4)) == []  # back through the outer object: not followed


def test_inner_object_borrowed_by_its_own_assignment():
    o = Item(a=1)
    idx = Index()
    idx.add_object(o)
    o.me = o  # the inner object is the one being assigned
    assert select(idx, Q.eq("me.a", 1)) == [o]


def test_batch_holding_its_own_items_as_values():
    a = Item(n=1)
    b = Item(n=2, peer=a)
    a.peer = b
    idx = Index()
    idx.add_object_many([a, b])
    assert select(idx, Q.eq("peer.n", 2)) == [a]
    assert select(idx, Q.eq("peer.peer.n", 2)) == [b]


# -- one snapshot per inner object ---------------------------------------------

def resnapshot_via_plain_value(idx):
    inner = Item(city="A")
    o = Item(addr=inner)
    idx.add_object(o)
    inner.city = "B"
    o.addr = "plain"  # the inner object leaves the nested index ...
    o.addr = inner  # ... and comes back with its current values
    return [("addr.city", "A", []), ("addr.city", "B", [o])]


def resnapshot_shared_by_two_holders(idx):
    shared = Item(b=1)
    p1, p2 = Item(a=shared), Item(a=shared)
    idx.add_object_many([p1, p2])
    shared.b = 2
    p1.a = shared  # the new snapshot answers for p2 too
    return [("a.b", 1, []), ("a.b", 2, [p1, p2])]


def replace_after_adding_twice(idx):
    o = Item(a=Item(b=1))
    idx.add_object(o)
    idx.add_object(o)
    o.a = Item(b=2)
    return [("a.b", 1, []), ("a.b", 2, [o])]


def resnapshot_by_adding_again(idx):
    inner = Item(b=1)
    o = Item(a=inner)
    idx.add_object(o)
    inner.b = 2
    idx.add_object(o)
    return [("a.b", 1, []), ("a.b", 2, [o])]


def resnapshot_two_levels_down(idx):
    deep = Item(d=1)
    mid = Item(c=deep)
    o, p = Item(a=mid), Item(a=mid)
    idx.add_object_many([o, p])
    deep.d = 2
    o.a = mid
    return [("a.c.d", 1, []), ("a.c.d", 2, [o, p])]


def deep_object_no_longer_held(idx):
    deep = Item(d=1)
    mid = Item(c=deep)
    o = Item(a=mid)
    idx.add_object(o)
    mid.c = "gone"
    o.a = mid  # mid's new snapshot holds no object under "c"
    return [("a.c.d", 1, []), ("a.c", "gone", [o])]


def view_rebased_after_a_change(idx):
    inner = Item(b=1)
    o = Item(a=inner, k=1)
    idx.add_object(o)
    inner.b = 2
    rebased = idx.reduced(k=1).rebase()
    o.a = inner  # the rebased index takes the new snapshot as well
    return [("a.b", 1, []), ("a.b", 2, [o])], rebased


@pytest.mark.parametrize("scenario", [
    resnapshot_via_plain_value, resnapshot_shared_by_two_holders, replace_after_adding_twice,
    resnapshot_by_adding_again, resnapshot_two_levels_down, deep_object_no_longer_held,
])
# A bystander holding plain values keeps the attributes from ever emptying,
# so old values must leave the nested index rather than go with the attribute.
@pytest.mark.parametrize("bystander", [False, True])
def test_a_new_snapshot_replaces_the_earlier_one(scenario, bystander):
    idx = Index()
    if bystander:
        idx.add_object(Item(addr="x", a="x"))
    for path, value, expected in scenario(idx):
        assert select(idx, Q.eq(path, value)) == expected, (path, value)


def test_a_rebased_index_replaces_snapshots_too():
    idx = Index()
    checks, rebased = view_rebased_after_a_change(idx)
    for target in (idx, rebased):
        for path, value, expected in checks:
            assert select(target, Q.eq(path, value)) == expected, (path, value)


def test_resnapshots_do_not_grow_the_index():
    inner = Item(v=0)
    outer, other = Item(ref=inner), Item(ref=inner)  # the inner object never leaves
    idx = Index()
    idx.add_object_many([outer, other])

    def resnapshot(rounds, start):
        for k in range(start, start + rounds):
            inner.v = k
            outer.ref = inner

    resnapshot(1000, 1)  # settle allocator pools
    before = heap_bytes()
    resnapshot(20_000, 1001)
    # Each round replaced the last snapshot: one inner object stays recorded.
    assert heap_bytes() - before < 256 * 1024
    assert select(idx, Q.eq("ref.v", 21_000)) == [outer, other]
    assert select(idx, Q.lt("ref.v", 21_000)) == []


# -- the capture budget of one outer object ------------------------------------

def layered(width, depth):
    """Levels of `width` objects, each holding every object of the next level
    under k0..k{width-1}: paths to level L number width**L, objects only
    width*depth."""
    levels = [[Item(n=level) for _ in range(width)] for level in range(1, depth + 1)]
    for upper, lower in zip(levels, levels[1:]):
        for obj in upper:
            for j, below in enumerate(lower):
                setattr(obj, f"k{j}", below)
    root = Item(n=0)
    for j, below in enumerate(levels[0]):
        setattr(root, f"k{j}", below)
    return root


def add_one(idx, root):
    idx.add_object(root)
    return idx


def add_many(idx, root):
    idx.add_object_many([root])
    return idx


def assign_again(idx, root):
    idx.add_object(root)
    # Counted alone, one attribute's captures would fit a sixth level
    # (1+4+...+1024 = 1365, then 4096 more): an assignment applies the cut of
    # the whole snapshot instead.
    for j in range(4):
        setattr(root, f"k{j}", getattr(root, f"k{j}"))
    return idx


def rebase(idx, root):
    idx.add_object(root)
    return idx.reduced(n=0).rebase()


@pytest.mark.parametrize("way_in", [add_one, add_many, assign_again, rebase])
def test_snapshot_stops_before_the_level_that_passes_the_budget(way_in):
    # Width 4: levels 1..5 hold 4+16+64+256+1024 = 1364 captures, level 6
    # would bring 4096 more, past the budget of 4096.
    root = layered(4, 8)
    idx = way_in(Index(), root)
    for level in range(1, 6):
        for path in ("k0." * level + "n", "k3." * (level - 1) + "k0.n"):
            assert select(idx, Q.eq(path, level)) == [root], path
    assert select(idx, Q.eq("k0." * 6 + "n", 6)) == []
    assert select(idx, Q.ge("k1." * 6 + "n", 0)) == []


def test_sparse_neighbourhoods_keep_every_level():
    # Two links each plus a link back: a few hundred captures over 8 levels.
    nodes = [Item(n=i) for i in range(20)]
    for i, node in enumerate(nodes[:-2]):
        node.left, node.right = nodes[i + 1], nodes[i + 2]
        nodes[i + 1].back = node
    idx = Index()
    idx.add_object(nodes[0])
    assert select(idx, Q.eq("left." * 8 + "n", 8)) == [nodes[0]]
    assert select(idx, Q.eq("right." * 8 + "n", 16)) == [nodes[0]]
    assert select(idx, Q.eq("left.right." * 4 + "n", 12)) == [nodes[0]]


COMPLETE_GRAPH = """
import json
from Quorvane import Index, Indexable, PyQueryExpr as Q
from conftest import heap_bytes

class Item(Indexable):
    pass

objs = [Item(n=i) for i in range(10)]
for a in objs:
    for j, b in enumerate(objs):
        if a is not b:
            setattr(a, f"l{j}", b)
before = heap_bytes()
idx = Index()
idx.add_object_many(objs)
grown = heap_bytes() - before
found = {}
for depth in range(1, 6):
    path = ".".join(f"l{k}" for k in range(1, depth + 1)) + ".n"
    found[depth] = [o.n for o in idx.reduced_query(Q.eq(path, depth)).collect()]
print(json.dumps({"grown": grown, "found": found}))
"""


def test_objects_all_holding_one_another_stay_small():
    # Unbounded, this unfolds every path of up to 8 steps (gigabytes): the run
    # has its own process with a memory ceiling, so that it fails instead.
    import json
    import os
    import subprocess
    import sys

    # A sanitizer reserves terabytes of address space: no ceiling there.
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    limit = "" if sanitized else "import resource; resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
    run = subprocess.run([sys.executable, "-c", limit + COMPLETE_GRAPH], capture_output=True, text=True,
                         timeout=300, cwd=os.path.dirname(__file__))
    assert run.returncode == 0, run.stderr[-2000:]
    result = json.loads(run.stdout)
    holders_of_l1 = [n for n in range(10) if n != 1]
    # Levels 1..3 take 9 + 81 + 648 captures per object; level 4 would bring
    # 4536 more, past the budget.
    assert result["found"] == {"1": holders_of_l1, "2": holders_of_l1, "3": holders_of_l1, "4": [], "5": []}
    assert result["grown"] < 32 * 1024 * 1024


def test_candidates_look_up_their_inner_objects_after_a_page_of_holders_left():
    # Each outer object is created with its inner one, so their ids
    # alternate; the first 520 outer objects leaving empty a whole page of
    # the outer-to-inner map. Few candidates (k == 3) look their inner
    # objects up there one by one.
    outer = [Item(k=i % 5, inner=Item(c=i % 3)) for i in range(1500)]
    idx = Index()
    idx.add_object_many(outer)
    idx.remove_object_many(outer[:520])
    kept = outer[520:]
    query = Q.and_(Q.eq("k", 3), Q.eq("inner.c", 2))
    assert idx.reduced_query(query).collect() == [o for o in kept if o.k == 3 and o.inner.c == 2]
    assert idx.reduced_query(Q.and_(Q.eq("k", 3), Q.ne("inner.c", 2))).collect() == [
        o for o in kept if o.k == 3 and o.inner.c != 2]
