"""What an application writes against the type stubs, checked by `mypy --strict`
and pyright (make test-stubs) and run by tests/python/test_typing.py.

Each `assert_type` is a check both type checkers make; each ignore comment
marks a line that must be refused (both checkers report an ignore that is not
needed, so a stub that accepted the line would fail the check).
"""

from __future__ import annotations

import copy
import pickle
import types

from typing import assert_type

from Quorvane import FilteredIndex, Index, Indexable, PyQueryExpr as Q


class Supplier(Indexable):
    pass


class Product(Indexable):
    def __init__(self, name: str, price: float, supplier: Supplier | None = None) -> None:
        super().__init__(name=name, price=price, supplier=supplier)

    def label(self) -> str:
        return f"{self.name} at {self.price}"


def cheap_names(index: Index[Product], limit: float) -> list[str]:
    view = index.reduced_query(Q.lt("price", limit) & ~Q.eq("name", "rake"))
    assert_type(view, FilteredIndex[Product])
    return [product.label() for product in view.collect()]


def refused(products: Index[Product], acme: Supplier) -> None:
    """Never called: each line is a mistake the stubs must catch."""
    products.add_object(acme)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    _combined = Q.eq("name", "x") & "x"  # type: ignore[operator]  # pyright: ignore[reportOperatorIssue, reportUnknownVariableType]


def main() -> None:
    acme = Supplier(name="Acme")
    products: Index[Product] = Index()
    products.add_object(Product("hammer", 12.5, acme))
    products.add_object_many([Product("rake", 30.0), Product("hose", 19.99, acme)])

    assert_type(products.collect(), list[Product])
    assert_type(products.get_by_attribute(name="hose"), list[Product])
    view = products.reduced(supplier=acme).reduced_query(Q.gt("price", 1) | Q.eq("price", 0))
    assert_type(view, FilteredIndex[Product])
    assert_type(view.collect(), list[Product])
    rebased = view.rebase()
    assert_type(rebased, Index[Product])
    products.union_with(rebased)

    anything = Index()
    assert_type(anything, Index[Indexable])
    anything.add_object(acme)
    assert isinstance(Index[Product], types.GenericAlias)
    assert isinstance(Index[Product](), Index)

    first: Product = products.collect()[0]
    twin = copy.deepcopy(first)
    assert_type(twin, Product)
    assert pickle.loads(pickle.dumps(Supplier(name="x"))) is not None
    assert cheap_names(products, 20) == ["hammer at 12.5", "hose at 19.99"]
    assert [p.name for p in view.collect()] == ["hammer", "hose"]
    assert twin.name == "hammer" and anything.collect() == [acme]


if __name__ == "__main__":
    main()
