"""The benchmark harness, run on a few hundred objects so that it cannot rot.

Timings are never asserted: only that every workload produced Quorvane's
figures, that missing peers are skipped rather than fatal, and that the
report and its files are written where asked (never over bench/results.md).
"""

import json
import math
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HARNESS = ROOT / "bench" / "harness.py"
FLOOR = ROOT / "build" / "native" / "bench" / "native" / "floor"


def positive(value):
    return isinstance(value, (int, float)) and math.isfinite(value) and value > 0


@pytest.fixture(scope="module")
def tiny_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    done = subprocess.run(
        [sys.executable, str(HARNESS), "--profile", "tiny", "--out-dir", str(out), "--floor-bin", str(FLOOR)],
        capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    return out, json.loads((out / "results.json").read_text())


def test_every_workload_has_quorvane_figures(tiny_run):
    _, results = tiny_run
    build = results["build"]["Quorvane"]
    assert positive(build["objects_s"]) and positive(build["index_s"])
    assert build["rss_objects"] is not None and build["malloc_index"] is not None

    assert [int(n) for n in results["scaling"]] == [100, 300]
    for table in results["scaling"].values():
        for name in ("Quorvane", "Quorvane, view only (no collect)"):
            assert positive(table[name]["range"]) and positive(table[name]["equality"])
    assert results["query"] == results["scaling"]["300"]

    update = results["update"]
    for operation in ("Quorvane, held by one index: o.size = v", "Quorvane, held by two indexes: o.size = v",
                      "Quorvane: o.size (read)", "plain object: o.size = v", "plain object: o.size (read)"):
        assert positive(update[operation]["per_op_s"]), operation

    for row in results["threads"].values():
        assert positive(row["one_thread_s"]) and positive(row["two_threads_s"]) and row["calls"] >= 2

    floor = results["floor"]
    if FLOOR.is_file():
        assert positive(floor["smallest_first_ns"]) and positive(floor["universe_largest_first_ns"])
        assert floor["universe"] == 300
    else:
        assert "skipped" in floor


def test_every_peer_either_ran_or_was_skipped(tiny_run):
    _, results = tiny_run
    ran, skipped = results["alternatives"], results["skipped"]
    assert "Quorvane" in ran
    assert not set(ran) & set(skipped)
    assert len(ran) + len(skipped) == 7
    for name in ran:
        assert name in results["build"] and name in results["query"]
    for name in skipped:
        assert name not in results["query"]


def test_report_is_written_where_asked(tiny_run):
    out, results = tiny_run
    text = (out / "results.md").read_text()
    for heading in ("## Targets", "## 1. Multi-attribute query", "### The floor", "## Build time and memory",
                    "## 2. Scaling", "## 3. Live updates", "## 4. Two threads"):
        assert heading in text
    assert results["machine"]["cpu"] in text
    assert len(results["targets"]) == 10
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return
    assert (out / "query_scaling.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
