import re

import pytest

import Quorvane
from Quorvane import Index, Indexable, PyQueryExpr as Q


class Item(Indexable):
    """The application class most tests index."""


ADDRESS = re.compile(r"Py\(0x[0-9a-f]+\)")


def strip_addresses(text):
    """Replaces object addresses in a repr with a fixed marker."""
    return ADDRESS.sub("Py(@)", text)


def ids_of(objects):
    return [o._key for o in objects]


@pytest.fixture
def make():
    """Builds Items with a private `_key` so results can be compared by name."""
    def make_item(key, **attributes):
        return Item(_key=key, **attributes)

    return make_item


def found(index_or_view, query=None, **kwargs):
    """Keys of the objects a query or keyword filter selects."""
    if query is not None:
        return ids_of(index_or_view.reduced_query(query).collect())
    return ids_of(index_or_view.get_by_attribute(**kwargs))


class _MallInfo2(__import__("ctypes").Structure):
    _fields_ = [(name, __import__("ctypes").c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_bytes():
    """Bytes currently allocated through malloc (where native structures live)."""
    import ctypes

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd
