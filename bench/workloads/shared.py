"""What several workloads use: the log, the harness's path for fresh
processes, and every alternative built over one data set."""

import gc
import sys
import time
from pathlib import Path

import peers

# Workloads that need a fresh process run the harness again with a hidden option.
HARNESS = Path(__file__).resolve().parents[1] / "harness.py"


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def same_objects(got, want):
    return sorted(map(id, got)) == sorted(map(id, want))


class Built:
    """Every alternative built over one data set, in this process."""

    def __init__(self, alternatives, n, seed):
        self.data = peers.make_data(n, seed)
        self.plain = None
        self.alts = {}
        for cls in alternatives:
            alt = cls()
            if alt.object_kind == "plain":
                if self.plain is None:
                    self.plain = peers.make_plain(self.data)
                    gc.freeze()
                objects = self.plain
            else:
                objects = alt.make_objects(self.data)
            alt.build(objects)
            # Later collections need not walk what is built and kept.
            gc.freeze()
            self.alts[alt.name] = alt
        self.expected = {ranged: peers.expected_positions(self.data, ranged) for ranged in (True, False)}
        self.check()

    def check(self):
        """Fails loudly when an alternative answers differently."""
        for alt in self.alts.values():
            for ranged in (True, False):
                got = alt.range_query() if ranged else alt.eq_query()
                want = [alt.objects[i] for i in self.expected[ranged]]
                if alt.object_kind == "indexable":
                    # Quorvane lists objects ascending by creation.
                    ok = len(got) == len(want) and all(a is b for a, b in zip(got, want))
                else:
                    ok = sorted(map(id, got)) == sorted(map(id, want))
                if not ok:
                    which = "range" if ranged else "equality"
                    raise AssertionError(f"{alt.name} answers the {which} query with {len(got)} objects, "
                                         f"expected {len(want)}")

    def close(self):
        for alt in self.alts.values():
            alt.close()
        self.alts = {}
        self.plain = None
        gc.unfreeze()
        gc.collect()
