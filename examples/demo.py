"""Demo: y = H*x for a 2-D lattice Hamiltonian in each of the store's layouts.

H is the tight-binding Hamiltonian of an L x L square lattice in a uniform
magnetic field (Peierls phases on the vertical bonds), with a random on-site
potential: a complex Hermitian matrix of L*L rows and about 5 entries per row.
The store is filled from SciPy's COO, CSR and CSC forms of H; each product is
checked against SciPy's own product and timed beside it (SciPy's `A @ x`;
a ratio below 1 means tarnex is faster).
"""
import argparse
import timeit

import numpy as np
import scipy.sparse as sp

import tarnex


def lattice_hamiltonian(L, flux=0.05, disorder=1.0, seed=0):
    rng = np.random.default_rng(seed)
    idx = np.arange(L * L).reshape(L, L)  # site (row r, column c)
    rows, cols, vals = [], [], []

    def bond(a, b, t):
        rows.extend([a, b])
        cols.extend([b, a])
        vals.extend([t, np.conj(t)])

    for r in range(L):
        for c in range(L):
            if c + 1 < L:
                bond(idx[r, c], idx[r, c + 1], -1.0)
            if r + 1 < L:
                bond(idx[r, c], idx[r + 1, c], -np.exp(2j * np.pi * flux * c))
    onsite = disorder * rng.uniform(-1, 1, L * L)
    rows.extend(range(L * L))
    cols.extend(range(L * L))
    vals.extend(onsite)
    return sp.coo_matrix((np.array(vals, complex), (rows, cols)), shape=(L * L, L * L))


def load(layout, H):
    """Writes H into the store in the given layout; returns the matching product."""
    c = tarnex.cmat
    n = H.shape[0]
    if layout == "coordinate":
        m = H.tocoo()
        c.a[: m.nnz] = m.data
        c.ia[: m.nnz] = m.row + 1
        c.ja[: m.nnz] = m.col + 1
        c.nz[()] = m.nnz
        product = tarnex.zgcoov
    elif layout == "compressed row":
        m = H.tocsr()
        c.a[: m.nnz] = m.data
        c.ia[: n + 1] = m.indptr + 1
        c.ja[: m.nnz] = m.indices + 1
        product = tarnex.zgcrsv
    else:
        m = H.tocsc()
        c.a[: m.nnz] = m.data
        c.ja[: n + 1] = m.indptr + 1
        c.ia[: m.nnz] = m.indices + 1
        product = tarnex.zgccsv
    c.n[()] = n
    return product, m


def best_times(f, g, rounds=50):
    """Minimum time per call of f and of g over interleaved rounds."""
    calls = [max(1, int(2e-4 / max(min(timeit.repeat(h, number=1, repeat=3)), 1e-8)))
             for h in (f, g)]
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, h in enumerate((f, g)):
            best[i] = min(best[i], timeit.timeit(h, number=calls[i]) / calls[i])
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=64, help="lattice side L (L*L rows)")
    args = parser.parse_args()

    H = lattice_hamiltonian(args.side)
    n = H.shape[0]
    rng = np.random.default_rng(1)
    x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    print("2-D lattice Hamiltonian: %d rows, %d stored entries (store capacity 50000)"
          % (n, H.nnz))
    print("%-18s %14s %12s %12s %12s" % ("layout", "max rel. diff", "tarnex (us)", "A @ x (us)",
                                         "tarnex/A@x"))
    ok = True
    for layout in ("coordinate", "compressed row", "compressed column"):
        product, m = load(layout, H)
        y = np.empty(n, complex)
        product(x, y)
        ref = m @ x
        diff = np.max(np.abs(y - ref)) / np.max(np.abs(ref))
        ok &= diff < 1e-14
        ours, theirs = best_times(lambda: product(x, y), lambda: m @ x)
        print("%-18s %14.2e %12.1f %12.1f %12.2f" % (layout, diff, ours * 1e6, theirs * 1e6,
                                                     ours / theirs))
    print("agreement with SciPy:", "yes" if ok else "NO")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
