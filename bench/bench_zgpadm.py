"""zgpadm_ (Pade degree 6) beside scipy.linalg.expm: time and accuracy.

For each order m two matrices are exponentiated by both routines in the same
run:
  general  A = complex Gaussian scaled to ||A||_inf = 5;
  unitary  A = -i t H, H Hermitian, scaled to ||A||_inf = 20 (exp(A) unitary).
Timing: each case runs several rounds; a round times a batch of zgpadm_
calls and a batch of scipy.linalg.expm calls on the same matrix, in
alternating order.  The table gives the median per-call times and the median
of the per-round ratios.  zgpadm_ is called through ctypes with its argument
list prepared once (the workspace is allocated outside the timing); the
header gives the cost of such a call to a routine that returns at once, which
is part of the zgpadm_ column.  The error is ||E - E_ref||_F / ||E_ref||_F
against a common reference computed in extended precision (NumPy's 80-bit
long double, unit roundoff 5.4e-20): a Taylor series of degree 24 after
scaling A by 2^-j to norm <= 1/4, then j squarings, all in clongdouble. Its
own error is some 1e-17 or below, under what either double routine can
reach, so the columns show each routine's own error.

Threads: both routines run their BLAS on one thread (OPENBLAS_NUM_THREADS=1
is set before either library loads; the header reports what each loaded
OpenBLAS says).  zgpadm_'s products go to the OpenBLAS our shared object is
linked with; scipy uses the OpenBLAS its wheel bundles.

Usage: python bench/bench_zgpadm.py [m ...]
The shared object is the one in $TARNEX_BUILD_DIR (default build/ of this
checkout), else the one `import tarnex` finds.
"""

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import ctypes  # noqa: E402
import glob  # noqa: E402
import math  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import sysconfig  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

DEGREE = 6


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def shared_object():
    build = os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build"))
    found = glob.glob(os.path.join(build, "tarnex" + sysconfig.get_config_var("EXT_SUFFIX")))
    if found:
        return found[0]
    import tarnex
    return tarnex.__file__


class Zgpadm:
    """A prepared zgpadm_ call for one matrix; run() recomputes exp(A)."""

    def __init__(self, lib, a):
        m = a.shape[0]
        self.m = m
        self.fn = lib.zgpadm_
        self.h = np.asfortranarray(a, dtype=np.complex128)
        lwork = 4 * m * m + DEGREE + 1
        self.work = np.empty(lwork, dtype=np.complex128)
        self.ipiv = np.empty(m, dtype=np.int32)
        c = ctypes.c_int
        self.expstart, self.nsquare, self.info = c(), c(), c()
        self.args = (ctypes.byref(c(DEGREE)), ctypes.byref(c(m)), ctypes.byref(ctypes.c_double(1.0)),
                     self.h.ctypes.data_as(ctypes.c_void_p), ctypes.byref(c(m)),
                     self.work.ctypes.data_as(ctypes.c_void_p), ctypes.byref(c(lwork)),
                     self.ipiv.ctypes.data_as(ctypes.c_void_p), ctypes.byref(self.expstart),
                     ctypes.byref(self.nsquare), ctypes.byref(self.info))

    def run(self):
        self.fn(*self.args)

    def result(self):
        s = self.expstart.value - 1
        return self.work[s:s + self.m * self.m].reshape((self.m, self.m), order="F")


def reference_expm(a):
    """exp(a) in extended precision: Taylor series after scaling, then squaring."""
    x = a.astype(np.clongdouble)
    norm = float(np.abs(a).sum(axis=1).max())
    j = max(0, math.ceil(math.log2(norm / 0.25))) if norm > 0 else 0
    x = x / np.longdouble(2.0) ** j
    eye = np.eye(a.shape[0], dtype=np.clongdouble)
    # Horner: I + x (I + x/2 (I + x/3 (... (I + x/24))))
    e = eye.copy()
    for k in range(24, 0, -1):
        e = eye + (x @ e) / np.longdouble(k)
    for _ in range(j):
        e = e @ e
    return e


def rel_err(e, ref):
    d = e.astype(np.clongdouble) - ref
    return float(np.sqrt((np.abs(d) ** 2).sum() / (np.abs(ref) ** 2).sum()))


def batch_time(fn, count):
    t0 = time.perf_counter()
    for _ in range(count):
        fn()
    return (time.perf_counter() - t0) / count


def compare(ours, theirs, min_rounds=7, max_rounds=41, min_total=0.6, min_batch=2e-3):
    """Median per-call times of ours and theirs and the median per-round ratio."""
    count = max(1, int(min_batch / max(batch_time(ours, 1), 1e-7)))
    t_ours, t_theirs, ratios = [], [], []
    start = time.perf_counter()
    while len(ratios) < min_rounds or (len(ratios) < max_rounds and time.perf_counter() - start < min_total):
        if len(ratios) % 2 == 0:
            a = batch_time(ours, count)
            b = batch_time(theirs, count)
        else:
            b = batch_time(theirs, count)
            a = batch_time(ours, count)
        t_ours.append(a)
        t_theirs.append(b)
        ratios.append(a / b)
    return statistics.median(t_ours), statistics.median(t_theirs), statistics.median(ratios)


def call_overhead(lib):
    """Time of a ctypes call, argument list prepared, to zgesl_ with n = 0 (returns at once)."""
    c = ctypes.c_int
    zero, job = c(0), c(0)
    dummy = np.zeros(1, dtype=np.complex128)
    ipiv = np.zeros(1, dtype=np.int32)
    p = dummy.ctypes.data_as(ctypes.c_void_p)
    args = (p, ctypes.byref(zero), ctypes.byref(zero), ipiv.ctypes.data_as(ctypes.c_void_p), p,
            ctypes.byref(job))
    fn = lib.zgesl_
    return min(batch_time(lambda: fn(*args), 20000) for _ in range(5))


def loaded_openblas():
    """(path, what it says, threads) of every OpenBLAS loaded into this process."""
    paths = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1] if len(line.split()) >= 6 else ""
            if "openblas" in os.path.basename(path) and path not in paths:
                paths.append(path)
    found = []
    for path in paths:
        blas = ctypes.CDLL(path)
        config = threads = "?"
        for suffix in ("", "64_"):  # NumPy's build carries 64-bit integers and suffixed names
            if hasattr(blas, "openblas_get_config" + suffix):
                get_config = getattr(blas, "openblas_get_config" + suffix)
                get_config.restype = ctypes.c_char_p
                config = get_config().decode()
                threads = getattr(blas, "openblas_get_num_threads" + suffix)()
        found.append((path, config, threads))
    return found


def matrices(m, rng):
    g = rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m))
    yield "general", g * (5.0 / np.abs(g).sum(axis=1).max())
    b = rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m))
    h = (b + b.conj().T) / 2
    yield "unitary", -1j * h * (20.0 / np.abs(h).sum(axis=1).max())


def fmt_time(s):
    return f"{s * 1e6:9.1f} us" if s < 1e-3 else f"{s * 1e3:9.2f} ms"


def main(sizes):
    lib = ctypes.CDLL(shared_object())
    lib.zgpadm_.restype = None
    lib.zgesl_.restype = None
    rng = np.random.default_rng(2024)
    scipy.linalg.expm(np.eye(2, dtype=np.complex128))  # load scipy's BLAS before listing
    print(f"zgpadm_ degree {DEGREE} from {shared_object()}; scipy {scipy.__version__}")
    print(f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}; OpenBLAS libraries in the process:")
    for path, config, threads in loaded_openblas():
        print(f"  {path}: {config}; threads {threads}")
    print(f"ctypes call overhead (prepared arguments, a routine that returns at once): "
          f"{call_overhead(lib) * 1e6:.2f} us")
    print("times: medians per call; ratio: median over rounds of zgpadm_ / scipy.linalg.expm;")
    print("error: relative Frobenius error against an extended-precision reference\n")
    head = (f"{'m':>4} {'matrix':>8} {'q':>3} {'zgpadm_':>12} {'scipy expm':>12} {'ratio':>6}"
            f" {'err zgpadm_':>12} {'err scipy':>10}")
    print(head)
    print("-" * len(head))
    for m in sizes:
        for name, a in matrices(m, rng):
            call = Zgpadm(lib, a)
            call.run()
            ours = call.result().copy()
            theirs = scipy.linalg.expm(a)
            t_ours, t_theirs, ratio = compare(call.run, lambda: scipy.linalg.expm(a))
            ref = reference_expm(a)
            print(f"{m:4d} {name:>8} {call.nsquare.value:3d} {fmt_time(t_ours)} {fmt_time(t_theirs)}"
                  f" {ratio:6.2f} {rel_err(ours, ref):12.2e} {rel_err(theirs, ref):10.2e}",
                  flush=True)
    print("\nratio = zgpadm_ time / scipy.linalg.expm time (below 1: zgpadm_ faster)")


if __name__ == "__main__":
    main([int(s) for s in sys.argv[1:]] or [2, 10, 30, 100, 300])
