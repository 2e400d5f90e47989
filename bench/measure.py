"""Timing and memory probes shared by the workloads."""

import ctypes
import gc
import math
import os
import random
import statistics
import time

PAGE = os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
try:
    _libc.mallinfo2.restype = _MallInfo2
    _HAVE_MALLINFO2 = True
except AttributeError:  # not glibc, or older than 2.33
    _HAVE_MALLINFO2 = False


def malloc_bytes():
    """Bytes allocated through malloc and still live (native structures live
    here; Python's small objects live in its own arenas instead)."""
    if not _HAVE_MALLINFO2:
        return None
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def settle():
    """Collects garbage and hands free heap pages back, so that RSS counts
    what is live."""
    gc.collect()
    try:
        _libc.malloc_trim(0)
    except AttributeError:
        pass


class NoGC:
    """Keeps the cyclic collector out of a timed section, as timeit does."""

    def __enter__(self):
        self.was_enabled = gc.isenabled()
        gc.disable()

    def __exit__(self, *exc):
        if self.was_enabled:
            gc.enable()


def loops_for(call, min_sample):
    """How many calls one sample takes so that it lasts at least `min_sample`
    seconds (one call is made to find out)."""
    start = time.perf_counter()
    call()
    once = time.perf_counter() - start
    if min_sample <= 0 or once >= min_sample:
        return 1
    return max(1, math.ceil(min_sample / max(once, 1e-7)))


def sample(call, loops):
    """Seconds per call over `loops` calls."""
    with NoGC():
        start = time.perf_counter()
        for _ in range(loops):
            call()
        return (time.perf_counter() - start) / loops


def round_robin(calls, repeats, min_sample):
    """Median seconds per call of each named call, sampled in turn so that a
    slow spell of the machine touches every call alike, in a new order each
    round and each sample after one untimed call."""
    loops = {name: loops_for(call, min_sample) for name, call in calls.items()}
    samples = {name: [] for name in calls}
    for round_ in range(repeats):
        # Each round takes the alternatives in its own (seeded) order, and
        # each sample follows one untimed call: whatever an alternative
        # leaves behind (caches, duckdb's worker threads) falls on a
        # different neighbour each round instead of always the same one,
        # and the median leaves it out.
        order = list(calls)
        random.Random(round_).shuffle(order)
        for name in order:
            calls[name]()
            samples[name].append(sample(calls[name], loops[name]))
    return {name: statistics.median(values) for name, values in samples.items()}
