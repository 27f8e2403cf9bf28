"""The vector spaces a Krylov run works in.

A space gives the Krylov method (tarnex_tools._krylov) its vectors and
everything it does with them: the product with A, inner products, norms,
updates and the bases.  Space states that protocol once, with a generic
default for each operation that a space may do faster its own way.
ArraySpace holds 1-D NumPy arrays of length n and bases as
Fortran-ordered (n, k) arrays whose columns are such vectors; the product
is a native operator's (or a matrix-free operator's) and the vector
operations the native pool's, whose bits do not depend on its number of
workers.  tarnex_tools._petsc.Space holds PETSc's distributed vectors.
"""
import math

import numpy as np


class Space(object):
    """The protocol of a space of vectors of length n.

    Attributes: `n`; `dtype` (float64 or complex128, the scalars of the
    vectors) and `real` (dtype is float64); `hermitian` (whether A is
    Hermitian: Lanczos, else Arnoldi); `anorm`, a bound or estimate of
    ||A||_2 (0 when unknown: the runs take it from their Hessenberg
    matrices); `anorm_is_bound`, whether anorm bounds ||A|| (when not, the
    runs raise it as their bases show more of A).

    A space implements apply, vector, copy, dot, norm, axpy and scale; the
    other operations have defaults written with those, which a space
    replaces where it can do better (fewer passes over memory, fewer
    reductions of a distributed space).  A basis is whatever basis(k)
    returns (by default a list of k vectors), its columns the vectors
    column(B, j) gives; operations on columns lo..hi-1 of a basis may be
    handed a vector u that is a later column of the same basis.  On a
    distributed space every operation is collective, and every result
    that is a number is the same on every process.

    A space may also have `rebalance(x)`, which the Krylov run calls with
    the state after each accepted step: it may rescale parts of x (and its
    operator with them, by an exact similarity; tarnex_tools._phi) and
    returns whether it did.
    """

    anorm_is_bound = False

    def __init__(self, n, dtype, anorm, hermitian):
        self.n = int(n)
        self.dtype = np.dtype(dtype)
        self.real = self.dtype == np.float64
        self.anorm = float(anorm)
        self.hermitian = bool(hermitian)

    # -- what every space implements -------------------------------------
    def apply(self, x, y):
        """y <- A x (y is not x)."""
        raise NotImplementedError

    def vector(self):
        """A new vector (its entries need not be set)."""
        raise NotImplementedError

    def copy(self, x, y):
        """y <- x."""
        raise NotImplementedError

    def dot(self, x, y):
        """x^H y, a Python or NumPy scalar."""
        raise NotImplementedError

    def norm(self, x):
        """||x||_2 as a float, without overflow or underflow on the way
        (also for entries near the ends of the range)."""
        raise NotImplementedError

    def axpy(self, a, x, y):
        """y <- y + a x."""
        raise NotImplementedError

    def scale(self, a, x):
        """x <- a x."""
        raise NotImplementedError

    # -- bases ---------------------------------------------------------
    def basis(self, k):
        """A new basis of k vectors."""
        return [self.vector() for _ in range(k)]

    def column(self, B, j):
        """Column j of the basis B, a vector that shares B's storage."""
        return B[j]

    def release(self, B):
        """Frees a basis made by basis() that is no longer used (nothing to
        do where memory is collected)."""

    # -- operations with defaults ----------------------------------------
    def mdot(self, B, lo, hi, u):
        """column(B, i)^H u for lo <= i < hi, as a complex128 array."""
        return np.array([self.dot(self.column(B, i), u) for i in range(lo, hi)],
                        dtype=np.complex128)

    def maxpy(self, u, c, B, lo, hi):
        """u <- u + sum_i c[i - lo] column(B, i) for lo <= i < hi."""
        for i in range(lo, hi):
            self.axpy(self._scalar(c[i - lo]), self.column(B, i), u)

    def combine(self, B, k, c, out):
        """out <- sum_{i<k} c[i] column(B, i) for k >= 1 (out is none of
        them)."""
        self.copy(self.column(B, 0), out)
        self.scale(self._scalar(c[0]), out)
        for i in range(1, k):
            self.axpy(self._scalar(c[i]), self.column(B, i), out)

    def combine_rows(self, B, k, C, rows):
        """rows[j] <- sum_{i<k} C[i, j] column(B, i) for every column j of
        C, where `rows` is a block of vectors an output offers (see
        tarnex_tools._krylov.Outputs.block; rows[j] is a vector)."""
        for j in range(C.shape[1]):
            self.combine(B, k, C[:, j], rows[j])

    def lanczos_step(self, B, j, u, c_prev, s):
        """The step of the Lanczos loop from the column v = column(B, j),
        held as s times a unit vector: u <- A v, alpha = Re(v^H u) / s^2,
        u <- u + c_prev column(B, j - 1) - alpha v (without the first
        term for j = 0).  Returns (alpha, ||u||_2)."""
        v = self.column(B, j)
        self.apply(v, u)
        alpha = self.dot(v, u).real / (s * s)
        if j > 0:
            coef = np.zeros(2, dtype=self.dtype)
            coef[0] = c_prev
            coef[1] = -alpha
            self.maxpy(u, coef, B, j - 1, j + 1)
        else:
            self.axpy(-alpha, v, u)
        return alpha, self.norm(u)

    def _scalar(self, a):
        """a as a scalar of the space (real for a real space)."""
        return float(a.real) if self.real else complex(a)



class ArraySpace(Space):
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
        self.vectors = vectors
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
            def lanczos_step(B, j, u, c_prev, s):
                """Space.lanczos_step in one call: u = A v,
                alpha = Re(v^H u) / s^2, u <- (u + c_prev prev) - alpha v
                for v, prev the columns j, j - 1 of B (j = 0: no prev
                term); returns (alpha, ||u||_2)."""
                alpha, sq = fused(B[:, j], B[:, j - 1] if j > 0 else None, u, c_prev, s)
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
