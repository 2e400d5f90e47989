"""Removal: removing objects one at a time from what each alternative builds,
and the memory an index keeps after adding and removing many objects (in a
fresh process). No goal is set on them; the report shows their figures."""

import json
import random
import statistics
import subprocess
import sys
import time

import measure
import peers
from workloads.shared import HARNESS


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
    command = [sys.executable, str(HARNESS), "--removal-memory", "--n", str(n), "--seed", str(seed)]
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"removal memory run failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])
