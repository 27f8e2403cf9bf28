"""A SciPy CSR operator with the methods of the native operators (stand-in)."""
import numpy as np
import scipy.sparse

from ._vectors import BlasVectors

try:
    from scipy.sparse._sparsetools import csr_matvec as _csr_matvec
except ImportError:  # SciPy 1.2
    from scipy.sparse.sparsetools import csr_matvec as _csr_matvec


class Operator(object):
    """CSR matrix with matvec(x, out=None, trans="N") and the pool's vector
    operations, for 1-D float64 or complex128 vectors."""

    def __init__(self, indptr, indices, data, shape, workers=1):
        self.shape = tuple(int(s) for s in shape)
        self._m = scipy.sparse.csr_matrix((np.array(data), np.array(indices), np.array(indptr)),
                                          shape=self.shape)
        self.nnz = self._m.nnz
        self.dtype = self._m.dtype
        self.workers = workers
        self._t = None
        self._vec = {np.dtype(np.float64): BlasVectors(np.float64),
                     np.dtype(np.complex128): BlasVectors(np.complex128)}

    def set_workers(self, k):
        self.workers = k

    def matvec(self, x, out=None, trans="N"):
        m = self._m
        if trans != "N":
            if self._t is None:
                self._t = m.T.tocsr()
            m = self._t.conj() if trans == "H" else self._t
        if (out is not None and trans == "N" and x.ndim == 1 and out.dtype == m.dtype
                and x.dtype == m.dtype and out.flags.c_contiguous and x.flags.c_contiguous):
            out[...] = 0.0
            _csr_matvec(m.shape[0], m.shape[1], m.indptr, m.indices, m.data, x, out)
            return out
        y = m.dot(x)
        if out is None:
            return y
        out[...] = y
        return out

    def _ops(self, x):
        return self._vec[np.dtype(np.complex128) if np.iscomplexobj(x) else np.dtype(np.float64)]

    def dot(self, x, y):
        return self._ops(x).dot(x, y)

    def norm(self, x):
        return self._ops(x).norm(x)

    def axpy(self, a, x, y):
        self._ops(y).axpy(a, x, y)

    def scale(self, a, x):
        self._ops(x).scale(a, x)

    def combine(self, V, c, out):
        return self._ops(V).combine(V, c, out)

    def mdot(self, V, lo, hi, u):
        return self._ops(V).mdot(V, lo, hi, u)

    def maxpy(self, u, c, V, lo, hi):
        self._ops(V).maxpy(u, c, V, lo, hi)
