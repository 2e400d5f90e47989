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
