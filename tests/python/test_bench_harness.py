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
sys.path.insert(0, str(ROOT / "bench"))
import peers  # noqa: E402 - the bench directory is not a package
import harness  # noqa: E402
import report  # noqa: E402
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

    # The last size is past the largest one the others run at.
    assert [int(n) for n in results["scaling"]] == [100, 300, 1000]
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
    assert set(ran) | set(skipped) == set(peers.BY_NAME)
    for name in ran:
        assert name in results["build"]
        for n, table in results["scaling"].items():
            if n == "1000" and name not in harness.LARGE_ALTERNATIVES:
                assert name not in table
                continue
            assert positive(table[name]["range"]) and positive(table[name]["equality"]), (name, n)
    for name in skipped:
        assert name not in results["build"] and name not in results["query"]


def test_a_peer_whose_module_fails_to_import_counts_as_missing(tmp_path, monkeypatch):
    # A binary package built against another numpy is found on the path but
    # raises on import: the harness must skip its rows, not fail mid-run.
    (tmp_path / "broken_peer_module.py").write_text("raise ImportError('built against another numpy')\n")
    (tmp_path / "sound_peer_module.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))

    class Broken(peers.Alternative):
        modules = ("sound_peer_module", "broken_peer_module")

    class Sound(peers.Alternative):
        modules = ("sound_peer_module",)

    assert Broken.missing() == "broken_peer_module"
    assert Sound.missing() is None


# The peers each workload of its own measures (rows are labelled by the peer
# they time), and whether the peer ran: a skipped package leaves no row.
CLAIMS = {
    "wide": ("Quorvane", "ducks FrozenDex"),
    "removal": ("Quorvane", "ducks Dex", "SQLite", "duckdb", "pandas", "polars"),
    "top": ("Quorvane", "heapq", "SQLite", "duckdb", "pandas", "polars"),
    "counts": ("Quorvane", "collections.Counter", "SQLite", "duckdb", "pandas", "polars"),
    "dotted": ("Quorvane", "list comprehension", "ducks FrozenDex", "SQLite"),
}


def workload_tables(results):
    yield "removal", {label: row["per_op_s"] for label, row in results["removal"].items()}
    for row in results["wide"].values():
        yield "wide", row["times"]
    for row in results["ordered"].values():
        yield "top", row["top"]
        yield "counts", row["counts"]
    yield "dotted", results["dotted"]["times"]


def test_each_workload_has_a_row_for_every_peer_it_claims_that_ran(tiny_run):
    _, results = tiny_run
    ran = results["alternatives"]
    for workload, table in workload_tables(results):
        for label, seconds in table.items():
            assert positive(seconds), (workload, label)
        for peer in CLAIMS[workload]:
            present = any(name.startswith(peer) for name in ran) or peer in ("heapq", "collections.Counter")
            rows = [label for label in table if label.startswith(peer)]
            assert bool(rows) == present, (workload, peer, rows)
        assert all(label.startswith(CLAIMS[workload]) for label in table), (workload, list(table))


def test_removal_memory_and_answers_are_recorded(tiny_run):
    _, results = tiny_run
    memory = results["removal_memory"]
    assert memory["n"] == 300
    if memory["empty"]:  # None or 0 where the allocator reports nothing (sanitizer runs)
        assert memory["full"] > memory["empty"] and memory["after"] < memory["full"]
    assert results["dotted"]["found"] > 0
    assert [row["found"] for row in results["wide"].values()] == sorted(row["found"] for row in results["wide"].values())
    view = results["ordered"]["300"]["view"]
    assert 0 < view < 300


def test_report_is_written_where_asked(tiny_run):
    out, results = tiny_run
    text = (out / "results.md").read_text()
    for heading in ("## Targets", "## 1. Multi-attribute query", "### The floor", "## Build time and memory",
                    "## 2. Scaling", "## 3. Live updates", "## 4. Two threads"):
        assert heading in text
    assert results["machine"]["cpu"] in text
    for t in results["targets"]:
        assert f"| {t['target']} |" in text
    for heading in ("### Wide answers", "## 5. Removal", "## 6. Ordered answers", "## 7. A query through a dotted"):
        assert heading in text
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return
    assert (out / "query_scaling.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_targets_on_a_skipped_peer_are_not_measured_and_the_rest_are(tiny_run):
    _, results = tiny_run
    skipped = results["skipped"]
    names = [t["target"] for t in results["targets"]]
    assert len(names) == len(set(names))
    for t in results["targets"]:
        if any(peer in t["target"] for peer in skipped):
            assert t["met"] is None and t["measured"] == "not measured", t
    by_name = {t["target"]: t for t in results["targets"]}
    composite = next(name for name in by_name if peers.SQLiteComposite.name in name)
    assert (by_name[composite]["met"] is None) == (peers.SQLiteComposite.name in skipped)
    for what in ("top-10 of a view", "value counts of a view"):
        assert next(t for name, t in by_name.items() if name.startswith(what))["met"] is not None


def counts_target(times):
    results = {"ordered": {report.ORDERED_TARGET_N: {"counts": times}}}
    return next(t for t in report.targets(results) if t["target"].startswith("value counts of a view"))


@pytest.mark.parametrize(("pandas", "sqlite", "duckdb", "met"), [
    (20.0, 50.0, 6.0, True),    # the peers the target names are 10x behind; another peer is not
    (8.0, 50.0, 60.0, False),   # one it names is within 10x
    (None, None, 6.0, None),    # none it names ran
])
def test_ordered_targets_are_judged_against_the_peers_they_name(pandas, sqlite, duckdb, met):
    times = {"Quorvane: value_counts('size', where=view)": 1.0, "duckdb: GROUP BY size": duckdb}
    if pandas is not None:
        times |= {"pandas: value_counts": pandas, "SQLite: GROUP BY size": sqlite}
    target = counts_target(times)
    assert target["met"] is met
    if met is not None:
        # The closest peer outside the target's own is still shown.
        assert "duckdb: GROUP BY size is closest" in target["measured"]


def thread_results(view_ratio, control_ratio):
    row = lambda ratio: {"calls": 2, "one_thread_s": ratio, "two_threads_s": 1.0, "throughput_ratio": ratio}  # noqa: E731
    return {"threads": {"reduced_query (the view)": row(view_ratio), report.CONTROL: row(control_ratio)}}


@pytest.mark.parametrize(("view_ratio", "control_ratio", "met"), [
    (1.7, 1.9, True),    # the machine gave two cores and the view used them
    (1.5, 1.9, False),   # it gave two cores and the view did not
    (1.7, 1.5, None),    # the control shows a busy machine: nothing judged
])
def test_two_thread_target_is_judged_only_when_the_control_shows_two_free_cores(view_ratio, control_ratio, met):
    target = next(t for t in report.targets(thread_results(view_ratio, control_ratio))
                  if t["target"].startswith("two query threads"))
    assert target["met"] is met
