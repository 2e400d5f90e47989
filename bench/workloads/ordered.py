"""Ordered answers: the ten cheapest objects of a view and counts of its
values, on objects of their own that also carry a float `price`."""

import gc
import sqlite3

import measure
import peers
from formatting import fmt_ratio, fmt_time, goal, size_label

# Goals, at this many objects (a run without that size judges its smallest):
# the top-10 and the value counts at least FASTER_THAN times faster than the
# fastest of the peers named for each (prefixes of their row names), which
# are what a user reaches for to take the smallest few or to count.
TARGET_N = "1000000"
FASTER_THAN = 10
PEERS = {"top": ("pandas", "SQLite", "heapq"), "counts": ("pandas", "SQLite")}


def goals(results):
    quorvane = peers.Quorvane.name
    out = []
    for key, what in (("top", "top-10 of a view by a float (sorted_by)"), ("counts", "value counts of a view")):
        ordered = results.get("ordered", {})
        n = TARGET_N if TARGET_N in ordered else min(ordered, key=int, default=TARGET_N)
        times = ordered.get(n, {}).get(key, {})
        named = PEERS[key]
        label = f"{what} at least {FASTER_THAN}x faster than the fastest of {', '.join(named)} at {size_label(n)}"
        ours = next((t for name, t in times.items() if name.startswith(quorvane)), None)
        rivals = {name: t for name, t in times.items() if name.startswith(named)}
        if ours is None or not rivals:
            out.append(goal(label, "not measured", None))
            continue
        fastest = min(rivals, key=rivals.get)
        ratio = rivals[fastest] / ours
        measured = f"{fmt_ratio(ratio)} faster than {fastest} ({fmt_time(ours)} vs {fmt_time(rivals[fastest])})"
        # The table's other peers, which the goal does not name, are shown
        # beside it by the closest of them.
        others = {name: t for name, t in times.items() if not name.startswith((quorvane, *named))}
        if others:
            closest = min(others, key=others.get)
            measured += f"; of the peers it does not name, {closest} is closest, {fmt_ratio(others[closest] / ours)}"
        out.append(goal(label, measured, ratio >= FASTER_THAN))
    return out


# --------------------------------------------------------------------------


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
