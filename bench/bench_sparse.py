"""Time per call of the three products, beside SciPy, on one thread.

Matrices: the 3x3 worked example, and three of order 10,000 with about
50,000 stored entries: a random pattern (coordinate entries in random
order, duplicates kept), a 2-D lattice of 100 x 100 sites (five-point
hopping with a magnetic phase) and a banded matrix with five diagonals
(both with coordinate entries row by row).

For each matrix and layout, in microseconds per call:
  python  the product from Python (tarnex.zgcoov / zgcrsv / zgccsv)
  native  the exported product (zgcoov_ ...) called through ctypes
  kernel  SciPy's kernel for the layout (scipy.sparse._sparsetools), with
          the zeroing of y that `A @ x` does
  A@x     SciPy's `A @ x`
then the ratios python/kernel, python/native and python/A@x (below 1 is
faster), and whether the bits of our result equal those of a plain loop in
Python floats ("loop") and of SciPy's kernel ("scipy").  Every time is the
minimum over interleaved rounds: each round times every candidate once,
after an untimed call that brings its own data into the caches.
"""
import argparse
import ctypes
import os
import sys
import timeit

import numpy as np
import scipy.sparse as sp
from scipy.sparse import _sparsetools

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
import tarnex  # noqa: E402

LIB = ctypes.CDLL(tarnex.__file__)
NATIVE = {"coo": LIB.zgcoov_, "csr": LIB.zgcrsv_, "csc": LIB.zgccsv_}
for f in NATIVE.values():
    f.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    f.restype = None


def matrices(rng):
    example = sp.coo_matrix(
        (np.array([1 + 1j, 2, 3j, -1, 4 - 2j]), ([0, 0, 1, 2, 2], [0, 2, 1, 0, 2])), shape=(3, 3))
    yield "n=3", example

    n, nnz = 10000, 50000
    rows, cols = rng.integers(0, n, nnz), rng.integers(0, n, nnz)
    vals = rng.standard_normal(nnz) + 1j * rng.standard_normal(nnz)
    yield "random", sp.coo_matrix((vals, (rows, cols)), shape=(n, n))

    side = 100
    site = np.arange(side * side).reshape(side, side)
    phase = np.exp(2j * np.pi * 0.1 * np.arange(side))[:, None] * np.ones((1, side))
    r, c, v = [site.ravel()], [site.ravel()], [4.0 + rng.standard_normal(side * side)]
    for src, dst, hop in ((site[:, :-1], site[:, 1:], -phase[:, :-1]),
                          (site[:-1, :], site[1:, :], -np.ones((side - 1, side)))):
        r += [src.ravel(), dst.ravel()]
        c += [dst.ravel(), src.ravel()]
        v += [hop.ravel(), np.conj(hop).ravel()]
    yield "lattice", by_rows(sp.coo_matrix(
        (np.concatenate(v), (np.concatenate(r), np.concatenate(c))), shape=(side * side,) * 2))

    diags = [rng.standard_normal(n) + 1j * rng.standard_normal(n) for _ in range(5)]
    yield "banded", by_rows(sp.diags([d[: n - abs(k)] for d, k in zip(diags, range(-2, 3))],
                                     range(-2, 3), shape=(n, n), format="coo"))


def by_rows(A):
    """The coordinate entries of A, row after row (columns increasing)."""
    m = A.tocsr().tocoo()
    return sp.coo_matrix((m.data, (m.row, m.col)), shape=m.shape)


def load(layout, A):
    """Puts A into the store in `layout`; returns the matrix SciPy uses and its kernel."""
    c = tarnex.cmat
    n = A.shape[0]
    if layout == "coo":
        m = A
        c.a[: m.nnz], c.ia[: m.nnz], c.ja[: m.nnz] = m.data, m.row + 1, m.col + 1
        c.nz[()] = m.nnz
        kernel = lambda x, y: _sparsetools.coo_matvec(m.nnz, m.row, m.col, m.data, x, y)
    elif layout == "csr":
        m = A.tocsr()
        c.a[: m.nnz], c.ia[: n + 1], c.ja[: m.nnz] = m.data, m.indptr + 1, m.indices + 1
        kernel = lambda x, y: _sparsetools.csr_matvec(n, n, m.indptr, m.indices, m.data, x, y)
    else:
        m = A.tocsc()
        c.a[: m.nnz], c.ja[: n + 1], c.ia[: m.nnz] = m.data, m.indptr + 1, m.indices + 1
        kernel = lambda x, y: _sparsetools.csc_matvec(n, n, m.indptr, m.indices, m.data, x, y)
    c.n[()] = n
    return m, kernel


def plain_loop(layout, m, x):
    """The layout's loop in Python floats, one rounding per operation."""
    n = m.shape[0]
    y = [0j] * n

    def madd(acc, a, b):
        return complex(acc.real + (a.real * b.real - a.imag * b.imag),
                       acc.imag + (a.real * b.imag + a.imag * b.real))
    data, xs = m.data.tolist(), x.tolist()
    if layout == "coo":
        for v, r, c in zip(data, m.row.tolist(), m.col.tolist()):
            y[r] = madd(y[r], v, xs[c])
        return np.array(y)
    ptr, idx = m.indptr.tolist(), m.indices.tolist()
    for j in range(n):
        acc = 0j
        for k in range(ptr[j], ptr[j + 1]):
            if layout == "csr":
                acc = madd(acc, data[k], xs[idx[k]])
            else:
                y[idx[k]] = madd(y[idx[k]], data[k], xs[j])
        if layout == "csr":
            y[j] = acc
    return np.array(y)


def interleaved_minimums(candidates, rounds):
    """Minimum time per call of each candidate over `rounds` rounds.

    In each round every candidate runs once untimed (so that its own data,
    not the previous candidate's, is in the caches, as in a loop of calls)
    and then a short timed batch of at least two calls (about 50 us), so
    that the minimum finds rounds that ran undisturbed on a busy machine."""
    numbers = []
    for f in candidates:
        once = min(timeit.repeat(f, number=1, repeat=5))
        numbers.append(max(2, int(5e-5 / max(once, 1e-8))))
    best = [float("inf")] * len(candidates)
    for _ in range(rounds):
        for i, f in enumerate(candidates):
            f()
            best[i] = min(best[i], timeit.timeit(f, number=numbers[i]) / numbers[i])
    return best


def same_bits(u, v):
    return np.array_equal(np.asarray(u).view(np.uint64), np.asarray(v).view(np.uint64))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=150)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print("%-8s %-4s %9s %9s %9s %9s %8s %8s %8s %5s %5s" % (
        "matrix", "fmt", "python", "native", "kernel", "A@x", "py/kern", "py/nat", "py/A@x",
        "loop", "scipy"))
    for name, A in matrices(rng):
        n = A.shape[0]
        x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        for layout in ("coo", "csr", "csc"):
            m, kernel = load(layout, A)
            product = getattr(tarnex, {"coo": "zgcoov", "csr": "zgcrsv", "csc": "zgccsv"}[layout])
            native = NATIVE[layout]
            y, yn, yk = (np.zeros(n, complex) for _ in range(3))
            xp, ynp = x.ctypes.data, yn.ctypes.data

            def run_kernel():
                yk[:] = 0
                kernel(x, yk)
            product(x, y)
            native(xp, ynp)
            run_kernel()
            loop_ok = same_bits(y, plain_loop(layout, m, x)) and same_bits(y, yn)
            scipy_ok = same_bits(y, yk)
            py, nat, kern, at = interleaved_minimums(
                [lambda: product(x, y), lambda: native(xp, ynp), run_kernel, lambda: m @ x],
                args.rounds)
            print("%-8s %-4s %9.2f %9.2f %9.2f %9.2f %8.2f %8.2f %8.2f %5s %5s" % (
                name, layout, py * 1e6, nat * 1e6, kern * 1e6, at * 1e6, py / kern, py / nat,
                py / at, "yes" if loop_ok else "NO", "yes" if scipy_ok else "NO"))
    print("(times in microseconds per call; native includes ctypes' call overhead)")


if __name__ == "__main__":
    main()
