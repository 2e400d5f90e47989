"""Build time and memory: constructing the objects and the structure searched,
each alternative in a fresh process of its own, in turn, so that no
alternative's heap or collector work lands on another's figures."""

import gc
import json
import statistics
import subprocess
import sys
import time
import tracemalloc

import measure
import peers
from formatting import fmt_ratio, fmt_time, goal, size_label
from workloads.shared import HARNESS, log

# Goals, against ducks Dex: building the index faster than it builds its own,
# and objects and index together taking no more memory per object (RSS).
RIVAL = peers.DucksDex.name


def goals(results):
    build = results.get("build", {})
    mine, dex = build.get(peers.Quorvane.name), build.get(RIVAL)
    if not (mine and dex):
        return [goal(f"building the index faster than {RIVAL} builds its own", "not measured", None),
                goal(f"memory per indexed object no more than {RIVAL}'s", "not measured", None)]
    out = []
    ratio = dex["index_s"] / mine["index_s"]
    out.append(goal(
        f"building the index for {size_label(mine['n'])} objects faster than {RIVAL} builds its own",
        f"{fmt_time(mine['index_s'])} vs {fmt_time(dex['index_s'])} ({fmt_ratio(ratio)} faster); objects and "
        f"index together {fmt_time(mine['total_s'])} vs {fmt_time(dex['total_s'])}", ratio > 1))
    ours_mem, dex_mem = total_rss(mine), total_rss(dex)
    if ours_mem is not None and dex_mem is not None:
        out.append(goal(
            f"memory per indexed object no more than {RIVAL}'s",
            f"{ours_mem:,.0f} B vs {dex_mem:,.0f} B per object, objects and index (RSS); index alone "
            f"{mine['rss_index']:,.0f} B vs {dex['rss_index']:,.0f} B", ours_mem <= dex_mem))
    return out


def total_rss(row):
    """RSS bytes per object of the objects and the structure together."""
    if row is None or row["rss_objects"] is None:
        return None
    return row["rss_objects"] + row["rss_index"]


# --------------------------------------------------------------------------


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
            command = [sys.executable, str(HARNESS), "--child", alt.name, "--n", str(n),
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
