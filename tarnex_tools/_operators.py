"""Native operators over canonical CSR matrices, and what the Krylov runs
need to know of a matrix (a norm bound, whether it is Hermitian)."""
import math

import numpy as np

from ._native import Operator as _Operator


def native_operator(m, workers=1):
    """The operator (products and vector operations, `workers` threads)
    over a canonical CSR matrix m; it keeps its own copy."""
    return _Operator(m.indptr, m.indices, m.data, m.shape, workers=workers)


def norm_bound(m, hermitian):
    """sqrt(||A||_1 ||A||_inf), an upper bound of the spectral norm (for
    Hermitian A the two norms are equal)."""
    if m.nnz == 0:
        return 0.0
    n = m.shape[0]
    moduli = np.abs(m.data)
    col_sums = np.bincount(m.indices, weights=moduli, minlength=n)
    if hermitian:
        return float(col_sums.max())
    row_sums = np.add.reduceat(moduli, m.indptr[:-1][np.diff(m.indptr) > 0])
    return math.sqrt(float(col_sums.max())) * math.sqrt(float(row_sums.max()))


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
    lo, hi = float((d - radius).min()), float((d + radius).max())
    if not (np.isfinite(lo) and np.isfinite(hi)):
        return None
    return lo, hi
