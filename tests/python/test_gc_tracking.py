"""Objects stay out of the cycle collector while they hold nothing that could
close a cycle (numbers, strings, None), and join it as soon as they could:
by storing a container or another object, or through their instance dict."""

import copy
import gc
import pickle
import subprocess
import sys
import weakref

import pytest

from Quorvane import Index, Indexable


class Node(Indexable):
    pass


class Slotted(Indexable):
    __slots__ = ("link",)


class OwnDict(Indexable):
    @property
    def __dict__(self):
        return {"made": True}


@pytest.mark.parametrize(
    "make, tracked",
    [
        (lambda: Indexable(a=1, b="x", c=None, d=2.5), False),
        (lambda: Node(a=1, b="x"), False),
        (lambda: Node(), False),
        (lambda: copy.copy(Node(a=1)), False),
        (lambda: pickle.loads(pickle.dumps(Node(a=1))), False),
        (lambda: Node(a=[1]), True),
        (lambda: Node(a=(1,)), True),
        (lambda: Node(a=Node()), True),
        (lambda: Slotted(a=1), True),  # slots are written without us
        (lambda: OwnDict(a=1), True),  # a __dict__ of its own is not ours to watch
    ],
    ids=["base", "subclass", "empty", "copy", "pickle", "list", "tuple", "object", "slots", "own-dict"],
)
def test_tracked_from_construction_only_where_a_cycle_is_possible(make, tracked):
    assert gc.is_tracked(make()) is tracked


def set_state_with_dict(o):
    o.__setstate__(({"a": 1}, {"loose": 1}, None))


ACTIONS = {
    "read": (lambda o: o.a, False),
    "store str": (lambda o: setattr(o, "b", "text"), False),
    "store int": (lambda o: setattr(o, "a", 10**30), False),
    "add to index": (lambda o: Index().add_object(o), False),
    "set state": (lambda o: o.__setstate__({"a": 2}), False),
    "store list": (lambda o: setattr(o, "b", []), True),
    "store object": (lambda o: setattr(o, "b", Node()), True),
    "store index": (lambda o: setattr(o, "b", Index()), True),
    "private list": (lambda o: setattr(o, "_b", []), True),
    "vars": (vars, True),
    "__dict__": (lambda o: o.__dict__, True),
    "set __dict__": (lambda o: Node.__dict__["__dict__"].__set__(o, {}), True),
    "set state with dict": (set_state_with_dict, True),
}


@pytest.mark.parametrize("action, tracked", ACTIONS.values(), ids=ACTIONS.keys())
def test_an_untracked_object_is_tracked_once_it_could_close_a_cycle(action, tracked):
    o = Node(a=1)
    assert not gc.is_tracked(o)
    action(o)
    assert gc.is_tracked(o) is tracked


def through_attribute(o):
    o.me = o


def through_list(o):
    o.items = [1, o]


def through_other_object(o):
    o.peer = Node(back=o)


def through_index(o):
    index = Index()
    index.add_object(o)
    o.index = index


def through_vars(o):
    vars(o)["me"] = o


def through_set_dict(o):
    descriptor = next(k.__dict__["__dict__"] for k in type(o).__mro__ if "__dict__" in k.__dict__)
    descriptor.__set__(o, {"me": o})


def through_set_state(o):
    o.__setstate__(({"a": 1}, {"me": o}, None))


CYCLES = [through_attribute, through_list, through_other_object, through_index, through_vars, through_set_dict,
          through_set_state]


def node_of_subclass():
    class Derived(Node):
        pass

    return Derived(a=1)


def base_after_subclass():
    # The first instance is of the subclass: the descriptor it finds is its
    # base's, which must serve the base's own instances too.
    class Base(Indexable):
        pass

    class Derived(Base):
        pass

    Derived(a=1)
    return Base(a=1)


@pytest.mark.parametrize("make", [lambda: Node(a=1), node_of_subclass, base_after_subclass],
                         ids=["class", "subclass", "base-after-subclass"])
@pytest.mark.parametrize("close", CYCLES)
def test_a_cycle_through_an_untracked_object_is_collected(make, close):
    o = make()
    assert not gc.is_tracked(o)
    close(o)
    ref = weakref.ref(o)
    del o
    gc.collect()
    assert ref() is None


def test_instance_dict_behaves_as_a_class_statement_makes_it():
    class Plain:
        pass

    o = Node(a=1)
    descriptor, plain = Node.__dict__["__dict__"], Plain.__dict__["__dict__"]
    assert type(descriptor) is type(plain)
    assert repr(descriptor) == "<attribute '__dict__' of 'Node' objects>"
    assert descriptor.__doc__ == plain.__doc__
    vars(o)["loose"] = 2
    assert (o.loose, o.__dict__, o.a) == (2, {"loose": 2}, 1)
    descriptor.__set__(o, {"other": 3})
    assert (o.other, vars(o)) == (3, {"other": 3})
    descriptor.__delete__(o)
    assert vars(o) == {}
    with pytest.raises(TypeError, match="__dict__ must be set to a dictionary, not a 'int'"):
        descriptor.__set__(o, 3)
    with pytest.raises(TypeError, match="'Node' object"):
        descriptor.__get__(Indexable(), Indexable)


@pytest.mark.parametrize("cls", [Indexable, Slotted])
def test_classes_without_an_instance_dict_still_have_none(cls):
    o = cls(a=1)
    with pytest.raises(AttributeError):
        o.__dict__
    with pytest.raises(TypeError):
        vars(o)


def test_a_class_with_its_own_dict_property_keeps_it():
    assert vars(OwnDict(a=1)) == {"made": True}


PER_OBJECT = """
import gc, sys
sys.path.insert(0, {tests!r})
from conftest import heap_bytes
from Quorvane import Indexable

class Thing(Indexable):
    pass

n = 50_000
gc.collect()
before = heap_bytes()
objects = [Thing(size=i % 100, type="a", color="red", shape="round") for i in range(n)]
gc.collect()
print((heap_bytes() - before) / n)
"""


def test_an_object_with_four_attributes_stays_small():
    # Python's own objects are counted only with its plain allocator. About
    # 200 bytes each (the list slot included); a copy of each name in every
    # object (280) or an instance dict made for every object would pass 240.
    import os
    from pathlib import Path

    env = dict(os.environ, PYTHONMALLOC="malloc")
    code = PER_OBJECT.format(tests=str(Path(__file__).parent))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    per_object = float(done.stdout)
    if per_object == 0:
        pytest.skip("the allocator reports no heap size")
    assert per_object < 240
