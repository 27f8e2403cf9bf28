"""Markov chains for the uniformisation benchmark, and their exact references.

Three chains, each a transposed generator A = Q^T acting on a column of
probabilities, started from one state:
  tandem       two M/M/1 queues in tandem, capacity 80 each (6,561 states):
               arrivals at rate 1 into the first queue (lost when it is
               full), service 1.5 moving a customer to the second queue
               (blocked while that one is full), service 1.2 out of the
               second; from the empty system, 30 times up to t = 200.
  birth-death  10^5 states, birth rate 1, death rate 1.1, from state 0,
               50 times up to t = 500.
  stiff        400 states on a ring with two random chords each, rates
               10^u with u uniform in [-3, 3] (6 orders of magnitude); from
               state 0, 10 times up to t = 20.
  stiff line   400 states in a line, each birth and death rate 10^u with u
               uniform in [-3, 3]; from state 0, 10 times up to t = 20 (the
               slow links hold back the mass: probabilities down to 1e-100).

The reference is uniformisation in long double (64-bit mantissa) with the
Poisson window's tails below 1e-120, its own code (weights by their ratios
from the mode, products by np.add.reduceat over the rows).

Rows of the error table: the largest relative error |p - p_exact| / p_exact
over all times and states whose exact probability falls in each band.
"""
import math
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from cases import birth_death, generator, tandem  # noqa: E402 - the test problems shared with tests/

BANDS = [(1e-3, 1.0), (1e-6, 1e-3), (1e-9, 1e-6), (1e-12, 1e-9), (1e-15, 1e-12),
         (1e-20, 1e-15), (1e-30, 1e-20), (1e-50, 1e-30), (1e-100, 1e-50)]


def stiff(n=400, spread=6.0, seed=3):
    rng = np.random.RandomState(seed)
    k = np.arange(n)
    src = np.r_[k, k, rng.randint(0, n, 2 * n)]
    dst = np.r_[(k + 1) % n, (k - 1) % n, rng.randint(0, n, 2 * n)]
    keep = src != dst
    src, dst = src[keep], dst[keep]
    rates = 10.0 ** (spread * (rng.rand(src.size) - 0.5))
    return generator(n, src, dst, rates)


def stiff_line(n=400, spread=6.0, seed=3):
    rng = np.random.RandomState(seed)
    k = np.arange(n - 1)
    rates = 10.0 ** (spread * (rng.rand(2 * (n - 1)) - 0.5))
    return generator(n, np.r_[k, k + 1], np.r_[k + 1, k], rates)


def cases():
    """(name, A, v, times)."""
    a = tandem(80)
    v = np.zeros(a.shape[0]); v[0] = 1.0
    yield "tandem", a, v, np.linspace(0.0, 200.0, 31)[1:]
    a = birth_death(100000)
    v = np.zeros(a.shape[0]); v[0] = 1.0
    yield "birth-death", a, v, np.linspace(0.0, 500.0, 51)[1:]
    a = stiff()
    v = np.zeros(a.shape[0]); v[0] = 1.0
    yield "stiff", a, v, np.linspace(0.0, 20.0, 11)[1:]
    a = stiff_line()
    v = np.zeros(a.shape[0]); v[0] = 1.0
    yield "stiff line", a, v, np.linspace(0.0, 20.0, 11)[1:]


# -- reference: uniformisation in long double --------------------------------------

def _weights_ld(a, tiny):
    """pois(k; a) for k in [lo, hi] (long double), relative weights below
    `tiny` times the mode's dropped."""
    ld = np.longdouble
    mode = int(math.floor(a))
    ws = {mode: ld(1)}
    w, k = ld(1), mode
    while True:
        w = w * ld(a) / ld(k + 1)
        k += 1
        ws[k] = w
        if w < tiny and k > a:
            break
    w, k = ld(1), mode
    while k > 0:
        w = w * ld(k) / ld(a)
        k -= 1
        ws[k] = w
        if w < tiny:
            break
    lo, hi = min(ws), max(ws)
    arr = np.array([ws[i] for i in range(lo, hi + 1)], dtype=ld)
    return lo, arr / arr.sum()


def reference(A, v, times, tiny=1e-120):
    """exp(t A) v for each time, by uniformisation in long double."""
    ld = np.longdouble
    A = sp.csr_matrix(A)
    n = A.shape[0]
    lam = -float(A.diagonal().min())
    rows = np.repeat(np.arange(n), np.diff(A.indptr))
    data = A.data.astype(ld) / ld(lam)
    on = rows == A.indices
    # The chain's generator: each diagonal entry minus the sum of its
    # column's off-diagonal rates (in long double), not the rounded one.
    off = np.zeros(n, dtype=ld)
    np.add.at(off, A.indices[~on], data[~on])
    data[on] = ld(1) - off[rows[on]]
    indptr, indices = A.indptr, A.indices
    # every row holds its diagonal entry (A has it), so reduceat sees no empty row
    assert np.all(np.diff(indptr) > 0)

    def product(x):
        return np.add.reduceat(data * x[indices], indptr[:-1])

    wins = [_weights_ld(lam * t, ld(tiny)) for t in times]
    top = max(lo + w.size - 1 for lo, w in wins)
    out = np.zeros((len(times), n), dtype=ld)
    x = np.asarray(v, dtype=ld)
    for k in range(top + 1):
        for i, (lo, w) in enumerate(wins):
            if lo <= k < lo + w.size:
                out[i] += w[k - lo] * x
        if k < top:
            x = product(x)
    return out


def band_errors(y, ref):
    """Largest relative error in each band of exact probability (None: empty)."""
    y = np.asarray(y, dtype=np.longdouble)
    errs = []
    for lo, hi in BANDS:
        m = (ref > lo) & (ref <= hi)
        if not m.any():
            errs.append(None)
        else:
            errs.append(float(np.max(np.abs(y[m] - ref[m]) / ref[m])))
    return errs


def timed(func, rounds):
    ts = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        out = func()
        ts.append(time.perf_counter() - t0)
    ts.sort()
    return ts[len(ts) // 2], out


# -- the benchmark ----------------------------------------------------------------

def _ours():
    """The function (A, v, times) -> states through the package: expm_multiply
    with markov=True where the package has it, else the uniformisation
    itself."""
    import tarnex_tools
    from tarnex_tools._markov import Uniformisation

    def direct(A, v, times):
        return Uniformisation(A)(v, times)[0]

    def through(A, v, times):
        return tarnex_tools.expm_multiply(A, v, times, markov=True)

    probe = generator(2, [0, 1], [1, 0], [1.0, 2.0])
    try:
        through(probe, np.array([1.0, 0.0]), np.array([1.0]))
    except TypeError:
        return "Uniformisation", direct
    return "expm_multiply(markov=True)", through


def run(rounds=3):
    """Prints, for each chain, the times of ours and of SciPy's
    expm_multiply (median of `rounds`), the negative entries, the largest
    |sum - 1| and the largest relative error in each band of exact
    probability."""
    import scipy.sparse.linalg as spla
    label, ours = _ours()
    print("Markov chains: %s beside scipy.sparse.linalg.expm_multiply (interval form), "
          "one thread, median of %d" % (label, rounds))
    for name, A, v, times in cases():
        lam_t = -A.diagonal().min() * times.max()
        t_ours, y = timed(lambda: ours(A, v, times), rounds)
        t_peer, z = timed(lambda: spla.expm_multiply(A, v, start=0.0, stop=times[-1],
                                                     num=times.size + 1, endpoint=True)[1:],
                          rounds)
        ref = reference(A, v, times)
        print("\n%s: n = %d, %d times up to %g, Lambda t = %.3g" % (
            name, A.shape[0], times.size, times[-1], lam_t))
        print("  %-14s %12s %12s" % ("", "ours", "scipy"))
        print("  %-14s %12.3f %12.3f   ratio %.3f" % ("time s", t_ours, t_peer, t_ours / t_peer))
        print("  %-14s %12d %12d" % ("negatives", (y < 0).sum(), (z < 0).sum()))
        print("  %-14s %12.1e %12.1e" % ("max |sum-1|", np.abs(y.sum(axis=1) - 1).max(),
                                         np.abs(z.sum(axis=1) - 1).max()))
        for (lo, hi), e1, e2 in zip(BANDS, band_errors(y, ref), band_errors(z, ref)):
            if e1 is None:
                continue
            print("  (%.0e, %.0e] %12.1e %12.1e" % (lo, hi, e1, e2))
