"""A forked child of a process whose pools have run: the child's pools start
their threads again and give the same bits, fork handlers wait for jobs in
flight, and children exit cleanly.  Each case runs in a fresh interpreter
with an alarm, so a hang fails the test instead of blocking the suite."""
import pytest

from conftest import MODULE_DIR, ROOT, run_python

SETUP = r"""
import os, signal, sys, threading, numpy as np, scipy.sparse as sp
from tarnex_tools import _native
signal.alarm(60)
n = 200000
rng = np.random.RandomState(3)
a = sp.coo_matrix((rng.standard_normal(4 * n), (rng.randint(0, n, 4 * n), rng.randint(0, n, 4 * n))),
                  shape=(n, n)).tocsr()
op = _native.Operator(a.indptr, a.indices, a.data, a.shape, workers=4)
x = rng.standard_normal(n)
y0, t0, r0 = op.matvec(x), op.matvec(x, trans="T"), op.pool.norm(x)

def check():
    # the child's products: same bits, on as many workers as before
    return (op.workers == 4 and np.array_equal(op.matvec(x), y0) and
            np.array_equal(op.matvec(x, trans="T"), t0) and op.pool.norm(x) == r0)

def fork_and_wait(child):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        try:
            code = 0 if child() else 3
        except BaseException:
            code = 4
        os._exit(code)
    _, st = os.waitpid(pid, 0)
    return "signal %d" % os.WTERMSIG(st) if os.WIFSIGNALED(st) else "exit %d" % os.WEXITSTATUS(st)
"""

CASES = {
    # a child and a grandchild use the pool, change its size and drop it
    "nested": r"""
def child():
    if not check():
        return False
    if fork_and_wait(check) != "exit 0":
        return False
    op.set_workers(3)
    ok = np.array_equal(op.matvec(x), y0) and op.workers == 3
    global_ops = [_native.Operator(a.indptr, a.indices, a.data, a.shape, workers=2) for _ in range(3)]
    del global_ops
    return ok
print(fork_and_wait(child))
""",
    # forks while other threads keep the pools busy: the fork waits for
    # the job in flight, and the parent's threads go on afterwards
    "busy": r"""
stop = []
bad = []
def spin():
    while not stop:
        if not np.array_equal(op.matvec(x), y0):
            bad.append(1)
        op.pool.norm(x)
threads = [threading.Thread(target=spin) for _ in range(3)]
for t in threads:
    t.start()
results = [fork_and_wait(check) for _ in range(8)]
stop.append(1)
for t in threads:
    t.join()
print(" ".join(sorted(set(results))) + (" bad" if bad else ""))
""",
    # multiprocessing's fork start method, the pool used in each worker
    "multiprocessing": r"""
import multiprocessing
ctx = multiprocessing.get_context("fork") if hasattr(multiprocessing, "get_context") else multiprocessing

def task(i):
    return bool(check())

if __name__ == "__main__":
    p = ctx.Pool(3)
    ok = all(p.map(task, range(6)))
    p.close()
    p.join()
    print("exit 0" if ok else "wrong")
""",
    # a child that exits through the interpreter with live operators
    "exit": r"""
def child():
    check()
    sys.exit(0)
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    child()
_, st = os.waitpid(pid, 0)
print("signal %d" % os.WTERMSIG(st) if os.WIFSIGNALED(st) else "exit %d" % os.WEXITSTATUS(st))
""",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_forked_child_uses_the_pools(case):
    r = run_python(SETUP + CASES[case], timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.strip() == "exit 0", r.stdout


# -- a child forked after one operator's pool has run, each call in it; an
# interpreter that exits while pools and propagators are busy

PRELUDE = "import sys; sys.path.insert(0, %r); sys.path.insert(0, %r)\n" % (ROOT, MODULE_DIR)


def child_status(code, timeout=60):
    """Runs `code` (which forks and reports the child's fate) in a fresh
    interpreter; returns its stdout."""
    r = run_python(code, timeout=timeout)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    return r.stdout.strip()


SHUTDOWN = r"""
import threading, time, numpy as np, scipy.sparse as sp
from tarnex_tools import _native
import tarnex_tools as tt
n = 300000
a = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
op = _native.Operator(a.indptr, a.indices, a.data, a.shape, workers=4)
P = tt.Propagator(a * 1e-3, workers=3)
x = np.ones(n)
def spin():
    while True:
        op.matvec(x)
        op.pool.norm(x)
def prop():
    while True:
        P(x, 1.0)
for f in (spin, spin, spin, prop, prop):
    t = threading.Thread(target=f)
    t.daemon = True
    t.start()
time.sleep(0.5)
print("exiting")
"""


def test_interpreter_exit_with_busy_pools():
    for _ in range(3):
        r = run_python(PRELUDE + SHUTDOWN, timeout=60)
        assert r.returncode == 0 and "exiting" in r.stdout, (r.returncode, r.stderr[-2000:])


FORK = r"""
import os, signal, numpy as np, scipy.sparse as sp
from tarnex_tools import _native
n = 200000
a = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
op = _native.Operator(a.indptr, a.indices, a.data, a.shape, workers=4)
x = np.ones(n)
y0 = op.matvec(x)          # the pool has run in the parent
pid = os.fork()
if pid == 0:
    signal.alarm(5)
    %s
    os._exit(0)
_, st = os.waitpid(pid, 0)
print("signal %%d" %% os.WTERMSIG(st) if os.WIFSIGNALED(st) else "exit %%d" %% os.WEXITSTATUS(st))
"""

FORK_CASES = {
    "matvec": "assert np.array_equal(op.matvec(x), y0)",
    "norm": "op.pool.norm(np.ones(10 ** 6))",
    "set_workers": "op.set_workers(2)",
    "del": "del op",
    "exit": "import sys; sys.exit(0)",
}


@pytest.mark.parametrize("case", sorted(FORK_CASES))
def test_fork_child_uses_operator(case):
    assert child_status(PRELUDE + FORK % FORK_CASES[case], timeout=90) == "exit 0"
