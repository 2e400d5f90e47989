"""Quorvane against the alternatives a user would pick, side by side in one run.

Workloads:
  build   - constructing the objects and the structure searched, and the
            memory they take (each alternative in a fresh process of its own,
            in turn, so that no alternative's heap or collector work lands on
            another's figures);
  query   - the multi-attribute query (a range on `size`, equality on
            `type`, `color`, `shape`) and an equality-only query, at every
            object count, all alternatives in this process, sampled in turn;
  floor   - the same intersections done natively on the bitmap library
            (bench/native/floor.cpp), for the largest object count;
  wide    - answers of 1%, 10% and 50% of the objects, listed;
  update  - attribute assignment and reads on indexed and plain objects;
  removal - removing objects one at a time, and the memory an index keeps
            after adding and removing a million objects (a fresh process);
  threads - two threads querying one index against one thread;
  ordered - the ten cheapest objects of a view and counts of its values,
            on objects of their own that also carry a float `price`;
  dotted  - a query through a dotted path into nested objects.

`make bench` runs the full profile and writes bench/results.md,
bench/results.json and bench/query_scaling.png. `--profile tiny` runs every
workload on a few hundred objects once (the test suite does, into a
temporary directory); alternatives whose packages are missing are skipped.
"""

import argparse
import array
import datetime
import gc
import hashlib
import importlib.metadata
import json
import os
import platform
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
from pathlib import Path

import measure
import peers
import report

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_FLOOR = ROOT / "build" / "native" / "bench" / "native" / "floor"

PROFILES = {
    # 12 to 17 minutes on a 2-core machine, depending on its other load;
    # most of it goes on building two million objects per alternative (three
    # times, in fresh processes, for build time and memory, and once more
    # here for the queries).
    "full": dict(sizes=[10_000, 100_000, 1_000_000, 2_000_000], query_repeats=7, min_sample=0.02, build_repeats=3,
                 tracemalloc_n=200_000, update_sample=50_000, dex_update_sample=5_000, update_repeats=7,
                 thread_repeats=5, thread_seconds=0.4, floor_seconds=0.5,
                 removal_samples=dict(quorvane=5_000, dex=2_000, sqlite=5_000, duckdb=2_000, pandas=10),
                 removal_memory_n=1_000_000, wide_n=1_000_000, ordered_sizes=[1_000_000, 2_000_000],
                 dotted_n=1_000_000, dotted_origins=1_000,
                 large_sizes=[4_000_000]),
    "tiny": dict(sizes=[100, 300], query_repeats=1, min_sample=0.0, build_repeats=1, tracemalloc_n=300,
                 update_sample=50, dex_update_sample=20, update_repeats=1, thread_repeats=1, thread_seconds=0.0,
                 floor_seconds=0.01, removal_samples=dict(quorvane=30, dex=10, sqlite=30, duckdb=10, pandas=3),
                 removal_memory_n=300, wide_n=300, ordered_sizes=[300], dotted_n=5_000, dotted_origins=200,
                 large_sizes=[1_000]),
}


# The alternatives measured past the largest size.
LARGE_ALTERNATIVES = (peers.Quorvane.name, peers.DucksFrozenDex.name, peers.SQLiteComposite.name)


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# build time and memory, one fresh process per alternative and repetition


def _probe():
    return {"rss": measure.rss_bytes(), "malloc": measure.malloc_bytes()}


def child_build(name, n, tracemalloc_n, seed):
    """Runs in a fresh process: builds one alternative and prints its figures
    as one JSON line. The input columns exist before the first probe, so they
    count towards no alternative."""
    # A small build first, so that imports and first-use set-up count
    # towards neither the time nor the memory.
    warm = peers.BY_NAME[name]()
    warm.build(warm.make_objects(peers.make_data(50, seed)))
    warm.range_query()
    warm.close()
    del warm

    alt = peers.BY_NAME[name]()
    data = peers.make_data(n, seed)
    measure.settle()
    before = _probe()
    start = time.perf_counter()
    objects = alt.make_objects(data)
    made = time.perf_counter()
    measure.settle()
    with_objects = _probe()
    start_index = time.perf_counter()
    alt.build(objects)
    built = time.perf_counter()
    measure.settle()
    with_index = _probe()
    found = len(alt.range_query())
    alt.close()
    del objects, data

    traced = None
    if tracemalloc_n > 0:
        traced = _traced(name, tracemalloc_n, seed)
    print(json.dumps({
        "n": n, "found": found,
        "objects_s": made - start, "index_s": built - start_index,
        "rss": [before["rss"], with_objects["rss"], with_index["rss"]],
        "malloc": [before["malloc"], with_objects["malloc"], with_index["malloc"]],
        "tracemalloc_n": tracemalloc_n, "traced": traced,
    }))


def _traced(name, n, seed):
    """Python-level bytes of the objects and of the structure, as tracemalloc
    sees them. It slows allocation several-fold and keeps its own tables in
    the heap, so it runs after the probes, on a build of its own."""
    data = peers.make_data(n, seed)
    alt = peers.BY_NAME[name]()
    measure.settle()
    tracemalloc.start()
    traced_before = tracemalloc.get_traced_memory()[0]
    objects = alt.make_objects(data)
    gc.collect()
    traced_objects = tracemalloc.get_traced_memory()[0]
    alt.build(objects)
    gc.collect()
    traced_index = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return [traced_before, traced_objects, traced_index]


def _per_object(values, n):
    """Bytes per object of the objects and of the structure built over them."""
    if values[0] is None:
        return None, None
    return (values[1] - values[0]) / n, (values[2] - values[1]) / n


def build_workload(alternatives, n, repeats, tracemalloc_n, seed):
    runs = {alt.name: [] for alt in alternatives}
    for rep in range(repeats):
        for alt in alternatives:
            log(f"build: {alt.name}, {n:,} objects (run {rep + 1} of {repeats})")
            command = [sys.executable, str(Path(__file__).resolve()), "--child", alt.name, "--n", str(n),
                       "--tracemalloc-n", str(tracemalloc_n if rep == 0 else 0),
                       "--seed", str(seed)]
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            if done.returncode != 0:
                raise RuntimeError(f"build of {alt.name} failed:\n{done.stderr}")
            figures = json.loads(done.stdout.strip().splitlines()[-1])
            runs[alt.name].append(figures)

    rows = {}
    for name, figures in runs.items():
        first = figures[0]
        objects_rss, index_rss = zip(*(_per_object(f["rss"], n) for f in figures))
        objects_malloc, index_malloc = zip(*(_per_object(f["malloc"], n) for f in figures))
        traced_objects, traced_index = (_per_object(first["traced"], first["tracemalloc_n"]) if first["traced"]
                                        else (None, None))
        median = lambda values: None if values[0] is None else statistics.median(values)  # noqa: E731
        rows[name] = {
            "n": n, "runs": len(figures), "found": first["found"],
            "objects_s": statistics.median(f["objects_s"] for f in figures),
            "index_s": statistics.median(f["index_s"] for f in figures),
            "total_s": statistics.median(f["objects_s"] + f["index_s"] for f in figures),
            "rss_objects": median(objects_rss), "rss_index": median(index_rss),
            "malloc_objects": median(objects_malloc), "malloc_index": median(index_malloc),
            "tracemalloc_n": first["tracemalloc_n"],
            "traced_objects": traced_objects, "traced_index": traced_index,
        }
    return rows


# --------------------------------------------------------------------------
# queries at every object count, all alternatives in this process


class Built:
    """Every alternative built over one data set, in this process."""

    def __init__(self, alternatives, n, seed):
        self.data = peers.make_data(n, seed)
        self.plain = None
        self.alts = {}
        for cls in alternatives:
            alt = cls()
            if alt.object_kind == "plain":
                if self.plain is None:
                    self.plain = peers.make_plain(self.data)
                    gc.freeze()
                objects = self.plain
            else:
                objects = alt.make_objects(self.data)
            alt.build(objects)
            # Later collections need not walk what is built and kept.
            gc.freeze()
            self.alts[alt.name] = alt
        self.expected = {ranged: peers.expected_positions(self.data, ranged) for ranged in (True, False)}
        self.check()

    def check(self):
        """Fails loudly when an alternative answers differently."""
        for alt in self.alts.values():
            for ranged in (True, False):
                got = alt.range_query() if ranged else alt.eq_query()
                want = [alt.objects[i] for i in self.expected[ranged]]
                if alt.object_kind == "indexable":
                    # Quorvane lists objects ascending by creation.
                    ok = len(got) == len(want) and all(a is b for a, b in zip(got, want))
                else:
                    ok = sorted(map(id, got)) == sorted(map(id, want))
                if not ok:
                    which = "range" if ranged else "equality"
                    raise AssertionError(f"{alt.name} answers the {which} query with {len(got)} objects, "
                                         f"expected {len(want)}")

    def close(self):
        for alt in self.alts.values():
            alt.close()
        self.alts = {}
        self.plain = None
        gc.unfreeze()
        gc.collect()


def query_workload(built, repeats, min_sample):
    calls = {}
    for alt in built.alts.values():
        calls[(alt.name, "range")] = alt.range_query
        calls[(alt.name, "equality")] = alt.eq_query
        if isinstance(alt, peers.Quorvane):
            calls[(report.VIEW_ONLY, "range")] = alt.range_view
            calls[(report.VIEW_ONLY, "equality")] = alt.eq_view
            calls[(report.BUILDING, "range")] = alt.range_query_building
            calls[(report.BUILDING, "equality")] = alt.eq_query_building
    medians = measure.round_robin(calls, repeats, min_sample)
    table = {}
    for (name, query), seconds in medians.items():
        table.setdefault(name, {})[query] = seconds
    table["_found"] = {"range": len(built.expected[True]), "equality": len(built.expected[False])}
    return table


def _same_objects(got, want):
    return sorted(map(id, got)) == sorted(map(id, want))


def wide_workload(built, repeats, min_sample):
    """Answers of 1%, 10% and 50% of the objects (a range on `size` alone),
    listed: the cost of handing many objects back."""
    from Quorvane import PyQueryExpr as Q

    quorvane = built.alts[peers.Quorvane.name]
    frozen = built.alts.get(peers.DucksFrozenDex.name)
    out = {}
    for percent in (1, 10, 50):
        expr = Q.le("size", percent)
        calls = {"Quorvane: reduced_query(expr).collect()":
                 lambda expr=expr: quorvane.index.reduced_query(expr).collect()}
        if frozen is not None:
            where = {"size": {"<=": percent}}
            calls["ducks FrozenDex: its array"] = lambda where=where: frozen.dex[where]
            calls["ducks FrozenDex: as a list"] = lambda where=where: frozen.dex[where].tolist()
        want_things = [o for o in quorvane.objects if o.size <= percent]
        want_plain = [o for o in built.plain if o.size <= percent] if frozen is not None else None
        for name, call in calls.items():
            got = list(call())
            if not _same_objects(got, want_things if name.startswith("Quorvane") else want_plain):
                raise AssertionError(f"{name} answers {len(got)} objects for size <= {percent}")
        medians = measure.round_robin(calls, repeats, min_sample)
        out[f"{percent}%"] = {"found": len(want_things), "times": medians}
    return out


# --------------------------------------------------------------------------
# the floor: the same id sets intersected natively


def floor_workload(data, binary, min_seconds):
    if not binary or not Path(binary).is_file():
        return {"skipped": f"floor program not built ({binary}); `make native` builds it"}
    sets = [
        [i for i, s in enumerate(data.sizes) if peers.SIZE_LOW <= s <= peers.SIZE_HIGH],
        [i for i, t in enumerate(data.types) if t == peers.TYPE],
        [i for i, c in enumerate(data.colors) if c == peers.COLOR],
        [i for i, h in enumerate(data.shapes) if h == peers.SHAPE],
    ]
    with tempfile.NamedTemporaryFile(suffix=".u32", delete=False) as f:
        path = f.name
        array.array("I", [data.n]).tofile(f)
        for ids in sets:
            array.array("I", [len(ids)]).tofile(f)
            array.array("I", ids).tofile(f)
    try:
        done = subprocess.run([str(binary), path, str(min_seconds)], capture_output=True, text=True, check=False)
    finally:
        os.unlink(path)
    if done.returncode != 0:
        raise RuntimeError(f"floor program failed:\n{done.stderr}")
    figures = {}
    for line in done.stdout.splitlines():
        key, value = line.split()
        figures[key] = float(value)
    figures["set_names"] = [f"{peers.SIZE_LOW} <= size <= {peers.SIZE_HIGH}", f"type == {peers.TYPE!r}",
                            f"color == {peers.COLOR!r}", f"shape == {peers.SHAPE!r}"]
    return figures


# --------------------------------------------------------------------------
# live updates and reads


def update_workload(built, sample_size, dex_sample_size, repeats):
    from Quorvane import Index

    quorvane = built.alts[peers.Quorvane.name]
    things, plain, sizes, types = quorvane.objects, built.plain, built.data.sizes, built.data.types
    n = len(things)
    size = max(1, min(sample_size, n // 3))
    rng = random.Random(11)
    positions = rng.sample(range(n), 2 * size)
    one, two = positions[:size], positions[size:]
    new = lambda where: [sizes[i] % 100 + 1 for i in where]  # noqa: E731 - always a different value
    old = lambda where: [sizes[i] for i in where]  # noqa: E731

    # Objects in `two` are also held by a second index.
    second = Index()
    second.add_object_many([things[i] for i in two])

    def assign(objects, where):
        objs, forth, back = [objects[i] for i in where], new(where), old(where)

        def run():
            for o, v in zip(objs, forth):
                o.size = v
            for o, v in zip(objs, back):
                o.size = v
        return run, 2 * len(objs)

    next_type = {t: peers.TYPES[(k + 1) % len(peers.TYPES)] for k, t in enumerate(peers.TYPES)}

    def assign_type(objects, where):
        """A str attribute, to the next of the five types and back. The name
        is written out in the loop, as in assign(): setattr() would time a
        call beside the store."""
        objs, forth, back = [objects[i] for i in where], [next_type[types[i]] for i in where], [types[i] for i in where]

        def run():
            for o, v in zip(objs, forth):
                o.type = v
            for o, v in zip(objs, back):
                o.type = v
        return run, 2 * len(objs)

    def empty_loop(objects, where):
        # Iterating touches each object (its reference count), so this is
        # also the cost of reaching objects scattered over the heap.
        objs, forth, back = [objects[i] for i in where], new(where), old(where)

        def run():
            for o, v in zip(objs, forth):
                pass
            for o, v in zip(objs, back):
                pass
        return run, 2 * len(objs)

    def read(objects, where):
        objs = [objects[i] for i in where]

        def run():
            for o in objs:
                o.size
            for o in objs:
                o.size
        return run, 2 * len(objs)

    def assign_hot(obj, count):
        """The same object over and over (everything it touches stays in
        cache), to two values in turn and then back to its own."""
        own = obj.size
        values = [own % 100 + 1, (own + 1) % 100 + 1] * (count // 2) + [own]

        def run():
            for v in values:
                obj.size = v
        return run, len(values)

    def read_hot(obj, count):
        turns = [None] * count

        def run():
            for _ in turns:
                obj.size
        return run, count

    # name: (call, operations per call, the row it is compared with)
    cold_set, cold_read = "plain object: o.size = v", "plain object: o.size (read)"
    cold_str = "plain object: o.type = v (a str)"
    hot_set, hot_read = "same plain object each time: o.size = v", "same plain object each time: o.size (read)"
    calls = {
        "loop overhead (zip, no assignment)": (*empty_loop(plain, one), cold_set),
        cold_set: (*assign(plain, one), cold_set),
        "Quorvane, held by one index: o.size = v": (*assign(things, one), cold_set),
        "Quorvane, held by two indexes: o.size = v": (*assign(things, two), cold_set),
        cold_str: (*assign_type(plain, one), cold_str),
        "Quorvane, held by one index: o.type = v (a str)": (*assign_type(things, one), cold_str),
        cold_read: (*read(plain, one), cold_read),
        "Quorvane: o.size (read)": (*read(things, one), cold_read),
        hot_set: (*assign_hot(plain[one[0]], size), hot_set),
        "same Quorvane object each time, one index: o.size = v": (*assign_hot(things[one[0]], size), hot_set),
        hot_read: (*read_hot(plain[one[0]], size), hot_read),
        "same Quorvane object each time: o.size (read)": (*read_hot(things[one[0]], size), hot_read),
    }
    # The collection protocol: sizing a view (a fifth of the objects) without
    # listing it, and asking an index for one object against a Python set of
    # the same objects.
    view, held = quorvane.index.reduced(color=peers.COLOR), set(things)
    members = [things[i] for i in one]

    def view_size(count):
        def run():
            for _ in range(count):
                len(view)
        return run, count

    def view_size_listed(count):
        def run():
            for _ in range(count):
                len(view.collect())
        return run, count

    def contains(container):
        def run():
            for o in members:
                o in container  # noqa: B015 - the membership test is what is timed
            for o in members:
                o in container  # noqa: B015
        return run, 2 * len(members)

    listed, sized, in_set = "Quorvane: len(view.collect())", "Quorvane: len(view)", "Python set: o in s"
    calls[listed] = (*view_size_listed(20), listed)
    calls[sized] = (*view_size(20), listed)
    calls[in_set] = (*contains(held), in_set)
    calls["Quorvane: o in idx"] = (*contains(quorvane.index), in_set)
    dex = built.alts.get(peers.DucksDex.name)
    if dex is not None:
        where = one[:max(1, min(dex_sample_size, size))]
        objs, forth, back = [plain[i] for i in where], new(where), old(where)
        container = dex.dex

        def dex_update():
            for o, v in zip(objs, forth):
                container.remove(o)
                o.size = v
                container.add(o)
            for o, v in zip(objs, back):
                container.remove(o)
                o.size = v
                container.add(o)
        calls["ducks Dex: remove, o.size = v, add"] = (dex_update, 2 * len(objs), cold_set)
    medians = measure.round_robin({k: fn for k, (fn, _, _) in calls.items()}, repeats, 0.0)
    second = None
    built.check()  # every value is back where it was
    return {k: {"per_op_s": medians[k] / count, "ops": count, "compared_with": base}
            for k, (_, count, base) in calls.items()}


# --------------------------------------------------------------------------
# removal


def removal_workload(built, samples, repeats):
    """Removing objects one at a time, each alternative from what it builds,
    then putting them back untimed so that the next sample starts alike."""
    quorvane = built.alts[peers.Quorvane.name]
    n = len(quorvane.objects)
    rng = random.Random(13)
    where = rng.sample(range(n), max(1, min(samples["quorvane"], n // 3)))
    index, things = quorvane.index, quorvane.objects
    cases = {}  # name: (timed removal, untimed restore, objects per call)

    mine = [things[i] for i in where]

    def one_by_one():
        for o in mine:
            index.remove_object(o)

    def many():
        index.remove_object_many(mine)

    # Re-adding in creation order keeps `collect()`'s order, which check() compares.
    cases["Quorvane: idx.remove_object(o)"] = (one_by_one, lambda: index.add_object_many(mine), len(mine))
    cases["Quorvane: idx.remove_object_many(objs), per object"] = (many, lambda: index.add_object_many(mine),
                                                                   len(mine))
    dex = built.alts.get(peers.DucksDex.name)
    if dex is not None:
        container = dex.dex
        theirs = [built.plain[i] for i in where[:samples["dex"]]]

        def dex_remove():
            for o in theirs:
                container.remove(o)

        def dex_restore():
            for o in theirs:
                container.add(o)
        cases["ducks Dex: dex.remove(o)"] = (dex_remove, dex_restore, len(theirs))
    for cls, sample in ((peers.SQLite, samples["sqlite"]), (peers.DuckDB, samples["duckdb"])):
        sql = built.alts.get(cls.name)
        if sql is None:
            continue
        con, rows = sql.con, [(i,) for i in where[:sample]]
        saved = con.execute(f"SELECT * FROM t WHERE id IN ({','.join('?' * len(rows))})",
                            [i for (i,) in rows]).fetchall()

        def sql_remove(con=con, rows=rows):
            for row in rows:
                con.execute("DELETE FROM t WHERE id = ?", row)

        def sql_restore(con=con, saved=saved):
            con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", saved)
        cases[f"{cls.name}: DELETE FROM t WHERE id = ?"] = (sql_remove, sql_restore, len(rows))
    frame = next((built.alts[cls.name] for cls in (peers.PandasDefault, peers.PandasCategorical)
                  if cls.name in built.alts), None)
    if frame is not None:
        labels = where[:samples["pandas"]]

        def drop():
            df = frame.df
            for label in labels:
                df = df.drop(label)
        # Each drop makes a new frame: the one built stays whole.
        cases["pandas: df = df.drop(label)"] = (drop, lambda: None, len(labels))
    polars = built.alts.get(peers.Polars.name)
    if polars is not None:
        positions, row = where[:samples["pandas"]], polars.pl.col("row")

        def remove_rows():
            df = polars.df
            for i in positions:
                df = df.remove(row == i)
        # As with pandas, a new frame each time.
        cases["polars: df = df.remove(pl.col('row') == i)"] = (remove_rows, lambda: None, len(positions))

    times = {name: [] for name in cases}
    for _ in range(repeats):
        for name, (remove, restore, _) in cases.items():
            with measure.NoGC():
                start = time.perf_counter()
                remove()
                times[name].append(time.perf_counter() - start)
            restore()
    built.check()  # everything is back
    return {name: {"per_op_s": statistics.median(times[name]) / count, "ops": count}
            for name, (_, _, count) in cases.items()}


def removal_memory(n, seed):
    """Runs in a fresh process: malloc bytes of an empty index, of the index
    holding `n` objects, and of the index after removing them all, the
    objects alive throughout."""
    from Quorvane import Index

    alt = peers.Quorvane()
    objects = alt.make_objects(peers.make_data(n, seed))
    index = Index()
    measure.settle()
    empty = measure.malloc_bytes()
    index.add_object_many(objects)
    measure.settle()
    full = measure.malloc_bytes()
    index.remove_object_many(objects)
    measure.settle()
    after = measure.malloc_bytes()
    if len(index) != 0:
        raise AssertionError(f"{len(index)} objects left after removing them all")
    print(json.dumps({"n": n, "empty": empty, "full": full, "after": after}))


def removal_memory_workload(n, seed):
    command = [sys.executable, str(Path(__file__).resolve()), "--removal-memory", "--n", str(n), "--seed", str(seed)]
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"removal memory run failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------
# ordered answers: the ten cheapest of a view, and counts of values


def ordered_workload(n, seed, repeats, min_sample):
    import collections
    import heapq
    import operator

    from Quorvane import Index, Indexable, PyQueryExpr as Q

    class Priced(Indexable):
        pass

    data, prices = peers.make_data(n, seed), peers.make_prices(n, seed)
    things = [Priced(size=s, type=t, color=c, shape=h, price=p) for (s, t, c, h), p in zip(data.rows(), prices)]
    index = Index()
    index.add_object_many(things)
    plain = peers.make_plain(data)
    for o, p in zip(plain, prices):
        o.price = p
    gc.freeze()
    cap, top = peers.VIEW_MAX_SIZE, peers.TOP
    view_expr = Q.le("size", cap)
    by_price = operator.attrgetter("price")
    held = index.reduced_query(view_expr)
    # The first Quorvane row filters inside the call, as every peer does;
    # the others show the view made in the call and a view kept by the caller.
    top_calls = {
        "Quorvane: sorted_by('price', limit=10, where=view)":
            lambda: index.sorted_by("price", limit=top, where=view_expr),
        "Quorvane: reduced_query(view).sorted_by(...)":
            lambda: index.reduced_query(view_expr).sorted_by("price", limit=top),
        "Quorvane: a held view's sorted_by(...)": lambda: held.sorted_by("price", limit=top),
        "heapq.nsmallest over the objects":
            lambda: heapq.nsmallest(top, (o for o in plain if o.size <= cap), key=by_price),
    }
    count_calls = {
        "Quorvane: value_counts('size', where=view)": lambda: index.value_counts("size", where=view_expr),
        "Quorvane: reduced_query(view).value_counts(...)": lambda: index.reduced_query(view_expr).value_counts("size"),
        "Quorvane: a held view's value_counts(...)": lambda: held.value_counts("size"),
        "collections.Counter over the objects": lambda: collections.Counter(o.size for o in plain if o.size <= cap),
    }
    con = None
    if peers.SQLite.missing() is None:
        con = sqlite3.connect(":memory:")
        con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, size INTEGER, price REAL)")
        con.executemany("INSERT INTO t VALUES (?, ?, ?)", zip(range(n), data.sizes, prices))
        con.execute("CREATE INDEX t_size ON t (size)")
        con.execute("CREATE INDEX t_price ON t (price)")
        con.execute("ANALYZE")
        con.commit()
        top_calls["SQLite: ORDER BY price LIMIT 10 (indexed)"] = lambda: [
            plain[i] for (i,) in con.execute("SELECT id FROM t WHERE size <= ? ORDER BY price LIMIT ?", (cap, top))]
        count_calls["SQLite: GROUP BY size"] = lambda: dict(
            con.execute("SELECT size, COUNT(*) FROM t WHERE size <= ? GROUP BY size", (cap,)).fetchall())
    if peers.PandasDefault.missing() is None:
        import pandas as pd

        df = pd.DataFrame({"size": data.sizes, "price": prices})
        top_calls["pandas: nsmallest"] = lambda: peers.at(
            plain, df.loc[df["size"] <= cap, "price"].nsmallest(top).index.tolist())
        count_calls["pandas: value_counts"] = lambda: df.loc[df["size"] <= cap, "size"].value_counts().to_dict()
    if peers.Polars.missing() is None:
        import polars as pl

        frame = peers.polars_frame({"size": data.sizes, "price": prices})
        in_view = pl.col("size") <= cap
        # bottom_k leaves its rows in no particular order.
        top_calls["polars: bottom_k, then sort"] = lambda: peers.at(
            plain, frame.filter(in_view).bottom_k(top, by="price").sort("price")["row"].to_list())
        count_calls["polars: group_by().len()"] = lambda: dict(frame.filter(in_view).group_by("size").len().iter_rows())
    duck = None
    if peers.DuckDB.missing() is None:
        duck = peers.duckdb_table({"size": data.sizes, "price": prices})
        top_calls["duckdb: ORDER BY price LIMIT 10"] = lambda: peers.at(plain, (i for (i,) in duck.execute(
            "SELECT id FROM t WHERE size <= ? ORDER BY price LIMIT ?", (cap, top)).fetchall()))
        count_calls["duckdb: GROUP BY size"] = lambda: dict(
            duck.execute("SELECT size, COUNT(*) FROM t WHERE size <= ? GROUP BY size", (cap,)).fetchall())

    want_top, want_counts = peers.expected_top(data, prices), peers.expected_counts(data)
    for name, call in top_calls.items():
        got = [o.price for o in call()]
        if got != want_top:
            raise AssertionError(f"{name} answers prices {got[:3]}..., expected {want_top[:3]}...")
    for name, call in count_calls.items():
        if dict(call()) != want_counts:
            raise AssertionError(f"{name} counts differently")
    out = {"n": n, "view": len(index.reduced_query(view_expr)),
           "top": measure.round_robin(top_calls, repeats, min_sample),
           "counts": measure.round_robin(count_calls, repeats, min_sample)}
    for connection in (con, duck):
        if connection is not None:
            connection.close()
    gc.unfreeze()
    return out


# --------------------------------------------------------------------------
# a query through a dotted path


def dotted_workload(n, n_origins, seed, repeats, min_sample):
    from Quorvane import Index, Indexable, PyQueryExpr as Q

    class Origin(Indexable):
        pass

    class Outer(Indexable):
        pass

    data = peers.make_dotted(n, n_origins, seed)
    things = peers.make_outer(data, Origin, Outer)
    index = Index()
    index.add_object_many(things)
    plain = peers.make_outer(data)
    gc.freeze()
    country, below, kind = peers.DOTTED_COUNTRY, peers.DOTTED_SIZE_BELOW, peers.DOTTED_TYPE
    expr = Q.and_(Q.eq("origin.country", country), Q.lt("size", below), Q.eq("type", kind))
    calls = {
        "Quorvane: reduced_query(expr).collect()": lambda: index.reduced_query(expr).collect(),
        "list comprehension": lambda: [o for o in plain
                                       if o.size < below and o.type == kind and o.origin.country == country],
    }
    if peers.DucksFrozenDex.missing() is None:
        import ducks

        def origin_country(o):
            return o.origin.country

        frozen = ducks.FrozenDex(plain, ["size", "type", origin_country])
        where = {origin_country: country, "size": {"<": below}, "type": kind}
        calls["ducks FrozenDex, function attribute: as a list"] = lambda: frozen[where].tolist()
    con = None
    if peers.SQLite.missing() is None:
        # The country copied into the outer rows (no join), an index per column.
        con = sqlite3.connect(":memory:")
        con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, size INTEGER, type TEXT, country TEXT)")
        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)",
                        ((i, s, t, data.countries[o]) for i, (s, t, o) in
                         enumerate(zip(data.sizes, data.types, data.origins))))
        for column in ("size", "type", "country"):
            con.execute(f"CREATE INDEX t_{column} ON t ({column})")
        con.execute("ANALYZE")
        con.commit()
        calls["SQLite, country column copied in (no join)"] = lambda: [
            plain[i] for (i,) in con.execute("SELECT id FROM t WHERE country = ? AND size < ? AND type = ?",
                                             (country, below, kind))]
    want = peers.expected_dotted(data)
    for name, call in calls.items():
        objects = things if name.startswith("Quorvane") else plain
        got = call()
        if not _same_objects(got, [objects[i] for i in want]):
            raise AssertionError(f"{name} answers {len(got)} objects, expected {len(want)}")
    out = {"n": n, "origins": n_origins, "found": len(want), "times": measure.round_robin(calls, repeats, min_sample)}
    if con is not None:
        con.close()
    gc.unfreeze()
    return out


# --------------------------------------------------------------------------
# two threads querying one index


def thread_workload(built, repeats, seconds):
    quorvane = built.alts[peers.Quorvane.name]
    blob = bytes(4 << 20)
    out = {}
    for label, call in (("reduced_query (the view)", quorvane.range_view),
                        ("reduced_query + collect", quorvane.range_query),
                        (report.CONTROL, lambda: hashlib.sha256(blob).digest())):
        per_call = measure.sample(call, measure.loops_for(call, 0.05))
        total = max(2, int(seconds / max(per_call, 1e-9)))
        total += total % 2

        def worker(count, barrier):
            barrier.wait()
            for _ in range(count):
                call()

        def run(threads):
            barrier = threading.Barrier(threads + 1)
            pool = [threading.Thread(target=worker, args=(total // threads, barrier)) for _ in range(threads)]
            for t in pool:
                t.start()
            with measure.NoGC():
                barrier.wait()
                start = time.perf_counter()
                for t in pool:
                    t.join()
                return time.perf_counter() - start

        one, two = [], []
        for _ in range(repeats):
            one.append(run(1))
            two.append(run(2))
        one_s, two_s = statistics.median(one), statistics.median(two)
        out[label] = {"calls": total, "one_thread_s": one_s, "two_threads_s": two_s,
                      "throughput_ratio": one_s / two_s}
    return out


# --------------------------------------------------------------------------


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = None
    try:
        with open("/proc/meminfo") as f:
            memory = int(f.readline().split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return {
        "cpu": cpu, "cores": os.cpu_count(), "usable_cores": len(os.sched_getaffinity(0)), "memory": memory,
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "os": f"{platform.system()} {platform.release()}",
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "load_at_start": os.getloadavg()[0],
    }


def versions():
    out = {"sqlite": sqlite3.sqlite_version}
    for package in ("quorvane", "ducks", "pandas", "numpy", "pyarrow", "polars", "duckdb", "matplotlib"):
        try:
            out[package] = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            pass
    return out


def run(args):
    settings = dict(PROFILES[args.profile])
    if args.sizes:
        settings["sizes"] = sorted(args.sizes)
    if args.repeats:
        settings["query_repeats"] = settings["update_repeats"] = settings["thread_repeats"] = args.repeats
    if args.build_repeats:
        settings["build_repeats"] = args.build_repeats
    sizes = sorted(settings["sizes"])
    largest = sizes[-1]
    wide_n = settings["wide_n"] if settings["wide_n"] in sizes else largest

    available, skipped = [], {}
    for cls in peers.ALL:
        missing = cls.missing()
        if missing:
            skipped[cls.name] = f"{missing} not installed"
        else:
            available.append(cls)
    if peers.Quorvane not in available:
        raise SystemExit("Quorvane is not installed in this interpreter")
    log(f"profile {args.profile}: sizes {sizes}; skipped: {skipped or 'none'}")

    results = {"profile": args.profile, "machine": machine(), "versions": versions(), "settings": settings,
               "skipped": skipped, "alternatives": [cls.name for cls in available]}
    started = time.perf_counter()

    if not args.skip_build:
        results["build"] = build_workload(available, largest, settings["build_repeats"],
                                          min(settings["tracemalloc_n"], largest), args.seed)

    results["scaling"] = {}
    for n in sizes:
        log(f"query: building every alternative over {n:,} objects")
        built = Built(available, n, args.seed)
        log(f"query: timing at {n:,} objects")
        results["scaling"][str(n)] = query_workload(built, settings["query_repeats"], settings["min_sample"])
        if n == wide_n:
            log("wide answers")
            results["wide"] = wide_workload(built, settings["query_repeats"], settings["min_sample"])
            results["wide_n"] = n
        if n == largest:
            log("floor")
            results["floor"] = floor_workload(built.data, args.floor_bin, settings["floor_seconds"])
            log("update")
            results["update"] = update_workload(built, settings["update_sample"], settings["dex_update_sample"],
                                                settings["update_repeats"])
            log("removal")
            results["removal"] = removal_workload(built, settings["removal_samples"], settings["update_repeats"])
            log("threads")
            results["threads"] = thread_workload(built, settings["thread_repeats"], settings["thread_seconds"])
        built.close()
        del built

    # Past the largest size only the alternatives the scaling targets name
    # are built: every alternative at once would not fit in memory.
    large = [cls for cls in available if cls.name in LARGE_ALTERNATIVES]
    for n in settings["large_sizes"] if not args.sizes else []:
        log(f"query: building {', '.join(cls.name for cls in large)} over {n:,} objects")
        built = Built(large, n, args.seed)
        log(f"query: timing at {n:,} objects")
        results["scaling"][str(n)] = query_workload(built, settings["query_repeats"], settings["min_sample"])
        built.close()
        del built

    log(f"removal memory: {settings['removal_memory_n']:,} objects")
    results["removal_memory"] = removal_memory_workload(settings["removal_memory_n"], args.seed)
    results["ordered"] = {}
    for n in settings["ordered_sizes"]:
        log(f"ordered answers: {n:,} objects")
        results["ordered"][str(n)] = ordered_workload(n, args.seed, settings["query_repeats"], settings["min_sample"])
    log(f"dotted path: {settings['dotted_n']:,} objects")
    results["dotted"] = dotted_workload(settings["dotted_n"], settings["dotted_origins"], args.seed,
                                        settings["query_repeats"], settings["min_sample"])

    results["query"] = results["scaling"][str(largest)]
    results["query_n"] = largest
    results["targets"] = report.targets(results)
    results["elapsed_s"] = time.perf_counter() - started
    results["machine"]["load_at_end"] = os.getloadavg()[0]

    out = Path(args.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(json.dumps(results, indent=1) + "\n")
    (out / "results.md").write_text(report.markdown(results))
    plotted = report.plot(results, out / "query_scaling.png")
    log(f"wrote {out / 'results.md'}, {out / 'results.json'}"
        + (f", {out / 'query_scaling.png'}" if plotted else " (matplotlib missing: no plot)")
        + f" in {results['elapsed_s']:.0f} s")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--profile", choices=sorted(PROFILES), default="full")
    parser.add_argument("--out-dir", default=str(HERE), help="where results.md/.json and the plot go")
    parser.add_argument("--floor-bin", default=str(DEFAULT_FLOOR), help="the native floor program")
    parser.add_argument("--sizes", type=int, nargs="*", help="object counts (the largest also runs the rest)")
    parser.add_argument("--repeats", type=int, help="samples per timed figure")
    parser.add_argument("--build-repeats", type=int, help="fresh-process builds per alternative")
    parser.add_argument("--skip-build", action="store_true", help="skip the build and memory workload")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--tracemalloc-n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--removal-memory", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.removal_memory:
        removal_memory(args.n, args.seed)
    elif args.child:
        child_build(args.child, args.n, args.tracemalloc_n, args.seed)
    else:
        run(args)


if __name__ == "__main__":
    main()
