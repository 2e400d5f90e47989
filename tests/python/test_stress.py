"""Eight threads working on a few shared indexes, views and objects at once.

The run must end, may raise nothing but the borrow-conflict RuntimeError, and
must leave every index agreeing with the objects' current values. It lasts a
few seconds; QUORVANE_SOAK=1 makes it run for minutes (`make soak`).
"""

import collections
import faulthandler
import os
import random
import subprocess
import sys
import threading
import time
import traceback

import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q

SOAK = os.environ.get("QUORVANE_SOAK") == "1"
DURATION = float(os.environ.get("QUORVANE_STRESS_SECONDS", 180 if SOAK else 4))
THREADS = 8
STALL_SECONDS = 10
BORROW_ERRORS = ("Already borrowed", "Already mutably borrowed")

A_VALUES = [0, 1, 2, 3, 5, 8, -1, 2.5, 1.0, -0.0, 2**63 - 1, True, None, "3"]
S_VALUES = ["red", "green", "blue", ""]


class Part(Indexable):
    """Inner objects; never changed during the run, so nested snapshots stay exact."""


class Thing(Indexable):
    pass


def equality_key(value):
    # Every value the run uses is an exact int, float, str or bool, or an Indexable.
    return value if isinstance(value, (int, float, str)) else ("other", hash(value))


def numeric(value):
    return value if type(value) in (int, float) and value == value else None


class Shared:
    """Everything the threads share, and what they did."""

    def __init__(self, rng):
        self.parts = [Part(k=i % 4, name=f"part{i}") for i in range(6)]
        self.objects = [Thing(a=rng.choice(A_VALUES), s=rng.choice(S_VALUES), p=rng.choice(self.parts))
                        for _ in range(48)]
        # Checked in full at the end: additions, assignments, rebases and unions among them.
        self.indexes = [Index() for _ in range(3)]
        self.members = [set() for _ in self.indexes]  # ids of objects each index holds
        # Held by a call that changes an index's members together with
        # `members`, so that the record cannot fall out of step with the index.
        self.member_locks = [threading.Lock() for _ in self.indexes]
        self.ever_removed = set()  # ids of objects some removal took out
        for i, idx in enumerate(self.indexes):
            chosen = rng.sample(self.objects, 16)
            idx.add_object_many(chosen)
            self.members[i].update(id(o) for o in chosen)
        # Union targets: only ever grow, so they are checked for what they must still find.
        self.unions = [Index() for _ in range(2)]
        self.union_members = [set() for _ in self.unions]
        self.rebased = collections.deque(maxlen=6)  # (Index, objects of its view)
        self.views = collections.deque([idx.reduced(s="red") for idx in self.indexes], maxlen=12)
        self.lock = threading.Lock()
        self.ops = collections.Counter()
        self.conflicts = collections.Counter()
        self.failures = []


def random_query(rng, depth=0):
    if depth > 1 or rng.random() < 0.5:
        op = rng.choice(["eq", "ne", "gt", "ge", "lt", "le", "bt", "in_"])
        path = rng.choice(["a", "s", "p.k", "p.name", "missing"])
        value = rng.choice(A_VALUES + S_VALUES)
        if op == "bt":
            return getattr(Q, op)(path, value, rng.choice(A_VALUES))
        if op == "in_":
            return Q.in_(path, rng.sample(A_VALUES + S_VALUES, 3))
        return getattr(Q, op)(path, value)
    op = rng.choice(["and_", "or_", "not_"])
    if op == "not_":
        return Q.not_(random_query(rng, depth + 1))
    return getattr(Q, op)(*(random_query(rng, depth + 1) for _ in range(rng.randrange(3))))


ALL_OPS = ["assign", "assign", "assign", "read", "add", "add_many", "filter", "query",
           "view", "view_narrow", "rebase", "union", "union_live", "union_target_add",
           "remove", "discard", "remove_many", "clear"]


# --- The collection protocol (len, in, iter) on indexes and views that other
# threads change meanwhile: never a borrow conflict, and what an iteration
# yields is always an object of the world.
def collection_op(shared, rng):
    x = rng.choice(shared.indexes + list(shared.views))
    order = {id(o): k for k, o in enumerate(shared.objects)}  # creation order is id order
    try:
        assert len(x) >= 0 and bool(x) in (True, False)
        assert (rng.choice(shared.objects) in x) in (True, False)
        seen = []
        for item in x:
            seen.append(order[id(item)])
            if len(seen) % 4 == 0:
                try:
                    rng.choice(shared.objects).a = rng.choice(A_VALUES)
                except RuntimeError as error:  # the object may be another thread's just now
                    assert str(error) in BORROW_ERRORS
    except RuntimeError as error:
        raise AssertionError(f"len/in/iter refused: {error!r}") from error
    assert seen == sorted(seen)


COLLECTION_OPS = {"collection": collection_op}
ALL_OPS += ["collection", "collection"]
# --- end of the collection protocol block


# --- Ordered answers and counts, with and without a query tested per object,
# while other threads assign the numbers they order by.
def ordered_op(shared, rng):
    x = rng.choice(shared.indexes + list(shared.views))
    where = random_query(rng) if rng.random() < 0.7 else None
    limit = rng.choice([1, 3, 10, None])
    got = x.sorted_by("a", limit=limit, reverse=rng.random() < 0.5, where=where)
    assert all(isinstance(o, Thing) for o in got) and (limit is None or len(got) <= limit)
    smallest = x.min("a", where=where)
    assert smallest is None or smallest in A_VALUES
    counts = x.value_counts("s", where=where)
    assert set(counts) <= set(S_VALUES) and all(n > 0 for n in counts.values())


COLLECTION_OPS["ordered"] = ordered_op
ALL_OPS += ["ordered", "ordered"]


def worker(shared, seed, deadline, mix, progress):
    rng = random.Random(seed)
    ops = collections.Counter()
    conflicts = collections.Counter()
    while time.monotonic() < deadline:
        progress[seed] += 1
        op = rng.choice(mix)
        try:
            if op == "assign":
                o = rng.choice(shared.objects)
                name = rng.choice(["a", "s", "p"])
                value = {"a": rng.choice(A_VALUES), "s": rng.choice(S_VALUES), "p": rng.choice(shared.parts)}[name]
                setattr(o, name, value)
            elif op == "read":
                o = rng.choice(shared.objects)
                assert o.s in S_VALUES
            elif op == "add":
                i = rng.randrange(len(shared.indexes))
                o = rng.choice(shared.objects)
                with shared.member_locks[i]:
                    shared.indexes[i].add_object(o)
                    shared.members[i].add(id(o))
            elif op == "add_many":
                i = rng.randrange(len(shared.indexes))
                batch = rng.sample(shared.objects, 4)
                with shared.member_locks[i]:
                    shared.indexes[i].add_object_many(batch)
                    shared.members[i].update(id(o) for o in batch)
            elif op == "filter":
                idx = rng.choice(shared.indexes)
                for o in idx.get_by_attribute(s=rng.choice(S_VALUES), a=rng.sample(A_VALUES, 3)):
                    assert isinstance(o, Thing)
            elif op == "query":
                idx = rng.choice(shared.indexes + shared.unions)
                view = idx.reduced_query(random_query(rng))
                assert all(isinstance(o, Thing) for o in view.collect())
                shared.views.append(view)
            elif op == "view":
                idx = rng.choice(shared.indexes)
                shared.views.append(idx.reduced(s=rng.sample(S_VALUES, 2)))
            elif op == "view_narrow":
                view = rng.choice(list(shared.views))
                narrowed = view.reduced_query(random_query(rng)).reduced(a=rng.sample(A_VALUES, 5))
                narrowed.collect()
            elif op == "rebase":
                view = rng.choice(list(shared.views))
                rebased = view.rebase()
                held = rebased.collect()
                # The view's item table may gain objects meanwhile, and lose
                # only removed ones. The view is listed before the removed ids
                # are read: a removal records its objects before it takes them
                # out, so one that lands between the two is still excused.
                now_held = set(view.collect())
                assert {o for o in held if id(o) not in shared.ever_removed} <= now_held
                shared.rebased.append((rebased, {id(o) for o in held}))
            elif op == "union":
                a, b = rng.sample(shared.unions + shared.indexes[:1], 2)
                if a is shared.indexes[0]:
                    a, b = b, a
                a.union_with(b)
            elif op == "union_live":
                a, b = rng.sample(shared.indexes, 2)
                a.union_with(b)
            elif op in COLLECTION_OPS:
                COLLECTION_OPS[op](shared, rng)
            elif op == "union_target_add":
                i = rng.randrange(len(shared.unions))
                o = rng.choice(shared.objects)
                shared.unions[i].add_object(o)
                with shared.lock:
                    shared.union_members[i].add(id(o))
            elif op in ("remove", "discard", "remove_many", "clear"):
                i = rng.randrange(len(shared.indexes))
                idx = shared.indexes[i]
                with shared.member_locks[i]:
                    held = [o for o in shared.objects if id(o) in shared.members[i]]
                    gone = held if op == "clear" else rng.sample(held, min(len(held), 3 if op == "remove_many" else 1))
                    with shared.lock:
                        shared.ever_removed.update(id(o) for o in gone)
                    if op == "clear":
                        idx.clear()
                    elif op == "remove_many":
                        idx.remove_object_many(gone)
                    elif op == "discard":
                        assert all(idx.discard_object(o) for o in gone)
                    else:
                        for o in gone:
                            idx.remove_object(o)
                    shared.members[i].difference_update(id(o) for o in gone)
                    stranger = rng.choice([o for o in shared.objects if id(o) not in shared.members[i]] or [None])
                    if stranger is not None:
                        assert idx.discard_object(stranger) is False
            ops[op] += 1
        except RuntimeError as error:
            if str(error) not in BORROW_ERRORS:
                shared.failures.append(f"{op}: {error!r}")
                return
            conflicts[op] += 1
        except BaseException as error:  # noqa: BLE001 - InternalFault derives from BaseException
            shared.failures.append(f"{op}: {error!r}")
            return
    with shared.lock:
        shared.ops.update(ops)
        shared.conflicts.update(conflicts)


def expected(objects, name, value):
    key = equality_key(value)
    return [o for o in objects if equality_key(getattr(o, name)) == key]


def check_current(idx, objects):
    """The index answers exactly what the objects' current values say."""
    assert idx.collect() == objects
    for value in A_VALUES:
        assert idx.get_by_attribute(a=value) == expected(objects, "a", value)
        n = numeric(value)
        if n is not None:
            assert idx.reduced_query(Q.ge("a", value)).collect() == [
                o for o in objects if numeric(o.a) is not None and numeric(o.a) >= n]
    for value in S_VALUES:
        assert idx.get_by_attribute(s=value) == expected(objects, "s", value)
    for k in range(4):
        assert idx.reduced_query(Q.eq("p.k", k)).collect() == [o for o in objects if o.p.k == k]


def run_stress(mix):
    rng = random.Random(2024)
    shared = Shared(rng)
    progress = [0] * THREADS
    deadline = time.monotonic() + DURATION
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # many more thread switches inside each call
    try:
        threads = [threading.Thread(target=worker, args=(shared, seed, deadline, mix, progress), daemon=True)
                   for seed in range(THREADS)]
        for t in threads:
            t.start()
        # A thread whose count of finished operations stands still this long is stuck.
        last, since = list(progress), [time.monotonic()] * THREADS
        hung = []
        while any(t.is_alive() for t in threads) and not hung:
            time.sleep(0.25)
            now = time.monotonic()
            for i, t in enumerate(threads):
                if progress[i] != last[i]:
                    last[i], since[i] = progress[i], now
                elif t.is_alive() and now - since[i] > STALL_SECONDS:
                    hung.append(t.name)
    finally:
        sys.setswitchinterval(previous)
    if hung:
        faulthandler.dump_traceback(all_threads=True)
    assert not hung, f"threads stuck for {STALL_SECONDS} s: {hung}"
    assert not shared.failures, shared.failures
    total = sum(shared.ops.values())
    print(f"stress: {THREADS} threads, {DURATION:.0f} s, {total} operations: {dict(shared.ops)}; "
          f"borrow conflicts: {dict(shared.conflicts)}")
    assert total > 0
    for idx, members in zip(shared.indexes, shared.members):
        check_current(idx, [o for o in shared.objects if id(o) in members])
    for idx, members in shared.rebased:
        check_current(idx, [o for o in shared.objects if id(o) in members])
    for idx, members in zip(shared.unions, shared.union_members):
        held = [o for o in shared.objects if id(o) in members]
        assert idx.collect() == held
        for o in held:  # a union only adds ids: every held object is still found under its value
            assert o in idx.get_by_attribute(s=o.s)


def test_threads_leave_every_index_current():
    # The run has its own process, so that a stuck run cannot leave spinning
    # threads behind in the test session.
    run = subprocess.run([sys.executable, __file__, *ALL_OPS], capture_output=True, text=True,
                         timeout=DURATION + STALL_SECONDS + 120, cwd=os.path.dirname(__file__))
    print(run.stdout)
    assert run.returncode == 0, run.stdout + run.stderr


REBASE_WHILE_BORROWED = """
import faulthandler, threading, time
faulthandler.dump_traceback_later(5, exit=True)  # a stuck run ends here
from Quorvane import Index, Indexable, PyQueryExpr as Q

class T(Indexable):
    pass

y, x = T(b=1), T(a=1)
idx = Index()
idx.add_object_many([y, x])
view = idx.reduced_query(Q.and_())
entered = threading.Event()

class ReadsY:
    def __hash__(self):
        entered.set()
        time.sleep(0.3)  # the rebase below has taken y and now waits for x
        y.b
        return 1

def assign():
    x.a = ReadsY()  # holds x exclusively while the value is hashed

t = threading.Thread(target=assign)
t.start()
entered.wait()
try:
    view.rebase()
except RuntimeError:
    pass
t.join()
print("finished")
"""


def test_rebase_waiting_for_a_borrowed_object_lets_readers_through():
    run = subprocess.run([sys.executable, "-c", REBASE_WHILE_BORROWED], capture_output=True, text=True, timeout=60)
    assert run.stdout.strip() == "finished", run.stderr


REBASE_WHILE_HOLDER_WAITS_ON_US = """
import faulthandler, threading
faulthandler.dump_traceback_later(30, exit=True)  # a stuck run ends here
from Quorvane import Index, Indexable, PyQueryExpr as Q

class T(Indexable):
    pass

x = T(a=1)
idx = Index()
idx.add_object(x)
view = idx.reduced_query(Q.and_())
ours = threading.Lock()
entered = threading.Event()

def held_batch():
    yield x  # a batch addition holds x exclusively from here on
    entered.set()
    with ours:  # held by the main thread until its rebase returns
        pass

class Batch(list):
    def __iter__(self):
        return held_batch()

def assign():
    Index().add_object_many(Batch())

with ours:
    t = threading.Thread(target=assign)
    t.start()
    entered.wait()
    try:
        view.rebase()
        print("rebased")
    except RuntimeError as error:
        print(error)
t.join()
print(idx.get_by_attribute(a=1) == [x])
"""


def test_rebase_gives_up_on_an_object_whose_holder_waits_for_it():
    run = subprocess.run([sys.executable, "-c", REBASE_WHILE_HOLDER_WAITS_ON_US], capture_output=True, text=True,
                         timeout=60)
    assert run.stdout.split("\n")[:2] == ["Already borrowed", "True"], run.stdout + run.stderr


if __name__ == "__main__":
    try:
        run_stress(sys.argv[1:])
        code = 0
    except BaseException:  # noqa: BLE001 - report and leave without waiting for stuck threads
        traceback.print_exc()
        code = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
