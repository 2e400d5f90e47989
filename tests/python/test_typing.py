"""Index and FilteredIndex are generic at run time as builtin classes are; the
typed example (checked statically by make test-stubs) also runs."""

import pathlib
import runpy
import types

import pytest

from Quorvane import FilteredIndex, Index, Indexable

from conftest import Item

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "typing" / "typed_example.py"


@pytest.mark.parametrize("cls", [Index, FilteredIndex])
@pytest.mark.parametrize("args", [Item, (Item,), (Item, int), "Forward"])
def test_subscription_gives_a_generic_alias(cls, args):
    alias = cls[args]
    assert type(alias) is types.GenericAlias
    assert alias.__origin__ is cls
    assert alias.__args__ == (args if isinstance(args, tuple) else (args,))
    assert alias == types.GenericAlias(cls, args)


def test_alias_constructs_the_class():
    idx = Index[Item]()
    assert type(idx) is Index
    idx.add_object(Item(a=1))
    view = idx.reduced(a=1)
    assert isinstance(view, FilteredIndex) and len(view.collect()) == 1
    with pytest.raises(TypeError):
        FilteredIndex[Item]()
    with pytest.raises(TypeError):
        Indexable[Item]


def test_typed_example_runs():
    runpy.run_path(str(EXAMPLE), run_name="__main__")
