"""Side-by-side timing of attribute assignment, attribute reads and queries
for two builds of the module (say main's and a branch's).

    python bench/assign_compare.py BUILD_DIR_A BUILD_DIR_B [--objects N] [--rounds R]

Each build runs in a worker process of its own holding the same seeded
objects; the driver asks the workers for one sample at a time, in turn, so
both see the same machine load. Reported per row: the best and the median of
the rounds, and the ratio to the plain object's row of the same worker.
"""

import argparse
import json
import os
import subprocess
import sys
import time

WORKER = r"""
import decimal, json, random, sys, time
try:
    import numpy as np
except ImportError:
    np = None
sys.path.insert(0, sys.argv[1])
import Quorvane
from Quorvane import Index, Indexable, PyQueryExpr as Q

n = int(sys.argv[2])
rng = random.Random(7)
TYPES, COLORS, SHAPES = "abcde", ["red", "green", "blue", "black", "white"], ["round", "square", "flat", "long"]
rows = [(rng.randint(1, 100), rng.choice(TYPES), rng.choice(COLORS), rng.choice(SHAPES)) for _ in range(n)]

class Thing(Indexable):
    pass

class Plain:
    def __init__(self, size, type, color, shape):
        self.size, self.type, self.color, self.shape = size, type, color, shape

things = [Thing(size=s, type=t, color=c, shape=h) for s, t, c, h in rows]
plain = [Plain(*r) for r in rows]
index = Index()
index.add_object_many(things)
where = rng.sample(range(n), 20000)
new_int = [rows[i][0] % 100 + 1 for i in where]
old_int = [rows[i][0] for i in where]
new_str = [COLORS[(COLORS.index(rows[i][2]) + 1) % 5] for i in where]
old_str = [rows[i][2] for i in where]

# The attribute is named in the statement, as a user writes it (setattr()
# would add a call to both sides), hence one function per attribute. The
# numbers are the same ints, as the type a user passes (int itself, a float,
# a numpy scalar, a Decimal): converted once, before timing.
def assign_number(objects, convert=int):
    objs = [objects[i] for i in where]
    new = [convert(v) for v in new_int]
    old = [convert(v) for v in old_int]
    def run():
        for o, v in zip(objs, new):
            o.size = v
        for o, v in zip(objs, old):
            o.size = v
    return run, 2 * len(objs)

def construct(cls):
    part = rows[:20000]
    def run():
        for s, t, c, h in part:
            cls(size=s, type=t, color=c, shape=h)
    return run, len(part)

def assign_str(objects):
    objs = [objects[i] for i in where]
    def run():
        for o, v in zip(objs, new_str):
            o.color = v
        for o, v in zip(objs, old_str):
            o.color = v
    return run, 2 * len(objs)

def read(objects):
    objs = [objects[i] for i in where]
    def run():
        for o in objs:
            o.size
        for o in objs:
            o.size
    return run, 2 * len(objs)

def read_hot(objects):
    # The same object over and over: what a read costs once all it touches
    # is in cache.
    o, turns = objects[where[0]], [None] * 40000
    def run():
        for _ in turns:
            o.size
    return run, len(turns)

multi = Q.and_(Q.bt("size", 50, 51), Q.eq("type", "a"), Q.eq("color", "red"), Q.eq("shape", "round"))
wide = Q.and_(Q.bt("size", 10, 60), Q.eq("type", "a"), Q.eq("color", "red"), Q.eq("shape", "round"))
below = Q.lt("size", 30)

def query(expr, times):
    def run():
        for _ in range(times):
            index.reduced_query(expr).collect()
    return run, times

def count(expr, times):
    def run():
        for _ in range(times):
            len(index.reduced_query(expr))
    return run, times

calls = {
    "plain int assign": assign_number(plain),
    "int assign": assign_number(things),
    "float assign": assign_number(things, float),
    "numpy int64 assign": assign_number(things, lambda v: np.int64(v)) if np else None,
    "numpy float64 assign": assign_number(things, lambda v: np.float64(v)) if np else None,
    "Decimal assign": assign_number(things, decimal.Decimal),
    "construction": construct(Thing),
    "plain str assign": assign_str(plain),
    "str assign": assign_str(things),
    "plain read": read(plain),
    "read": read(things),
    "plain hot read": read_hot(plain),
    "hot read": read_hot(things),
    "multi-attribute query (size 50..51)": query(multi, 20),
    "multi-attribute query (size 10..60)": query(wide, 5),
    "range query size < 30 (len)": count(below, 5),
}
calls = {name: call for name, call in calls.items() if call}
print(json.dumps({"file": Quorvane.__file__}), flush=True)
for line in sys.stdin:
    out = {}
    for name, (fn, ops) in calls.items():
        t = time.perf_counter()
        fn()
        out[name] = (time.perf_counter() - t) / ops
    print(json.dumps(out), flush=True)
"""

BASES = {"int assign": "plain int assign", "str assign": "plain str assign", "read": "plain read",
         "hot read": "plain hot read", "numpy int64 assign": "int assign", "numpy float64 assign": "int assign",
         "Decimal assign": "int assign"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs=2)
    parser.add_argument("--objects", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    workers = []
    for build in args.builds:
        p = subprocess.Popen([sys.executable, "-c", WORKER, os.path.abspath(build), str(args.objects)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        workers.append(p)
    for build, p in zip(args.builds, workers):
        print(build, "->", json.loads(p.stdout.readline())["file"])
    samples = [[] for _ in workers]
    for _ in range(args.rounds):
        for i, p in enumerate(workers):
            p.stdin.write("go\n")
            p.stdin.flush()
            samples[i].append(json.loads(p.stdout.readline()))
            time.sleep(0.05)
    for p in workers:
        p.stdin.close()
        p.wait()
    names = list(samples[0][0])
    head = f"{'row':40}" + "".join(f"{'best':>10}{'median':>10}{'ratio':>8}{'spread':>8}  " for _ in workers)
    print(head)
    for name in names:
        line = f"{name:40}"
        for s in samples:
            values = sorted(r[name] for r in s)
            best, median = values[0], values[len(values) // 2]
            ratio = ""
            if name in BASES:
                ratio = f"{best / min(r[BASES[name]] for r in s):.1f}x"
            unit = 1e6
            line += f"{best * unit:9.3f}u{median * unit:9.3f}u{ratio:>8}{values[-1] / best:7.2f}x  "
        print(line)


if __name__ == "__main__":
    main()
