"""Two threads querying one index against one thread, beside a control that
shows what two threads could gain on the machine at that moment."""

import hashlib
import statistics
import threading
import time

import measure
import peers
import report


def thread_workload(built, repeats, seconds):
    quorvane = built.alts[peers.Quorvane.name]
    blob = bytes(4 << 20)
    out = {}
    for label, call in (("reduced_query (the view)", quorvane.range_view),
                        ("reduced_query + collect", quorvane.range_query),
                        (report.CONTROL, lambda: hashlib.sha256(blob).digest())):
        per_call = measure.sample(call, measure.loops_for(call, 0.05))
        total = max(2, int(seconds / max(per_call, 1e-9)))
        total += total % 2

        def worker(count, barrier):
            barrier.wait()
            for _ in range(count):
                call()

        def run(threads):
            barrier = threading.Barrier(threads + 1)
            pool = [threading.Thread(target=worker, args=(total // threads, barrier)) for _ in range(threads)]
            for t in pool:
                t.start()
            with measure.NoGC():
                barrier.wait()
                start = time.perf_counter()
                for t in pool:
                    t.join()
                return time.perf_counter() - start

        one, two = [], []
        for _ in range(repeats):
            one.append(run(1))
            two.append(run(2))
        one_s, two_s = statistics.median(one), statistics.median(two)
        out[label] = {"calls": total, "one_thread_s": one_s, "two_threads_s": two_s,
                      "throughput_ratio": one_s / two_s}
    return out
