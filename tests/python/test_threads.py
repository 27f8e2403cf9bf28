"""Products called from several Python threads while another rewrites the
store through tarnex.cmat's arrays.

In rounds, with all threads meeting at a barrier between phases:
  - stable phase: the store holds a valid matrix and nobody writes it; every
    call of every thread gives the product bit for bit;
  - churn phase: the main thread rewrites elements of the store (values,
    positions, indices and n, nz, in and far out of range) while the workers
    call the products; every call computes or raises tarnex.error, nothing
    crashes, and nothing outside each worker's y changes.
The rewrites are element assignments, which NumPy does under the interpreter
lock, so a check and the product that follows it see one store.
"""
import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import bits, require_tarnex

tarnex = require_tarnex()  # the module under test: NumPy 1.x only
import fuzzcases  # noqa: E402
from product_model import CAP  # noqa: E402

WORKERS = 4
ROUNDS = 6
STABLE_CALLS = 150
N = 40  # length of x and y
ROUTINES = fuzzcases.ROUTINES


class Barrier(object):
    """A reusable barrier (CPython 2.7's threading has none) that gives up
    after a minute, so that a thread that died cannot hang the test."""

    def __init__(self, parties):
        self.parties = parties
        self.count = 0
        self.generation = 0
        self.cond = threading.Condition()

    def wait(self):
        with self.cond:
            generation = self.generation
            self.count += 1
            if self.count == self.parties:
                self.count = 0
                self.generation += 1
                self.cond.notify_all()
                return
            deadline = time.time() + 60
            while generation == self.generation:
                if time.time() > deadline:
                    raise RuntimeError("a thread did not reach the barrier")
                self.cond.wait(1.0)


def random_matrix(rng, routine):
    """A valid store for `routine` over x and y of N elements."""
    s = fuzzcases.Store()
    m = rng.randint(1, 200)
    values = rng.standard_normal(m) + 1j * rng.standard_normal(m)
    s.n = N
    if routine == "zgcoov":
        s.nz = m
        for k in range(1, m + 1):
            s.a[k] = complex(values[k - 1])
            s.ia[k] = int(rng.randint(1, N + 1))
            s.ja[k] = int(rng.randint(1, N + 1))
        return s
    starts, inner = (s.ia, s.ja) if routine == "zgcrsv" else (s.ja, s.ia)
    cuts = np.sort(rng.randint(0, m + 1, N - 1))
    first = int(rng.choice([1, 17, CAP + 1 - m]))
    for i, c in enumerate([0] + list(cuts) + [m], 1):
        starts[i] = first + int(c)
    for k in range(m):
        s.a[first + k] = complex(values[k])
        inner[first + k] = int(rng.randint(1, N + 1))
    return s


def product(routine, s, x):
    """The model's product, for x of N elements into a y of N elements."""
    xs = [[float(v.real), float(v.imag)] for v in x]
    y = [[0.0, 0.0] for _ in range(N)]
    fuzzcases.model_product(routine, s, xs, y)
    return np.array([complex(re, im) for re, im in y])


def churn_writes(r, c, count):
    """Element rewrites of the store, each under the interpreter lock."""
    odd = [0, -1, 1, N, N + 1, CAP, CAP + 1, 2 ** 31 - 1, -2 ** 31]
    for _ in range(count):
        what = r.randint(0, 5)
        p = r.randint(0, 250) if r.randint(0, 4) else r.randint(CAP - 4, CAP - 1)
        v = r.choice(odd) if r.randint(0, 3) == 0 else r.randint(1, N)
        if what == 0:
            c.n[()] = v if r.randint(0, 2) else N
        elif what == 1:
            c.nz[()] = v if r.randint(0, 2) else r.randint(0, 250)
        elif what in (2, 3):
            c.ia[p] = v
        elif what == 4:
            c.ja[p] = v
        else:
            c.a[p] = complex(r.gauss(0, 1), r.gauss(0, 1))


def test_threads_compute_exactly_or_raise(store):
    rng = np.random.RandomState(11)
    writer_rng = random.Random(12)
    barrier = Barrier(WORKERS + 1)
    failures = []
    state = {"phase": None, "stop": False}
    switch = getattr(sys, "getswitchinterval", None)
    saved = switch() if switch else None
    if switch:
        sys.setswitchinterval(1e-4)  # many switches between the threads

    def worker(seed):
        r = np.random.RandomState(seed)
        ybuf = np.zeros(N + 4, complex)
        y = ybuf[2:-2]
        calls = 0
        try:
            while True:
                barrier.wait()
                phase = state["phase"]
                if phase == "done":
                    return
                if phase == "stable":
                    f, x, want = state["f"], state["x"], state["want"]
                    for _ in range(STABLE_CALLS):
                        ybuf[:] = complex("nan+nanj")
                        f(x, y)
                        calls += 1
                        if not np.array_equal(bits(y), bits(want)):
                            failures.append(("stable", state["routine"], y.copy()))
                            break
                else:
                    while not state["stop"]:
                        ybuf[:] = 3j
                        try:
                            assert getattr(tarnex, ROUTINES[r.randint(0, 3)])(state["x"], y) is None
                        except Exception as e:  # noqa: BLE001 - only tarnex.error may come
                            if type(e).__name__ != "error":
                                failures.append(("churn", repr(e)))
                        calls += 1
                        if ybuf[0] != 3j or ybuf[-1] != 3j:
                            failures.append(("churn", "wrote outside y"))
                barrier.wait()
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append(("worker", repr(e)))
            raise

    threads = [threading.Thread(target=worker, args=(100 + i,)) for i in range(WORKERS)]
    for t in threads:
        t.daemon = True
        t.start()
    try:
        for rnd in range(ROUNDS):
            routine = ROUTINES[rnd % 3]
            s = random_matrix(rng, routine)
            for name in ("a", "ia", "ja"):  # the workers wait at the barrier
                getattr(store, name)[:] = 0
            s.write(store)
            x = rng.standard_normal(N) + 1j * rng.standard_normal(N)
            state.update(phase="stable", routine=routine, f=getattr(tarnex, routine), x=x,
                         want=product(routine, s, x))
            barrier.wait()
            barrier.wait()
            state.update(phase="churn", stop=False)
            barrier.wait()
            churn_writes(writer_rng, store, 2000)
            state["stop"] = True
            barrier.wait()
        state["phase"] = "done"
        barrier.wait()
    finally:
        state["stop"] = True
        for t in threads:
            t.join(30)
        if switch:
            sys.setswitchinterval(saved)
    assert not failures, failures[:5]
    assert not any(t.is_alive() for t in threads)


# A bulk assignment to a member array (a slice, or the whole member by
# attribute assignment) is a NumPy copy, and NumPy lets go of the interpreter
# lock while it copies: the copy then runs while a product holds the lock,
# so the checks can pass on the old contents and the product follow the new.
BULK_RACE = r"""
import sys, threading, time
sys.path.insert(0, %(path)r)
import numpy as np
import tarnex
N = 50000
c = tarnex.cmat
good = np.ones(N, np.int32)
late_bad = good.copy()
late_bad[-1000:] = 2 ** 30   # far outside y, and written last by the copy
c.a[:] = 1
c.ja[:] = 1
c.ia[:] = good
c.n[()] = 1
c.nz[()] = N
stop = []
def writer():
    while not stop:
        c.ia[:] = late_bad
        c.ia[:] = good
t = threading.Thread(target=writer)
t.daemon = True
t.start()
x, y = np.ones(1, complex), np.zeros(1, complex)
end = time.time() + 3
while time.time() < end:
    try:
        tarnex.zgcoov(x, y)
    except Exception as e:
        if type(e).__name__ != "error":
            raise
stop.append(1)
t.join()
print("survived")
"""


def test_bulk_rewrite_during_products_does_not_crash():
    code = BULK_RACE % {"path": os.path.dirname(os.path.abspath(tarnex.__file__))}
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out, err = p.communicate()
    assert p.returncode == 0 and b"survived" in out, (p.returncode, err[-2000:])
