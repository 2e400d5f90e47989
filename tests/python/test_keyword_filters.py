"""Keyword filters: get_by_attribute, reduce and reduced."""

import pytest

from Quorvane import Index

from conftest import Item, found


@pytest.fixture
def people(make):
    objects = [
        make("ann", city="Oslo", age=30),
        make("bob", city="Rome", age=40),
        make("cid", city="Oslo", age=40),
        make("dan", city="ab", age=1.0),
        make("eve", city="Lima", age=True, _hidden=1),
    ]
    idx = Index()
    idx.add_object_many(objects)
    return idx


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, []),
        ({"city": "Oslo"}, ["ann", "cid"]),
        ({"city": ["Oslo", "Rome"]}, ["ann", "bob", "cid"]),
        ({"city": ("Oslo", "Rome", "Oslo")}, ["ann", "bob", "cid"]),
        ({"city": {"Lima"}}, ["eve"]),
        ({"city": {"Lima": 0}}, ["eve"]),
        ({"city": "Oslo", "age": 40}, ["cid"]),
        ({"city": "ab"}, ["dan"]),
        ({"city": ["a", "b"]}, []),
        ({"city": []}, []),
        ({"age": 1}, ["dan", "eve"]),
        ({"nobody": 1, "city": "Oslo"}, []),
        ({"_hidden": 1}, []),
        ({"city.x": 1}, []),
    ],
)
def test_get_by_attribute(people, kwargs, expected):
    assert found(people, **kwargs) == expected
    assert [o._key for o in people.reduced(**kwargs).collect()] == expected


def test_bytes_value_is_iterated(make):
    idx = Index()
    idx.add_object_many([make("a", v=97), make("b", v=98), make("c", v=b"ab")])
    assert found(idx, v=b"ab") == ["a", "b"]


class Name(str):
    """A str subclass: still one value, never a sequence of characters."""


@pytest.mark.parametrize("select", [
    lambda idx, **kw: idx.get_by_attribute(**kw),
    lambda idx, **kw: idx.reduced(**kw).collect(),
], ids=["get_by_attribute", "reduced"])
def test_str_subclass_value_is_one_value(make, select):
    idx = Index()
    idx.add_object_many([make("oslo", city="Oslo"), make("o", city="O"), make("s", city="s")])
    assert [o._key for o in select(idx, city=Name("Oslo"))] == ["oslo"]
    assert [o._key for o in select(idx, city=[Name("O"), "s"])] == ["o", "s"]


def test_reduce_keeps_the_holders_of_a_str_subclass_value(make):
    idx = Index()
    idx.add_object_many([make("oslo", city="Oslo"), make("o", city="O")])
    idx.reduce(city=Name("Oslo"))
    assert found(idx, city=["Oslo", "O"]) == ["oslo"]


def test_generator_is_consumed(people):
    values = (c for c in ["Oslo"])
    assert found(people, city=values) == ["ann", "cid"]
    assert found(people, city=values) == []


def test_reduce_narrows_value_sets_only(people):
    people.reduce(city="Oslo")
    assert found(people, age=40) == ["cid"]
    assert len(people.collect()) == 5
    from Quorvane import PyQueryExpr as Q

    assert [o._key for o in people.reduced_query(Q.ge("age", 40)).collect()] == ["bob", "cid"]


def test_reduce_without_keywords_empties_every_set(people):
    people.reduce()
    assert found(people, city=["Oslo", "Rome", "ab", "Lima"]) == []
    assert len(people.collect()) == 5


def test_reduced_object_is_found_again_under_its_next_value(people):
    people.reduce(city="Oslo")
    bob = [o for o in people.collect() if o._key == "bob"][0]
    bob.city = "Oslo"
    assert found(people, city="Oslo") == ["ann", "bob", "cid"]


