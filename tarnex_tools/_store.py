"""Loading a matrix into the process-wide store tarnex.cmat.

The store layer (`load`, `matvec`, `aslinearoperator` without a matrix) is
the only part of the package that needs the ``tarnex`` module, which binds
NumPy 1.x's ABI; it imports it on first use (`tarnex_module`), so that the
rest of the package works under NumPy 2 as well.
"""
import numpy as np
import scipy.sparse

from ._compat import string_types
from ._structure import canonical

LAYOUTS = ("csr", "csc", "coo")
_INT32_MAX = 2 ** 31 - 1

# What load() last put into the store: the layout, the order and a counter
# that grows with every load, so that operators made earlier can tell that
# the store no longer holds their matrix.
_loaded = {"layout": None, "n": 0, "generation": 0}

_tarnex = []  # the tarnex module, once imported (tarnex_module)


def _numpy_major():
    """The running NumPy's major version (0 if it cannot be read)."""
    try:
        return int(np.__version__.split(".")[0])
    except ValueError:
        return 0


def tarnex_module(caller):
    """The ``tarnex`` module, imported on first use.

    ImportError naming `caller` (the store-layer call that needs it) and
    the cause: a NumPy 2 (tarnex binds NumPy 1.x's ABI; it is not even
    tried, since NumPy 2 prints a long report on stderr when a module built
    for 1.x is imported), or a tarnex that does not import (an installation
    built without it, against NumPy 2).
    """
    if _tarnex:
        return _tarnex[0]
    native = ("the native operators (aslinearoperator(A), Propagator(A), expm_multiply(A, v, t)) "
              "need no tarnex")
    if _numpy_major() >= 2:
        raise ImportError(
            "%s needs the tarnex module, which binds NumPy 1.x's ABI and cannot be imported under "
            "NumPy %s: install NumPy 1.x (pip install 'numpy>=1.16,<2') and tarnex built for it; %s"
            % (caller, np.__version__, native))
    try:
        import tarnex
    except ImportError as e:
        error = ImportError(
            "%s needs the tarnex module, which cannot be imported (%s): an installation built "
            "against NumPy 2 has none; build one against NumPy 1.x to have it (pip install "
            "--no-build-isolation . in an environment with NumPy 1.x); %s" % (caller, e, native))
        error.__cause__ = e
        raise error
    _tarnex.append(tarnex)
    return tarnex


def capacity():
    """(entries, positions): lengths of the store's value and index arrays."""
    c = tarnex_module("tarnex_tools.load").cmat
    return c.a.size, min(c.ia.size, c.ja.size)


def current(generation, since="since this operator was made"):
    """ValueError unless the store still holds what load() wrote as
    `generation` (checked after every point where Python code can run)."""
    if _loaded["generation"] != generation:
        raise ValueError("the store was loaded again %s" % since)


def loaded():
    """(layout, n, generation) of the matrix load() last wrote; ValueError if none."""
    if _loaded["layout"] is None:
        raise ValueError("no matrix loaded: call tarnex_tools.load(A) first")
    return _loaded["layout"], _loaded["n"], _loaded["generation"]


def as_square_sparse(A, name="A"):
    """A as a complex128 CSR matrix with summed duplicates and sorted indices.

    Accepts any scipy.sparse matrix or array and any dense 2-D array-like of
    numbers; the structure of a sparse A is checked before SciPy converts
    it.  TypeError for other kinds, ValueError for other shapes or a bad
    structure.  Callers only read the result (it may share A's arrays).
    """
    return canonical(A, name, complex_values=True)


def load(A, layout="csr"):
    """Put a square matrix into the store in the given layout.

    Parameters
    ----------
    A : scipy.sparse matrix or array, or 2-D array_like
        The square matrix.  It is converted to complex128, duplicate entries
        are summed and, for the compressed layouts, the indices of each row
        (column) are sorted.  Explicitly stored zeros of a sparse ``A`` are
        kept.
    layout : {"csr", "csc", "coo"}, optional
        The layout the store is filled in: compressed rows (read by
        ``tarnex.zgcrsv``), compressed columns (``tarnex.zgccsv``) or
        coordinates (``tarnex.zgcoov``).

    Returns
    -------
    n, nnz : int
        The order and the number of stored entries.

    Raises
    ------
    TypeError
        If ``A`` is neither sparse nor an array of numbers, or ``layout`` is
        not a string.
    ValueError
        If ``A`` is not square or has a bad structure (an index out of range,
        a decreasing ``indptr``: checked before SciPy converts anything), the
        layout is unknown, or the matrix does not fit the store (the message
        names its order, its entry count, the store's limits and the native
        operators, which take matrices of any size).  The store is unchanged.
    ImportError
        If the ``tarnex`` module cannot be imported: under NumPy 2 (it binds
        NumPy 1.x's ABI), or in an installation built without it.

    Notes
    -----
    Positions and indices are written 1-based; ``n`` and ``nz`` are set in
    every layout.  The layout is remembered by `matvec` and
    `aslinearoperator`.  The store holds one matrix for the whole process:
    it is not for sharing between threads (the native operators are).
    Cost: O(n + nnz) after the conversion.

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.sparse as sp
    >>> import tarnex, tarnex_tools as tt
    >>> A = sp.csr_matrix([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]])
    >>> tt.load(A, layout="csc")
    (3, 7)
    >>> print(tarnex.cmat.ja[:4])  # column starts, 1-based
    [1 3 6 8]
    """
    tarnex_module("tarnex_tools.load")
    if not isinstance(layout, string_types):
        raise TypeError("layout must be a string, not %s" % type(layout).__name__)
    if layout not in LAYOUTS:
        raise ValueError("layout must be one of %s, not %r" % (", ".join(LAYOUTS), layout))
    return write(as_square_sparse(A), layout)


def write(m, layout):
    """Writes a CSR matrix from as_square_sparse() into the store (see load)."""
    n, nnz = m.shape[0], m.nnz
    entries, positions = capacity()
    compressed = layout != "coo"
    if nnz > entries or (compressed and n + 1 > positions) or n > _INT32_MAX:
        if compressed:
            limit = "at most %d entries and order at most %d in the %s layout" % (
                entries, positions - 1, layout)
        else:
            limit = "at most %d entries in the coo layout" % entries
        raise ValueError("matrix of order %d with %d entries does not fit the store: it holds %s; "
                         "the native operators take any size (tarnex_tools.aslinearoperator(A), "
                         "Propagator(A), expm_multiply(A, v, t))" % (n, nnz, limit))
    c = tarnex_module("tarnex_tools.load").cmat
    if layout == "csr":
        c.a[:nnz] = m.data
        c.ia[:n + 1] = m.indptr + 1
        c.ja[:nnz] = m.indices + 1
    elif layout == "csc":
        t = m.tocsc()
        t.sort_indices()
        c.a[:nnz] = t.data
        c.ja[:n + 1] = t.indptr + 1
        c.ia[:nnz] = t.indices + 1
    else:
        t = m.tocoo()
        c.a[:nnz] = t.data
        c.ia[:nnz] = t.row + 1
        c.ja[:nnz] = t.col + 1
    c.n[()] = n
    c.nz[()] = nnz
    _loaded["layout"] = layout
    _loaded["n"] = n
    _loaded["generation"] += 1
    return n, nnz

