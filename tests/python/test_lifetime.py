"""How the module behaves at the edges of a process's and a thread's life:
interpreter exit with daemon threads inside calls, freeing long chains of
objects, and fork. Each case runs in a child interpreter, since a fault kills
the process."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import sys, threading, time
from Quorvane import Index, Indexable, PyQueryExpr as Q
class Item(Indexable):
    pass
"""


def run_child(body, timeout=60, check_leaks=True):
    """Runs `body` (after the prelude) in a fresh interpreter. Under the
    sanitizer, `check_leaks=False` spares a child whose threads the
    interpreter ends at exit: what their frames held is never freed."""
    code = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if not check_leaks and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)


def assert_clean_exit(result):
    assert result.returncode == 0, result.stderr
    assert "terminate" not in result.stderr and "Fatal" not in result.stderr, result.stderr


# Each call releases the interpreter lock while it works; the daemon thread is
# inside one of them, over and over, when the main thread returns.
EXIT_CALLS = {
    "assignment": "objs[j % len(objs)].a = j",
    "add_object_many": "Index().add_object_many(objs)",
    "reduced": "index.reduced(a=3)",
    "reduced_query": "index.reduced_query(query)",
    "union_with": "Index().union_with(index)",
}


@pytest.mark.parametrize("call", EXIT_CALLS.values(), ids=EXIT_CALLS.keys())
def test_exit_while_a_daemon_thread_is_inside_a_call(call):
    body = f"""
    objs = [Item(a=i % 7, b=i, c=str(i % 13)) for i in range(1000)]
    index = Index()
    index.add_object_many(objs)
    query = Q.or_(*[Q.and_(Q.ge("b", k), Q.lt("b", k + 50), Q.ne("c", "3")) for k in range(0, 1000, 40)])
    started = threading.Event()

    def work():
        j = 0
        while True:
            {call}
            j += 1
            started.set()

    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.3)
    """
    # Exit meets the thread at a random point of its loop: a few runs.
    for _ in range(4):
        assert_clean_exit(run_child(body, check_leaks=False))


def chain(n):
    """Source building a chain of `n` plain Indexables (a Python subclass gets
    the interpreter's own deferral) linked through `next`, as `head`."""
    return textwrap.dedent(f"""
    head = cur = Indexable()
    for _ in range({n} - 1):
        nxt = Indexable()
        cur.next = nxt
        cur = nxt
    del cur, nxt
    """)


# Freeing the head frees the whole chain, one object inside the last one's
# deallocation: without deferral that recursion overflows the native stack.
FREEING_SHAPES = {
    "dropped_head": chain(150_000) + "del head\n",
    "thread_with_small_stack": "threading.stack_size(1 << 20)\ndef build_and_drop():\n"
                               + textwrap.indent(chain(20_000) + "del head\n", "    ") + textwrap.dedent("""
    worker = threading.Thread(target=build_and_drop)
    worker.start()
    worker.join()
    """),
    "collected_ring": chain(200_000) + textwrap.dedent("""
    import gc
    cur = head
    while True:
        try:
            cur = cur.next
        except AttributeError:
            break
    cur.next = head
    del head, cur
    gc.collect()
    """),
    "expression_chain": textwrap.dedent("""
    expr = Q.eq("a", 0)
    for _ in range(150_000):
        expr = Q.eq("a", expr)
    del expr
    """),
    "dropped_index": chain(150_000) + textwrap.dedent("""
    index = Index()
    index.add_object(head)
    del head
    del index
    """),
}


@pytest.mark.parametrize("body", FREEING_SHAPES.values(), ids=FREEING_SHAPES.keys())
def test_freeing_a_long_chain_keeps_to_the_stack(body):
    result = run_child(body + "print('done')\n")
    assert_clean_exit(result)
    assert result.stdout.strip() == "done"


def test_children_forked_while_a_thread_assigns_can_use_their_indexes():
    body = """
    import os, signal
    objs = [Item(a=i % 7, b=i) for i in range(1000)]
    index = Index()
    index.add_object_many(objs)
    started = threading.Event()
    stop = False

    def work():
        j = 0
        while not stop:
            objs[j % 1000].a = j % 7
            j += 1
            started.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    stuck = failed = 0
    for _ in range(40):
        pid = os.fork()
        if pid == 0:
            ok = (len(index.get_by_attribute(b=5)) == 1 and objs[5].b == 5
                  and len(index.reduced_query(Q.lt("b", 10)).collect()) == 10)
            objs[0].a = 3
            os._exit(0 if ok else 1)
        deadline = time.monotonic() + 10
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] == 0:  # hung: a lock held by a thread the child does not have
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            stuck += 1
        elif os.waitstatus_to_exitcode(done[1]) != 0:
            failed += 1
    stop = True
    worker.join()
    print(stuck, failed)
    """
    result = run_child(body, timeout=600)
    assert_clean_exit(result)
    assert result.stdout.split() == ["0", "0"]


def test_a_child_forked_while_a_thread_is_inside_a_long_call_forks_again_at_once():
    # The parent's fork waits out its bound for the worker, still inside
    # in_(); the child has no worker, so none of its own forks waits. Thirty
    # forks that each waited out the bound would pass the timeout.
    body = """
    import os
    entered = threading.Event()

    class Slow:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            entered.set()
            time.sleep(3)
            return 0

    worker = threading.Thread(target=lambda: Q.in_("a", Slow()))
    worker.start()
    entered.wait()
    pid = os.fork()
    if pid == 0:
        for _ in range(30):
            grandchild = os.fork()
            if grandchild == 0:
                os._exit(0)
            os.waitpid(grandchild, 0)
        os._exit(0)
    status = os.waitpid(pid, 0)[1]
    worker.join()
    print(os.waitstatus_to_exitcode(status))
    """
    result = run_child(body, timeout=20, check_leaks=False)
    assert_clean_exit(result)
    assert result.stdout.strip() == "0"
