"""Two threads querying one index against one thread, beside a control that
shows what two threads could gain on the machine at that moment."""

import hashlib
import statistics
import threading
import time

import measure
import peers
from formatting import fmt_ratio, goal

VIEW = "reduced_query (the view)"
CONTROL = "control: hashlib.sha256 of 4 MiB"

# Goal: two threads calling the view at least this many times the throughput
# of one.
AT_LEAST = 1.6
# Below this throughput ratio on the control the machine is too busy to show
# how two query threads scale, and the goal is not judged.
CONTROL_NEEDED = 1.8


def goals(results):
    threads = results.get("threads", {})
    mine, control = threads.get(VIEW), threads.get(CONTROL)
    label = f"two query threads at least {AT_LEAST}x the throughput of one"
    if not mine or not control:
        return [goal(label, "not measured", None)]
    if control["throughput_ratio"] < CONTROL_NEEDED:
        return [goal(label, f"not judged: the control reached only {fmt_ratio(control['throughput_ratio'])} of "
                            f"the {fmt_ratio(CONTROL_NEEDED)} that shows two free cores (the view: "
                            f"{fmt_ratio(mine['throughput_ratio'])})", None)]
    return [goal(label, f"{fmt_ratio(mine['throughput_ratio'])} (control {fmt_ratio(control['throughput_ratio'])})",
                 mine["throughput_ratio"] >= AT_LEAST)]


# --------------------------------------------------------------------------


def thread_workload(built, repeats, seconds):
    quorvane = built.alts[peers.Quorvane.name]
    blob = bytes(4 << 20)
    out = {}
    for label, call in ((VIEW, quorvane.range_view),
                        ("reduced_query + collect", quorvane.range_query),
                        (CONTROL, lambda: hashlib.sha256(blob).digest())):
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
