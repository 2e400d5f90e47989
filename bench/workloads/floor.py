"""The floor: the id sets of the multi-attribute query intersected natively
on the bitmap library (bench/native/floor.cpp), for the largest object count."""

import array
import os
import subprocess
import tempfile
from pathlib import Path

import peers
from formatting import fmt_ratio, fmt_time, goal, ratio_of
from workloads.query import VIEW_ONLY

# Goal: the multi-attribute query (collected) at most this many times the
# floor's smallest-set-first intersection.
WITHIN = 2


def goals(results):
    label = f"multi-attribute query within {WITHIN}x of the native floor"
    query = results.get("query", {})
    ours = query.get(peers.Quorvane.name, {}).get("range")
    floor = results.get("floor", {})
    if "smallest_first_ns" not in floor or ours is None:
        return [goal(label, "not measured", None)]
    floor_s = floor["smallest_first_ns"] * 1e-9
    ratio = ours / floor_s
    view = query.get(VIEW_ONLY, {}).get("range")
    return [goal(label, f"{fmt_ratio(ratio)} the floor ({fmt_time(ours)} vs {fmt_time(floor_s)}; the view alone: "
                        f"{fmt_ratio(ratio_of(view, floor_s))})", ratio <= WITHIN)]


# --------------------------------------------------------------------------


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
