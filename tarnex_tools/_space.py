"""The space of NumPy vectors a Krylov run works in.

A space gives the Krylov method (tarnex_tools._krylov) its vectors and
everything it does with them: the product with A, inner products, norms,
updates and the bases.  This one holds 1-D NumPy arrays of length n and
bases as Fortran-ordered (n, k) arrays whose columns are such vectors; the
product is a native operator's (or a matrix-free operator's) and the vector
operations the native pool's, whose bits do not depend on its number of
workers.
"""
import math

import numpy as np


class ArraySpace(object):
    """Vectors of length n and dtype `dtype` (float64 or complex128).

    `apply(x, y)` writes A x into y; `vectors` (a tarnex_tools._native
    Workers) has dot, norm, axpy, scale,
    combine(V, c, out), combine_rows(V, C, rows), mdot(V, lo, hi, u),
    maxpy(u, c, V, lo, hi).
    `anorm` is a bound of ||A||_2 (0 when unknown: the run takes it from
    its Hessenberg matrices), `hermitian` whether A is Hermitian.
    `fused`, when given, is a native Operator's lanczos_step (A being that
    operator): the Lanczos steps then take two passes over memory instead
    of one for each operation.
    """

    def __init__(self, apply, vectors, n, dtype, anorm, hermitian, fused=None):
        self.n = n
        self.dtype = np.dtype(dtype)
        self.real = self.dtype == np.float64
        self.anorm = float(anorm)
        self.hermitian = bool(hermitian)
        self.apply = apply
        self.dot = vectors.dot
        self._norm = vectors.norm
        self.axpy = vectors.axpy
        self.scale = vectors.scale
        self._mdot = vectors.mdot
        self._maxpy = vectors.maxpy
        self._combine = vectors.combine
        self._combine_rows = vectors.combine_rows
        if fused is not None:
            def lanczos_step(v, prev, u, c_prev, s):
                """The Lanczos loop's step: u = A v,
                alpha = Re(v^H u) / s^2, u <- (u + c_prev prev) - alpha v
                (prev None: no such term); returns (alpha, ||u||_2)."""
                alpha, sq = fused(v, prev, u, c_prev, s)
                if 1e-200 < sq < 1e300:
                    return alpha, math.sqrt(sq)
                return alpha, self._norm(u)

            self.lanczos_step = lanczos_step

    def basis(self, k):
        return np.empty((self.n, k), dtype=self.dtype, order="F")

    def column(self, B, j):
        return B[:, j]

    def vector(self):
        return np.empty(self.n, dtype=self.dtype)

    def copy(self, x, y):
        np.copyto(y, x)

    def norm(self, x):
        """||x||_2: sqrt(x^H x), one pass, when the sum of squares lies
        far inside the range (no square can have overflowed, and those that
        underflowed weigh nothing against it); otherwise the overflow- and
        underflow-free norm."""
        sq = self.dot(x, x).real
        if 1e-200 < sq < 1e300:
            return math.sqrt(sq)
        return self._norm(x)

    # The columns lo..hi-1 are passed as a basis of their own: u, a later
    # column of the same basis, shares no memory with them.
    def mdot(self, B, lo, hi, u):
        return self._mdot(B[:, lo:hi], 0, hi - lo, u)

    def maxpy(self, u, c, B, lo, hi):
        self._maxpy(u, c, B[:, lo:hi], 0, hi - lo)

    def combine_rows(self, B, k, C, rows):
        """rows[j] <- sum_{i<k} C[i, j] column(B, i) for every j, in one
        pass over the basis (rows: a C-ordered (q, n) array), each row as
        combine gives it."""
        self._combine_rows(B, np.asarray(C[:k], dtype=self.dtype).T, rows)

    def combine(self, B, k, c, out):
        self._combine(B, np.ascontiguousarray(c[:k], dtype=self.dtype), out)
