"""Native operators over canonical CSR matrices, and what the Krylov runs
need to know of a matrix (a norm bound or estimate, whether it is
Hermitian)."""
import math

import numpy as np

from ._native import Operator as _Operator

_HUGE = float(np.finfo(float).max)
# Arnoldi steps of the norm estimate, and the factor its lower bound is
# inflated by.  On normal operators ||H_16|| comes within 1 % of ||A||
# (uniform spectra of 10^2 to 10^6 points); on strongly non-normal ones
# (random triangular) within a factor of 2.
ESTIMATE_STEPS = 16
ESTIMATE_MARGIN = 2.0


def native_operator(m, workers=1):
    """The operator (products and vector operations, `workers` threads)
    over a canonical CSR matrix m; it keeps its own copy."""
    return _Operator(m.indptr, m.indices, m.data, m.shape, workers=workers)


def scaled_bound(norm1, norminf, e):
    """2^e sqrt(norm1 norminf) (2^e norm1 when norminf is None): a bound
    from the norms of A / 2^e, capped at the largest float (the step
    control works with a finite norm; a matrix that large overflows its
    products, which the run reports)."""
    root = float(norm1) if norminf is None else math.sqrt(norm1) * math.sqrt(norminf)
    if root == 0.0:
        return 0.0
    mantissa, exponent = math.frexp(root)
    if exponent + e > 1024:
        return _HUGE
    return math.ldexp(mantissa, exponent + e)


def norm_bound(m, hermitian):
    """sqrt(||A||_1 ||A||_inf), an upper bound of the spectral norm (for
    Hermitian A the two norms are equal).  The moduli are divided by the
    power of two of the largest first, so that no sum overflows; a bound
    beyond the float range comes back as the largest float."""
    if m.nnz == 0:
        return 0.0
    n = m.shape[0]
    moduli = np.abs(m.data)
    top = float(moduli.max())
    if top == 0.0:
        return 0.0
    e = math.frexp(top)[1]
    moduli = np.ldexp(moduli, -e)  # in [0, 1): sums of at most nnz
    col_sums = np.bincount(m.indices, weights=moduli, minlength=n)
    if hermitian:
        return scaled_bound(col_sums.max(), None, e)
    row_sums = np.add.reduceat(moduli, m.indptr[:-1][np.diff(m.indptr) > 0])
    return scaled_bound(col_sums.max(), row_sums.max(), e)


def _mix(x):
    """A 64-bit integer hash (splitmix64's finaliser), elementwise."""
    x = x + np.uint64(0x9E3779B97F4A7C15)
    x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def probe(lo, hi, complex_values):
    """Entries lo..hi-1 of the start vector of the norm estimate: numbers
    in [-1, 1) (real and imaginary parts for complex values) from a hash
    of each global index alone, so that every run, and every layout of a
    distributed vector, gives the same vector."""
    i = np.arange(lo, hi, dtype=np.uint64) * np.uint64(2)
    with np.errstate(over="ignore"):
        re = _mix(i)
        values = (re >> np.uint64(11)).astype(np.float64) * 2.0 ** -52 - 1.0
        if complex_values:
            im = _mix(i + np.uint64(1))
            values = values + 1j * ((im >> np.uint64(11)).astype(np.float64) * 2.0 ** -52 - 1.0)
    return values


def hessenberg_norm(H):
    """||H||_2 of a small matrix, without overflow on the way."""
    if H.size == 0:
        return 0.0
    big = float(np.abs(H).max())
    if not 0.0 < big < float("inf"):
        return 0.0 if big == 0.0 else float("inf")
    e = math.frexp(big)[1]
    s = float(np.linalg.norm(H * math.ldexp(1.0, -e), 2))
    return scaled_bound(s, None, e)


def _normalise(space, u, s):
    """u <- u / s for a norm s > 0 of any size."""
    inv = 1.0 / s
    if inv == float("inf"):
        space.scale(2.0 ** 600, u)
        inv = 1.0 / (s * 2.0 ** 600)
    space.scale(inv, u)


def estimate_norm(space, start, steps=ESTIMATE_STEPS):
    """An estimate of ||A||_2 (A the space's operator) from `steps` Arnoldi
    steps with full reorthogonalisation from the vector `start`:
    ||H_m||_2 = ||A V_m||_2 <= ||A||_2 for the (m+1) x m Hessenberg matrix
    of the orthonormal basis V_m, inflated by ESTIMATE_MARGIN.  Uses the
    space's apply, basis, column, copy, norm, scale, mdot and maxpy only
    (collective on a distributed space); `start` is left unchanged.
    FloatingPointError when a product is not finite."""
    steps = max(1, min(int(steps), space.n))
    B = space.basis(steps + 1)
    try:
        cols = [space.column(B, j) for j in range(steps + 1)]
        H = np.zeros((steps + 1, steps), dtype=np.complex128)
        s = space.norm(start)
        if not s > 0.0:
            return 0.0
        space.copy(start, cols[0])
        _normalise(space, cols[0], s)
        j = 0
        while j < steps:
            u = cols[j + 1]
            space.apply(cols[j], u)
            h = np.zeros(j + 1, dtype=np.complex128)
            for _ in range(2):  # classical Gram-Schmidt, repeated once
                c = space.mdot(B, 0, j + 1, u)
                space.maxpy(u, -c, B, 0, j + 1)
                h += c
            s = space.norm(u)
            if not (np.isfinite(h).all() and s < float("inf")):
                raise FloatingPointError(
                    "A x is not finite for a vector x of norm 1 (estimating ||A||): A has "
                    "non-finite entries, or a norm beyond the floating-point range")
            H[:j + 1, j] = h
            H[j + 1, j] = s
            j += 1
            if not s > 1e-14 * hessenberg_norm(H[:j + 1, :j]):
                break  # an invariant subspace: ||H|| is A's norm on it
            _normalise(space, u, s)
        estimate = hessenberg_norm(H[:j + 1, :j])
    finally:
        space.release(B)
    return min(ESTIMATE_MARGIN * estimate, _HUGE)


def is_hermitian(m):
    """A == A^H entry by entry, for a canonical CSR matrix."""
    h = m.conj().T.tocsr() if m.dtype.kind == "c" else m.T.tocsr()
    h.sort_indices()
    if np.array_equal(m.indptr, h.indptr) and np.array_equal(m.indices, h.indices):
        return bool(np.array_equal(m.data, h.data))
    return (m != h).nnz == 0  # explicit zeros make the patterns differ


def spectral_interval(m):
    """[lo, hi] holding the spectrum of a Hermitian canonical CSR matrix m
    (Gershgorin's discs: a_ii -+ the row's off-diagonal moduli), or None
    when it is not finite."""
    if m.shape[0] == 0:
        return None
    d = m.diagonal().real
    rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
    moduli = np.abs(m.data)
    moduli[rows == m.indices] = 0.0
    radius = np.bincount(rows, weights=moduli, minlength=m.shape[0])
    with np.errstate(over="ignore", invalid="ignore"):
        lo, hi = float((d - radius).min()), float((d + radius).max())
    if not (np.isfinite(lo) and np.isfinite(hi)):
        return None
    return lo, hi
