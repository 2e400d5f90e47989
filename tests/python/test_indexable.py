"""Indexable objects: construction, attribute reads and assignments."""

import random
import sys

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


class CountsHashes:
    calls = 0

    def __hash__(self):
        CountsHashes.calls += 1
        return 1


class PassesKeywordsOn(Indexable):
    def __init__(self, *_args, **kwargs):
        super().__init__(**kwargs)


class NamesItself(Indexable):
    def __init__(self, title, **kwargs):
        super().__init__(name=title.upper(), **kwargs)
        self.initialised = True


@pytest.mark.parametrize("cls", [Item, PassesKeywordsOn])
def test_construction_keywords_are_stored_once(cls):
    value = CountsHashes()
    before = CountsHashes.calls
    o = cls("ignored", a=value, b=2)
    assert (o.a, o.b, CountsHashes.calls - before) == (value, 2, 1)
    assert o.__dir__()[:2] == ["a", "b"]


def test_super_init_stores_its_keywords():
    o = NamesItself("awl", qty=3)
    assert (o.name, o.qty, o.initialised) == ("AWL", 3, True)
    assert o.__dir__()[:3] == ["qty", "name", "initialised"]


def test_init_called_again_assigns_through_the_indexes():
    o = Item(a=1, b=2)
    idx = Index()
    idx.add_object(o)
    o.__init__(a=3, b=2)
    assert idx.get_by_attribute(a=3, b=2) == [o] and idx.get_by_attribute(a=1) == []


def test_init_refuses_positionals_passed_on_by_a_subclass():
    class Passing(Indexable):
        def __init__(self, *args):
            super().__init__(*args)

    with pytest.raises(TypeError, match=r"^object.__init__\(\) takes exactly one argument"):
        Passing(1)
    assert Indexable.__init__(Item(), 1) is None  # no __init__ of its own: ignored, as at construction


def test_interrupt_while_hashing_init_keywords_changes_nothing():
    class Interrupting:
        def __hash__(self):
            raise KeyboardInterrupt

    o = Item(a=0)
    with pytest.raises(KeyboardInterrupt):
        o.__init__(b=1, a=Interrupting())
    assert o.__getstate__() == {"a": 0}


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


class WithDefaults(Item):
    n0 = "class attribute"

    @property
    def n1(self):
        return "property"


class NameSubclass(str):
    pass


# More names than reads remember at once, and objects with more attributes
# than fit inside them.
READ_NAMES = [f"n{i}" for i in range(150)]
MISSING = object()


def expected_read(obj, stored, name):
    if name in stored:
        return stored[name]
    return {"n0": "class attribute", "n1": "property"}.get(name, MISSING) if isinstance(obj, WithDefaults) else MISSING


@pytest.mark.parametrize("spelling", [sys.intern, lambda name: name[:1] + name[1:], NameSubclass],
                         ids=["interned", "fresh str", "str subclass"])
def test_reads_by_many_names_find_each_objects_own_values(spelling):
    rng = random.Random(5)
    objects = []
    for k in range(60):
        stored = {name: (k, name) for name in rng.sample(READ_NAMES, rng.randint(0, 9))}
        objects.append(((WithDefaults if k % 3 == 0 else Item)(**stored), stored))
    Index().add_object_many([o for o, _ in objects[::2]])
    for round_ in range(3):
        for o, stored in objects:
            # Each round reads by names the earlier ones met, in another order.
            for name in rng.sample(READ_NAMES, 40) + list(stored):
                assert getattr(o, spelling(name), MISSING) == expected_read(o, stored, name), (round_, name)
        for o, stored in rng.sample(objects, 20):
            name = rng.choice(READ_NAMES)
            stored[name] = ("again", round_)
            setattr(o, name, stored[name])


def test_a_finaliser_reading_the_object_its_assignment_released_is_refused():
    seen = []

    class ReadsOwnerWhenFreed:
        def __init__(self, owner):
            self.owner = owner

        def __del__(self):
            try:
                seen.append(self.owner.a)
            except RuntimeError as refusal:
                seen.append(str(refusal))

    o = Item(a=1)
    assert o.a == 1  # the name is one reads know
    o.b = ReadsOwnerWhenFreed(o)
    o.b = 2  # the old value is freed while the object is held exclusively
    assert seen == ["Already mutably borrowed"]
    assert (o.a, o.b) == (1, 2)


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
