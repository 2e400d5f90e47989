"""A query through a dotted path (`origin.country`) into nested objects."""

import gc
import sqlite3

import measure
import peers
from formatting import fmt_ratio, fmt_time, goal, ratio_of
from workloads.shared import same_objects

# Goal: at least this many times faster than ducks FrozenDex indexing a
# function of the object.
FASTER_THAN_FROZENDEX = 5


def goals(results):
    times = results.get("dotted", {}).get("times", {})
    ours = next((t for name, t in times.items() if name.startswith(peers.Quorvane.name)), None)
    theirs = next((t for name, t in times.items() if name.startswith(peers.DucksFrozenDex.name)), None)
    ratio = ratio_of(theirs, ours)
    return [goal(
        f"dotted-path query at least {FASTER_THAN_FROZENDEX}x faster than {peers.DucksFrozenDex.name} with a "
        f"function attribute",
        "not measured" if ratio is None else f"{fmt_ratio(ratio)} faster ({fmt_time(ours)} vs {fmt_time(theirs)})",
        None if ratio is None else ratio >= FASTER_THAN_FROZENDEX)]


# --------------------------------------------------------------------------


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
        if not same_objects(got, [objects[i] for i in want]):
            raise AssertionError(f"{name} answers {len(got)} objects, expected {len(want)}")
    out = {"n": n, "origins": n_origins, "found": len(want), "times": measure.round_robin(calls, repeats, min_sample)}
    if con is not None:
        con.close()
    gc.unfreeze()
    return out
