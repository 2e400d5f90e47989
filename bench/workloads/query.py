"""The multi-attribute query (a range on `size`, equality on `type`, `color`,
`shape`) and an equality-only query, at every object count, all alternatives
in this process, sampled in turn."""

import measure
import peers
from formatting import fmt_ratio, fmt_time, goal, ratio_of, size_label

Q = peers.Quorvane.name
# Quorvane's rows beside its own: the view without listing it, and the
# expression built inside each call.
VIEW_ONLY = "Quorvane, view only (no collect)"
BUILDING = "Quorvane, expression built in the call"

# Goals on the multi-attribute query at the largest size every alternative
# runs at: at least this many times faster than each peer.
FASTER_THAN = ((peers.DucksFrozenDex.name, 10), (peers.SQLite.name, 100), (peers.ListComprehension.name, 100))
# Goals on both queries at every size, the larger ones too: at least this
# many times faster than each peer.
FASTER_AT_EVERY_SIZE = ((peers.SQLiteComposite.name, 2), (peers.DucksFrozenDex.name, 20))
# The alternatives measured past the largest size: Quorvane and the peers of
# the goals at every size (every alternative at once would not fit in memory).
LARGE_ALTERNATIVES = (peers.Quorvane.name, peers.DucksFrozenDex.name, peers.SQLiteComposite.name)


def goals(results):
    query = results.get("query", {})
    ours = query.get(Q, {}).get("range")
    out = []
    for peer, factor in FASTER_THAN:
        theirs = query.get(peer, {}).get("range")
        ratio = ratio_of(theirs, ours)
        out.append(goal(
            f"multi-attribute query at least {factor}x faster than {peer}",
            "not measured" if ratio is None else f"{fmt_ratio(ratio)} faster ({fmt_time(ours)} vs {fmt_time(theirs)})",
            None if ratio is None else ratio >= factor))
    return out


def scaling_goals(results):
    scaling = results.get("scaling", {})
    out = []
    for peer, factor in FASTER_AT_EVERY_SIZE:
        worst = _worst_ratio(scaling, peer)
        label = f"multi-attribute and equality-only queries at least {factor}x faster than {peer} at every size"
        if worst is None:
            out.append(goal(label, "not measured", None))
        else:
            ratio, n, query = worst
            out.append(goal(label, f"least {fmt_ratio(ratio)} ({query} query at {size_label(n)})", ratio >= factor))
    return out


def _worst_ratio(scaling, peer):
    """The smallest ratio of the peer's time to Quorvane's over every size and
    both queries, with where it was; None unless measured at every size."""
    worst = None
    for n, table in scaling.items():
        for query in ("range", "equality"):
            ratio = ratio_of(table.get(peer, {}).get(query), table.get(Q, {}).get(query))
            if ratio is None:
                return None
            if worst is None or ratio < worst[0]:
                worst = (ratio, n, query)
    return worst


# --------------------------------------------------------------------------


def query_workload(built, repeats, min_sample):
    calls = {}
    for alt in built.alts.values():
        calls[(alt.name, "range")] = alt.range_query
        calls[(alt.name, "equality")] = alt.eq_query
        if isinstance(alt, peers.Quorvane):
            calls[(VIEW_ONLY, "range")] = alt.range_view
            calls[(VIEW_ONLY, "equality")] = alt.eq_view
            calls[(BUILDING, "range")] = alt.range_query_building
            calls[(BUILDING, "equality")] = alt.eq_query_building
    medians = measure.round_robin(calls, repeats, min_sample)
    table = {}
    for (name, query), seconds in medians.items():
        table.setdefault(name, {})[query] = seconds
    table["_found"] = {"range": len(built.expected[True]), "equality": len(built.expected[False])}
    return table
