"""The multi-attribute query (a range on `size`, equality on `type`, `color`,
`shape`) and an equality-only query, at every object count, all alternatives
in this process, sampled in turn."""

import measure
import peers
import report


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
