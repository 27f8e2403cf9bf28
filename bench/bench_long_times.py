"""Long times: exp(-i t H) v at |t| ||H|| = 10^3, 10^5 and 10^7.

For each case: the products, the time and the error against an independent
reference, for tarnex_tools.expm_multiply and SciPy's expm_multiply side by
side; beside them the products of a Chebyshev expansion with the exact
spectral interval at the same accuracy (the degree its Bessel coefficients
need, segment by segment as the run splits them), and the rounding floor
eps |t| ||H||.

References, computed in long double (numpy.longdouble, 64-bit mantissa):
  lattice  the square lattice with open boundaries, H = H_1 x I + I x H_1:
           its eigenvectors are sine waves, so exp(-i t H) v is two sine
           transforms and a phase, evaluated in long double;
  chain    a Heisenberg XXZ chain (Delta = 0.5, open, the S_z = 0 sector):
           a Chebyshev expansion in long double (CSR products written with
           NumPy's long double arithmetic), on the exact interval from a
           double eigendecomposition widened by 1e-9.

    python bench/bench_long_times.py                # the default cases
    python bench/bench_long_times.py --quick        # 10^3 and 10^5 only
SciPy is timed where it takes less than about a minute (its products grow
as ||t H||_1; at 10^7 it is not run).  One thread: set OPENBLAS_NUM_THREADS=1.
"""
import argparse
import itertools
import math
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402
from scipy.special import jv  # noqa: E402

import tarnex_tools  # noqa: E402
from tarnex_tools import _chebyshev  # noqa: E402

EPS = np.finfo(float).eps
LD = np.longdouble


def chain_1d(side):
    return sp.diags([-np.ones(side - 1), -np.ones(side - 1)], [-1, 1]).tocsr()


def lattice(side):
    h1 = chain_1d(side)
    eye = sp.identity(side, format="csr")
    return (sp.kron(h1, eye) + sp.kron(eye, h1)).tocsr()


def lattice_reference(side, v, t):
    """exp(-i t H) v for the open square lattice, in long double."""
    k = np.arange(1, side + 1, dtype=LD)
    pi = LD(np.pi)
    # H_1's eigenvalues -2 cos(k pi / (side + 1)), eigenvectors sin(j k pi / (side + 1))
    lam = -2 * np.cos(k * pi / (side + 1))
    s = np.sqrt(LD(2) / (side + 1)) * np.sin(np.outer(k, k) * pi / (side + 1))
    V = v.reshape(side, side)
    re, im = V.real.astype(LD), V.imag.astype(LD)
    phase = -(lam[:, None] + lam[None, :]) * LD(t)
    c, sn = np.cos(phase), np.sin(phase)

    def fwd(x):
        return s.dot(x).dot(s)
    a, b = fwd(re), fwd(im)
    a, b = a * c - b * sn, a * sn + b * c
    return (fwd(a) + 1j * fwd(b)).ravel(), float(np.abs(lam).max() * 2)


def xxz_chain(sites, delta=0.5):
    states = [s for s in range(1 << sites) if bin(s).count("1") == sites // 2]
    index = {s: i for i, s in enumerate(states)}
    rows, cols, vals = [], [], []
    for i, s in enumerate(states):
        diag = 0.0
        for b in range(sites - 1):
            up1, up2 = (s >> b) & 1, (s >> (b + 1)) & 1
            diag += delta * (0.25 if up1 == up2 else -0.25)
            if up1 != up2:
                rows.append(i)
                cols.append(index[s ^ (3 << b)])
                vals.append(0.5)
        rows.append(i)
        cols.append(i)
        vals.append(diag)
    n = len(states)
    return sp.csr_matrix((vals, (rows, cols)), shape=(n, n))


def chebyshev_long_double(h, v, t, lo, hi):
    """exp(-i t H) v by a Chebyshev expansion in long double on [lo, hi]."""
    c, rho = LD(lo + hi) / 2, LD(hi - lo) / 2
    z = float(abs(t) * (hi - lo) / 2)
    k = int(z + 12 * (z + 1) ** (1 / 3.0) + 60)
    j = jv(np.arange(k + 1), z)  # the coefficients rounded to double: ~eps J_k each
    # padded rows (ELL): each product is two vectorised long double passes
    counts = np.diff(h.indptr)
    width = int(counts.max())
    idx = np.zeros((h.shape[0], width), dtype=np.intp)
    val = np.zeros((h.shape[0], width), dtype=LD)
    for i in range(h.shape[0]):
        a, b = h.indptr[i], h.indptr[i + 1]
        idx[i, :b - a] = h.indices[a:b]
        val[i, :b - a] = h.data[a:b]

    def _csr(x):
        return (val * x[idx]).sum(axis=1)

    def mul(x):
        return (_csr(x) - c * x) / rho
    sign = -1.0 if t.imag < 0 else 1.0
    powers = [1, 1j * sign, -1, -1j * sign]
    re, im = v.real.astype(LD), v.imag.astype(LD)
    out_re, out_im = LD(j[0]) * re, LD(j[0]) * im
    p_re, p_im = re, im
    c_re, c_im = mul(re), mul(im)
    for i in range(1, k + 1):
        f = 2 * LD(j[i])
        pw = complex(powers[i % 4])
        cr, ci = LD(pw.real), LD(pw.imag)
        out_re += f * (cr * c_re - ci * c_im)
        out_im += f * (cr * c_im + ci * c_re)
        n_re, n_im = 2 * mul(c_re) - p_re, 2 * mul(c_im) - p_im
        p_re, p_im, c_re, c_im = c_re, c_im, n_re, n_im
    phase = LD(sign) * LD(abs(t)) * c
    ph_c, ph_s = np.cos(phase), np.sin(phase)
    return ((out_re * ph_c - out_im * ph_s) + 1j * (out_re * ph_s + out_im * ph_c)), k


def exact_chebyshev_products(lo, hi, t, tol, hnorm):
    """Products of a Chebyshev expansion on the exact interval at the run's
    accuracy (the same segments and per-segment tolerance as the run)."""
    rho = 0.5 * (hi - lo)
    return _chebyshev.predicted_products(np.array([abs(t)]), rho, tol, abs(t),
                                         16 * EPS * hnorm)


def row(label, reach, products, seconds, err):
    print("  %-26s %10s %9.2f s %10.1e" % (label, products, seconds, err))


def run_case(name, h, v, t, ref, hnorm, lo, hi, scipy_ok, tol=1e-12):
    reach = abs(t) * hnorm
    print("%s, n = %d, |t| ||H|| = %.0e, floor eps |t| ||H|| = %.1e, tol = %g"
          % (name, h.shape[0], reach, EPS * reach, tol))
    print("  %-26s %10s %11s %10s" % ("", "products", "time", "error"))
    rnorm = float(np.linalg.norm(ref.astype(np.complex128)))
    P = tarnex_tools.Propagator(h)
    P(v, t * 1e-6)  # prepared, workspaces made
    t0 = time.perf_counter()
    y, info = P(v, t, tol=tol, full_output=True)
    dt = time.perf_counter() - t0
    err = float(np.linalg.norm((y - ref).astype(np.complex128))) / rnorm
    row("tarnex_tools (%s)" % info["method"], reach, info["products"], dt, err)
    print("  %-26s %10s %11s %10.1e" % ("  its estimate", "", "", info["error"]))
    cheb = exact_chebyshev_products(lo, hi, t, tol, hnorm)
    print("  %-26s %10d %11s %10s   (ratio %.2f)" % ("Chebyshev, exact interval", cheb, "", "",
                                                      info["products"] / float(cheb)))
    if scipy_ok:
        t0 = time.perf_counter()
        ys = spla.expm_multiply(t * h, v)
        dt = time.perf_counter() - t0
        err = float(np.linalg.norm((ys - ref).astype(np.complex128))) / rnorm
        row("SciPy expm_multiply", reach, "-", dt, err)
    else:
        print("  %-26s %10s %11s %10s" % ("SciPy expm_multiply", "not run", "", ""))
    bound = max(10 * EPS * reach, tol)
    print("  within max(10 eps |t| ||H||, tol) = %.1e: %s" % (bound, "yes" if
          float(np.linalg.norm((y - ref).astype(np.complex128))) / rnorm <= bound else "NO"))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="10^3 and 10^5 only")
    args = parser.parse_args()
    reaches = [1e3, 1e5] if args.quick else [1e3, 1e5, 1e7]
    rng = np.random.RandomState(0)
    for reach in reaches:
        # 10^4 sites up to 10^5; a 32 x 32 lattice at 10^7 (10^7 products)
        side = 100 if reach <= 1e5 else 32
        h = lattice(side)
        v = rng.randn(side * side) + 1j * rng.randn(side * side)
        v /= np.linalg.norm(v)
        _, hnorm = lattice_reference(side, v, 0.0)
        t = -1j * reach / hnorm
        ref, _ = lattice_reference(side, v, t.imag * -1)
        ref = ref.astype(np.clongdouble)
        run_case("lattice %dx%d" % (side, side), h, v, t, ref, hnorm, -hnorm, hnorm,
                 scipy_ok=reach <= 1e5)
    for reach in reaches:
        sites = 12 if reach <= 1e5 else 10
        h = xxz_chain(sites)
        lam = np.linalg.eigvalsh(h.toarray())
        lo, hi = lam[0] - 1e-9, lam[-1] + 1e-9
        hnorm = float(np.abs(lam).max())
        v = rng.randn(h.shape[0]) + 1j * rng.randn(h.shape[0])
        v /= np.linalg.norm(v)
        t = -1j * reach / hnorm
        t0 = time.perf_counter()
        ref, k = chebyshev_long_double(h, v, t, lo, hi)
        sys.stderr.write("chain reference: degree %d in %.1f s\n" % (k, time.perf_counter() - t0))
        run_case("XXZ chain, %d sites" % sites, h, v, t, ref, hnorm, lo, hi,
                 scipy_ok=reach <= 1e5)


if __name__ == "__main__":
    main()
