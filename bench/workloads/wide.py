"""Wide answers: 1%, 10% and 50% of the objects, listed. No goal is set on
them; the report shows their table."""

import measure
import peers
from workloads.shared import same_objects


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
            if not same_objects(got, want_things if name.startswith("Quorvane") else want_plain):
                raise AssertionError(f"{name} answers {len(got)} objects for size <= {percent}")
        medians = measure.round_robin(calls, repeats, min_sample)
        out[f"{percent}%"] = {"found": len(want_things), "times": medians}
    return out
