"""Type stubs for Quorvane, a live, searchable in-memory index of Python objects.

Application classes derive from `Indexable`; an `Index` records which of its
objects hold which attribute values and keeps itself current as attributes are
assigned. `get_by_attribute`, `reduced` and `reduce` select by keyword
equality, `reduced_query` by a `PyQueryExpr`, and `collect` lists objects.
Every list of objects is in ascending object id, which is creation order.
See docs/guide.md and docs/api.md for the full account.
"""

from collections.abc import Iterator, Sequence
from types import GenericAlias
from typing import Any, Generic, NoReturn, SupportsIndex, final

from typing_extensions import TypeVar, disjoint_base

# The class of the objects an index or view holds: `Index[Product]`. An index
# made without one holds any `Indexable`.
_T = TypeVar("_T", bound=Indexable, default=Indexable)

__version__: str

def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
    """Decimal text of (a + b) modulo 2**64, for two ints in 0 .. 2**64 - 1."""

@final
class Index(Generic[_T]):
    """A searchable index of `Indexable` objects; it cannot be subclassed.

    Generic in the class of its objects: `Index[Product]()` at run time too.
    """

    def __init__(self) -> None:
        """Creates an empty index. Takes no arguments."""

    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """`Index[Product]`: a types.GenericAlias, as builtin generic classes give."""

    def add_object(self, py_ref: _T) -> None:
        """Adds one object and registers the index with it (adding twice keeps one entry)."""

    def add_object_many(self, objs: Sequence[_T]) -> None:
        """Adds a sequence (not a str, set or generator) of distinct objects in one step."""

    def remove_object(self, obj: _T) -> None:
        """Takes one held object out and unregisters the index from it; KeyError if it is not held."""

    def discard_object(self, obj: _T) -> bool:
        """Takes the object out if held; returns whether it was."""

    def remove_object_many(self, objs: Sequence[_T]) -> None:
        """Takes a sequence of held objects out, all or nothing; KeyError if any is not held."""

    def clear(self) -> None:
        """Takes every object out."""

    def get_by_attribute(self, **kwargs: object) -> list[_T]:
        """Objects whose attributes equal the keyword values, in ascending id order; an iterable value (not a str) lists alternatives."""

    def reduce(self, **kwargs: object) -> None:
        """Narrows the index's value sets to the objects matching the keyword filters now."""

    def collect(self) -> list[_T]:
        """Every object the index holds, in ascending id order."""

    def union_with(self, other: Index[_T]) -> None:
        """Unites `other`'s value sets into this index's, for the objects this one holds."""

    def reduced(self, **kwargs: object) -> FilteredIndex[_T]:
        """A view (FilteredIndex) of the objects matching the keyword filters; no keywords: an empty view."""

    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex[_T]:
        """A view (FilteredIndex) of the objects the query selects among the index's members."""

    def __len__(self) -> int:
        """How many objects the index holds, without listing them."""

    def __contains__(self, obj: object, /) -> bool:
        """Whether the index holds this very object (anything not Indexable: False)."""

    def __iter__(self) -> Iterator[_T]:
        """The objects held, in ascending id order; safe while the index changes meanwhile."""

    def __bool__(self) -> bool:
        """Whether the index holds any object."""

    def sorted_by(
        self, attr: str, *, reverse: bool = False, limit: int | None = None, offset: int = 0,
        numbers_only: bool = False, where: PyQueryExpr | None = None,
    ) -> list[_T]:
        """The index's objects by their number under `attr`, ties in creation order; non-numbers last unless `numbers_only`; only those `where` keeps, if given."""

    def min(self, attr: str, *, where: PyQueryExpr | None = None) -> int | float | None:
        """The smallest number held under `attr` (the index), as its first holder stores it; None if there is none."""

    def max(self, attr: str, *, where: PyQueryExpr | None = None) -> int | float | None:
        """The largest number held under `attr` (the index), as its first holder stores it; None if there is none."""

    def value_counts(self, attr: str, *, where: PyQueryExpr | None = None, dropna: bool = True) -> dict[Any, int]:
        """Each value held under `attr` with its number of holders: most held first, ties by first holder."""

@disjoint_base
class Indexable:
    """Base class of objects that an `Index` can hold.

    Keyword arguments of the constructor become attributes; positional
    arguments are ignored. A subclass's __init__ may pass keywords on to
    super().__init__(). Copies and pickles are new objects in no index. Any attribute can be read and assigned; assignment
    updates every index holding the object before the value is stored.
    """

    def __init__(self, *_args: object, **kwargs: object) -> None:
        """Stores each str keyword as an attribute (once, when construction stored it already)."""

    def __getattr__(self, name: str) -> Any:
        """A stored attribute, else the class's attribute; AttributeError(name) if neither exists."""

    def __setattr__(self, name: str, value: object, /) -> None:
        """Updates the indexes holding the object, then stores the value (never calls a property setter)."""

    def __delattr__(self, name: str, /) -> NoReturn:
        """Always raises AttributeError("can't delete attribute")."""

    def __dir__(self) -> list[str]:
        """Stored attribute names first, then the default listing."""

    def __getstate__(
        self,
    ) -> dict[str, Any] | tuple[dict[str, Any], dict[str, Any] | None, dict[str, Any] | None]:
        """The stored attributes; with instance dict entries or slot values, (attributes, dict, slots)."""

    def __setstate__(
        self, state: dict[str, Any] | tuple[dict[str, Any], dict[str, Any] | None, dict[str, Any] | None]
    ) -> None:
        """Stores the attributes as assignments do, then fills the instance dict and slots."""

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        """Rebuilds as cls.__new__(cls, *__getnewargs__()) (no arguments without __getnewargs__) and __setstate__, for every protocol; the copy is in no index."""

@final
class FilteredIndex(Generic[_T]):
    """A view: a fixed set of objects of an index, filtered against its live values.

    Made by `reduced` and `reduced_query`; it has no constructor.
    """

    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """`FilteredIndex[Product]`: a types.GenericAlias."""

    def reduced(self, **kwargs: object) -> FilteredIndex[_T]:
        """A narrower view: the view's objects that match the keyword filters."""

    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex[_T]:
        """A narrower view: the view's objects that the query selects."""

    def collect(self) -> list[_T]:
        """The view's objects its index still holds, in ascending id order."""

    def rebase(self) -> Index[_T]:
        """A new, independent Index over the view's objects, registered with them."""

    def __len__(self) -> int:
        """How many of the view's objects its index still holds, without listing them."""

    def __contains__(self, obj: object, /) -> bool:
        """Whether this very object is among the view's objects its index still holds."""

    def __iter__(self) -> Iterator[_T]:
        """The view's objects its index still holds, in ascending id order."""

    def __bool__(self) -> bool:
        """Whether the view has any object its index still holds."""

    def sorted_by(
        self, attr: str, *, reverse: bool = False, limit: int | None = None, offset: int = 0,
        numbers_only: bool = False, where: PyQueryExpr | None = None,
    ) -> list[_T]:
        """The view's objects by their number under `attr`, ties in creation order; non-numbers last unless `numbers_only`; only those `where` keeps, if given."""

    def min(self, attr: str, *, where: PyQueryExpr | None = None) -> int | float | None:
        """The smallest number held under `attr` (the view), as its first holder stores it; None if there is none."""

    def max(self, attr: str, *, where: PyQueryExpr | None = None) -> int | float | None:
        """The largest number held under `attr` (the view), as its first holder stores it; None if there is none."""

    def value_counts(self, attr: str, *, where: PyQueryExpr | None = None, dropna: bool = True) -> dict[Any, int]:
        """Each value held under `attr` with its number of holders: most held first, ties by first holder."""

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

    def __and__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """`and_(self, other)`, a chain of `&` flattened into one `and_`."""

    def __or__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """`or_(self, other)`, a chain of `|` flattened into one `or_`."""

    def __rand__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """`other & self`."""

    def __ror__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """`other | self`."""

    def __invert__(self) -> PyQueryExpr:
        """`not_(self)`."""

class InternalFault(BaseException):
    """Raised when an internal invariant is found broken.

    Derives directly from BaseException so that `except Exception` does not
    swallow it. After one, every later use of the affected index raises it too.
    """
