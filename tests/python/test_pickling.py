"""Pickling and copying Indexable objects: a copy is a new object in no index."""

import copy
import pickle

import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q

from conftest import Item


class WithSlots(Indexable):
    __slots__ = ("size", "__hidden")


class NeedsArguments(Indexable):
    init_calls = 0

    def __init__(self, name, qty):
        super().__init__(name=name.upper(), qty=qty)
        NeedsArguments.init_calls += 1


class NewNeedsArguments(Indexable):
    def __new__(cls, size):
        return super().__new__(cls, size=size)


class NewArgumentsGiven(NewNeedsArguments):
    def __getnewargs__(self):
        return (self.size,)


def pickled(protocol):
    return lambda o: pickle.loads(pickle.dumps(o, protocol))


COPIERS = [pytest.param(pickled(p), id=f"pickle-{p}") for p in range(pickle.HIGHEST_PROTOCOL + 1)] + [
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
]
DEEP_COPIERS = [c for c in COPIERS if c.id != "copy"]


def stored(o):
    """The stored attributes, read back through the object."""
    return {name: getattr(o, name) for name in o.__getstate__()}


@pytest.mark.parametrize("duplicate", COPIERS)
def test_copy_has_the_class_and_every_stored_attribute_in_order(duplicate):
    original = Item(name="awl", qty=3, _note=[1, "private"], price=2.5, none=None)
    clone = duplicate(original)
    assert type(clone) is Item and clone is not original
    assert stored(clone) == stored(original) == {"name": "awl", "qty": 3, "_note": [1, "private"], "price": 2.5,
                                                 "none": None}
    assert clone.__dir__()[:5] == ["name", "qty", "_note", "price", "none"]


@pytest.mark.parametrize("duplicate", COPIERS)
def test_copy_is_in_no_index_and_the_original_stays_in_its_own(duplicate):
    original = Item(name="awl", qty=3)
    idx = Index()
    idx.add_object(original)
    clone = duplicate(original)
    clone.qty = 4
    original.name = "pin"
    assert idx.collect() == [original]
    assert idx.get_by_attribute(qty=4) == [] and idx.get_by_attribute(qty=3) == [original]
    assert clone.name == "awl"
    again = Index()
    again.add_object_many([original, clone])
    assert again.get_by_attribute(qty=4) == [clone]  # a new id, after the original's


@pytest.mark.parametrize("duplicate", COPIERS)
def test_constructor_is_not_run_again(duplicate):
    original = NeedsArguments("awl", 3)
    calls = NeedsArguments.init_calls
    clone = duplicate(original)
    assert (clone.name, clone.qty, NeedsArguments.init_calls) == ("AWL", 3, calls)


@pytest.mark.parametrize("duplicate", COPIERS)
def test_new_that_needs_arguments_takes_them_from_getnewargs(duplicate):
    assert duplicate(NewArgumentsGiven(7)).size == 7
    with pytest.raises(TypeError, match="size"):
        duplicate(NewNeedsArguments(7))


@pytest.mark.parametrize("duplicate", COPIERS)
def test_instance_dict_and_slots_are_copied_beside_the_attributes(duplicate):
    class_with_dict = Item(stored=1)
    class_with_dict.__dict__["loose"] = [2]
    clone = duplicate(class_with_dict)
    assert (clone.stored, clone.__dict__) == (1, {"loose": [2]})

    slotted = WithSlots(size="attribute")
    WithSlots.size.__set__(slotted, "slot")
    WithSlots._WithSlots__hidden.__set__(slotted, "hidden")
    clone = duplicate(slotted)
    assert clone.size == "attribute"  # the stored attribute shadows the slot, as on the original
    assert (WithSlots.size.__get__(clone), WithSlots._WithSlots__hidden.__get__(clone)) == ("slot", "hidden")
    empty = duplicate(WithSlots(a=1))
    with pytest.raises(AttributeError):
        WithSlots.size.__get__(empty)


def test_shallow_copy_shares_values_deep_copy_copies_nested_objects():
    inner = Item(name="inner", tags=["a"])
    outer = Item(inner=inner, tags=["b"])
    shallow = copy.copy(outer)
    assert shallow.inner is inner and shallow.tags is outer.tags
    deep = copy.deepcopy(outer)
    assert deep.inner is not inner and type(deep.inner) is Item
    assert (deep.inner.name, deep.inner.tags, deep.tags) == ("inner", ["a"], ["b"])
    assert deep.inner.tags is not inner.tags


@pytest.mark.parametrize("duplicate", DEEP_COPIERS)
def test_cycles_and_shared_objects_keep_their_shape(duplicate):
    a, b = Item(name="a"), Item(name="b")
    a.peer, b.peer, a.me = b, a, a
    a.both = b.both = shared = Item(name="shared")
    ca = duplicate(a)
    cb = ca.peer
    assert ca.me is ca and cb.peer is ca and cb is not b
    assert ca.both is cb.both and ca.both is not shared and ca.both.name == "shared"


def test_copied_object_with_a_nested_value_indexes_like_the_original():
    outer = Item(name="o", at=Item(city="Oslo"))
    clone = copy.deepcopy(outer)
    idx = Index()
    idx.add_object(clone)
    outer.at.city = "Rome"
    assert idx.reduced_query(Q.eq("at.city", "Oslo")).collect() == [clone]


def test_local_class_copies_but_does_not_pickle():
    class Local(Indexable):
        pass

    assert copy.deepcopy(Local(a=1)).a == 1
    with pytest.raises((pickle.PicklingError, AttributeError), match="local object"):
        pickle.dumps(Local(a=1))


class Hashing:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        raise self.error


@pytest.mark.parametrize(
    "state, message",
    [
        ([("a", 1)], "state"),
        (({"a": 1},), "state"),
        ({1: 2}, "str"),
        (({"a": 1}, None, {"missing": 1}), "no slot 'missing'"),
        (({"a": 1}, {"d": 1}, None), "no instance dict"),
        (({"a": 1}, [], None), "state"),
    ],
)
def test_malformed_state_is_refused_and_changes_nothing(state, message):
    o = WithSlots(a=0)
    with pytest.raises(TypeError, match=message):
        o.__setstate__(state)
    assert o.__getstate__() == {"a": 0}


def test_interrupt_while_hashing_the_state_changes_nothing():
    # Every value is captured before any is stored.
    o = Item(a=0)
    with pytest.raises(KeyboardInterrupt):
        o.__setstate__({"b": 1, "a": Hashing(KeyboardInterrupt())})
    assert o.__getstate__() == {"a": 0}


def test_setstate_on_an_indexed_object_updates_the_index():
    o = Item(a=0)
    idx = Index()
    idx.add_object(o)
    o.__setstate__({"a": 1, "b": 2})
    assert idx.get_by_attribute(a=1, b=2) == [o] and idx.get_by_attribute(a=0) == []


class WritesWhenHashed:
    """A value whose hash changes a state part after __setstate__ checked it."""

    def __init__(self, part, key, value):
        self.part, self.key, self.value = part, key, value

    def __hash__(self):
        self.part[self.key] = self.value
        return 1


@pytest.mark.parametrize("key, value", [(7, "nonstr"), ("y", 2)])
def test_setstate_applies_the_instance_dict_as_checked(key, value):
    # The value's hash runs while the attributes are stored, after the check.
    part = {"x": 1}
    w = Item()
    w.__setstate__(({"m": WritesWhenHashed(part, key, value)}, part, None))
    assert w.__dict__ == {"x": 1}
    clone = copy.copy(w)
    assert clone.__dict__ == {"x": 1} and clone.m is w.m
    assert pickle.loads(pickle.dumps(w)).__dict__ == {"x": 1}
    assert "x" in dir(w) and "m" in dir(w)
