"""Products with the loaded matrix (matvec and a LinearOperator over the
store), and LinearOperators over native operators."""
import numpy as np
import scipy.sparse.linalg

from ._compat import keyword_only, with_signature
from ._store import current, loaded, tarnex_module
from ._structure import _fail

# The module's product for each layout of the store.
PRODUCTS = {"csr": "zgcrsv", "csc": "zgccsv", "coo": "zgcoov"}
_DURING = "while the product's arguments were converted"


def _product(layout, caller):
    """The module's product routine for the store's `layout`."""
    return getattr(tarnex_module(caller), PRODUCTS[layout])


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
    c = tarnex_module("tarnex_tools.matvec").cmat
    for member in (c.a, c.ia, c.ja, c.n, c.nz):
        if np.may_share_memory(out, member):
            raise ValueError("out must not lie over the store tarnex.cmat")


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
        array in native byte order that does not share memory with ``x``
        or with the store.

    Returns
    -------
    y : ndarray, shape (n,)
        ``out`` if given, else a new complex128 array.

    Raises
    ------
    ValueError
        If nothing was loaded, ``x`` has the wrong shape, ``out`` cannot
        receive the product (wrong type, byte order, strides, length, an
        overlap with ``x`` or a place in the store), or the store was loaded
        again while ``x`` was converted.  ``out`` is never silently ignored.
    TypeError
        If ``x`` does not hold numbers.
    ImportError
        If the ``tarnex`` module cannot be imported: under NumPy 2 (it binds
        NumPy 1.x's ABI), or in an installation built without it.

    Notes
    -----
    The product is the module's (``tarnex.zgcrsv``, ``zgccsv`` or
    ``zgcoov``, after the layout), bit for bit.  The store holds one matrix
    for the whole process: not for sharing between threads.  O(n + nnz).

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.sparse as sp
    >>> import tarnex_tools as tt
    >>> A = sp.random(50, 50, density=0.1, format="csr", random_state=0)
    >>> tt.load(A)
    (50, 250)
    >>> x = np.arange(50.0)
    >>> y = tt.matvec(x)
    >>> y.dtype, bool(np.allclose(y, A @ x))
    (dtype('complex128'), True)
    """
    tarnex_module("tarnex_tools.matvec")  # without tarnex, ImportError before anything else
    layout, n, generation = loaded()
    product = _product(layout, "tarnex_tools.matvec")
    v = _vector(x, n)  # x's own conversion may run Python code
    current(generation, _DURING)
    if out is None:
        out = target = np.empty(n, dtype=np.complex128)
    else:
        _check_out(out, n)
        if np.may_share_memory(out, v):
            raise ValueError("out must not share memory with x")
        current(generation, _DURING)
        target = out.view(np.ndarray)  # a subclass's hooks run no code in the product
    product(v, target)
    return out


def _store_triplets(layout, n):
    """(rows, cols, values) of the store's current contents, 0-based, the
    indices checked against n (ValueError otherwise)."""
    c = tarnex_module("tarnex_tools.aslinearoperator()").cmat
    name = "the store"
    nnz = int(c.nz) if layout == "coo" else None
    if layout == "coo":
        if not 0 <= nnz <= c.a.size:
            _fail(name, "nz = %d" % nnz)
        rows = c.ia[:nnz].astype(np.int64) - 1
        cols = c.ja[:nnz].astype(np.int64) - 1
        vals = np.array(c.a[:nnz])
    else:
        starts = (c.ia if layout == "csr" else c.ja)[:n + 1].astype(np.int64) - 1
        if starts[0] != 0 or (np.diff(starts) < 0).any() or starts[-1] > c.a.size:
            _fail(name, "its positions do not run from 1 upwards within its capacity")
        nnz = int(starts[-1])
        major = np.repeat(np.arange(n), np.diff(starts))
        minor = (c.ja if layout == "csr" else c.ia)[:nnz].astype(np.int64) - 1
        vals = np.array(c.a[:nnz])
        rows, cols = (major, minor) if layout == "csr" else (minor, major)
    for idx, what in ((rows, "row"), (cols, "column")):
        if idx.size and (idx.min() < 0 or idx.max() >= n):
            _fail(name, "a %s index lies outside [1, %d]" % (what, n))
    return rows, cols, vals


def _adjoint_product(layout, n, X):
    """A^H X from the store's current contents (X of shape (n, k))."""
    rows, cols, vals = _store_triplets(layout, n)
    Y = np.zeros((n, X.shape[1]), dtype=np.complex128)
    terms = vals.conj()[:, np.newaxis] * X[rows]
    for j in range(X.shape[1]):
        Y[:, j] = (np.bincount(cols, weights=terms[:, j].real, minlength=n)
                   + 1j * np.bincount(cols, weights=terms[:, j].imag, minlength=n))
    return Y


class _StoreOperator(scipy.sparse.linalg.LinearOperator):
    """LinearOperator over the matrix loaded into the store."""

    def __init__(self):
        tarnex_module("tarnex_tools.aslinearoperator() without a matrix")
        layout, n, generation = loaded()
        self._layout = layout
        self._product = _product(layout, "tarnex_tools.aslinearoperator()")
        self._generation = generation
        super(_StoreOperator, self).__init__(dtype=np.dtype(np.complex128), shape=(n, n))

    def _block(self, X):
        current(self._generation)
        n = self.shape[0]
        X = np.asarray(X)  # may run Python code
        current(self._generation)
        return np.ascontiguousarray(X.reshape(n, -1), dtype=np.complex128)

    def _matvec(self, x):
        v = self._block(x)[:, 0]
        y = np.empty(self.shape[0], dtype=np.complex128)
        self._product(np.ascontiguousarray(v), y)
        return y

    def _matmat(self, X):
        X = self._block(X)
        n, k = self.shape[0], X.shape[1]
        Y = np.empty((n, k), dtype=np.complex128, order="F")
        for j in range(k):
            self._product(np.ascontiguousarray(X[:, j]), Y[:, j])
        return Y

    def _rmatvec(self, x):
        return _adjoint_product(self._layout, self.shape[0], self._block(x))[:, 0]

    def _rmatmat(self, X):
        return _adjoint_product(self._layout, self.shape[0], self._block(X))

    def _adjoint(self):
        return _AdjointOf(self)


class _AdjointOf(scipy.sparse.linalg.LinearOperator):
    """op.H of an operator with _rmatvec/_rmatmat (SciPy 1.2 has no
    generic one that keeps rmatmat)."""

    def __init__(self, op):
        self._op = op
        super(_AdjointOf, self).__init__(dtype=op.dtype, shape=(op.shape[1], op.shape[0]))

    def _matvec(self, x):
        return self._op._rmatvec(x)

    def _matmat(self, X):
        return self._op._rmatmat(X)

    def _rmatvec(self, x):
        return self._op._matvec(x)

    def _rmatmat(self, X):
        return self._op._matmat(X)

    def _adjoint(self):
        return self._op


class _NativeOperator(scipy.sparse.linalg.LinearOperator):
    """LinearOperator over a native operator: float64 for a real matrix
    (complex vectors give complex products), complex128 otherwise."""

    def __init__(self, op):
        self._op = op
        super(_NativeOperator, self).__init__(dtype=np.dtype(op.dtype), shape=tuple(op.shape))

    def _input(self, X, rows):
        X = np.asarray(X)
        if X.dtype.kind not in "fc":
            X = X.astype(np.float64)
        return np.ascontiguousarray(X.reshape(rows, -1) if X.ndim == 2 else X.reshape(rows))

    def _matvec(self, x):
        return self._op.matvec(self._input(x, self.shape[1]).reshape(-1))

    def _matmat(self, X):
        return self._op.matvec(self._input(X, self.shape[1]))

    def _rmatvec(self, x):
        return self._op.matvec(self._input(x, self.shape[0]).reshape(-1), trans="H")

    def _rmatmat(self, X):
        return self._op.matvec(self._input(X, self.shape[0]), trans="H")

    def _adjoint(self):
        return _AdjointOf(self)


@with_signature("(A=None, *, workers=1)")
def aslinearoperator(A=None, **kwargs):
    """A ``scipy.sparse.linalg.LinearOperator``.

    Parameters
    ----------
    A : scipy.sparse matrix or array, or 2-D array_like, optional
        The matrix, of any size: a native operator holds a private copy
        (structure checked, duplicates summed), and the products run on
        ``workers`` threads.  A real A gives a float64 operator.  Without
        A, the operator is over the matrix loaded into the store (complex128).
    workers : int, keyword only
        Threads of a native operator's products (1, k, or -1 for every core).

    Returns
    -------
    op : LinearOperator
        ``matvec``, ``matmat``, ``rmatvec`` and ``rmatmat`` (A^H x), so that
        SciPy's iterative solvers and eigensolvers (``gmres``, ``lsqr``,
        ``bicg``, ``qmr``, ``eigs``, ...) and ``op.H`` work on it.  Over the
        store, ``matvec`` and ``matmat`` run the module's product with the
        layout last given to `load`, and the adjoint products read the
        store's current contents.

    Raises
    ------
    ValueError
        Without A: if nothing was loaded; and, from the operator's products,
        if the store was loaded again since the operator was made.  With A:
        if A is not square or has a bad structure.
    ImportError
        Without A, if the ``tarnex`` module cannot be imported: under NumPy
        2 (it binds NumPy 1.x's ABI), or in an installation built without
        it.  The native operators (with A) need no tarnex.

    Examples
    --------
    The lowest eigenvalue of a path of 200 sites with SciPy's eigensolver,
    the products on two threads:

    >>> import numpy as np
    >>> import scipy.sparse as sp
    >>> import scipy.sparse.linalg as spla
    >>> import tarnex_tools as tt
    >>> n = 200
    >>> H = sp.diags([-np.ones(n - 1), -np.ones(n - 1)], [-1, 1], format="csr")
    >>> op = tt.aslinearoperator(H, workers=2)
    >>> op.shape, op.dtype
    ((200, 200), dtype('float64'))
    >>> lowest = spla.eigsh(op, k=1, which="SA", return_eigenvectors=False)[0]
    >>> bool(abs(lowest + 2 * np.cos(np.pi / (n + 1))) < 1e-10)
    True

    Over the store, after `load`:

    >>> n, nnz = tt.load(H)
    >>> bool(np.allclose(tt.aslinearoperator().H @ np.ones(n), H.T @ np.ones(n)))
    True
    """
    opts = keyword_only("aslinearoperator", kwargs, {"workers": 1})
    if A is None:
        return _StoreOperator()
    from ._arguments import resolved_workers, workers_count
    from ._operators import native_operator
    from ._structure import canonical
    m = canonical(A)
    return _NativeOperator(native_operator(m, resolved_workers(workers_count(opts["workers"]))))
