"""tarnex_tools._native.Operator: the structure check, the products against
SciPy's kernels and the module's zgcrsv, blocks, `out`, threads."""
import re
import subprocess
import threading

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import bits, fill, tarnex  # tarnex: None under NumPy 2 (the store fixture skips)
import tarnex_tools
from tarnex_tools import _native

try:
    from shutil import which
except ImportError:  # CPython 2.7
    from distutils.spawn import find_executable as which

RNG = np.random.RandomState(7)
# complex128 in the other byte order (ndarray.newbyteorder() is gone in NumPy 2)
SWAPPED = np.dtype(complex).newbyteorder()


def random_values(n, complex_values):
    v = RNG.standard_normal(n)
    if complex_values:
        v = v + 1j * RNG.standard_normal(n)
    return v


def messy(m, n, density, complex_values, index_type):
    """A CSR matrix with empty rows, unsorted indices and duplicates, which
    every kernel must add in storage order."""
    A = sp.random(m, n, density=density, format="csr", random_state=RNG).astype(
        complex if complex_values else float)
    A.data[:] = random_values(A.nnz, complex_values)
    indptr, indices, data = A.indptr.copy(), A.indices.copy(), A.data.copy()
    for i in range(0, m, 3):  # reverse every third row, repeat its first entry
        lo, hi = indptr[i], indptr[i + 1]
        indices[lo:hi] = indices[lo:hi][::-1].copy()
    rows = np.diff(indptr)
    if m and n:
        # a duplicate of row 0's first column at the end of row 0
        i = int(np.argmax(rows > 0))
        if rows[i]:
            at = indptr[i + 1]
            indices = np.insert(indices, at, indices[indptr[i]])
            data = np.insert(data, at, random_values(1, complex_values)[0])
            indptr[i + 1:] += 1
    B = sp.csr_matrix((data, indices, indptr), shape=(m, n))
    B.indices, B.indptr = indices.astype(index_type), indptr.astype(index_type)  # SciPy narrows
    return B


def operator(A, workers=1):
    return _native.Operator(A.indptr, A.indices, A.data, A.shape, workers=workers)


def reference(A, x, trans):
    """SciPy's kernels: csr_matvec for 'N', csc_matvec over A's arrays for the transposes."""
    if trans == "N":
        return A.dot(x)
    if trans == "T":
        return A.T.dot(x)
    return A.conj().T.dot(x)


# ---------------------------------------------------------------- structure

GOOD = dict(indptr=[0, 2, 3, 3, 5, 6, 7], indices=[0, 5, 2, 1, 4, 3, 0],
            data=[1.0, 2, 3, 4, 5, 6, 7], shape=(6, 6))


def with_(**changes):
    args = dict(GOOD)
    args.update(changes)
    return args


@pytest.mark.parametrize("args, error, words", [
    (with_(indices=[0, 5, 2, -1, 4, 3, 0]), ValueError, "indices[3] = -1"),
    (with_(indices=[0, 5, 2, 9, 4, 3, 0]), ValueError, "indices[3] = 9"),
    (with_(indices=[0, 5, 2, 6, 4, 3, 0]), ValueError, "indices[3] = 6"),
    (with_(indptr=[0, 2, 1, 3, 5, 6, 7]), ValueError, "indptr decreases"),
    (with_(indptr=[1, 2, 3, 3, 5, 6, 7]), ValueError, "indptr[0] must be 0"),
    (with_(indptr=[0, 2, 3, 3, 5, 6, 6]), ValueError, "indptr[-1] = 6"),
    (with_(indptr=[0, 2, 3, 3, 5, 7]), ValueError, "indptr must have shape[0] + 1 = 7"),
    (with_(data=[1.0, 2, 3, 4, 5, 6]), ValueError, "same length"),
    (with_(shape=(6, -1)), ValueError, "shape"),
    (with_(shape=(6,)), ValueError, "shape"),
    (with_(shape=None), TypeError, "shape"),
    (with_(indices=[0.0, 5, 2, 1, 4, 3, 0]), TypeError, "indices must hold integers"),
    (with_(data=["a"] * 7), TypeError, "data must hold numbers"),
    (with_(indptr=[[0, 2, 3, 3, 5, 6, 7]]), ValueError, "indptr must be 1-D"),
])
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_bad_structure_is_refused(args, error, words, index_type):
    args = dict(args)
    for name in ("indptr", "indices"):
        if np.asarray(args[name]).dtype.kind == "i":
            args[name] = np.asarray(args[name], dtype=index_type)
    with pytest.raises(error) as e:
        _native.Operator(args["indptr"], args["indices"], args["data"], args["shape"])
    assert words in str(e.value)


def test_good_structure_and_attributes():
    op = _native.Operator(**GOOD)
    assert (op.shape, op.nnz, op.dtype, op.workers) == ((6, 6), 7, np.dtype(float), 1)
    assert isinstance(op.pool, _native.Workers)
    # int, not long, on CPython 2.7 too
    counts = list(op.shape) + [op.nnz, op.workers, op.pool.workers]
    assert [type(c) for c in counts] == [int] * 5


BIG = np.iinfo(np.int64).max


@pytest.mark.parametrize("change, error, words", [
    (dict(shape=(BIG, 6)), ValueError, "shape[0] + 1 = 9223372036854775808 entries"),
    (dict(indices=np.array([0, 5, 2, BIG + 1, 4, 3, 0], np.uint64)), ValueError,
     "indices[3] = 9223372036854775808 is too large"),
    (dict(data=np.ones(7, np.longdouble)), TypeError, "numbers that float64 holds exactly"),
    (dict(data=np.ones(7, np.clongdouble)), TypeError, "numbers that complex128 holds exactly"),
    (dict(workers=True), TypeError, "not bool"),
    (dict(workers=np.bool_(True)), TypeError, "not bool"),
    (dict(workers=1025), ValueError, "workers must be at most 1024 threads or -1 (every core), not 1025"),
    (dict(workers=2 ** 70), ValueError, "at most 1024 threads or -1 (every core), not %d" % 2 ** 70),
    (dict(workers=-2 ** 70), ValueError, "positive number of threads or -1 (every core), not -%d" % 2 ** 70),
])
def test_refusals_say_what_is_wrong(change, error, words):
    with pytest.raises(error) as e:
        _native.Operator(**with_(**change))
    assert words in str(e.value)


def test_unsigned_indices_and_counts_of_workers():
    u = dict((k, np.asarray(GOOD[k], np.uint64)) for k in ("indptr", "indices"))
    op = _native.Operator(workers=np.int16(3), **with_(**u))
    assert op.workers == 3
    A = sp.csr_matrix((GOOD["data"], GOOD["indices"], GOOD["indptr"]), shape=GOOD["shape"])
    x = np.arange(6.0)
    assert np.array_equal(op.matvec(x), A.dot(x))
    op.set_workers(1024)
    assert op.workers == 1024 and np.array_equal(op.matvec(x), A.dot(x))
    for bad, error in ((False, TypeError), (0, ValueError), (1025, ValueError)):
        with pytest.raises(error):
            op.set_workers(bad)
        with pytest.raises(error):
            op.pool.set_workers(bad)
    assert op.workers == 1024


# edge cases of the arguments: every integer layout, empty shapes, huge
# extents, `out` and `x`, the count of workers

IP, IX, D = np.array([0, 1, 2]), np.array([0, 1]), np.array([1.0, 2.0])


@pytest.mark.parametrize("indptr, indices, data, shape, error", [
    (IP, np.array([-1, 1]), D, (2, 2), ValueError),
    (IP, np.array([0, 2]), D, (2, 2), ValueError),
    (IP, np.array([2 ** 32, 1]), D, (2, 2), ValueError),  # would wrap in 32 bits
    (np.array([0, 2, 1]), IX, D, (2, 2), ValueError),
    (np.array([1, 1, 2]), IX, D, (2, 2), ValueError),
    (np.array([0, 2 ** 32 + 1, 2]), IX, D, (2, 2), ValueError),
    (np.array([0, 1, 1]), IX, D, (2, 2), ValueError),
    (IP, IX, D[:1], (2, 2), ValueError),
    (IP[:2], IX, D, (2, 2), ValueError),
    (IP, IX, D, (2, 2, 2), ValueError),
    (IP, IX, D, (2, -2), ValueError),
    (IP, IX, D, 2, TypeError),
    (IP, IX, D, (2.0, 2), TypeError),
    (IP, IX, D, (2 ** 64, 2), ValueError),
    (IP.astype(object), IX, D, (2, 2), TypeError),
    (IP.astype(float), IX, D, (2, 2), TypeError),
    (IP, IX, D.astype(object), (2, 2), TypeError),
    (IP.reshape(1, 3), IX, D, (2, 2), ValueError),
])
def test_operator_refuses_bad_structure(indptr, indices, data, shape, error):
    with pytest.raises(error):
        _native.Operator(indptr, indices, data, shape)


@pytest.mark.parametrize("indptr, indices, data", [
    (IP.astype(np.int8), IX.astype(np.int8), D),
    (IP.astype(np.uint32), IX.astype(np.uint32), D),
    (IP.astype(">i8"), IX.astype(">i4"), D.astype(">f8")),
    (np.array([0, 9, 1, 9, 2])[::2], np.array([0, 7, 1])[::2], np.array([1.0, 5, 2])[::2]),
    ([0, 1, 2], [0, 1], [1, 2]),
])
def test_operator_takes_any_integer_layout(indptr, indices, data):
    op = _native.Operator(indptr, indices, data, (2, 2))
    assert np.array_equal(op.matvec(np.ones(2)), [1.0, 2.0])


def test_operator_owns_its_copy():
    indptr, indices, data = IP.copy(), IX.copy(), D.copy()
    op = _native.Operator(indptr, indices, data, (2, 2))
    indices[:] = 10 ** 9
    indptr[:] = -5
    data[:] = np.nan
    del indptr, indices, data
    assert np.array_equal(op.matvec(np.ones(2), trans="T"), [1.0, 2.0])


def test_operator_huge_rows_message():
    with pytest.raises(ValueError) as e:
        _native.Operator(IP, IX, D, (2 ** 63 - 1, 2))
    assert "-9223372036854775808" not in str(e.value)


@pytest.mark.parametrize("shape, trans, x, expect", [
    ((0, 0), "N", np.ones(0), (0,)),
    ((0, 0), "T", np.ones(0), (0,)),
    ((2, 0), "N", np.ones(0), (2,)),
    ((2, 0), "T", np.ones(2), (0,)),
    ((0, 3), "H", np.ones(0), (3,)),
    ((2, 3), "N", np.ones((3, 0)), (2, 0)),
])
def test_operator_empty_shapes(shape, trans, x, expect):
    op = _native.Operator(np.zeros(shape[0] + 1, int), np.zeros(0, int), np.zeros(0), shape)
    y = op.matvec(x, trans=trans)
    assert y.shape == expect and not y.any()


def test_operator_out_and_x_refusals():
    a = sp.random(5, 4, density=0.6, random_state=1, format="csr")
    op = _native.Operator(a.indptr, a.indices, a.data, a.shape)
    x = np.arange(4.0)
    buf = np.zeros(20)
    bad = [
        dict(x=np.ones(5)), dict(x=np.ones((4, 1, 1))), dict(x=1.0), dict(x=np.ones(4, object)),
        dict(x=x, out=np.empty(5, complex)), dict(x=x, out=np.empty(4)),
        dict(x=x, out=np.frombuffer(b"\0" * 40)), dict(x=x, out=np.empty(10)[::2]),
        dict(x=x, out=np.empty(5, ">f8")), dict(x=x, out=[0.0] * 5),
        dict(x=buf[0:4], out=buf[2:7]), dict(x=np.ones((4, 3)), out=np.empty((5, 6))[:, ::2]),
        dict(x=x, trans="n"), dict(x=x, trans=None), dict(x=x, trans=""),
    ]
    for kw in bad:
        with pytest.raises((ValueError, TypeError)):
            op.matvec(**kw)
    # both block orders of out, and a strided x
    X = np.arange(12.0).reshape(4, 3)
    for out in (np.empty((5, 3)), np.empty((5, 3), order="F")):
        assert np.array_equal(op.matvec(X, out=out), a.dot(X))
    assert np.array_equal(op.matvec(np.arange(8.0)[::2]), a.dot(np.arange(8.0)[::2]))


def test_operator_out_message_names_its_shape():
    op = _native.Operator(IP, IX, D, (2, 2))
    with pytest.raises(ValueError) as e:
        op.matvec(np.ones(2), out=np.empty(3))
    assert "(2,)" in str(e.value)


@pytest.mark.parametrize("workers, error", [
    (0, ValueError), (-2, ValueError), (2 ** 40, ValueError), (1.0, TypeError),
    ("2", TypeError), (None, TypeError),
])
def test_operator_workers_refusals(workers, error):
    with pytest.raises(error):
        _native.Operator(IP, IX, D, (2, 2), workers=workers)


def test_operator_workers_bool_refused_like_propagator():
    with pytest.raises(TypeError):
        tarnex_tools.Propagator(sp.eye(2), workers=True)
    with pytest.raises(TypeError):
        _native.Operator(IP, IX, D, (2, 2), workers=True)


# ---------------------------------------------------------------- products

@pytest.mark.parametrize("complex_values", [False, True])
@pytest.mark.parametrize("complex_x", [False, True])
@pytest.mark.parametrize("trans", ["N", "T", "H"])
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("m, n", [(40, 40), (57, 23), (1, 9), (0, 5), (5, 0)])
def test_products_match_scipy(complex_values, complex_x, trans, index_type, m, n):
    A = messy(m, n, 0.2, complex_values, index_type)
    op = operator(A)
    x = random_values(n if trans == "N" else m, complex_x)
    y = op.matvec(x, trans=trans)
    ref = reference(A, x, trans)
    assert y.dtype == (complex if complex_values or complex_x else float)
    assert y.shape == ref.shape
    if complex_values or not complex_x:
        assert np.array_equal(bits(y), bits(ref)) if y.dtype == complex else \
            np.array_equal(y.view(np.uint64), ref.view(np.uint64))
    else:
        assert np.array_equal(y, ref)  # up to the sign of zeros


def near_diagonal(n, lo, hi, complex_values):
    """An n x n CSR matrix whose entries lie at column - row in lo .. hi,
    both ends reached, in rows of 0 to 7 entries in no order (duplicates
    allowed)."""
    counts = RNG.randint(0, 8, n)
    rows = np.repeat(np.arange(n), counts)
    cols = rows + RNG.randint(lo, hi + 1, rows.size)
    keep = (cols >= 0) & (cols < n)
    rows, cols = rows[keep], cols[keep]
    rows = np.concatenate([rows, [max(0, -lo) + 3, 3]])  # the two extremes
    cols = np.concatenate([cols, [max(0, -lo) + 3 + lo, 3 + hi]])
    order = np.argsort(rows, kind="mergesort")  # stable: rows' entries unsorted
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=n))])
    return sp.csr_matrix((random_values(rows.size, complex_values), cols[order], indptr), shape=(n, n))


# The operator keeps column - row in 8 or 16 bits when every entry lies
# that close to the diagonal, the column in 32 bits otherwise.
@pytest.mark.parametrize("lo, hi, index_bytes", [
    (-128, 127, 1), (-129, 5, 2), (-5, 128, 2), (-32768, 32767, 2), (-32769, 5, 4), (-5, 32768, 4)])
@pytest.mark.parametrize("complex_values, complex_x", [(False, False), (False, True), (True, True)])
def test_index_forms_at_their_bounds(lo, hi, index_bytes, complex_values, complex_x):
    n = 33000
    A = near_diagonal(n, lo, hi, complex_values)
    ops = [operator(A, w) for w in (1, 3)]
    assert ops[0].index_bytes == index_bytes
    for trans in "NTH":
        x = random_values(n, complex_x)
        ref = reference(A, x, trans)
        for op in ops:
            y = op.matvec(x, trans=trans)
            if complex_values or not complex_x:
                assert np.array_equal(y.view(np.uint64), ref.view(np.uint64))
            else:
                assert np.array_equal(y, ref)  # up to the sign of zeros


def test_complex_products_match_zgcrsv(store):
    A = messy(60, 60, 0.1, True, np.int32)
    x = random_values(60, True)
    fill(store, a=A.data, ia=A.indptr + 1, ja=A.indices + 1, n=60)
    y = np.zeros(60, complex)
    tarnex.zgcrsv(x, y)
    assert np.array_equal(bits(operator(A).matvec(x)), bits(y))


def test_zeros_and_special_values():
    """Signed zeros and infinities go through the plain formula as in SciPy's
    kernel (NaNs compared as NaNs: their sign bit follows the operand order
    the compiler picks)."""
    data = np.empty(6, complex)
    data.real = [0.0, -0.0, 1.0, np.inf, -2.5, np.nan]
    data.imag = [-0.0, 0.0, np.inf, 1.0, -0.0, 0.0]
    A = sp.csr_matrix((data, [0, 1, 0, 2, 1, 2], [0, 2, 4, 6]), shape=(3, 3))
    x = np.array([-0.0 + 0j, 1e308 - 0j, -0.0 - 0.0j])
    with np.errstate(invalid="ignore", over="ignore"):
        for trans in "NTH":
            y, ref = operator(A).matvec(x, trans=trans), reference(A, x, trans)
            y, ref = y.view(float), ref.view(float)
            assert np.array_equal(np.isnan(y), np.isnan(ref))
            keep = ~np.isnan(y)
            assert np.array_equal(y[keep].view(np.uint64), ref[keep].view(np.uint64))


# ---------------------------------------------------------------- blocks and out

@pytest.mark.parametrize("complex_values, complex_x", [(False, False), (False, True), (True, True)])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("trans", ["N", "T"])
@pytest.mark.parametrize("cols, density, index_bytes", [(20, 0.3, 1), (70000, 0.001, 4),
                                                        (600000, 0.0001, 4)])
def test_blocks_are_columns(complex_values, complex_x, order, trans, cols, density, index_bytes):
    # Seven columns: the block loop's four at a time and three alone; with
    # 600000 columns, x's columns go one at a time (scattered rows, each
    # column of x beyond what the block loop takes at once).
    A = messy(30, cols, density, complex_values, np.int32)
    op = operator(A, workers=2)
    assert op.index_bytes == index_bytes
    rows = cols if trans == "N" else 30
    X = np.asarray(np.stack([random_values(rows, complex_x) for _ in range(7)], axis=1), order=order)
    Y = op.matvec(X, trans=trans)
    out = np.empty(Y.shape, Y.dtype, order=order)
    assert op.matvec(X, out=out, trans=trans) is out
    for j in range(7):
        column = op.matvec(np.ascontiguousarray(X[:, j]), trans=trans)
        for got in (Y[:, j], out[:, j]):
            assert np.array_equal(np.ascontiguousarray(got).view(np.uint64), column.view(np.uint64))


def test_out_is_checked():
    A = messy(8, 6, 0.5, True, np.int32)
    op = operator(A)
    x = random_values(6, True)
    good = np.empty(8, complex)
    assert op.matvec(x, out=good) is good
    big = np.zeros(16, complex)
    block_x = np.ones((6, 2), complex)
    read_only = np.zeros(8, complex)
    read_only.flags.writeable = False
    for bad in [[0j] * 8, np.empty(8), np.empty(8, np.complex64), np.empty(9, complex),
                np.empty((8, 1), complex), big[::2], np.empty(8, complex).view(SWAPPED),
                read_only]:
        with pytest.raises(ValueError):
            op.matvec(x, out=bad)
    with pytest.raises(ValueError):
        op.matvec(block_x, out=np.empty((8, 4), complex)[:, ::2])
    same = np.zeros(8, complex)
    sq = operator(messy(8, 8, 0.5, True, np.int32))
    with pytest.raises(ValueError):
        sq.matvec(same, out=same)
    with pytest.raises(ValueError):
        op.matvec(x, trans="X")
    with pytest.raises(ValueError):
        op.matvec(np.ones(7), trans="N")
    with pytest.raises(TypeError):
        op.matvec(np.array(["a"] * 6))
    # the messages name the shape and byte order asked for
    for bad, words in ((np.empty(9, complex), "shape (8,)"), (np.empty((8, 3), complex), "shape (8, 2)"),
                       (np.empty(8, complex).view(SWAPPED), "not byte-swapped numpy.complex128")):
        with pytest.raises(ValueError) as e:
            op.matvec(x if bad.ndim == 1 else block_x, out=bad)
        assert words in str(e.value)
    with pytest.raises(TypeError) as e:
        op.matvec(x.astype(np.clongdouble))
    assert "complex128 holds exactly" in str(e.value)


# ---------------------------------------------------------------- threads

def banded(n, width, complex_values):
    offsets = list(range(-(width // 2), width - width // 2))
    A = sp.diags([random_values(n, complex_values) for _ in offsets], offsets,
                 shape=(n, n), format="csr")
    A.sort_indices()
    return A


def scattered(n, per_row, complex_values):
    """Rows of 0 to 2*per_row entries at random columns."""
    counts = RNG.randint(0, 2 * per_row + 1, n)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = RNG.randint(0, n, indptr[-1])
    return sp.csr_matrix((random_values(indptr[-1], complex_values), indices, indptr), shape=(n, n))


@pytest.mark.parametrize("complex_values", [False, True])
def test_workers_give_the_same_bits(complex_values):
    A = banded(40000, 5, complex_values)
    R = scattered(40000, 8, complex_values)
    x = random_values(40000, True)
    xr = x.real.copy()
    for M in (A, R):
        ops = [operator(M, w) for w in (1, 2, 3, 7, -1)]
        for trans in "NT":
            for v in (x, xr):
                ys = [op.matvec(v, trans=trans).view(np.uint64) for op in ops]
                for y in ys[1:]:
                    assert np.array_equal(y, ys[0])
    ops[0].set_workers(4)
    assert ops[0].workers == 4



@pytest.mark.parametrize("complex_values, complex_x", [(False, False), (False, True), (True, True)])
@pytest.mark.parametrize("with_prev", [False, True])
def test_lanczos_step_is_the_separate_operations(complex_values, complex_x, with_prev):
    # Rows of 0 to 16 entries over many reduction blocks and a short last one.
    A = scattered(30001, 8, complex_values)
    v = random_values(30001, complex_x)
    p = random_values(30001, complex_x) if with_prev else None
    c = -0.37 if with_prev else 0.0
    s = 1.9
    results = []
    for w in (1, 3, -1):
        u = np.empty_like(v)
        alpha, squares = operator(A, w).lanczos_step(v, p, u, c, s)
        results.append((alpha, squares, bits(u)))
    for r in results[1:]:
        assert r[0] == results[0][0] and r[1] == results[0][1]
        assert np.array_equal(r[2], results[0][2])
    alpha, squares, _ = results[0]
    y = operator(A).matvec(v)
    assert alpha == pytest.approx(np.vdot(v, y).real / (s * s), rel=1e-13)
    # The update: real multiples of each double, prev's term first.
    want = (y + c * p) + (-alpha) * v if with_prev else y + (-alpha) * v
    assert np.array_equal(results[0][2], bits(want))
    assert squares == pytest.approx(np.vdot(want, want).real, rel=1e-13)


def test_lanczos_step_arguments_are_checked():
    A = banded(50, 3, True)
    op = operator(A)
    v, p = random_values(50, True), random_values(50, True)
    u = np.zeros(50, complex)
    cases = [
        (ValueError, "square", operator(sp.csr_matrix((50, 49))), (v, None, np.zeros(50), 0.0, 1.0)),
        (TypeError, "complex128", op, (v.real, None, np.zeros(50), 0.0, 1.0)),
        (ValueError, "50 elements", op, (v[:49], None, u[:49], 0.0, 1.0)),
        (ValueError, "same length", op, (v[:49], p, u, 0.0, 1.0)),
        (ValueError, "same length", op, (v, p[:49], u, 0.0, 1.0)),
        (ValueError, "share no memory", op, (u, p, u, 0.0, 1.0)),
        (ValueError, "share no memory", op, (v, u[::-1], u, 0.0, 1.0)),
        (ValueError, "contiguous", op, (v, p, np.zeros(100, complex)[::2], 0.0, 1.0)),
        (TypeError, "u's dtype", operator(A.real.tocsr()), (v, None, np.zeros(50), 0.0, 1.0)),
    ]
    for exc, words, o, args in cases:
        before = [a.copy() for a in args[:3] if a is not None]
        with pytest.raises(exc, match=words):
            o.lanczos_step(*args)
        after = [a for a in args[:3] if a is not None]
        assert all(np.array_equal(b, a) for b, a in zip(before, after))

def test_threads_share_and_separate():
    A, B = banded(30000, 5, True), banded(30000, 7, False)
    x = random_values(30000, True)
    shared = operator(A, 3)
    alone = {"A": operator(A).matvec(x), "B": operator(B).matvec(x),
             "AT": operator(A).matvec(x, trans="T")}
    ops = {"A": shared, "B": operator(B, 2), "AT": shared}
    errors = []

    def work(name):
        try:
            for _ in range(30):
                y = ops[name].matvec(x, trans="T" if name == "AT" else "N")
                if not np.array_equal(bits(y), bits(alone[name])):
                    errors.append(name)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(repr(e))

    pool = _native.Workers(4)  # shared: a caller that finds it busy works alone
    ops["A pooled"] = _native.Operator(A.indptr, A.indices, A.data, A.shape, workers=pool)
    ops["B pooled"] = _native.Operator(B.indptr, B.indices, B.data, B.shape, workers=pool)
    alone["A pooled"], alone["B pooled"] = alone["A"], alone["B"]
    assert ops["A pooled"].pool is pool and ops["B pooled"].workers == 4
    names = ("A", "B", "AT", "A", "A pooled", "B pooled", "B pooled")
    threads = [threading.Thread(target=work, args=(name,)) for name in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_caller_changes_its_arrays_afterwards():
    A = messy(50, 50, 0.2, True, np.int64)
    indptr, indices, data = A.indptr.copy(), A.indices.copy(), A.data.copy()
    op = _native.Operator(indptr, indices, data, A.shape)
    x = random_values(50, True)
    before = op.matvec(x), op.matvec(x, trans="H")
    indices[:] = -5
    indptr[::-1] = np.arange(51) * 10 ** 6
    data[:] = np.nan
    del indptr, indices, data
    assert np.array_equal(bits(op.matvec(x)), bits(before[0]))
    assert np.array_equal(bits(op.matvec(x, trans="H")), bits(before[1]))


def test_threads_share_operators_while_workers_change():
    import threading
    rng = np.random.RandomState(0)
    n, nnz = 100000, 800000
    a = sp.coo_matrix((rng.standard_normal(nnz) + 1j * rng.standard_normal(nnz),
                       (rng.randint(0, n, nnz), rng.randint(0, n, nnz))), shape=(n, n)).tocsr()
    ops = [_native.Operator(a.indptr, a.indices, a.data, a.shape, workers=w) for w in (1, 3, 7)]
    x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    ref = dict((tr, ops[0].matvec(x, trans=tr)) for tr in "NTH")
    assert np.array_equal(ref["N"], a.dot(x))
    bad = []

    def work(i):
        for k in range(12):
            op, tr = ops[(i + k) % 3], "NTH"[(i * 7 + k) % 3]
            if not np.array_equal(op.matvec(x, trans=tr), ref[tr]):
                bad.append((i, k))
            if k % 4 == 0:
                op.set_workers((i + k) % 6 + 1)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not bad


# ---------------------------------------------------------------- the object

@pytest.mark.skipif(which("objdump") is None or which("nm") is None, reason="needs binutils")
def test_module_exports_its_entry_point_and_has_no_fused_instructions():
    path = _native.__file__
    symbols = subprocess.check_output(["nm", "-D", "--defined-only", path], universal_newlines=True)
    names = sorted(line.split()[-1] for line in symbols.splitlines() if line.strip())
    assert names in (["PyInit__native"], ["init_native"]), names
    code = subprocess.check_output(["objdump", "-d", "--no-show-raw-insn", path],
                                   universal_newlines=True)
    fused = re.compile(r"\tv?f(n)?m(add|sub)(sub|add)?[0-9]+[ps][sd]")
    assert [line for line in code.splitlines() if fused.search(line)] == []
