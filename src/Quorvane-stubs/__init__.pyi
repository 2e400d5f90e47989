"""Type stubs for Quorvane, a live, searchable in-memory index of Python objects.

Application classes derive from `Indexable`; an `Index` records which of its
objects hold which attribute values and keeps itself current as attributes are
assigned. `get_by_attribute`, `reduced` and `reduce` select by keyword
equality, `reduced_query` by a `PyQueryExpr`, and `collect` lists objects.
Every list of objects is in ascending object id, which is creation order.
See docs/guide.md and docs/api.md for the full account.
"""

from collections.abc import Sequence
from typing import Any, NoReturn, SupportsIndex, final

from typing_extensions import disjoint_base

__version__: str

def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
    """Decimal text of (a + b) modulo 2**64, for two ints in 0 .. 2**64 - 1."""

@final
class Index:
    """A searchable index of `Indexable` objects; it cannot be subclassed."""

    def __init__(self) -> None:
        """Creates an empty index. Takes no arguments."""

    def add_object(self, py_ref: Indexable) -> None:
        """Adds one object and registers the index with it (adding twice keeps one entry)."""

    def add_object_many(self, objs: Sequence[Indexable]) -> None:
        """Adds a sequence (not a str, set or generator) of distinct objects in one step."""

    def get_by_attribute(self, **kwargs: object) -> list[Any]:
        """Objects whose attributes equal the keyword values; an iterable value (not a str) lists alternatives."""

    def reduce(self, **kwargs: object) -> None:
        """Narrows the index's value sets to the objects matching the keyword filters now."""

    def collect(self) -> list[Any]:
        """Every object the index holds, in ascending id order."""

    def union_with(self, other: Index) -> None:
        """Unites `other`'s value sets into this index's value sets."""

    def reduced(self, **kwargs: object) -> FilteredIndex:
        """A view of the objects matching the keyword filters (no keywords: an empty view)."""

    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex:
        """A view of the objects the query selects among the index's members."""

@disjoint_base
class Indexable:
    """Base class of objects that an `Index` can hold.

    Keyword arguments of the constructor become attributes; positional
    arguments are ignored. Any attribute can be read and assigned; assignment
    updates every index holding the object before the value is stored.
    """

    def __init__(self, *_args: object, **kwargs: object) -> None:
        """Stores each str keyword as an attribute and draws the object's id."""

    def __getattr__(self, name: str) -> Any:
        """A stored attribute, else the class's attribute; AttributeError(name) if neither exists."""

    def __setattr__(self, name: str, value: object, /) -> None:
        """Updates the indexes holding the object, then stores the value (never calls a property setter)."""

    def __delattr__(self, name: str, /) -> NoReturn:
        """Always raises AttributeError("can't delete attribute")."""

    def __dir__(self) -> list[str]:
        """Stored attribute names first, then the default listing."""

@final
class FilteredIndex:
    """A view: a fixed set of objects of an index, filtered against its live values.

    Made by `reduced` and `reduced_query`; it has no constructor.
    """

    def reduced(self, **kwargs: object) -> FilteredIndex:
        """The view's objects that match the keyword filters."""

    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex:
        """The view's objects that the query selects."""

    def collect(self) -> list[Any]:
        """The view's objects in ascending id order."""

    def rebase(self) -> Index:
        """A new, independent index over the view's objects, registered with them."""

@final
class PyQueryExpr:
    """An immutable query expression, built by the static methods; it has no constructor."""

    @staticmethod
    def eq(attr: str, value: object) -> PyQueryExpr:
        """Objects whose `attr` (a dotted path reaches nested objects) equals `value` (equal hashes)."""

    @staticmethod
    def ne(attr: str, value: object) -> PyQueryExpr:
        """Members whose `attr` does not equal `value`, those lacking the attribute included."""

    @staticmethod
    def gt(attr: str, value: object) -> PyQueryExpr:
        """Objects whose numeric `attr` is greater than `value`."""

    @staticmethod
    def ge(attr: str, value: object) -> PyQueryExpr:
        """Objects whose numeric `attr` is greater than or equal to `value`."""

    @staticmethod
    def le(attr: str, value: object) -> PyQueryExpr:
        """Objects whose numeric `attr` is less than or equal to `value`."""

    @staticmethod
    def bt(attr: str, lower: object, upper: object) -> PyQueryExpr:
        """Objects whose numeric `attr` lies in lower .. upper, both ends included (never swapped)."""

    @staticmethod
    def lt(attr: str, value: object) -> PyQueryExpr:
        """Objects whose numeric `attr` is less than `value`."""

    @staticmethod
    def in_(attr: str, values: Sequence[object]) -> PyQueryExpr:
        """Members whose `attr` equals one of `values` (a sequence, not a str)."""

    @staticmethod
    def and_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """Objects selected by every operand; with no operand, every member."""

    @staticmethod
    def or_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """Objects selected by any operand; with no operand, nothing."""

    @staticmethod
    def not_(exprs: PyQueryExpr) -> PyQueryExpr:
        """Members that the one operand does not select."""

class InternalFault(BaseException):
    """Raised when an internal invariant is found broken.

    Derives directly from BaseException so that `except Exception` does not
    swallow it. After one, every later use of the affected index raises it too.
    """
