"""Time per call of the three products, beside SciPy, on one thread.

Matrices: the 3x3 worked example, and three of order 10,000 with about
50,000 stored entries: a random pattern (coordinate entries in random
order, duplicates kept), a 2-D lattice of 100 x 100 sites (five-point
hopping with a magnetic phase) and a banded matrix with five diagonals
(both with coordinate entries row by row).

Candidates, for each matrix and layout:
  python  the product from Python (tarnex.zgcoov / zgcrsv / zgccsv)
  native  the exported product (zgcoov_ ...) called through ctypes
  kernel  SciPy's kernel for the layout (scipy.sparse._sparsetools), with
          the zeroing of y that `A @ x` does
  A@x     SciPy's `A @ x`
Each round first times the clock probe (a fixed chain of dependent integer
adds in Python), then each candidate in turn: run untimed for `--warm` ms
(so that its own data is in the caches and the core's clock has settled
after the previous candidate), then a timed batch of calls (about 50 us).
The table gives, in microseconds per call, each candidate's minimum over the
rounds; then the median over rounds of the ratios taken within a round
(python/kernel, native/kernel, python/native, python/A@x: below 1 is
faster); then the probe's median in microseconds and its spread over the
rounds (90th over 10th percentile, in percent above 1): a quiet run shows a
spread of a few percent, a loaded or clock-changing one more.  Last, whether
the bits of our result equal those of the model of the products in Python
floats (tests/python/product_model.py, "model") and of SciPy's kernel
("scipy").
"""
import argparse
import ctypes
import os
import sys
import time
import timeit

import numpy as np
import scipy.sparse as sp
from scipy.sparse import _sparsetools

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
import tarnex  # noqa: E402
from product_model import model_arrays  # noqa: E402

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


ROUTINE = {"coo": "zgcoov", "csr": "zgcrsv", "csc": "zgccsv"}


def load(layout, A):
    """Puts A into the store in `layout`; returns what the store holds
    (a, ia, ja, nz: 1-based, from position 1), SciPy's matrix and its kernel."""
    c = tarnex.cmat
    n = A.shape[0]
    if layout == "coo":
        m = A
        a, ia, ja, nz = m.data, m.row + 1, m.col + 1, m.nnz
        kernel = lambda x, y: _sparsetools.coo_matvec(m.nnz, m.row, m.col, m.data, x, y)
    elif layout == "csr":
        m = A.tocsr()
        a, ia, ja, nz = m.data, m.indptr + 1, m.indices + 1, 0
        kernel = lambda x, y: _sparsetools.csr_matvec(n, n, m.indptr, m.indices, m.data, x, y)
    else:
        m = A.tocsc()
        a, ia, ja, nz = m.data, m.indices + 1, m.indptr + 1, 0
        kernel = lambda x, y: _sparsetools.csc_matvec(n, n, m.indptr, m.indices, m.data, x, y)
    c.a[: len(a)], c.ia[: len(ia)], c.ja[: len(ja)] = a, ia, ja
    c.nz[()] = nz
    c.n[()] = n
    return (a, ia, ja, nz), m, kernel


def probe(adds=20000):
    """Seconds for a fixed chain of dependent integer adds: a measure of the
    core's speed at the moment."""
    t0 = time.perf_counter()
    v = 0
    for i in range(adds):
        v += i
    return time.perf_counter() - t0


def rounds_of(candidates, rounds, warm):
    """Per round, the probe and each candidate's time per call (seconds)."""
    numbers = []
    for f in candidates:
        once = min(timeit.repeat(f, number=1, repeat=5))
        numbers.append(max(2, int(5e-5 / max(once, 1e-8))))
    probes, times = [], [[] for _ in candidates]
    for _ in range(rounds):
        probes.append(probe())
        for i, f in enumerate(candidates):
            until = time.perf_counter() + warm
            f()
            while time.perf_counter() < until:
                f()
            times[i].append(timeit.timeit(f, number=numbers[i]) / numbers[i])
    return np.array(probes), [np.array(t) for t in times]


def same_bits(u, v):
    return np.array_equal(np.asarray(u).view(np.uint64), np.asarray(v).view(np.uint64))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--warm", type=float, default=3.0, help="milliseconds (default 3)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print("%-8s %-4s | %8s %8s %8s %8s | %7s %7s %7s %7s | %7s %6s | %5s %5s" % (
        "matrix", "fmt", "python", "native", "kernel", "A@x", "py/kern", "nat/krn", "py/nat",
        "py/A@x", "probe", "spread", "model", "scipy"))
    for name, A in matrices(rng):
        n = A.shape[0]
        x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        for layout in ("coo", "csr", "csc"):
            (a, ia, ja, nz), m, kernel = load(layout, A)
            product = getattr(tarnex, ROUTINE[layout])
            native = NATIVE[layout]
            y, yn, yk = (np.zeros(n, complex) for _ in range(3))
            xp, ynp = x.ctypes.data, yn.ctypes.data

            def run_kernel():
                yk[:] = 0
                kernel(x, yk)
            product(x, y)
            native(xp, ynp)
            run_kernel()
            want = model_arrays(ROUTINE[layout], a, ia, ja, n, nz, x, np.zeros(n, complex))
            model_ok = same_bits(y, want) and same_bits(y, yn)
            scipy_ok = same_bits(y, yk)
            probes, (py, nat, kern, at) = rounds_of(
                [lambda: product(x, y), lambda: native(xp, ynp), run_kernel, lambda: m @ x],
                args.rounds, args.warm * 1e-3)
            p10, p50, p90 = np.percentile(probes, [10, 50, 90])
            print("%-8s %-4s | %8.2f %8.2f %8.2f %8.2f | %7.3f %7.3f %7.3f %7.3f | %7.0f %5.0f%% | %5s %5s"
                  % (name, layout, py.min() * 1e6, nat.min() * 1e6, kern.min() * 1e6,
                     at.min() * 1e6, np.median(py / kern), np.median(nat / kern),
                     np.median(py / nat), np.median(py / at), p50 * 1e6, (p90 / p10 - 1) * 100,
                     "yes" if model_ok else "NO", "yes" if scipy_ok else "NO"))
    print("(minimum microseconds per call; ratios: median over rounds of the ratio within a round;"
          " native includes ctypes' call overhead)")


if __name__ == "__main__":
    main()
