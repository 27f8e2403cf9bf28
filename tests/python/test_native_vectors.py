"""tarnex_tools._native: the vector operations of the Workers pool and the
dense exponential through zgpadm_."""
import numpy as np
import pytest

import tarnex_tools
from tarnex_tools import _native

RNG = np.random.RandomState(11)
N = 2048 * 70 + 13  # many reduction blocks, the last one short


def vector(n, complex_values):
    v = RNG.standard_normal(n)
    return v + 1j * RNG.standard_normal(n) if complex_values else v


def raw(v):
    return np.ascontiguousarray(np.asarray(v, dtype=complex)).view(np.uint64)


POOLS = [_native.Workers(1), _native.Workers(3), _native.Workers(-1)]


def every_pool(run):
    """run(pool) on each pool, all results bit for bit equal; the first returned."""
    results = [run(p) for p in POOLS]
    for r in results[1:]:
        assert np.array_equal(raw(r), raw(results[0]))
    return results[0]


@pytest.mark.parametrize("kinds", ["rr", "cc", "rc", "cr"])
def test_reductions(kinds):
    x, y = vector(N, kinds[0] == "c"), vector(N, kinds[1] == "c")
    d = every_pool(lambda p: p.dot(x, y))
    assert isinstance(d, complex if "c" in kinds else float)
    assert abs(d - np.vdot(x, y)) < 1e-12 * N
    V = np.asfortranarray(np.stack([vector(N, kinds[0] == "c") for _ in range(5)], axis=1))
    m = every_pool(lambda p: p.mdot(V, 1, 4, y))
    assert np.allclose(m, V[:, 1:4].conj().T.dot(y), rtol=0, atol=1e-12 * N)
    for j in range(3):
        assert np.array_equal(raw(m[j]), raw(POOLS[0].dot(V[:, 1 + j], y)))
    # columns taken several at a time, and the ones left over
    V = np.asfortranarray(np.stack([vector(N, kinds[0] == "c") for _ in range(11)], axis=1))
    m = every_pool(lambda p: p.mdot(V, 1, 11, y))
    for j in range(10):
        assert np.array_equal(raw(m[j]), raw(POOLS[0].dot(V[:, 1 + j], y)))
    assert every_pool(lambda p: p.mdot(V, 2, 2, y)).shape == (0,)


@pytest.mark.parametrize("complex_values", [False, True])
@pytest.mark.parametrize("scale", [1.0, 1e-320, 1e300, 0.0])
def test_norm_never_overflows_or_underflows(complex_values, scale):
    x = vector(N, complex_values)
    x[N // 3] *= 1e6  # one block much larger than the others
    reference = np.linalg.norm(x)
    got = every_pool(lambda p: p.norm(x * scale))
    if scale == 1e-320:  # subnormal: x * scale already rounded
        parts = np.ascontiguousarray(x * scale).view(float)
        reference = np.ldexp(np.linalg.norm(np.ldexp(parts, 1000)), -1000)
    else:
        reference *= scale
    assert abs(got - reference) <= 1e-14 * reference


def test_norm_of_special_values():
    w = POOLS[0]
    assert w.norm(np.zeros(5)) == 0.0 and w.norm(np.zeros(0)) == 0.0
    assert w.norm([1.0, np.inf, -np.inf]) == np.inf
    assert np.isnan(w.norm([np.inf, np.nan, 1.0]))
    assert w.norm([1e308, 1e308]) == np.sqrt(2.0) * 1e308
    # blocks summed at different scales: tiny, plain and huge ones
    x = vector(3 * 2048, True)
    x[:2048] *= 1e-300
    x[4096:] *= 1e200
    reference = np.linalg.norm(x / 1e200) * 1e200
    assert abs(w.norm(x) - reference) <= 1e-14 * reference
    x[4096:] = 0  # zero blocks beside them: the middle ones carry it
    reference = np.linalg.norm(x[2048:4096])
    assert abs(w.norm(x) - reference) <= 1e-14 * reference


@pytest.mark.parametrize("a, kx, ky", [(2.5, "r", "r"), (2.5, "c", "c"), (2 - 1j, "c", "c"),
                                       (2 - 1j, "r", "c"), (2.5, "r", "c")])
def test_axpy_and_scale(a, kx, ky):
    x, y0 = vector(N, kx == "c"), vector(N, ky == "c")

    def axpy(p):
        y = y0.copy()
        p.axpy(a, x, y)
        return y
    y = every_pool(axpy)
    assert np.allclose(y, y0 + a * x, rtol=0, atol=1e-14 * 8)

    def scale(p):
        y = y0.copy()
        p.scale(a, y)
        return y
    if ky == "c" or isinstance(a, float):
        assert np.allclose(every_pool(scale), a * y0, rtol=0, atol=1e-14 * 8)


@pytest.mark.parametrize("kv, kc", [("r", "r"), ("c", "c"), ("r", "c"), ("c", "r")])
@pytest.mark.parametrize("k", [4, 19])  # one group of columns, and several with a rest
def test_combine_and_maxpy(kv, kc, k):
    V = np.asfortranarray(np.stack([vector(N, kv == "c") for _ in range(k + 2)], axis=1))
    c = vector(k, kc == "c")
    out = every_pool(lambda p: p.combine(V, c))
    assert np.allclose(out, V[:, :k].dot(c), rtol=0, atol=1e-13 * k)
    if kv == kc:  # from the first product on, column by column, bit for bit
        by_axpy = V[:, 0].copy()
        POOLS[0].scale(c[0], by_axpy)
        for j in range(1, k):
            POOLS[0].axpy(c[j], V[:, j], by_axpy)
        assert np.array_equal(raw(out), raw(by_axpy))
    given = np.empty(N, out.dtype)
    assert POOLS[1].combine(V, c, given) is given and np.array_equal(raw(given), raw(out))
    # several rows in one pass (a group of them and one more), each as
    # combine gives it
    C = np.stack([c, vector(k, kc == "c"), c[::-1], vector(k, kc == "c"), 2 * c])
    rows = np.empty((5, N), out.dtype)
    for p in POOLS:
        rows[...] = 7.0
        p.combine_rows(V, C, rows)
        for j in range(5):
            assert np.array_equal(raw(rows[j]), raw(POOLS[0].combine(V, C[j].copy())))
    u0 = vector(N, True)

    def maxpy(p):
        u = u0.copy()
        p.maxpy(u, c, V, 2, k + 2)
        return u
    u = every_pool(maxpy)
    by_axpy = u0.copy()  # maxpy is repeated axpy, bit for bit
    for j in range(k):
        POOLS[0].axpy(c[j], V[:, 2 + j], by_axpy)
    assert np.array_equal(raw(u), raw(by_axpy))


def test_vector_arguments_are_checked():
    w = POOLS[0]
    V = np.asfortranarray(np.ones((10, 3)))
    y = np.zeros(10)
    base = np.zeros(20)
    cases = [
        (ValueError, lambda: w.dot(np.ones(3), np.ones(4))),
        (TypeError, lambda: w.axpy(1.0, np.ones(10), [0.0] * 10)),
        (TypeError, lambda: w.axpy(1j, np.ones(10), y)),
        (TypeError, lambda: w.axpy("a", np.ones(10), y)),
        (ValueError, lambda: w.axpy(1.0, np.ones(10), np.zeros(20)[::2])),
        (ValueError, lambda: w.axpy(1.0, np.ones(10), np.zeros(10, np.float32))),
        (ValueError, lambda: w.axpy(1.0, base[1:11], base[:10])),
        (TypeError, lambda: w.scale(1j, y)),
        (ValueError, lambda: w.combine(np.ascontiguousarray(np.ones((10, 3))), [1, 2])),
        (ValueError, lambda: w.combine(V, [1, 2, 3, 4])),
        (ValueError, lambda: w.combine(V, [1, 2], np.zeros(10, complex))),
        (ValueError, lambda: w.combine(V, [1, 2], V[:, 2])),
        (ValueError, lambda: w.combine_rows(V, np.ones((2, 4)), np.zeros((2, 10)))),
        (ValueError, lambda: w.combine_rows(V, np.ones((2, 3)), np.zeros((3, 10)))),
        (ValueError, lambda: w.combine_rows(V, np.ones((2, 3)), np.zeros((10, 2)).T)),
        (TypeError, lambda: w.combine_rows(V, np.ones((2, 3)) * 1j, np.zeros((2, 10)))),
        (TypeError, lambda: w.combine_rows(V, np.ones((2, 3)), [[0.0] * 10] * 2)),
        (ValueError, lambda: w.mdot(V, 2, 1, y)),
        (ValueError, lambda: w.mdot(V, 0, 4, y)),
        (ValueError, lambda: w.mdot(V, 0, 2, np.ones(9))),
        (ValueError, lambda: w.maxpy(y, [1.0], V, 0, 2)),
        (TypeError, lambda: w.maxpy(y, [1j, 1], V, 0, 2)),
        (ValueError, lambda: w.maxpy(V[:, 0], [1.0, 2.0], V, 0, 2)),
    ]
    for error, call in cases:
        with pytest.raises(error):
            call()


@pytest.mark.parametrize("shape", [(0, 3), (5, 0), (0, 0)])
@pytest.mark.parametrize("order", ["C", "F"])
def test_empty_bases(shape, order):
    w = POOLS[-1]
    n, m = shape
    V = np.zeros(shape, order=order)
    assert np.array_equal(w.combine(V, np.ones(m)), np.zeros(n))
    assert np.array_equal(w.mdot(V, 0, m, np.ones(n)), np.zeros(m))
    u = np.ones(n)
    w.maxpy(u, np.ones(m), V, 0, m)
    assert np.array_equal(u, np.ones(n))


# ---------------------------------------------------------------- exponential

@pytest.mark.parametrize("t", [0.7, -2.0, 0.3 - 1.1j, 1e-210])
def test_expm_is_the_library_exponential(t):
    H = RNG.standard_normal((12, 12)) + 1j * RNG.standard_normal((12, 12))
    E = _native.expm(H, t)
    # t H in the plain formula (NumPy's complex multiply may fuse), then
    # the ctypes path of tarnex_tools.expm with t = 1
    t = complex(t)
    tH = np.empty_like(H)
    tH.real = H.real * t.real - H.imag * t.imag
    tH.imag = H.real * t.imag + H.imag * t.real
    if t.imag == 0:
        tH.real, tH.imag = H.real * t.real, H.imag * t.real
    assert np.array_equal(raw(E), raw(tarnex_tools.expm(tH, 1.0)))
    first = np.empty(12, complex)
    assert _native.expm_first_column(H, t, out=first) is first
    assert np.array_equal(raw(first), raw(E[:, 0]))


def test_expm_edges_and_refusals():
    assert _native.expm(np.zeros((0, 0))).shape == (0, 0)
    assert np.array_equal(_native.expm(np.ones((3, 3)), 0.0), np.eye(3))
    H = np.ones((3, 3))
    for error, call in [
        (ValueError, lambda: _native.expm(np.ones((2, 3)))),
        (ValueError, lambda: _native.expm(np.full((2, 2), np.nan))),
        (ValueError, lambda: _native.expm(H, np.inf)),
        (ValueError, lambda: _native.expm(H, 1e160)),
        (TypeError, lambda: _native.expm(H, "1")),
        (ValueError, lambda: _native.expm_first_column(H, 1.0, np.empty(2, complex))),
        (ValueError, lambda: _native.expm_first_column(H, 1.0, np.empty(3))),
    ]:
        with pytest.raises(error):
            call()


def test_limits_are_module_constants():
    """The limits the module checks, exported so that Python reads them."""
    most = _native.MAX_WORKERS
    assert type(most) is int and most == 1024  # the README's figure
    with pytest.raises(ValueError) as e:
        _native.Workers(most + 1)
    assert str(e.value) == ("workers must be at most %d threads or -1 (every core), not %d"
                            % (most, most + 1))
    # The largest order: zgpadm_'s workspace, 4 m^2 + degree + 1 elements,
    # has a 32-bit length.
    degree, order = _native.PADE_DEGREE, _native.PADE_MAX_ORDER
    assert (type(degree), type(order)) == (int, int)
    assert 4 * order ** 2 + degree + 1 <= 2 ** 31 - 1 < 4 * (order + 1) ** 2 + degree + 1
    # The norm bound: refused at it, computed below it.
    huge = _native.PADE_HUGE_NORM
    with pytest.raises(ValueError) as e:
        _native.expm(-np.ones((1, 1)), huge)
    assert "(limit %g)" % huge in str(e.value)
    assert _native.expm(-np.ones((1, 1)), huge / 2)[0, 0] == 0.0


@pytest.mark.parametrize("workers", [0, -2])
def test_python_and_native_refuse_a_count_alike(workers):
    sp = pytest.importorskip("scipy.sparse")
    with pytest.raises(ValueError) as python:
        tarnex_tools.Propagator(sp.identity(3, format="csr"), workers=workers)
    with pytest.raises(ValueError) as native:
        _native.Workers(workers)
    assert str(python.value) == str(native.value)
