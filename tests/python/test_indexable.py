"""Indexable objects: construction, attribute reads and assignments."""

import pytest

from Quorvane import Index, Indexable

from conftest import Item


class Shadowing(Indexable):
    setter_calls = 0

    def method(self):
        return "method"

    @property
    def prop(self):
        return "property"

    @prop.setter
    def prop(self, value):
        Shadowing.setter_calls += 1


def test_construction_ignores_positionals_and_stores_keywords():
    o = Item(1, "x", a=1)
    assert repr(o) == "<MyClass with 1 attributes>"
    assert o.a == 1
    assert repr(Indexable(_x=1, y=2)) == "<MyClass with 2 attributes>"
    assert Indexable(_x=1)._x == 1


def test_name_without_utf8_form_is_stored_under_empty_name():
    o = Indexable(**{"\ud800": 1})
    assert o.__dir__()[0] == "" and getattr(o, "") == 1


def test_missing_attribute_error_carries_only_the_name():
    with pytest.raises(AttributeError) as info:
        Item().missing
    assert info.value.args == ("missing",)
    with pytest.raises(AttributeError):
        getattr(Item(), "\ud800")


@pytest.mark.parametrize("value", [[1, 2], None, Item(), {"k": 1}, float("nan")])
def test_read_returns_the_assigned_object(value):
    o = Item()
    o.x = value
    assert o.x is value
    assert Item(x=value).x is value


def test_stored_attributes_shadow_methods_and_properties():
    o = Shadowing()
    assert o.method() == "method" and o.prop == "property"
    o.method = 5
    o.prop = 3
    assert (o.method, o.prop, Shadowing.setter_calls) == (5, 3, 0)


def test_dir_lists_stored_names_then_class_members():
    o = Shadowing(zeta=1, method=2)
    listing = o.__dir__()
    assert sorted(listing[:2]) == ["method", "zeta"]
    assert listing.count("method") == 2 and "prop" in listing[2:]


def test_value_hash_reads_the_object_before_its_assignment():
    seen = []

    class Touching:
        def __init__(self, target):
            self.target = target

        def __hash__(self):
            # The value is hashed before the object is taken: it reads the
            # object as it was, and nothing is refused.
            seen.extend([repr(self.target), self.target.a, self.target.__dir__()[0]])
            return 7

    o = Item(a=1)
    value = Touching(o)
    o.b = value
    assert seen == ["<MyClass with 1 attributes>", 1, "a"]
    assert o.b is value


def test_subclass_instance_dict_is_read_but_never_written():
    class WithDict(Indexable):
        pass

    o = WithDict()
    o.__dict__["only_in_dict"] = 1
    o.stored = 2
    assert o.only_in_dict == 1 and o.__dict__ == {"only_in_dict": 1}


def test_ids_follow_construction_order():
    a, b, c = Item(), Indexable(), Item()
    idx = Index()
    for o in (c, a, b):
        idx.add_object(o)
    assert idx.collect() == [a, b, c]


def test_property_getter_may_assign_through_the_same_index():
    class Touchy(Indexable):
        @property
        def poke(self):
            self.other.x = 2
            return "done"

    other = Item(x=1)
    o = Touchy(other=other)
    idx = Index()
    idx.add_object_many([o, other])
    assert o.poke == "done"
    assert idx.get_by_attribute(x=2) == [other]


@pytest.mark.parametrize("late", [False, True], ids=["cycle-at-construction", "cycle-by-assignment"])
def test_reference_cycles_through_attributes_are_collected(late):
    import gc
    import weakref

    a = Item(n=1) if late else Item(n=1, peer=Item())
    b = Item(n=2)
    a.peer, b.peer = b, a
    probe = weakref.ref(a)
    del a, b
    gc.collect()
    assert probe() is None
