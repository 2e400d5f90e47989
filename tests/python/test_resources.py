"""Running out of memory: each case runs in its own process under an address
space limit (a child with a limit cannot harm the test session). The outcome
must be MemoryError, or InternalFault with the index poisoned, and the
process must keep working with other indexes and exit cleanly."""

import os
import subprocess
import sys
import textwrap

import pytest

# Under the sanitizer runtime the address space is mostly shadow memory
# reserved up front, so a limit cannot be applied.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the address sanitizer reserves more address space than any limit")

PRELUDE = """
import resource, sys
from Quorvane import Index, Indexable, InternalFault, PyQueryExpr as Q

class T(Indexable):
    pass

def limit(extra_mib):
    # The limit counts from what the interpreter and the module already use.
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    cap = used + int(extra_mib * 2**20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))

def unlimit():
    # Memory back after the failure: a poisoned index keeps what it had.
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def still_works():
    fresh = Index()
    objects = [T(a=i % 3, b="x") for i in range(300)]
    fresh.add_object_many(objects)
    assert len(fresh.get_by_attribute(a=1)) == 100
    assert len(fresh.reduced_query(Q.ge("a", 1)).collect()) == 200
    objects[0].a = 1
    assert len(fresh.get_by_attribute(a=1)) == 101
"""


def run_limited(body):
    run = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr[-3000:]}"
    return run.stdout.split()


def test_many_views_of_one_index_end_in_memory_error():
    outcome = run_limited("""
        ix = Index()
        ix.add_object_many([T(a=i % 50, b=i) for i in range(20000)])
        limit(300)
        keep = []
        try:
            for k in range(10**7):
                keep.append(ix.reduced_query(Q.or_(Q.ge("a", k % 50), Q.lt("b", k % 20000))))
            print("unbounded")
        except MemoryError:
            print("MemoryError")
        keep.clear()
        unlimit()
        assert len(ix.reduced_query(Q.ge("a", 49)).collect()) == 400
        still_works()
        print("done")
    """)
    assert outcome == ["MemoryError", "done"]


# Each grows a different part of the index until memory runs out: value sets
# and the tree (many objects), the value map (distinct strings), the
# attribute map (distinct names), nested indexes (inner objects), and
# assignments that add attributes to objects already held (assigning new
# values to the same attributes keeps memory bounded).
GROWTH = {
    "objects": "ix.add_object(T(a=n, b=n % 7, c='s'))",
    "distinct values": "ix.add_object(T(s='value %d' % n))",
    "attribute names": "ix.add_object(T(**{'name%d' % n: n}))",
    "nested objects": "ix.add_object(T(inner=T(x=n, y=str(n))))",
    # Each round of assignments adds an attribute to every held object.
    "assignments": "setattr(held[n % 1000], 'a%d' % (n // 1000), n)",
}


@pytest.mark.parametrize("step", GROWTH.values(), ids=GROWTH.keys())
def test_growing_an_index_past_the_limit_leaves_a_working_process(step):
    outcome = run_limited(f"""
        ix = Index()
        held = [T(a=i) for i in range(1000)]
        ix.add_object_many(held)
        # Freed first in each handler: the handler itself needs memory.
        reserve = bytearray(16 * 2**20)
        limit(200)
        try:
            for n in range(10**9):
                {step}
            print("unbounded")
        except MemoryError:
            del reserve
            unlimit()
            print("MemoryError")
        except InternalFault as fault:
            del reserve
            unlimit()
            assert "out of memory" in str(fault), fault
            print("InternalFault")
            try:
                ix.get_by_attribute(a=1)
                print("still readable")
            except InternalFault as again:
                assert "poisoned" in str(again), again
        del ix
        still_works()
        print("done")
    """)
    assert outcome[-1] == "done" and outcome[0] in ("MemoryError", "InternalFault"), outcome
    assert "still readable" not in outcome


def test_keyword_filter_with_too_many_values_is_a_memory_error():
    outcome = run_limited("""
        ix = Index()
        ix.add_object_many([T(a=i) for i in range(100)])
        limit(150)
        try:
            ix.get_by_attribute(a=("v%d" % i for i in range(10**9)))
            print("unbounded")
        except MemoryError:
            print("MemoryError")
        unlimit()
        assert len(ix.get_by_attribute(a=[1, 2, 3])) == 3
        still_works()
        print("done")
    """)
    assert outcome == ["MemoryError", "done"]


def test_keyword_filters_refuse_a_length_memory_cannot_hold_and_hear_signals_while_reading():
    # A known length past memory is refused before a value is read; an
    # endless iterator is read until a handler raises (under a cap, so that
    # without signal checks the call ends in running out, not in filling the
    # machine).
    outcome = run_limited("""
        import itertools, signal
        ix = Index()
        ix.add_object(T(a=1))
        limit(200)
        try:
            ix.get_by_attribute(a=range(10**18))
        except MemoryError:
            print("MemoryError")
        unlimit()

        def handler(signum, frame):
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, handler)
        limit(2000)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            ix.get_by_attribute(a=itertools.count(2))
        except KeyboardInterrupt:
            print("interrupted")
        except MemoryError:
            print("ran out")
        unlimit()
        assert len(ix.get_by_attribute(a=1)) == 1
        still_works()
        print("done")
    """)
    assert outcome == ["MemoryError", "interrupted", "done"]


def test_in_over_more_values_than_memory_holds_is_refused_before_copying():
    # A sequence that says it is longer than memory could hold is refused at
    # once, before a value is read; a range of ints is kept as its bounds,
    # however long, and answers without being copied.
    outcome = run_limited("""
        class Huge:
            reads = 0
            def __len__(self):
                return 10**18
            def __getitem__(self, i):
                Huge.reads += 1
                if i >= 10**18:
                    raise IndexError
                return i

        ix = Index()
        held = [T(a=i * 1000) for i in range(100)] + [T(a=-5), T(a=2.0**62), T(a=True)]
        ix.add_object_many(held)
        limit(200)
        for values in (Huge(), range(2**64, 2**64 + 10**18), range(10**18, -10**18, -1)):
            try:
                Q.in_("a", values)
                print("built")
            except MemoryError:
                print("MemoryError")
        print(Huge.reads)
        for values in (range(10**18), range(-10**18, 10**18, 7)):
            found = ix.reduced_query(Q.in_("a", values)).collect()
            print(found == [o for o in held if int(o.a) in values])  # every value is integral
        unlimit()
        still_works()
        print("done")
    """)
    assert outcome == ["MemoryError", "MemoryError", "built", "0", "True", "True", "done"]


def test_running_out_at_every_point_of_adding_a_new_attribute():
    # Memory can run out at any allocation of an addition that creates an
    # attribute's index (its value table, its tree, the attribute map). The
    # limit is moved in small steps so that, over the rounds, the failure
    # lands on each of them; every round must end in a clean error, with the
    # half-built structures leaked rather than freed.
    outcome = run_limited("""
        for step in range(240):
            ix = Index()
            reserve = bytearray(2**20)
            limit(4 + step / 32)
            try:
                for n in range(10**9):
                    ix.add_object(T(**{'name%d' % n: n}))
            except (MemoryError, InternalFault):
                del reserve
            unlimit()
            del ix
        still_works()
        print("done")
    """)
    assert outcome == ["done"]


def test_reading_an_object_held_by_a_poisoned_index_faults():
    outcome = run_limited("""
        ix = Index()
        held = [T(a=i) for i in range(1000)]
        ix.add_object_many(held)
        assert held[5].a == 5  # the name is one reads know
        loose = T(a=1)
        reserve = bytearray(16 * 2**20)
        limit(200)
        try:
            for n in range(10**9):
                setattr(held[n % 1000], 'a%d' % (n // 1000), n)
            print("unbounded")
        except MemoryError:
            del reserve
            unlimit()
            print("MemoryError")
        except InternalFault:
            del reserve
            unlimit()
            print("InternalFault")
            try:
                print("read", held[5].a)
            except InternalFault as refused:
                assert "poisoned" in str(refused), refused
                print("refused")
        assert loose.a == 1
        print("done")
    """)
    if outcome[0] == "MemoryError":
        pytest.skip("memory ran out outside any index change: nothing was poisoned")
    assert outcome == ["InternalFault", "refused", "done"]


def test_running_out_at_every_point_of_a_large_removal_leaves_it_whole_or_poisoned():
    # The limit is moved in steps of 4 KiB over what a removal of many
    # objects needs (fewer than its first reservation of the batch, which
    # then never grows and frees a block the rest could reuse), so that
    # over the rounds the failure lands on each of its allocations. A
    # MemoryError must leave every object held as before, in every query,
    # count and listing, and removable; an InternalFault must leave the index
    # poisoned.
    outcome = run_limited("""
        def fresh():
            # Few values: the removal frees no memory the records could reuse.
            return [T(a=i % 7) for i in range(60_000)]

        objs = fresh()
        seen, removed_in_a_row = set(), 0
        for step in range(512):
            ix = Index()
            ix.add_object_many(objs)
            reserve = bytearray(2**20)
            limit(step / 256)
            try:
                ix.remove_object_many(objs)
                outcome = "removed"
            except MemoryError:
                outcome = "MemoryError"
            except InternalFault as fault:
                outcome = "InternalFault"
            del reserve
            unlimit()
            seen.add(outcome)
            removed_in_a_row = removed_in_a_row + 1 if outcome == "removed" else 0
            if outcome == "MemoryError":
                assert len(ix) == len(ix.collect()) == len(objs), step
                assert len(ix.get_by_attribute(a=1)) == 8572
                assert len(ix.reduced_query(Q.bt("a", 0, 6)).collect()) == len(objs)
                assert all(o in ix for o in objs[::997])
                ix.remove_object_many(objs)
                assert len(ix) == 0 and ix.get_by_attribute(a=1) == []
            elif outcome == "InternalFault":
                try:
                    ix.get_by_attribute(a=1)
                    print("still readable")
                except InternalFault as again:
                    assert "poisoned" in str(again), again
                objs = fresh()  # registered with the poisoned index: unreadable
            else:
                assert len(ix) == 0
            del ix
            if removed_in_a_row == 64:
                break
        still_works()
        print(" ".join(sorted(seen)))
        print("done")
    """)
    assert outcome[-1] == "done" and "still readable" not in outcome, outcome
    assert "removed" in outcome and "MemoryError" in outcome, outcome


def test_an_assignment_refused_by_a_poisoned_index_changes_none_of_the_others():
    # `o` is in one index poisoned by running out of memory and in many
    # healthy ones, on both sides of it in the order an assignment takes
    # them: refused, the assignment leaves every healthy index as it was.
    outcome = run_limited("""
        o = T(a=3, ref=T(x="a"))
        shared = T(x="old")
        p = T(ref=shared)
        before = [Index() for _ in range(16)]
        for ix in before:
            ix.add_object(p)
        shared.x = "new"  # these find p by the snapshot "old"
        for step in range(240):
            poisoned = Index()
            poisoned.add_object(o)
            reserve = bytearray(2**20)
            limit(4 + step / 32)
            try:
                for n in range(10**9):
                    poisoned.add_object(T(**{'name%d' % n: n}))
            except (MemoryError, InternalFault):
                del reserve
            unlimit()
            healthy = before + [Index() for _ in range(16)]
            for ix in healthy[16:]:
                ix.add_object(p)
            for ix in healthy:
                ix.add_object(o)
            try:
                o.a = 99
            except InternalFault:
                break
            # Not the attribute map that was poisoned, if any: again.
            o.a = 3
            for ix in healthy[16:]:
                ix.remove_object_many([o, p])
            poisoned.remove_object(o)
        else:
            raise AssertionError("no index was poisoned")
        # Indexable values, going out and coming in: the snapshots stay too.
        def found_p(x):
            return sum(ix.reduced_query(Q.eq("ref.x", x)).collect() == [p] for ix in healthy)
        snapshots = (found_p("old"), found_p("new"))
        for value in (T(x="b"), shared):
            try:
                o.ref = value
                print("stored")
            except InternalFault:
                pass
        def found(query):
            return sum(ix.reduced_query(query).collect() == [o] for ix in healthy)
        print(sum(ix.get_by_attribute(a=99) == [] for ix in healthy))
        print(sum(ix.get_by_attribute(a=3) == [o] for ix in healthy))
        print(sum(ix.reduced_query(Q.gt("a", 50)).collect() == [] for ix in healthy))
        print(found(Q.eq("ref.x", "a")), found(Q.eq("ref.x", "b")), found(Q.eq("ref.x", "new")))
        print(snapshots == (16, 16) and (found_p("old"), found_p("new")) == snapshots)
        print("done")
    """)
    assert outcome == ["32", "32", "32", "32", "0", "0", "True", "done"], outcome


def test_running_out_while_an_assignment_updates_its_indexes_changes_all_or_none():
    # Each assignment adds an attribute to an object held by three indexes,
    # until memory runs out: when it runs out in the update of the second or
    # third, the ones updated before must be changed back (or poisoned too).
    outcome = run_limited("""
        # The names are interned beforehand: Python 3.13 can crash when memory
        # runs out while its table of interned strings grows.
        names = [sys.intern('a%d' % k) for k in range(20000)]
        refused = 0
        for step in range(12):
            indexes = [Index() for _ in range(3)]
            held = [T(a=i) for i in range(1000)]
            for ix in indexes:
                ix.add_object_many(held)
            reserve = bytearray(16 * 2**20)
            limit(20 + step)
            try:
                for n in range(10**9):
                    last = (held[n % 1000], names[n // 1000], n)
                    setattr(*last)
                print("unbounded")
            except (MemoryError, InternalFault):
                del reserve
            unlimit()
            o, name, value = last
            for ix in indexes:
                try:
                    found = ix.get_by_attribute(**{name: value})
                except InternalFault:
                    continue  # the one that ran out
                refused += found == []
                assert found == [], (step, name)
        print(refused > 0)
        print("done")
    """)
    assert outcome == ["True", "done"], outcome
