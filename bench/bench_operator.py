"""Products of tarnex_tools._native.Operator beside SciPy's compressed-row
kernel (one thread) and beside MKL's threaded product (all cores).

Matrices of order n (default 10^6) with 5 and 20 entries per row: banded
(consecutive diagonals around the main one) and random (each row's columns
drawn uniformly, sorted).  Values and vectors of three kinds:
  complex       complex values, complex x
  real          real values, real x (float64 result)
  real*complex  real values, complex x (two multiplies a term)

Table 1, one thread (the process pinned to one core): milliseconds per
y = A x for ours (Operator.matvec into `out`) and for SciPy's kernel
(scipy.sparse._sparsetools.csr_matvec into a zeroed y, which is what A @ x
runs), their ratio (target <= 0.8), and whether the results agree: "bits"
when bit for bit equal, "zeros" when equal up to the sign of zeros.

Table 2, all cores the process may run on, banded matrices: ours with
workers=1 and workers=k, the speed-up, the bytes a product must move (the
matrix, x and y once) per second, that rate as a share of the machine's
streaming read bandwidth measured in this run with k threads (the Workers
dot of two vectors of 2^25 doubles each; target >= 80 %), and MKL's
product (sparse_dot_mkl with k MKL threads) with our time over MKL's
(target <= 1).  The MKL columns say "absent" without sparse_dot_mkl.

Every figure is the median over --repeat calls, after one untimed call.
Timings on a shared machine are noisy; pin with taskset and compare
medians.  Peak resident memory comes last, on its own line.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_operator.py [--n N] [--repeat R] [--core C]
"""
import argparse
import glob
import os
import resource
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse import _sparsetools

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
from tarnex_tools import _native  # noqa: E402


def load_mkl():
    """sparse_dot_mkl, or None.  The mkl wheel ships libmkl_rt.so.N in the
    environment's lib folder, which sparse_dot_mkl finds through MKL_RT."""
    if "MKL_RT" not in os.environ:
        found = sorted(glob.glob(os.path.join(sys.prefix, "lib", "libmkl_rt.so*")))
        if found:
            os.environ["MKL_RT"] = found[-1]
    try:
        import sparse_dot_mkl
    except (ImportError, OSError):
        return None
    return sparse_dot_mkl


def median_ms(call, repeat):
    call()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return 1e3 * float(np.median(times))


def banded(n, per_row):
    lo = -(per_row // 2)
    offsets = list(range(lo, lo + per_row))
    A = sp.diags([np.ones(n - abs(k)) for k in offsets], offsets, shape=(n, n), format="csr")
    A.sort_indices()
    return A


def random_pattern(n, per_row, rng):
    cols = np.sort(rng.integers(0, n, size=(n, per_row)), axis=1).ravel()
    indptr = np.arange(0, n * per_row + 1, per_row)
    return sp.csr_matrix((np.ones(n * per_row), cols, indptr), shape=(n, n))


def with_values(pattern, complex_values, rng):
    A = pattern.copy()
    A.data = rng.standard_normal(A.nnz)
    if complex_values:
        A.data = A.data + 1j * rng.standard_normal(A.nnz)
    return A


KINDS = [("complex", True, True), ("real", False, False), ("real*complex", False, True)]


def vector(n, complex_values, rng):
    x = rng.standard_normal(n)
    return x + 1j * rng.standard_normal(n) if complex_values else x


def agreement(y, ref):
    if np.array_equal(y.view(np.uint64), ref.view(np.uint64)):
        return "bits"
    return "zeros" if np.array_equal(y, ref) else "DIFFER"


def moved_bytes(A, complex_x):
    value = A.data.itemsize
    element = 16 if complex_x else 8
    return A.nnz * (value + 4) + (A.shape[0] + 1) * 4 + 2 * A.shape[0] * element


def stream_gbs(workers, repeat):
    """Read bandwidth: the Workers dot of two vectors of 2^25 doubles."""
    x = np.ones(1 << 25)
    y = np.ones(1 << 25)
    ms = median_ms(lambda: workers.dot(x, y), repeat)
    return 2 * x.nbytes / (ms * 1e-3) / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=10 ** 6)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--core", type=int, default=None,
                        help="core for the one-thread table (default: the last one allowed)")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    n = args.n
    allowed = sorted(os.sched_getaffinity(0))
    core = args.core if args.core is not None else allowed[-1]
    patterns = [("banded %d" % k, banded(n, k)) for k in (5, 20)] + \
               [("random %d" % k, random_pattern(n, k, rng)) for k in (5, 20)]

    print("n = %d; one thread (core %d)" % (n, core))
    print("%-10s %-13s %9s %9s %7s  %s" % ("matrix", "kind", "ours ms", "scipy ms", "ratio", "agree"))
    os.sched_setaffinity(0, {core})
    for name, pattern in patterns:
        for kind, complex_values, complex_x in KINDS:
            A = with_values(pattern, complex_values, rng)
            op = _native.Operator(A.indptr, A.indices, A.data, A.shape)
            x = vector(n, complex_x, rng)
            y = np.empty(n, complex if complex_x else float)
            ref = np.zeros(n, y.dtype)
            ours = median_ms(lambda: op.matvec(x, out=y), args.repeat)

            def scipy_kernel():
                ref[:] = 0
                _sparsetools.csr_matvec(n, n, A.indptr, A.indices, A.data, x, ref)
            theirs = median_ms(scipy_kernel, args.repeat)
            print("%-10s %-13s %9.2f %9.2f %7.2f  %s"
                  % (name, kind, ours, theirs, ours / theirs, agreement(y, ref)))
            del op, A
    os.sched_setaffinity(0, allowed)

    k = len(allowed)
    mkl = load_mkl()
    pool = _native.Workers(k)
    stream = stream_gbs(pool, args.repeat)
    print()
    print("all cores: %d threads; streaming read bandwidth (%d threads) %.1f GB/s" % (k, k, stream))
    print("%-10s %-13s %8s %8s %6s %7s %7s %8s %7s" % (
        "matrix", "kind", "1 thr ms", "%d thr ms" % k, "gain", "GB/s", "stream", "mkl ms", "/mkl"))
    for name, pattern in patterns[:2]:
        for kind, complex_values, complex_x in KINDS:
            A = with_values(pattern, complex_values, rng)
            x = vector(n, complex_x, rng)
            y = np.empty(n, complex if complex_x else float)
            one = _native.Operator(A.indptr, A.indices, A.data, A.shape)
            t1 = median_ms(lambda: one.matvec(x, out=y), args.repeat)
            del one
            many = _native.Operator(A.indptr, A.indices, A.data, A.shape, workers=pool)
            tk = median_ms(lambda: many.matvec(x, out=y), args.repeat)
            gbs = moved_bytes(A, complex_x) / (tk * 1e-3) / 1e9
            if mkl is None:
                mkl_ms, over = "absent", ""
            else:
                mkl.mkl_set_num_threads(k)
                B = A if complex_values == complex_x else A.astype(y.dtype)
                out = np.empty(n, y.dtype)
                t_mkl = median_ms(lambda: mkl.dot_product_mkl(B, x, out=out), args.repeat)
                mkl_ms, over = "%.2f" % t_mkl, "%.2f" % (tk / t_mkl)
            print("%-10s %-13s %8.2f %8.2f %6.1f %7.1f %6.0f%% %8s %7s" % (
                name, kind, t1, tk, t1 / tk, gbs, 100 * gbs / stream, mkl_ms, over))
            del many, A
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print()
    print("peak resident memory: %.0f MiB" % rss)


if __name__ == "__main__":
    main()
