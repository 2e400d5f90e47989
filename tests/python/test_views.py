"""Filtered views and rebased indexes."""

import gc

import pytest

from Quorvane import FilteredIndex, Index, PyQueryExpr as Q

from conftest import Item, found


@pytest.fixture
def base(make):
    objects = [make(k, color=c, size=s) for k, c, s in
               [("a", "red", 1), ("b", "red", 2), ("c", "blue", 3), ("d", "blue", 4), ("e", "red", 5)]]
    idx = Index()
    idx.add_object_many(objects)
    return idx, {o._key: o for o in objects}


def keys(view):
    return [o._key for o in view.collect()]


def test_empty_views(base):
    idx, _ = base
    view = idx.reduced()
    assert isinstance(view, FilteredIndex)
    assert view.collect() == [] and view.rebase().collect() == []
    assert keys(idx.reduced_query(Q.eq("missing", 1))) == []
    assert keys(idx.reduced_query(Q.ne("missing", 1))) == ["a", "b", "c", "d", "e"]


def test_narrowing_a_view_stays_inside_it(base):
    idx, objs = base
    red = idx.reduced(color="red")
    assert keys(red.reduced(size=[1, 3, 5])) == ["a", "e"]
    assert keys(red.reduced_query(Q.ge("size", 2))) == ["b", "e"]
    assert keys(red.reduced_query(Q.eq("color", "blue"))) == []
    assert keys(red.reduced_query(Q.ne("color", "red"))) == []
    assert keys(red.reduced_query(Q.or_(Q.eq("size", 3), Q.eq("size", 1)))) == ["a"]
    assert keys(red.reduced_query(Q.not_(Q.eq("size", 1)))) == ["b", "e"]


def test_view_ids_are_fixed_while_filters_see_changes(base):
    idx, objs = base
    red = idx.reduced(color="red")
    objs["a"].color = "green"
    idx.add_object(Item(_key="f", color="red"))
    assert keys(red) == ["a", "b", "e"]
    assert keys(red.reduced(color="red")) == ["b", "e"]


def test_view_stays_current_after_its_index_is_gone(base):
    idx, objs = base
    red = idx.reduced(color="red")
    del idx
    gc.collect()
    objs["b"].color = "blue"
    assert keys(red.reduced(color="red")) == ["a", "e"]
    assert keys(red.reduced_query(Q.le("size", 2))) == ["a", "b"]


def test_rebase_builds_an_independent_registered_index(base):
    idx, objs = base
    objs["b"]._note = "private"
    rebased = idx.reduced(color="red").rebase()
    assert isinstance(rebased, Index)
    assert keys(rebased) == ["a", "b", "e"]
    objs["a"].size = 50
    assert found(rebased, size=50) == ["a"]
    assert found(rebased, Q.gt("size", 10)) == ["a"]
    assert found(rebased, _note="private") == []
    idx.add_object(Item(_key="g", color="red"))
    assert keys(rebased) == ["a", "b", "e"]


def test_rebase_keeps_objects_alive_on_its_own(base):
    idx, objs = base
    rebased = idx.reduced(color="blue").rebase()
    del idx
    gc.collect()
    assert keys(rebased) == ["c", "d"]




# Each makes a view of a view; a negation, an empty `and_` or `reduced` with
# no keyword would keep ids the view has but its index no longer holds.
NARROWINGS = {
    "ne": lambda v: v.reduced_query(Q.ne("size", 50)),
    "empty and_": lambda v: v.reduced_query(Q.and_()),
    "not_": lambda v: v.reduced_query(Q.not_(Q.eq("size", 50))),
    "negation in or_": lambda v: v.reduced_query(Q.or_(Q.eq("size", 50), Q.ne("size", 50))),
    "eq": lambda v: v.reduced_query(Q.eq("size", 2)),
    "reduced": lambda v: v.reduced(color="red"),
}


@pytest.mark.parametrize("narrow", NARROWINGS.values(), ids=NARROWINGS.keys())
def test_a_view_of_a_view_holds_only_what_its_index_holds_when_made(base, narrow):
    idx, objs = base
    view = idx.reduced_query(Q.and_())
    idx.remove_object(objs["b"])
    narrowed = narrow(view)
    idx.add_object(objs["b"])  # back, but not in the view made while it was out
    assert objs["b"] not in narrowed
    assert "b" not in keys(narrowed) and "b" not in keys(narrowed.rebase())
    assert len(narrowed) == len(narrowed.collect())
