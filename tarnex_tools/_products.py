"""Products with the loaded matrix: matvec and a LinearOperator."""
import numpy as np
import scipy.sparse.linalg

import tarnex

from ._store import loaded

PRODUCTS = {"csr": tarnex.zgcrsv, "csc": tarnex.zgccsv, "coo": tarnex.zgcoov}


def _check_out(out, n):
    """ValueError unless the product can write straight into `out`."""
    if not isinstance(out, np.ndarray):
        raise ValueError("out must be a numpy.ndarray, not %s" % type(out).__name__)
    if out.dtype != np.complex128 or not out.dtype.isnative:
        raise ValueError("out must be a native complex128 array, not %s" % out.dtype.str)
    if out.ndim != 1 or out.shape[0] != n:
        raise ValueError("out must have shape (%d,), not %s" % (n, out.shape))
    flags = out.flags
    if not (flags.c_contiguous and flags.aligned and flags.writeable):
        raise ValueError("out must be contiguous, aligned and writeable")


def _vector(x, n, name="x"):
    """x as a contiguous complex128 vector of length n (ValueError otherwise)."""
    v = np.asarray(x)
    if v.dtype.kind not in "biufc":
        raise TypeError("%s must hold numbers, not %s" % (name, v.dtype))
    if v.ndim != 1 or v.shape[0] != n:
        raise ValueError("%s must have shape (%d,), not %s" % (name, n, v.shape))
    return np.ascontiguousarray(v, dtype=np.complex128)


def matvec(x, out=None):
    """y = A x with the matrix and layout last given to `load`.

    Parameters
    ----------
    x : array_like, shape (n,)
        The vector; converted to complex128 (a copy only if needed).
    out : ndarray, shape (n,), optional
        Where the product goes: a contiguous, aligned, writeable complex128
        array in native byte order that does not share memory with ``x``.

    Returns
    -------
    y : ndarray, shape (n,)
        ``out`` if given, else a new complex128 array.

    Raises
    ------
    ValueError
        If nothing was loaded, ``x`` has the wrong shape, or ``out`` cannot
        receive the product (wrong type, byte order, strides, length or an
        overlap with ``x``).  ``out`` is never silently ignored.
    TypeError
        If ``x`` does not hold numbers.

    Notes
    -----
    The product is the module's (``tarnex.zgcrsv``, ``zgccsv`` or
    ``zgcoov``, after the layout), bit for bit.  O(n + nnz).
    """
    layout, n, _ = loaded()
    v = _vector(x, n)
    if out is None:
        out = np.empty(n, dtype=np.complex128)
    else:
        _check_out(out, n)
        if np.may_share_memory(out, v):
            raise ValueError("out must not share memory with x")
    PRODUCTS[layout](v, out)
    return out


class _StoreOperator(scipy.sparse.linalg.LinearOperator):
    """LinearOperator over the matrix loaded into the store."""

    def __init__(self):
        layout, n, generation = loaded()
        self._product = PRODUCTS[layout]
        self._generation = generation
        super(_StoreOperator, self).__init__(dtype=np.dtype(np.complex128), shape=(n, n))

    def _current(self):
        if loaded()[2] != self._generation:
            raise ValueError("the store was loaded again since this operator was made")

    def _matvec(self, x):
        self._current()
        n = self.shape[0]
        v = np.ascontiguousarray(np.asarray(x).reshape(n), dtype=np.complex128)
        y = np.empty(n, dtype=np.complex128)
        self._product(v, y)
        return y

    def _matmat(self, X):
        self._current()
        X = np.asarray(X)
        n, k = self.shape[0], X.shape[1]
        Y = np.empty((n, k), dtype=np.complex128, order="F")
        for j in range(k):
            self._product(np.ascontiguousarray(X[:, j], dtype=np.complex128), Y[:, j])
        return Y


def aslinearoperator():
    """A ``scipy.sparse.linalg.LinearOperator`` over the loaded matrix.

    Returns
    -------
    op : LinearOperator, shape (n, n), dtype complex128
        ``op.matvec`` and ``op.matmat`` (also ``op @ x``) run the module's
        product with the layout last given to `load`, so SciPy's iterative
        solvers and eigensolvers (``gmres``, ``eigs``, ...) work on them.

    Raises
    ------
    ValueError
        If nothing was loaded; and, from the operator's products, if the
        store was loaded again since the operator was made.
    """
    return _StoreOperator()
