"""Operator.fused and Space.fused: y <- alpha op(A) x + beta y + gamma z in
one pass, bit for bit matvec followed by the combination in its order."""
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import bits
from tarnex_tools import _native
from tarnex_tools._space import ArraySpace, Space

RNG = np.random.RandomState(11)
KINDS = [(True, True), (False, True), (False, False)]  # (complex values, complex vectors)
# (alpha, beta, gamma, z): z "z" a vector of its own, "x" x itself, None none.
SCALARS = [
    (2.0 - 0.5j, 0.75 + 1j, -1.5j, "z"),
    (1.5, -2.0, 0.0, None),
    (0.5j, 0.0, 2.0, "z"),   # beta 0: y is not read (NaN there)
    (-1.0, 0.0, 0.0, None),
    (1.0, 0.5, 0.25, "x"),
]


def values(n, complex_):
    v = RNG.standard_normal(n)
    return v + 1j * RNG.standard_normal(n) if complex_ else v


def matrix(m, n, per_row, complex_values):
    """Rows of 0 .. 2 per_row entries at random columns (duplicates too)."""
    counts = RNG.randint(0, 2 * per_row + 1, m)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = RNG.randint(0, n, indptr[-1])
    return sp.csr_matrix((values(indptr[-1], complex_values), indices, indptr), shape=(m, n))


def operator(A, workers=1):
    return _native.Operator(A.indptr, A.indices, A.data, A.shape, workers=workers)


def real_if_real(a, complex_):
    return a if complex_ else complex(a).real


def model(s, alpha, beta, y, gamma, z):
    """The combination element by element in Python floats: t = alpha s,
    t = t + beta y, t = t + gamma z, a scalar with zero imaginary part real
    (both parts), a complex one in the plain formula; zero terms left out."""
    def times(c, v):
        c, v = complex(c), complex(v)
        if c.imag == 0.0:
            return c.real * v.real, c.real * v.imag
        return c.real * v.real - c.imag * v.imag, c.real * v.imag + c.imag * v.real

    out = np.empty_like(s)
    for i in range(len(s)):
        tr, ti = times(alpha, s[i])
        for c, v in ((beta, y), (gamma, z)):
            if c != 0:
                pr, pi = times(c, v[i])
                tr, ti = tr + pr, ti + pi
        out[i] = complex(tr, ti) if np.iscomplexobj(out) else tr
    return out


def operands(op, trans, complex_x, beta, which_z, x=None):
    """x, y (NaN when beta is zero: it must not be read) and z for op and trans."""
    rows, cols = op.shape
    n_in, n_out = (cols, rows) if trans == "N" else (rows, cols)
    x = values(n_in, complex_x) if x is None else x
    y = values(n_out, complex_x) if beta != 0 else np.full(n_out, np.nan, dtype=x.dtype)
    z = {"z": values(n_out, complex_x), "x": x, None: None}[which_z]
    return x, y, z


@pytest.mark.parametrize("complex_values, complex_x", KINDS)
@pytest.mark.parametrize("trans", ["N", "T", "H"])
@pytest.mark.parametrize("alpha, beta, gamma, which_z", SCALARS)
def test_fused_is_matvec_then_the_combination(complex_values, complex_x, trans, alpha, beta, gamma,
                                              which_z):
    square = which_z == "x"
    A = matrix(300, 300 if square else 170, 4, complex_values)
    alpha, beta, gamma = (real_if_real(a, complex_x) for a in (alpha, beta, gamma))
    op = operator(A)
    x, y, z = operands(op, trans, complex_x, beta, which_z)
    want = model(op.matvec(x, trans=trans), alpha, beta, y, gamma, z)
    op.fused(x, y, alpha, beta, z=z, gamma=gamma, trans=trans)
    assert np.array_equal(bits(y), bits(want))


@pytest.mark.parametrize("complex_values, complex_x", KINDS)
@pytest.mark.parametrize("alpha, beta, gamma, which_z", SCALARS[:3])
def test_fused_same_bits_for_every_worker_count(complex_values, complex_x, alpha, beta, gamma, which_z):
    # Enough rows and entries for four threads, banded (narrow indices) and
    # scattered; the bits of one worker, which are matvec's then the
    # combination's (elementwise NumPy on the parts rounds as the model).
    alpha, beta, gamma = (real_if_real(a, complex_x) for a in (alpha, beta, gamma))
    n = 60000
    scattered = matrix(n, n, 4, complex_values)
    offsets = [-2, -1, 0, 1, 2]
    banded = sp.diags([values(n - abs(o), complex_values) for o in offsets], offsets, shape=(n, n),
                      format="csr")
    for A in (scattered, banded):
        x, y0, z = operands(operator(A), "N", complex_x, beta, which_z)
        s = operator(A).matvec(x)
        want = None
        for w in (1, 2, 4):
            y = y0.copy()
            operator(A, w).fused(x, y, alpha, beta, z, gamma)
            if want is None:
                want = y
                head = model(s[:500], alpha, beta, y0[:500], gamma, None if z is None else z[:500])
                assert np.array_equal(bits(y[:500]), bits(head))
            assert np.array_equal(bits(y), bits(want)), w


def test_fused_refusals_say_what_is_wrong():
    A = matrix(50, 40, 3, True)
    op, real_op = operator(A), operator(matrix(50, 40, 3, False))
    x, y, z = values(40, True), values(50, True), values(50, True)
    buf = values(100, True)
    cases = [
        (ValueError, "share no memory with x", operator(matrix(50, 50, 3, True)),
         (buf[:50], buf[:50], 1.0, 1.0), {}),
        (ValueError, "share no memory with z", op, (x, buf[:50], 1.0, 1.0), dict(z=buf[25:75], gamma=1.0)),
        (ValueError, "x must have 40 elements", op, (z, y, 1.0, 1.0), {}),
        (ValueError, "y must have 40 elements for trans='T'", op, (y, y.copy(), 1.0, 1.0), dict(trans="T")),
        (ValueError, "same length", op, (x, y, 1.0, 1.0), dict(z=z[:49], gamma=1.0)),
        (ValueError, "gamma needs z", op, (x, y, 1.0, 1.0), dict(gamma=2.0)),
        (ValueError, "trans", op, (x, y, 1.0, 1.0), dict(trans="C")),
        (ValueError, "contiguous", op, (x, buf[::2], 1.0, 1.0), {}),
        (TypeError, "complex128", op, (x, y.real.copy(), 1.0, 1.0), {}),
        (TypeError, "complex alpha", real_op, (x.real, y.real.copy(), 1j, 1.0), {}),
        (TypeError, "real for a real y", real_op, (x, y.real.copy(), 1.0, 1.0), {}),
        (TypeError, "real for a real y", real_op, (x.real, y.real.copy(), 1.0, 1.0),
         dict(z=z, gamma=1.0)),
        (TypeError, "beta must be a real or complex number", op, (x, y, 1.0, "1"), {}),
    ]
    for exc, words, o, args, kwargs in cases:
        before = bits(args[1]).copy()
        with pytest.raises(exc, match=words):
            o.fused(*args, **kwargs)
        assert np.array_equal(bits(args[1]), before), words
    # x and z may be one array, and z is not read for a zero gamma.
    op.fused(x, y, 1.0, 0.0, z=np.full(50, np.nan), gamma=0.0)
    assert np.isfinite(y).all()


def array_space(A, complex_x, native):
    op = operator(A, 2)
    dtype = complex if complex_x else float

    def apply(x, y):
        op.matvec(x, out=y)
    return ArraySpace(apply, op.pool, A.shape[0], dtype, 1.0, False,
                      operator=op if native else None)


@pytest.mark.parametrize("complex_values, complex_x", KINDS)
def test_space_fused_native_and_default_agree(complex_values, complex_x):
    # ArraySpace's one-pass product and the base class's apply-then-combine
    # default give the same bits; the default on a space of plain
    # operations gives the same numbers.
    A = matrix(400, 400, 4, complex_values)
    native, default = array_space(A, complex_x, True), array_space(A, complex_x, False)
    assert native.fused != default.fused
    for alpha, beta, gamma, which_z in SCALARS:
        alpha, beta, gamma = (real_if_real(a, complex_x) for a in (alpha, beta, gamma))
        x, y, z = operands(operator(A), "N", complex_x, beta, which_z)
        y1, y2 = y.copy(), y.copy()
        native.fused(alpha, x, beta, y1, gamma, z)
        default.fused(alpha, x, beta, y2, gamma, z)
        assert np.array_equal(bits(y1), bits(y2))
        want = alpha * A.dot(x) + (beta * y if beta != 0 else 0) + (gamma * z if gamma != 0 else 0)
        assert np.allclose(y1, want, rtol=1e-13, atol=1e-13 * np.abs(want).max())
    with pytest.raises(ValueError, match="gamma needs z"):
        default.fused(1.0, x, 1.0, y, 2.0)
    if not complex_x:
        for space in (native, default):
            with pytest.raises(ValueError, match="alpha = 1j is complex, but the space is real"):
                space.fused(1j, x, 1.0, y)


def test_space_default_uses_only_the_protocol():
    class Plain(Space):
        def __init__(self, a):
            Space.__init__(self, a.shape[0], complex, 1.0, False)
            self.a = a

        def apply(self, x, y):
            y[...] = self.a.dot(x)

        def vector(self):
            return np.empty(self.n, complex)

        def copy(self, x, y):
            y[...] = x

        def axpy(self, a, x, y):
            y += a * x

        def scale(self, a, x):
            x *= a

    A = matrix(60, 60, 3, True)
    space = Plain(A)
    x, y, z = values(60, True), values(60, True), values(60, True)
    want = (1 - 2j) * A.dot(x) + 0.5 * y - 3 * z
    space.fused(1 - 2j, x, 0.5, y, -3.0, z)
    assert np.allclose(y, want, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("shape, trans", [((0, 5), "N"), ((0, 5), "T"), ((5, 0), "N"), ((5, 0), "H")])
def test_fused_empty_shapes(shape, trans):
    # No rows: nothing happens; no columns: the product is zero and the
    # other terms remain.
    op = operator(sp.csr_matrix(shape))
    m, n = shape if trans == "N" else shape[::-1]
    y = np.full(m, 2.0)
    op.fused(np.ones(n), y, 3.0, 0.5, z=np.ones(m), gamma=1.0, trans=trans)
    assert np.array_equal(y, np.full(m, 2.0))
