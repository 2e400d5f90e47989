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
import datetime
import importlib.metadata
import json
import os
import platform
import sqlite3
import time
from pathlib import Path

import peers
import report
# Each workload, and the goals judged on it, lives in a module of its own;
# the names are kept importable from here.
from workloads.build import build_workload, child_build
from workloads.dotted import dotted_workload
from workloads.floor import floor_workload
from workloads.ordered import ordered_workload
from workloads.query import LARGE_ALTERNATIVES, query_workload
from workloads.removal import removal_memory, removal_memory_workload, removal_workload
from workloads.shared import Built, log
from workloads.threads import thread_workload
from workloads.update import update_workload
from workloads.wide import wide_workload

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
