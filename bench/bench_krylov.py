"""tarnex_tools.expm_multiply beside scipy.sparse.linalg.expm_multiply.

Two cases on a 100 x 100 grid (n = 10^4, 49,600 stored entries):
  hermitian  psi(t) = exp(-i t H) psi(0), H the square-lattice Hamiltonian
             with hopping -1, a magnetic flux of 0.1 quantum per plaquette
             (Peierls phases, Landau gauge) and on-site disorder in
             [-0.5, 0.5]; t chosen so that ||t H||_1 = 100.
  nonnormal  u(t) = exp(t A) u(0), A the convection-diffusion operator
             eps Laplacian - w . grad on the unit square (Dirichlet), central
             differences, wind w = (1, 1) scaled to cell Peclet number
             |w_i| h / eps = 1; t chosen so that ||t A||_1 = 50.
Both start from the same random unit vector.  The errors are relative to
an exact reference: for the Hamiltonian a Chebyshev expansion (Bessel
coefficients down to 1e-18) over the Gershgorin interval, with scipy's
products; for the convection-diffusion operator, a Kronecker sum
A = I (x) D + D (x) I, exp(t A) u = exp(t D) U exp(t D)^T with the 100 x 100
exponential from scipy.linalg.expm.

Timing: several rounds, each timing ours and then expm_multiply(t*A, v)
(the matrix t*A formed outside the timing); the table gives the median of
each and the median of the per-round ratios.  Ours includes loading the
matrix into the store and the Hermitian test.  One BLAS thread
(OPENBLAS_NUM_THREADS=1 is set before NumPy loads).

Then the Markov chains of bench/markov_cases.py (uniformisation beside
expm_multiply: times, negative entries, mass and the largest relative
error by band of the exact probability).

Usage: python bench/bench_krylov.py [rounds] [krylov|markov]   (both
sections by default; the module from $TARNEX_BUILD_DIR, default build/, and
tarnex_tools from this checkout).
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg  # noqa: E402
import scipy.special  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
import tarnex_tools  # noqa: E402

SIDE = 100


def lattice_hamiltonian(side, flux=0.1, disorder=1.0, seed=1):
    rng = np.random.RandomState(seed)
    n = side * side
    site = np.arange(n).reshape(side, side)
    x = np.repeat(np.arange(side), side).reshape(side, side)
    rows = np.r_[site[:-1, :].ravel(), site[:, :-1].ravel()]
    cols = np.r_[site[1:, :].ravel(), site[:, 1:].ravel()]
    vals = np.r_[-np.ones(side * (side - 1)),
                 -np.exp(2j * np.pi * flux * x[:, :-1].ravel())]
    up = sp.coo_matrix((vals, (rows, cols)), shape=(n, n))
    onsite = sp.diags(disorder * (rng.rand(n) - 0.5))
    return (up + up.conj().T + onsite).tocsr()


def convection_diffusion_1d(side, peclet=1.0, eps=1.0):
    h = 1.0 / (side + 1)
    w = peclet * eps / h
    diff, conv = eps / h ** 2, w / (2 * h)
    return sp.diags([(diff + conv) * np.ones(side - 1), -2 * diff * np.ones(side),
                     (diff - conv) * np.ones(side - 1)], [-1, 0, 1]).tocsr()


def chebyshev_reference(h, v, t):
    """exp(-i t H) v by a Chebyshev series over [-b, b], b = ||H||_1."""
    b = abs(h).sum(axis=0).max()
    x = t * b
    k = int(x + 40 * x ** (1.0 / 3) + 60)
    coef = scipy.special.jv(np.arange(k), x)
    hs = (h / b).tocsr()
    prev, cur = v, hs @ v
    acc = coef[0] * prev + 2 * (-1j) * coef[1] * cur
    for j in range(2, k):
        prev, cur = cur, 2 * (hs @ cur) - prev
        acc += 2 * (-1j) ** j * coef[j] * cur
        if abs(coef[j]) < 1e-18 and j > x:
            break
    return acc


def cases():
    rng = np.random.RandomState(0)
    v = rng.randn(SIDE * SIDE) + 1j * rng.randn(SIDE * SIDE)
    v /= np.linalg.norm(v)

    h = lattice_hamiltonian(SIDE)
    th = 100.0 / abs(h).sum(axis=0).max()
    yield ("hermitian", h, -1j * th, v, chebyshev_reference(h, v, th))

    d = convection_diffusion_1d(SIDE)
    a = (sp.kron(sp.identity(SIDE), d) + sp.kron(d, sp.identity(SIDE))).tocsr()
    ta = 50.0 / abs(a).sum(axis=0).max()
    e = scipy.linalg.expm(ta * d.toarray())
    # a = I (x) D + D (x) I acts on v reshaped row-major as D U + U D^T.
    ref = (e @ v.reshape(SIDE, SIDE) @ e.T).ravel()
    yield ("nonnormal", a, ta, v, ref)


def main(rounds):
    print("n = %d, one BLAS thread, median of %d rounds" % (SIDE * SIDE, rounds))
    print("%-10s %7s %10s %10s %7s %10s %10s %10s" % (
        "case", "||tA||1", "ours ms", "scipy ms", "ratio", "err ours", "err scipy", "ours-scipy"))
    for name, a, t, v, ref in cases():
        ta = (t * a).tocsr()
        ours, peer, ratios = [], [], []
        for _ in range(rounds):
            t0 = time.perf_counter()
            y = tarnex_tools.expm_multiply(a, v, t)
            t1 = time.perf_counter()
            z = scipy.sparse.linalg.expm_multiply(ta, v)
            t2 = time.perf_counter()
            ours.append(t1 - t0)
            peer.append(t2 - t1)
            ratios.append((t1 - t0) / (t2 - t1))
        nref = np.linalg.norm(ref)
        print("%-10s %7.1f %10.2f %10.2f %7.3f %10.1e %10.1e %10.1e" % (
            name, abs(ta).sum(axis=0).max(), 1e3 * statistics.median(ours),
            1e3 * statistics.median(peer), statistics.median(ratios),
            np.linalg.norm(y - ref) / nref, np.linalg.norm(z - ref) / nref,
            np.linalg.norm(y - z) / np.linalg.norm(z)))


def markov(rounds):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import markov_cases
    markov_cases.run(rounds)


if __name__ == "__main__":
    args = sys.argv[1:]
    which = [a for a in args if a in ("krylov", "markov")] or ["krylov", "markov"]
    numbers = [int(a) for a in args if a.isdigit()]
    if "krylov" in which:
        main(numbers[0] if numbers else 7)
    if "markov" in which:
        markov(numbers[0] if numbers else 3)
