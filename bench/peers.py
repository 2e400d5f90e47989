"""The data set, the two queries and every alternative the harness runs them on.

Each alternative makes its own objects from the same seeded columns, builds
whatever it searches with, and answers the two queries with the list of
matching objects, so that every row of the report does the same work.
"""

import importlib
import random
import sqlite3
from dataclasses import dataclass

ATTRIBUTES = ("size", "type", "color", "shape")
TYPES = ("a", "b", "c", "d", "e")
COLORS = ("red", "green", "blue", "black", "white")
SHAPES = ("square", "round", "oval", "star")

# The multi-attribute query: a range on size and equality on the others
# (about 1 object in 500, a few hundred of two million).
SIZE_LOW, SIZE_HIGH = 50, 51
TYPE, COLOR, SHAPE = "a", "red", "round"
# The equality-only query: the same, with size pinned to one value.
SIZE_EQUAL = 50


@dataclass
class Data:
    sizes: list
    types: list
    colors: list
    shapes: list

    @property
    def n(self):
        return len(self.sizes)

    def rows(self):
        return zip(self.sizes, self.types, self.colors, self.shapes)


def make_data(n, seed=2024):
    rng = random.Random(seed)
    return Data(
        sizes=rng.choices(range(1, 101), k=n),
        types=rng.choices(TYPES, k=n),
        colors=rng.choices(COLORS, k=n),
        shapes=rng.choices(SHAPES, k=n),
    )


def expected_positions(data, ranged):
    """Positions of the objects a query selects, computed from the columns."""
    low, high = (SIZE_LOW, SIZE_HIGH) if ranged else (SIZE_EQUAL, SIZE_EQUAL)
    return [i for i, (s, t, c, h) in enumerate(data.rows())
            if low <= s <= high and t == TYPE and c == COLOR and h == SHAPE]


class Plain:
    """The object a user keeps when nothing indexes it."""

    def __init__(self, size, type, color, shape):  # noqa: A002 - the attribute's own name
        self.size = size
        self.type = type
        self.color = color
        self.shape = shape


def make_plain(data):
    return [Plain(size=s, type=t, color=c, shape=h) for s, t, c, h in data.rows()]


def columns_of(objects):
    """The attribute columns read back from the objects, as a frame or a
    table is loaded from them."""
    return {a: [getattr(o, a) for o in objects] for a in ATTRIBUTES}


def at(objects, positions):
    """The objects at the row positions a table or a frame answers with."""
    return [objects[i] for i in positions]


def polars_frame(columns):
    """A polars DataFrame of the columns, with `row`, each row's position."""
    import polars as pl

    return pl.DataFrame(columns).with_row_index("row")


def duckdb_table(columns):
    """An in-memory duckdb connection holding table `t`: `id`, each row's
    position, and the columns. The rows are loaded from an Arrow table, the
    columnar form duckdb reads without converting values one by one, into a
    table of duckdb's own (a registered frame alone would be scanned anew on
    every query)."""
    import duckdb
    import pyarrow as pa

    n = len(next(iter(columns.values())))
    source = pa.table({"id": pa.array(range(n), pa.int64()), **columns})
    con = duckdb.connect(":memory:")
    con.register("source", source)
    con.execute("CREATE TABLE t AS SELECT * FROM source")
    con.unregister("source")
    return con


class Alternative:
    """One way of answering the queries. Subclasses fill in the hooks."""

    name = ""
    modules = ()  # import names that must be installed
    object_kind = "plain"  # "plain" objects are shared between alternatives
    updatable = False

    @classmethod
    def missing(cls):
        """The first required module that cannot be imported, or None. One
        installed but failing on import (a binary built against another
        numpy) is missing too: its rows are skipped, the run goes on."""
        for module in cls.modules:
            try:
                importlib.import_module(module)
            except ImportError:
                return module
        return None

    def make_objects(self, data):
        return make_plain(data)

    def build(self, objects):
        """Builds the searchable structure over `objects` (position i holds row i)."""
        self.objects = objects

    def range_query(self):
        raise NotImplementedError

    def eq_query(self):
        raise NotImplementedError

    def close(self):
        self.objects = None


class Quorvane(Alternative):
    name = "Quorvane"
    modules = ("Quorvane",)
    object_kind = "indexable"

    def __init__(self):
        from Quorvane import Indexable, PyQueryExpr as Q

        class Thing(Indexable):
            pass

        self.Thing, self.Q = Thing, Q
        self.range_expr, self.eq_expr = self.make_range_expr(), self.make_eq_expr()

    def make_range_expr(self):
        Q = self.Q
        return Q.and_(Q.bt("size", SIZE_LOW, SIZE_HIGH), Q.eq("type", TYPE), Q.eq("color", COLOR),
                      Q.eq("shape", SHAPE))

    def make_eq_expr(self):
        Q = self.Q
        return Q.and_(Q.eq("size", SIZE_EQUAL), Q.eq("type", TYPE), Q.eq("color", COLOR), Q.eq("shape", SHAPE))

    def make_objects(self, data):
        Thing = self.Thing
        return [Thing(size=s, type=t, color=c, shape=h) for s, t, c, h in data.rows()]

    def build(self, objects):
        from Quorvane import Index

        self.objects = objects
        self.index = Index()
        self.index.add_object_many(objects)

    def range_query(self):
        return self.index.reduced_query(self.range_expr).collect()

    def eq_query(self):
        return self.index.reduced_query(self.eq_expr).collect()

    # The expression built in the call, as code that writes its query inline
    # pays for it.
    def range_query_building(self):
        return self.index.reduced_query(self.make_range_expr()).collect()

    def eq_query_building(self):
        return self.index.reduced_query(self.make_eq_expr()).collect()

    # The query alone: the view, without listing its objects.
    def range_view(self):
        return self.index.reduced_query(self.range_expr)

    def eq_view(self):
        return self.index.reduced_query(self.eq_expr)

    def close(self):
        self.index = None
        self.objects = None


class _DucksBase(Alternative):
    modules = ("ducks",)
    container = ""

    def build(self, objects):
        import ducks

        self.objects = objects
        self.dex = getattr(ducks, self.container)(objects, list(ATTRIBUTES))

    def range_query(self):
        return self.dex[{"size": {">=": SIZE_LOW, "<=": SIZE_HIGH}, "type": TYPE, "color": COLOR, "shape": SHAPE}]

    def eq_query(self):
        return self.dex[{"size": SIZE_EQUAL, "type": TYPE, "color": COLOR, "shape": SHAPE}]

    def close(self):
        self.dex = None
        self.objects = None


class DucksDex(_DucksBase):
    name = "ducks Dex"
    container = "Dex"
    updatable = True


class DucksFrozenDex(_DucksBase):
    name = "ducks FrozenDex"
    container = "FrozenDex"


class _SqlBase(Alternative):
    """A table `t` with the row position in `id`, asked with parameters."""

    RANGE_SQL = "SELECT id FROM t WHERE size BETWEEN ? AND ? AND type = ? AND color = ? AND shape = ?"
    EQ_SQL = "SELECT id FROM t WHERE size = ? AND type = ? AND color = ? AND shape = ?"

    def range_query(self):
        rows = self.con.execute(self.RANGE_SQL, (SIZE_LOW, SIZE_HIGH, TYPE, COLOR, SHAPE)).fetchall()
        return at(self.objects, (i for (i,) in rows))

    def eq_query(self):
        rows = self.con.execute(self.EQ_SQL, (SIZE_EQUAL, TYPE, COLOR, SHAPE)).fetchall()
        return at(self.objects, (i for (i,) in rows))

    def close(self):
        self.con.close()
        self.con = None
        self.objects = None


class SQLite(_SqlBase):
    """An in-memory table with an index on every column, analysed so that the
    planner picks the most selective index."""

    name = "SQLite in memory"
    INDEXES = tuple(f"CREATE INDEX t_{column} ON t ({column})" for column in ATTRIBUTES)

    def build(self, objects):
        self.objects = objects
        con = sqlite3.connect(":memory:")
        con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, size INTEGER, type TEXT, color TEXT, shape TEXT)")
        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                        ((i, o.size, o.type, o.color, o.shape) for i, o in enumerate(objects)))
        for statement in self.INDEXES:
            con.execute(statement)
        con.execute("ANALYZE")
        con.commit()
        self.con = con


class SQLiteComposite(SQLite):
    """The one index a user who knows the query builds: the equality columns
    first, the ranged one last, so that both queries are a single index range."""

    name = "SQLite, composite index"
    INDEXES = ("CREATE INDEX t_query ON t (type, color, shape, size)",)


class DuckDB(_SqlBase):
    """duckdb's own table in an in-memory connection, no index: it scans the
    columns, skipping blocks by their min/max. Its Python client prepares a
    parameterised statement on each `execute`; SQL `PREPARE` takes no bound
    parameters in `EXECUTE`, only literals written into the text."""

    name = "duckdb in memory"
    modules = ("duckdb", "pyarrow")

    def build(self, objects):
        self.objects = objects
        self.con = duckdb_table(columns_of(objects))


class _PandasBase(Alternative):
    modules = ("pandas", "numpy")
    categorical = False

    def build(self, objects):
        import pandas as pd

        self.objects = objects
        columns = columns_of(objects)
        if self.categorical:
            for a in ("type", "color", "shape"):
                columns[a] = pd.Categorical(columns[a])
        self.df = pd.DataFrame(columns)

    def _select(self, size_mask):
        import numpy as np

        df = self.df
        mask = size_mask & (df["type"] == TYPE) & (df["color"] == COLOR) & (df["shape"] == SHAPE)
        return at(self.objects, np.flatnonzero(mask.to_numpy()).tolist())

    def range_query(self):
        return self._select(self.df["size"].between(SIZE_LOW, SIZE_HIGH))

    def eq_query(self):
        return self._select(self.df["size"] == SIZE_EQUAL)

    def close(self):
        self.df = None
        self.objects = None


class PandasDefault(_PandasBase):
    name = "pandas mask (default str)"


class PandasCategorical(_PandasBase):
    name = "pandas mask (category)"
    categorical = True


class Polars(Alternative):
    """A polars DataFrame (strings as polars' own `String`), filtered as its
    users write it, the positions from the row index added at build."""

    name = "polars filter"
    modules = ("polars",)

    def build(self, objects):
        import polars as pl

        self.pl, self.objects = pl, objects
        self.df = polars_frame(columns_of(objects))

    def _select(self, size_matches):
        col = self.pl.col
        found = self.df.filter(size_matches & (col("type") == TYPE) & (col("color") == COLOR) & (col("shape") == SHAPE))
        return at(self.objects, found["row"].to_list())

    def range_query(self):
        return self._select(self.pl.col("size").is_between(SIZE_LOW, SIZE_HIGH))

    def eq_query(self):
        return self._select(self.pl.col("size") == SIZE_EQUAL)

    def close(self):
        self.df = None
        self.objects = None


class ListComprehension(Alternative):
    name = "list comprehension"

    def range_query(self):
        low, high, t, c, h = SIZE_LOW, SIZE_HIGH, TYPE, COLOR, SHAPE
        return [o for o in self.objects if low <= o.size <= high and o.type == t and o.color == c and o.shape == h]

    def eq_query(self):
        s, t, c, h = SIZE_EQUAL, TYPE, COLOR, SHAPE
        return [o for o in self.objects if o.size == s and o.type == t and o.color == c and o.shape == h]


ALL = (Quorvane, DucksDex, DucksFrozenDex, SQLite, SQLiteComposite, DuckDB, PandasDefault, PandasCategorical, Polars,
       ListComprehension)
BY_NAME = {cls.name: cls for cls in ALL}


# --------------------------------------------------------------------------
# Ordered answers: the ten cheapest objects of a view, and counts of values.
# `size` (1..100) would leave the ten smallest as ties among thousands, so
# these objects also carry `price`, a float with (almost surely) no two alike.
# The view is about half of the objects.

VIEW_MAX_SIZE = 50
TOP = 10


def make_prices(n, seed):
    rng = random.Random(seed + 1)
    return [rng.random() * 1000 for _ in range(n)]


def expected_top(data, prices):
    """The prices of the ten cheapest objects in the view, ascending."""
    return sorted(p for s, p in zip(data.sizes, prices) if s <= VIEW_MAX_SIZE)[:TOP]


def expected_counts(data):
    counts = {}
    for s in data.sizes:
        if s <= VIEW_MAX_SIZE:
            counts[s] = counts.get(s, 0) + 1
    return counts


# --------------------------------------------------------------------------
# Dotted paths: outer objects that each hold one of a thousand origins, and a
# query on the origin's country together with the outer object's own values.

COUNTRIES = ("NO", "SE", "DK", "FI", "IS", "DE", "FR", "ES", "IT", "PT",
             "NL", "BE", "PL", "CZ", "AT", "CH", "IE", "GB", "US", "CA")
DOTTED_COUNTRY, DOTTED_SIZE_BELOW, DOTTED_TYPE = "NO", 5, "a"


@dataclass
class DottedData:
    sizes: list
    types: list
    origins: list  # position of each outer object's origin
    countries: list  # country of each origin


def make_dotted(n, n_origins, seed):
    data = make_data(n, seed)
    rng = random.Random(seed + 2)
    return DottedData(sizes=data.sizes, types=data.types, origins=rng.choices(range(n_origins), k=n),
                      countries=rng.choices(COUNTRIES, k=n_origins))


def expected_dotted(data):
    return [i for i, (s, t, o) in enumerate(zip(data.sizes, data.types, data.origins))
            if s < DOTTED_SIZE_BELOW and t == DOTTED_TYPE and data.countries[o] == DOTTED_COUNTRY]


class Origin:
    def __init__(self, country):
        self.country = country


class Outer:
    def __init__(self, size, type, origin):  # noqa: A002 - the attribute's own name
        self.size = size
        self.type = type
        self.origin = origin


def make_outer(data, origin_cls=Origin, outer_cls=Outer):
    origins = [origin_cls(country=c) for c in data.countries]
    return [outer_cls(size=s, type=t, origin=origins[o]) for s, t, o in zip(data.sizes, data.types, data.origins)]
