"""The fused product y <- alpha A x + beta y + gamma z of
tarnex_tools._native.Operator beside the same step in separate passes.

Candidates, for one step with alpha, beta and gamma all nonzero (the
three-term recurrence of a polynomial method):
  fused     Operator.fused(x, y, alpha, beta, z, gamma): one pass over the
            matrix, the combination formed a few hundred rows at a time
  separate  matvec into a scratch vector, then the pool's scale, axpy,
            axpy and a copy into y (Space.fused's generic default; the
            same bits as fused)
  scipy     w = A @ x, then BLAS scal (y *= beta) and two axpys
            (y += alpha w, y += gamma z); SciPy's product has one thread
and, for scale, the product alone (matvec into a vector of its own).
Matrix: a 2-D five-point lattice (side sqrt(n)), values and vectors of
three kinds: complex (complex values, complex vectors), real, real*complex
(real values, complex vectors); n = 10^4, 10^5, 10^6.

Table 1, one thread (the process pinned to one core); table 2, all the
cores the process may run on (workers = that count; SciPy's column is
still one thread).  Each figure: microseconds of one step, the median
over rounds of the mean over a batch of steps (a batch about 20 ms), the
candidates interleaved round by round; the last columns are ratios of
those medians (below 1: fused faster).

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_fused.py [--rounds R] [--sizes 4,5,6]
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg.blas as blas  # noqa: E402
import scipy.sparse as sp  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
from tarnex_tools import _native  # noqa: E402

KINDS = [("complex", True, True), ("real", False, False), ("real*complex", False, True)]


def lattice(side, complex_values, rng):
    """The five-point lattice of side x side sites with random values."""
    one = sp.diags([np.ones(side - 1), np.ones(side - 1)], [-1, 1], shape=(side, side))
    eye = sp.identity(side)
    A = (sp.kron(eye, one) + sp.kron(one, eye) + sp.identity(side * side)).tocsr()
    A.sort_indices()
    A.data = rng.standard_normal(A.nnz)
    if complex_values:
        A.data = A.data + 1j * rng.standard_normal(A.nnz)
    return A


def timed_us(calls, rounds):
    """Median microseconds per call of each, batches of about 20 ms, the
    calls interleaved round by round."""
    batches = []
    for call in calls:
        call()
        t0 = time.perf_counter()
        call()
        batches.append(max(1, int(0.02 / max(time.perf_counter() - t0, 1e-7))))
    spent = [[] for _ in calls]
    for _ in range(rounds):
        for call, batch, out in zip(calls, batches, spent):
            t0 = time.perf_counter()
            for _ in range(batch):
                call()
            out.append((time.perf_counter() - t0) / batch)
    return [1e6 * statistics.median(s) for s in spent]


def candidates(A, complex_x, workers, rng):
    n = A.shape[0]
    op = _native.Operator(A.indptr, A.indices, A.data, A.shape, workers=workers)
    pool = op.pool
    dtype = np.complex128 if complex_x else np.float64
    x, y0, z = (rng.standard_normal(n) + (1j * rng.standard_normal(n) if complex_x else 0)
                for _ in range(3))
    x, y0, z = (np.ascontiguousarray(v, dtype=dtype) for v in (x, y0, z))
    alpha, beta, gamma = 2.0, -1.0, 0.5
    y, w = y0.copy(), np.empty(n, dtype)
    scal, axpy = (blas.zscal, blas.zaxpy) if complex_x else (blas.dscal, blas.daxpy)

    def fused():
        op.fused(x, y, alpha, beta, z, gamma)

    def separate():
        op.matvec(x, out=w)
        pool.scale(alpha, w)
        pool.axpy(beta, y, w)
        pool.axpy(gamma, z, w)
        np.copyto(y, w)

    def scipy_step():
        v = A @ x
        scal(beta, y)
        axpy(v, y, a=alpha)
        axpy(z, y, a=gamma)

    # The first two agree bit for bit; the check runs on fresh copies.
    y[:] = y0
    fused()
    first = y.copy()
    y[:] = y0
    separate()
    assert np.array_equal(first.view(np.uint64), y.view(np.uint64))
    return [fused, separate, scipy_step, lambda: op.matvec(x, out=w)]


def table(title, sizes, workers, rounds, rng):
    print(title)
    print("%-9s %-13s %10s %10s %10s %10s %9s %11s %12s" % (
        "n", "kind", "fused us", "sep us", "scipy us", "matvec us", "fused/sep", "fused/scipy",
        "fused/matvec"))
    for e in sizes:
        side = int(round(10 ** (e / 2.0)))
        for kind, complex_values, complex_x in KINDS:
            A = lattice(side, complex_values, rng)
            f, s, c, m = timed_us(candidates(A, complex_x, workers, rng), rounds)
            print("%-9d %-13s %10.1f %10.1f %10.1f %10.1f %9.2f %11.2f %12.2f" % (
                A.shape[0], kind, f, s, c, m, f / s, f / c, f / m))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--sizes", default="4,5,6", help="powers of ten of n")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    rng = np.random.default_rng(3)
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {allowed[-1]})
    table("one thread (core %d)" % allowed[-1], sizes, 1, args.rounds, rng)
    os.sched_setaffinity(0, allowed)
    table("all cores: %d workers" % len(allowed), sizes, len(allowed), args.rounds, rng)


if __name__ == "__main__":
    main()
