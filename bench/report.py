"""Turns the harness's figures into the Markdown report, the target verdicts
and the scaling plot. Each workload's goals and their thresholds live in its
own module under workloads/; this module lists them in the report's order."""

import peers
from formatting import fmt_bytes, fmt_ratio, fmt_time, ratio_of, size_label
from workloads import build, dotted, floor, ordered, query, threads, update
from workloads.build import total_rss
from workloads.ordered import TARGET_N as ORDERED_TARGET_N  # noqa: F401 - kept importable
from workloads.query import BUILDING, VIEW_ONLY
from workloads.threads import CONTROL, CONTROL_NEEDED  # noqa: F401 - CONTROL kept importable
from workloads.update import ONE_INDEX

Q = peers.Quorvane.name

# The goals of every workload, in the order the targets table lists them.
GOALS = (query.goals, floor.goals, build.goals, update.goals, threads.goals, query.scaling_goals, ordered.goals,
         dotted.goals)


def targets(results):
    """The project's targets, each with the figure measured in this run and
    whether it is met (None when it could not be measured)."""
    return [row for goals in GOALS for row in goals(results)]


# --------------------------------------------------------------------------


def _status(met):
    return {True: "met", False: "**missed**", None: "not measured"}[met]


def markdown(results):
    m, v, s = results["machine"], results["versions"], results["settings"]
    n = results["query_n"]
    lines = ["# Quorvane benchmarks", ""]
    memory = f", {m['memory'] / 2**30:.0f} GiB" if m.get("memory") else ""
    lines += [
        f"Measured {m['date']} on {m['cpu']} ({m['cores']} cores, {m['usable_cores']} usable{memory}), "
        f"{m['python']}, {m['os']}.",
        f"Load average (1 min) {m['load_at_start']:.1f} at the start and {m['load_at_end']:.1f} at the end: "
        f"other work on the machine adds noise to every row and skews the two-thread figure most.",
        "Versions: " + ", ".join(f"{k} {val}" for k, val in v.items()) + ".",
        "",
        f"Every alternative runs under the same Python 3.12 interpreter in the same `make bench` run "
        f"(profile `{results['profile']}`, {results['elapsed_s']:.0f} s). Times are medians of "
        f"{s['query_repeats']} samples taken in turn across the alternatives (fast calls are repeated within a "
        f"sample); a ratio is the alternative's figure divided by Quorvane's from the same run, so above 1x "
        f"means Quorvane is faster or smaller. The data: `size` a random int 1..100, `type` one of 5 strings, "
        f"`color` one of 5, `shape` one of 4 (seeded).",
        "",
    ]
    if results["skipped"]:
        lines += ["Skipped (not installed): " + ", ".join(f"{k} ({why})" for k, why in results["skipped"].items())
                  + ".", ""]

    lines += ["## Targets", "", "| target | measured | status |", "|---|---|---|"]
    for t in results["targets"]:
        lines.append(f"| {t['target']} | {t['measured']} | {_status(t['met'])} |")
    lines.append("")

    # 1. the multi-attribute query
    query = results["query"]
    found = query["_found"]
    lines += [
        f"## 1. Multi-attribute query, {n:,} objects",
        "",
        f"`{peers.SIZE_LOW} <= size <= {peers.SIZE_HIGH} and type == {peers.TYPE!r} and color == {peers.COLOR!r} "
        f"and shape == {peers.SHAPE!r}`, selecting {found['range']:,} objects; every alternative returns the "
        f"list of matching objects (Quorvane: `index.reduced_query(expr).collect()`; SQLite, duckdb, pandas and "
        f"polars map the row numbers they find back to the objects).",
        "",
        "| alternative | query time | ratio to Quorvane |",
        "|---|---|---|",
    ]
    ours = query[Q]["range"]
    for name, row in _query_rows(query):
        lines.append(f"| {name} | {fmt_time(row['range'])} | {fmt_ratio(ratio_of(row['range'], ours))} |")
    lines.append("")

    floor = results.get("floor", {})
    lines += ["### The floor", ""]
    if "smallest_first_ns" in floor:
        counts = ", ".join(f"{name}: {int(floor[f'set{i}']):,}" for i, name in enumerate(floor["set_names"]))
        lines += [
            f"The four id sets of the query ({counts}; result {int(floor['result']):,} ids) as CRoaring bitmaps, "
            f"intersected and iterated in C++ (`bench/native/floor.cpp`), no Python in the loop. The universe "
            f"is the {int(floor['universe']):,} ids added one by one.",
            "",
            "| intersection order | time | Quorvane's query ÷ this | the view alone ÷ this |",
            "|---|---|---|---|",
        ]
        view = query.get(VIEW_ONLY, {}).get("range")
        for key, label in (("smallest_first_ns", "smallest set first (the floor)"),
                           ("universe_query_order_ns", "from the full universe, in query order"),
                           ("universe_largest_first_ns", "from the full universe, largest set first")):
            t = floor[key] * 1e-9
            lines.append(f"| {label} | {fmt_time(t)} | {fmt_ratio(ours / t)} | {fmt_ratio(ratio_of(view, t))} |")
        lines.append("")
    else:
        lines += [floor.get("skipped", "Not measured."), ""]

    wide = results.get("wide")
    if wide:
        lines += [
            f"### Wide answers, {results['wide_n']:,} objects",
            "",
            "A range on `size` alone selecting 1%, 10% and 50% of the objects, every answer handed back whole. "
            "Ratios are to Quorvane's `collect()` at the same share.",
            "",
            "| answer | objects | " + " | ".join(_wide_names(wide)) + " |",
            "|---|---|" + "---|" * len(_wide_names(wide)),
        ]
        for share, row in wide.items():
            base = next(t for name, t in row["times"].items() if name.startswith(Q))
            cells = [f"{fmt_time(row['times'][name])} ({fmt_ratio(ratio_of(row['times'][name], base))})"
                     if name in row["times"] else "-" for name in _wide_names(wide)]
            lines.append(f"| {share} | {row['found']:,} | " + " | ".join(cells) + " |")
        lines.append("")

    # build time and memory
    build = results.get("build")
    if build:
        mine = build[Q]
        runs = mine["runs"]
        lines += [
            f"## Build time and memory, {mine['n']:,} objects",
            "",
            f"Each alternative builds in a fresh process of its own ({runs} run{'s' if runs > 1 else ''} each, "
            f"in turn; medians), the collector on as a user has it. *Objects*: constructing the objects "
            f"(Quorvane's `Indexable` subclass, plain objects for the others); *structure*: building what is "
            f"searched (`Index().add_object_many`, `Dex(...)`, the SQLite tables with their indexes and "
            f"`ANALYZE`, the duckdb table loaded from an Arrow table, the pandas and polars DataFrames; nothing "
            f"for the list comprehension).",
            "",
            "| alternative | objects | structure | total | structure ÷ Quorvane's | total ÷ Quorvane's |",
            "|---|---|---|---|---|---|",
        ]
        for name, row in build.items():
            lines.append(f"| {name} | {fmt_time(row['objects_s'])} | {fmt_time(row['index_s'])} | "
                         f"{fmt_time(row['total_s'])} | {fmt_ratio(ratio_of(row['index_s'], mine['index_s']))} | "
                         f"{fmt_ratio(ratio_of(row['total_s'], mine['total_s']))} |")
        lines += [
            "",
            f"Bytes per object. RSS growth (after collecting garbage and trimming the heap) counts everything; "
            f"malloc counts live bytes through glibc's allocator (`mallinfo2`), where Quorvane's native "
            f"structures and its objects' attribute tables live and Python's small objects do not; tracemalloc "
            f"sees only Python's own allocations, so it misses most of Quorvane "
            f"(measured on a separate build of {mine['tracemalloc_n']:,} objects).",
            "",
            "| alternative | RSS: objects | RSS: structure | RSS: total | total ÷ Quorvane's | "
            "malloc: objects | malloc: structure | tracemalloc: objects | tracemalloc: structure |",
            "|---|---|---|---|---|---|---|---|---|",
        ]
        for name, row in build.items():
            lines.append(
                f"| {name} | {fmt_bytes(row['rss_objects'])} | {fmt_bytes(row['rss_index'])} | "
                f"{fmt_bytes(total_rss(row))} | {fmt_ratio(ratio_of(total_rss(row), total_rss(mine)))} | "
                f"{fmt_bytes(row['malloc_objects'])} | {fmt_bytes(row['malloc_index'])} | "
                f"{fmt_bytes(row['traced_objects'])} | {fmt_bytes(row['traced_index'])} |")
        lines.append("")

    # 2. scaling
    sizes = list(results["scaling"])
    lines += ["## 2. Scaling", ""]
    for query_name, title in (("range", "the multi-attribute query (range on size)"),
                              ("equality", f"the equality-only query (size == {peers.SIZE_EQUAL})")):
        founds = ", ".join(f"{size_label(k)}: {results['scaling'][k]['_found'][query_name]:,}" for k in sizes)
        names = _scaling_names(results["scaling"])
        partial = [k for k in sizes if set(names) - set(results["scaling"][k])]
        only = "".join(
            f" At {size_label(k)} only "
            f"{' and '.join(n for n in names if n in results['scaling'][k] and not n.startswith(Q))}"
            " are measured beside Quorvane (every alternative at once would not fit in memory)." for k in partial)
        lines += [
            f"Median time of {title}; in brackets the ratio to Quorvane at that size. Objects found: {founds}.{only}",
            "",
            "| alternative | " + " | ".join(size_label(k) for k in sizes) + " |",
            "|---|" + "---|" * len(sizes),
        ]
        for name in names:
            cells = []
            for k in sizes:
                row = results["scaling"][k].get(name, {})
                t, base = row.get(query_name), results["scaling"][k][Q][query_name]
                cells.append("-" if t is None else
                             fmt_time(t) if name == Q else f"{fmt_time(t)} ({fmt_ratio(ratio_of(t, base))})")
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
        lines.append("")
    lines += ["![query time against object count](query_scaling.png)", ""]

    # 3. updates
    update = results.get("update", {})
    if update:
        lines += [
            f"## 3. Live updates and reads, objects among {n:,}",
            "",
            "Per operation, including the Python loop (`for o, v in zip(objs, values): o.size = v`), over "
            "objects drawn at random from the whole set, alternately to new values and back. The loop alone "
            "is the first row: iterating touches every object, so it already pays for reaching objects "
            "scattered over the heap. The str rows assign `type` (five values) to the next type and back. The rows \"same ... object each time\" assign (or read) one object "
            "over and over, which keeps everything it touches in cache. Ratios are to the plain object's "
            "figure of the same kind.",
            "",
            "| operation | operations per sample | per operation | ratio to plain |",
            "|---|---|---|---|",
        ]
        for label, row in update.items():
            base = update.get(row["compared_with"], {}).get("per_op_s")
            lines.append(f"| {label} | {row['ops']:,} | {fmt_time(row['per_op_s'])} | "
                         f"{fmt_ratio(ratio_of(row['per_op_s'], base))} |")
        lines.append("")

    # 4. threads
    threads = results.get("threads", {})
    if threads:
        lines += [
            f"## 4. Two threads querying one index ({n:,} objects)",
            "",
            "The multi-attribute query (and a control), the same number of calls made by one thread or "
            "split over two. Throughput ratio = one thread's time ÷ two threads' time (2x is perfect on two cores). The "
            "control row hashes a buffer with `hashlib`, which holds no interpreter lock while it hashes: "
            "it shows what two threads could gain on the machine at that moment. The two-thread target is "
            f"judged only when the control reaches {fmt_ratio(CONTROL_NEEDED)}.",
            "",
            "| call | calls | one thread | two threads | throughput ratio |",
            "|---|---|---|---|---|",
        ]
        for label, row in threads.items():
            lines.append(f"| {label} | {row['calls']:,} | {fmt_time(row['one_thread_s'])} | "
                         f"{fmt_time(row['two_threads_s'])} | {fmt_ratio(row['throughput_ratio'])} |")
        lines.append("")
    lines += _removal_section(results)
    lines += _ordered_section(results)
    lines += _dotted_section(results)
    return "\n".join(lines)


def _wide_names(wide):
    return list(next(iter(wide.values()))["times"])


def _removal_section(results):
    removal, memory = results.get("removal"), results.get("removal_memory")
    if not removal:
        return []
    base_label = ONE_INDEX
    base = results.get("update", {}).get(base_label, {}).get("per_op_s")
    lines = [
        f"## 5. Removal, objects among {results['query_n']:,}",
        "",
        "Removing objects drawn at random, one call per object unless said otherwise, each alternative from "
        "what it built (the SQLite table with an index per column); the objects go back untimed between "
        "samples. pandas drops one row by its label into a new frame, as `df = df.drop(label)` does, and "
        "polars likewise with `df.remove(...)`; duckdb deletes from its own table, which has no index. "
        f"Ratios are to an indexed assignment (`{base_label}`, {fmt_time(base)}).",
        "",
        "| operation | objects per sample | per object | ratio to an indexed assignment |",
        "|---|---|---|---|",
    ]
    for label, row in removal.items():
        lines.append(f"| {label} | {row['ops']:,} | {fmt_time(row['per_op_s'])} | "
                     f"{fmt_ratio(ratio_of(row['per_op_s'], base))} |")
    lines.append("")
    if memory and memory["empty"]:  # a sanitizer's allocator reports no bytes
        n = memory["n"]
        lines += [
            f"Memory (malloc bytes, `mallinfo2`, in a fresh process) of an index over {n:,} objects, the "
            f"objects alive throughout: holding them, {(memory['full'] - memory['empty']) / n:,.1f} B per "
            f"object more than the empty index; after `remove_object_many` of them all, "
            f"{memory['after'] - memory['empty']:+,} B against the empty index "
            f"({(memory['after'] - memory['empty']) / n:+,.2f} B per object).",
            "",
        ]
    return lines


def _ordered_section(results):
    ordered = results.get("ordered")
    if not ordered:
        return []
    lines = [
        "## 6. Ordered answers",
        "",
        f"Objects of their own: the same columns and a float `price` (uniform in 0..1000, so no ties), because "
        f"`size` 1..100 would leave the ten smallest as ties among thousands. The view is "
        f"`size <= {peers.VIEW_MAX_SIZE}` (about half of the objects): the {peers.TOP} cheapest objects of it, "
        f"and the number of objects per `size` in it. SQLite has an index on `size` and on `price`; duckdb "
        f"(its own table, no index), pandas, polars and the Python rows filter the same half inside each call. "
        f"Quorvane's first row filters inside the call "
        f"too (`where=`: the walk tests the query on each object it meets); the second makes the view in the "
        f"call, the third uses a view the caller keeps. Ratios are to the first row.",
        "",
    ]
    for key, title in (("top", f"The {peers.TOP} cheapest"), ("counts", "Counts per value")):
        sizes = list(ordered)
        names = list(ordered[sizes[-1]][key])
        lines += [f"{title} (view: " + ", ".join(f"{size_label(n)}: {ordered[n]['view']:,} objects"
                                                  for n in sizes) + ")",
                  "", "| alternative | " + " | ".join(size_label(n) for n in sizes) + " |",
                  "|---|" + "---|" * len(sizes)]
        for name in names:
            cells = []
            for n in sizes:
                times = ordered[n][key]
                ours = next(t for label, t in times.items() if label.startswith(Q))
                t = times.get(name)
                cells.append("-" if t is None else f"{fmt_time(t)} ({fmt_ratio(ratio_of(t, ours))})")
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def _dotted_section(results):
    dotted = results.get("dotted")
    if not dotted:
        return []
    times = dotted["times"]
    ours = next(t for name, t in times.items() if name.startswith(Q))
    lines = [
        f"## 7. A query through a dotted path, {dotted['n']:,} objects",
        "",
        f"`origin.country == {peers.DOTTED_COUNTRY!r} and size < {peers.DOTTED_SIZE_BELOW} and type == "
        f"{peers.DOTTED_TYPE!r}` over {dotted['n']:,} outer objects sharing {dotted['origins']:,} origin objects "
        f"({len(peers.COUNTRIES)} countries), selecting {dotted['found']:,}. Quorvane follows the path through "
        f"its nested index; ducks FrozenDex indexes the function `lambda o: o.origin.country`; SQLite keeps "
        f"the country copied into each outer row (no join), with an index per column.",
        "",
        "| alternative | query time | ratio to Quorvane |",
        "|---|---|---|",
    ]
    for name, t in times.items():
        lines.append(f"| {name} | {fmt_time(t)} | {fmt_ratio(ratio_of(t, ours))} |")
    lines.append("")
    return lines


def _scaling_names(scaling):
    """Every alternative measured at some size, in the rows' order: the
    largest sizes are run with only a few of them."""
    measured = {name for table in scaling.values() for name in table if not name.startswith("_")}
    return [name for name, _ in _query_rows({name: None for name in measured})]


def _query_rows(table):
    """Quorvane's rows first, then the peers in their fixed order."""
    order = [Q, VIEW_ONLY, BUILDING] + [cls.name for cls in peers.ALL if cls is not peers.Quorvane]
    return [(name, table[name]) for name in order if name in table]


def plot(results, path):
    """Query time against object count, one line per alternative; False when
    matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = list(results["scaling"])
    xs = [int(k) for k in sizes]
    fig, axes = plt.subplots(1, 2, figsize=(14, 5), sharey=True)
    for ax, (query_name, title) in zip(axes, (("range", "range on size + 3 equalities"),
                                              ("equality", "4 equalities"))):
        for i, name in enumerate(_scaling_names(results["scaling"])):
            ys = [results["scaling"][k].get(name, {}).get(query_name) for k in sizes]
            points = [(x, y) for x, y in zip(xs, ys) if y is not None]
            if not points:
                continue
            style = dict(linewidth=2.5) if name.startswith("Quorvane") else dict(linewidth=1.2)
            # There are more lines than the ten colours: past them, a colour
            # comes round again with square markers and a dotted line.
            again = i >= 10
            ax.plot([p[0] for p in points], [p[1] for p in points], marker="s" if again else "o", label=name,
                    color=f"C{i % 10}", linestyle="--" if name == VIEW_ONLY else ":" if again else "-", **style)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("objects")
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("query time (s, median)")
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, fontsize=8, loc="center right")
    m = results["machine"]
    fig.suptitle(f"Query time against object count ({m['cpu']}, {m['python']}, {m['date']})", fontsize=10)
    fig.tight_layout(rect=(0, 0, 0.8, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
