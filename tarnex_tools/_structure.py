"""Sparse input checked before SciPy converts it, and brought to canonical
compressed rows.

SciPy's converters (tocsc, tocsr, sum_duplicates, ...) trust the structure
of a compressed or coordinate matrix: an index out of range or a decreasing
indptr makes them write out of bounds.  Every matrix the package takes is
checked here first, with NumPy reductions only.
"""
import numpy as np
import scipy.sparse

from ._compat import string_types


def _fail(name, what):
    raise ValueError("%s has an invalid structure: %s" % (name, what))


def _check_compressed(name, indptr, indices, data, major, minor, kind, block=None):
    """indptr (major + 1 positions) from 0, non-decreasing, up to nnz <=
    len(indices), len(data); every index in [0, minor).  With block =
    (r, c), data holds r x c blocks (shape (k, r, c))."""
    indptr = np.asarray(indptr)
    indices = np.asarray(indices)
    if indptr.ndim != 1 or indices.ndim != 1:
        _fail(name, "indptr and indices must be 1-D")
    if block is None and np.ndim(data) != 1:
        _fail(name, "data must be 1-D")
    if block is not None and (np.ndim(data) != 3 or tuple(np.shape(data)[1:]) != tuple(block)):
        _fail(name, "data must hold %d x %d blocks, not an array of shape %s"
              % (block[0], block[1], np.shape(data)))
    if indptr.dtype.kind not in "iu" or indices.dtype.kind not in "iu":
        _fail(name, "indptr and indices must hold integers")
    if indptr.size != major + 1:
        _fail(name, "indptr has %d entries, not %d (one more than the %s)"
              % (indptr.size, major + 1, kind))
    if indptr[0] != 0:
        _fail(name, "indptr[0] is %d, not 0" % indptr[0])
    if major > 0 and (np.diff(indptr) < 0).any():
        k = int(np.argmax(np.diff(indptr) < 0))
        _fail(name, "indptr decreases at position %d (%d after %d)"
              % (k + 1, indptr[k + 1], indptr[k]))
    nnz = int(indptr[-1])
    stored = np.shape(data)[0]
    if nnz > indices.size or nnz > stored:
        _fail(name, "indptr[-1] = %d exceeds the %d indices or the %d values"
              % (nnz, indices.size, stored))
    if nnz:
        used = indices[:nnz]
        low, high = int(used.min()), int(used.max())
        if low < 0 or high >= minor:
            bad = low if low < 0 else high
            _fail(name, "index %d lies outside [0, %d)" % (bad, minor))
    return nnz


def checked_csr(A, name="A"):
    """A sparse matrix or array as a csr_matrix over the same arrays, its
    structure checked first (ValueError naming what is wrong).  Formats
    without positions and indices (dia, dok, lil) are converted by SciPy
    from their own safe representation and checked as the result."""
    fmt = A.format
    rows, cols = A.shape
    if fmt in ("csr", "bsr", "csc"):
        if fmt == "bsr":
            br, bc = A.blocksize
            if br < 1 or bc < 1 or rows % br or cols % bc:
                _fail(name, "blocks of %d x %d do not tile a %d x %d matrix" % (br, bc, rows, cols))
            nnz = _check_compressed(name, A.indptr, A.indices, A.data, rows // br, cols // bc,
                                    "block rows", block=(br, bc))
            return scipy.sparse.csr_matrix(scipy.sparse.bsr_matrix(
                (A.data[:nnz], A.indices[:nnz], A.indptr), shape=A.shape).tocsr())
        major, minor = (rows, cols) if fmt == "csr" else (cols, rows)
        nnz = _check_compressed(name, A.indptr, A.indices, A.data, major, minor,
                                "rows" if fmt == "csr" else "columns")
        if fmt == "csc":
            return scipy.sparse.csr_matrix(
                scipy.sparse.csc_matrix((A.data[:nnz], A.indices[:nnz], A.indptr),
                                        shape=A.shape).tocsr())
        return scipy.sparse.csr_matrix((A.data[:nnz], A.indices[:nnz], A.indptr), shape=A.shape)
    if fmt != "coo":
        A = A.tocoo()
    row, col, data = np.asarray(A.row), np.asarray(A.col), np.asarray(A.data)
    if row.ndim != 1 or row.shape != col.shape or row.shape != data.shape:
        _fail(name, "row, col and data must be 1-D of one length")
    if row.size:
        if row.dtype.kind not in "iu" or col.dtype.kind not in "iu":
            _fail(name, "row and col must hold integers")
        for idx, limit, what in ((row, rows, "row"), (col, cols, "column")):
            low, high = int(idx.min()), int(idx.max())
            if low < 0 or high >= limit:
                _fail(name, "%s index %d lies outside [0, %d)" % (what, low if low < 0 else high,
                                                                   limit))
    return scipy.sparse.csr_matrix(scipy.sparse.coo_matrix((data, (row, col)), shape=A.shape))


def canonical(A, name="A", complex_values=False):
    """A square matrix (scipy.sparse or dense 2-D array_like) as a CSR
    matrix with summed duplicates and sorted indices, float64 (real input)
    or complex128 (complex input, or complex_values).  TypeError for other
    kinds, ValueError for a bad structure or shape.  The result may share
    the input's arrays when nothing needs converting; callers only read it.
    """
    if scipy.sparse.issparse(A):
        if A.dtype.kind not in "biufc":
            raise TypeError("%s has entries of type %s, not numbers" % (name, A.dtype))
        if len(A.shape) != 2:
            raise ValueError("%s must be 2-D" % name)
        m = checked_csr(A, name)
    else:
        if isinstance(A, string_types + (bytes,)) or A is None:
            raise TypeError("%s must be a scipy.sparse matrix or a 2-D array, not %s"
                            % (name, type(A).__name__))
        dense = np.asarray(A)
        if dense.dtype.kind not in "biufc":
            raise TypeError("%s must hold numbers, not %s" % (name, dense.dtype))
        if dense.ndim != 2:
            raise ValueError("%s must be 2-D, not %d-D" % (name, dense.ndim))
        m = scipy.sparse.csr_matrix(dense)
    if m.shape[0] != m.shape[1]:
        raise ValueError("%s must be square, not %d x %d" % (name, m.shape[0], m.shape[1]))
    dtype = np.complex128 if (complex_values or m.dtype.kind == "c") else np.float64
    if m.data.dtype != dtype:
        m = scipy.sparse.csr_matrix((m.data.astype(dtype), m.indices, m.indptr), shape=m.shape)
    if not _is_canonical(m):
        m = m.copy()
        m.has_canonical_format = False
        m.sum_duplicates()  # sorts the indices of each row too
    return m


def _is_canonical(m):
    """Indices strictly increasing within every row (sorted, no duplicates)."""
    if m.nnz < 2:
        return True
    step = np.diff(m.indices.astype(np.int64))
    starts = m.indptr[1:-1]
    starts = starts[(starts > 0) & (starts < m.nnz)]
    ok = step > 0
    ok[starts - 1] = True  # the first entry of a row may be anything
    return bool(ok.all())
