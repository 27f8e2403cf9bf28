"""Vector operations of a Krylov run over NumPy arrays, through BLAS.

The operations the Krylov method needs besides the product (dot, norm,
axpy, scale, combine, mdot, maxpy, with the arguments of the native pool's),
for 1-D float64 or complex128 vectors and Fortran-ordered bases of such
columns.  On one thread whole runs go some 10 % faster with these than
with the pool's (the Hermitian lattice and convection-diffusion at
n = 10^5), so single-threaded runs use them; runs on several threads use
the pool, whose sums are the same bits for every number of threads.
"""
import numpy as np
import scipy.linalg.blas as blas

# Up to this many columns, mdot and maxpy go column by column (BLAS-1).
_FEW = 4


class BlasVectors(object):
    """The vector operations for one dtype (float64 or complex128)."""

    def __init__(self, dtype):
        self.real = np.dtype(dtype) == np.float64
        if self.real:
            self._dot, self._nrm2, self._axpy = blas.ddot, blas.dnrm2, blas.daxpy
            self._gemv, self._scal = blas.dgemv, blas.dscal
        else:
            self._dot, self._nrm2, self._axpy = blas.zdotc, blas.dznrm2, blas.zaxpy
            self._gemv, self._scal = blas.zgemv, blas.zscal

    def dot(self, x, y):
        """x^H y."""
        return self._dot(x, y)

    def norm(self, x):
        """||x||_2, without overflow or underflow for finite x."""
        return float(self._nrm2(x)) if x.size else 0.0

    def axpy(self, a, x, y):
        """y <- y + a x (in place)."""
        self._axpy(x, y, a=a)

    def scale(self, a, x):
        """x <- a x (in place)."""
        if self.real or isinstance(a, complex):
            self._scal(a, x)
        else:
            blas.zdscal(a, x, overwrite_x=1)

    def combine(self, V, c, out):
        """out <- V[:, :len(c)] c."""
        k = len(c)
        if k == 0:
            out[...] = 0.0
            return out
        r = self._gemv(1.0, V[:, :k], c, beta=0.0, y=out, overwrite_y=1)
        if r is not out:  # BLAS wrote into a copy (out not contiguous)
            out[...] = r
        return out

    def mdot(self, V, lo, hi, u):
        """V[:, lo:hi]^H u as an array."""
        if hi - lo <= _FEW:
            return np.array([self._dot(V[:, i], u) for i in range(lo, hi)], dtype=V.dtype)
        return self._gemv(1.0, V[:, lo:hi], u, trans=1 if self.real else 2)

    def maxpy(self, u, c, V, lo, hi):
        """u <- u + V[:, lo:hi] c (in place)."""
        if hi - lo <= _FEW:
            # a few columns: axpy after axpy beats a matrix-vector product
            for i in range(lo, hi):
                self._axpy(V[:, i], u, a=c[i - lo])
        elif hi > lo:
            self._gemv(1.0, V[:, lo:hi], c, beta=1.0, y=u, overwrite_y=1)
