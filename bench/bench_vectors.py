"""The native vector operations (tarnex_tools._native.Workers) on one worker
beside OpenBLAS on one thread (SciPy's scipy.linalg.blas).

Operations, for float64 ("d") and complex128 ("z") vectors of n elements
and Fortran-ordered bases of 30 columns:
  dot      x^H y                       (BLAS: ddot / zdotc)
  norm     ||x||_2                     (dnrm2 / dznrm2)
  axpy     y += a x                    (daxpy / zaxpy)
  combine  out = V c                   (dgemv / zgemv, beta = 0)
  mdot     r = V^H u                   (dgemv / zgemv, transposed)
  maxpy    u += V c                    (dgemv / zgemv, beta = 1)
at n = 10^4, 10^5 and 10^6.

Columns: the time of one call (microseconds) of ours and of BLAS, each the
median over rounds of the mean over a batch of calls (the batch about
20 ms), the two candidates interleaved round by round; the ratio ours /
BLAS (below 1: ours faster); the rate of ours in GB/s of the vectors read
and written.  OPENBLAS_NUM_THREADS=1 is set before NumPy loads.

Usage: python bench/bench_vectors.py [rounds] [--sizes 4,5,6] [op ...]
(the modules from $TARNEX_BUILD_DIR, default build/, and tarnex_tools from
this checkout).
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg.blas as blas  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build"))))
sys.path.insert(0, ROOT)

from tarnex_tools import _native  # noqa: E402

COLUMNS = 30
OPS = ("dot", "norm", "axpy", "combine", "mdot", "maxpy")


def candidates(op, n, kind, rng):
    """(ours, blas, doubles moved per call) for one case."""
    complex_ = kind == "z"
    dtype = np.complex128 if complex_ else np.float64

    def vector():
        x = rng.standard_normal(n)
        if complex_:
            x = x + 1j * rng.standard_normal(n)
        return x.astype(dtype)

    w = _native.Workers(1)
    x, y = vector(), vector()
    m = COLUMNS
    width = 2 if complex_ else 1
    if op in ("combine", "mdot", "maxpy"):
        V = np.asfortranarray(np.column_stack([vector() for _ in range(m)]))
        c = vector()[:m] / m
        out = np.zeros(n, dtype=dtype)
    p = blas.zdotc if complex_ else blas.ddot
    nrm2 = blas.dznrm2 if complex_ else blas.dnrm2
    axpy = blas.zaxpy if complex_ else blas.daxpy
    gemv = blas.zgemv if complex_ else blas.dgemv
    a = (0.5 - 0.25j) if complex_ else 0.5
    if op == "dot":
        return (lambda: w.dot(x, y)), (lambda: p(x, y)), 2 * n * width
    if op == "norm":
        return (lambda: w.norm(x)), (lambda: nrm2(x)), n * width
    if op == "axpy":
        # tiny a: y stays bounded over the batches
        a = a * 1e-3
        return (lambda: w.axpy(a, x, y)), (lambda: axpy(x, y, a=a)), 3 * n * width
    if op == "combine":
        return ((lambda: w.combine(V, c, out)),
                (lambda: gemv(1.0, V, c, beta=0.0, y=out, overwrite_y=1)), (m + 1) * n * width)
    if op == "mdot":
        trans = 2 if complex_ else 1
        return ((lambda: w.mdot(V, 0, m, y)), (lambda: gemv(1.0, V, y, trans=trans)),
                (m + 1) * n * width)
    c = c * 1e-3
    return ((lambda: w.maxpy(y, c, V, 0, m)),
            (lambda: gemv(1.0, V, c, beta=1.0, y=y, overwrite_y=1)), (m + 2) * n * width)


def batch_of(f):
    """Calls in a batch of about 20 ms."""
    start = time.perf_counter()
    f()
    once = max(time.perf_counter() - start, 1e-7)
    return max(1, int(0.02 / once))


def timed(f, calls):
    start = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - start) / calls


def main(argv):
    rounds = int(argv[0]) if argv and argv[0].isdigit() else 7
    sizes = [4, 5, 6]
    if "--sizes" in argv:
        sizes = [int(s) for s in argv[argv.index("--sizes") + 1].split(",")]
    ops = [a for a in argv if a in OPS] or list(OPS)
    rng = np.random.RandomState(1)
    print("%-8s %-4s %8s %11s %11s %7s %8s" % ("op", "kind", "n", "ours us", "BLAS us", "ratio",
                                             "GB/s"))
    for op in ops:
        for kind in ("d", "z"):
            for e in sizes:
                n = 10 ** e
                ours, theirs, doubles = candidates(op, n, kind, rng)
                calls = batch_of(ours), batch_of(theirs)
                a, b = [], []
                for _ in range(rounds):
                    a.append(timed(ours, calls[0]))
                    b.append(timed(theirs, calls[1]))
                ta, tb = statistics.median(a), statistics.median(b)
                print("%-8s %-4s %8d %11.1f %11.1f %7.2f %8.1f" % (
                    op, kind, n, ta * 1e6, tb * 1e6, ta / tb, 8e-9 * doubles / ta))
                sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
