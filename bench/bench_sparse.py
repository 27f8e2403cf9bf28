"""Time per call of the three products from Python, beside SciPy.

Cases: the 3x3 worked example, and a random pattern of order 10,000 with
about 50,000 stored entries.  Each product is timed on the same matrix and
vectors as SciPy's `A @ x` and as SciPy's bare matvec kernel for the same
layout (which skips `@`'s Python-level dispatch).  Ratios are ours / SciPy;
below 1 is faster.  The `bits` column says whether the result equals a plain
loop reference (computed once per case) bit for bit.
"""
import argparse
import os
import sys
import timeit

import numpy as np
import scipy.sparse as sp
from scipy.sparse import _sparsetools

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
import tarnex  # noqa: E402


def best(f, repeat):
    once = timeit.timeit(f, number=1)
    number = max(1, int(0.02 / max(once, 1e-7)))
    return min(timeit.repeat(f, number=number, repeat=repeat)) / number


def load(layout, A):
    c = tarnex.cmat
    n = A.shape[0]
    if layout == "coo":
        m = A.tocoo()
        c.a[: m.nnz], c.ia[: m.nnz], c.ja[: m.nnz] = m.data, m.row + 1, m.col + 1
        c.nz[()] = m.nnz
        kernel = lambda x, y: _sparsetools.coo_matvec(m.nnz, m.row, m.col, m.data, x, y)
        product = tarnex.zgcoov
    elif layout == "csr":
        m = A.tocsr()
        c.a[: m.nnz], c.ia[: n + 1], c.ja[: m.nnz] = m.data, m.indptr + 1, m.indices + 1
        kernel = lambda x, y: _sparsetools.csr_matvec(n, n, m.indptr, m.indices, m.data, x, y)
        product = tarnex.zgcrsv
    else:
        m = A.tocsc()
        c.a[: m.nnz], c.ja[: n + 1], c.ia[: m.nnz] = m.data, m.indptr + 1, m.indices + 1
        kernel = lambda x, y: _sparsetools.csc_matvec(n, n, m.indptr, m.indices, m.data, x, y)
        product = tarnex.zgccsv
    c.n[()] = n
    return product, m, kernel


def plain_reference(layout, m, x):
    """The layout's loop, one rounding per operation, in NumPy scalars."""
    n = m.shape[0]
    y = np.zeros(n, complex)
    def madd(acc, a, b):
        return complex(acc.real + (a.real * b.real - a.imag * b.imag),
                       acc.imag + (a.real * b.imag + a.imag * b.real))
    if layout == "coo":
        for v, r, c in zip(m.data.tolist(), m.row.tolist(), m.col.tolist()):
            y[r] = madd(y[r], v, x[c])
    elif layout == "csr":
        for i in range(n):
            acc = 0j
            for k in range(m.indptr[i], m.indptr[i + 1]):
                acc = madd(acc, m.data[k], x[m.indices[k]])
            y[i] = acc
    else:
        for j in range(n):
            for k in range(m.indptr[j], m.indptr[j + 1]):
                r = m.indices[k]
                y[r] = madd(y[r], m.data[k], x[j])
    return y


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    example = sp.coo_matrix(
        (np.array([1 + 1j, 2, 3j, -1, 4 - 2j]), ([0, 0, 1, 2, 2], [0, 2, 1, 0, 2])), shape=(3, 3))
    n = 10000
    rows = rng.integers(0, n, 50000)
    cols = rng.integers(0, n, 50000)
    vals = rng.standard_normal(50000) + 1j * rng.standard_normal(50000)
    big = sp.coo_matrix((vals, (rows, cols)), shape=(n, n))  # duplicates kept in COO

    print("%-10s %-4s %12s %12s %7s %12s %7s %5s" % (
        "case", "fmt", "tarnex (us)", "A@x (us)", "ratio", "kernel (us)", "ratio", "bits"))
    for name, A in (("n=3", example), ("nnz=50000", big)):
        x = rng.standard_normal(A.shape[0]) + 1j * rng.standard_normal(A.shape[0])
        for layout in ("coo", "csr", "csc"):
            product, m, kernel = load(layout, A)
            y = np.zeros(A.shape[0], complex)
            product(x, y)
            same = np.array_equal(y.view(np.uint64), plain_reference(layout, m, x).view(np.uint64))
            yk = np.zeros(A.shape[0], complex)
            ours = best(lambda: product(x, y), args.repeat)
            at = best(lambda: m @ x, args.repeat)
            def run_kernel():
                yk[:] = 0
                kernel(x, yk)
            kern = best(run_kernel, args.repeat)
            print("%-10s %-4s %12.3f %12.3f %7.2f %12.3f %7.2f %5s" % (
                name, layout, ours * 1e6, at * 1e6, ours / at, kern * 1e6, ours / kern,
                "yes" if same else "NO"))


if __name__ == "__main__":
    main()
