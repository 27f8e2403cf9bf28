"""tarnex_tools.expm_multiply: accuracy against exact references and
scipy.sparse.linalg.expm_multiply, times, callbacks and refusals."""
import math

import numpy as np
import pytest

scipy_linalg = pytest.importorskip("scipy.linalg")
sp = pytest.importorskip("scipy.sparse")
spla = pytest.importorskip("scipy.sparse.linalg")
import tarnex_tools  # noqa: E402
from cases import convection_diffusion_1d, lattice, norm1, second_difference  # noqa: E402

# Accuracy promised at the default tol, relative to an exact reference.
ACCURACY = 1e-10


def relative(y, ref):
    return np.linalg.norm(y - ref) / np.linalg.norm(ref)


def rel(y, r):
    """The largest entry of |y - r|, relative to the largest of |r|."""
    s = np.abs(r).max()
    return np.abs(y / s - r / s).max()


def unit(n, seed=0, real=False):
    rng = np.random.RandomState(seed)
    v = rng.randn(n) + (0 if real else 1j * rng.randn(n))
    return v / np.linalg.norm(v)


def gaussian(n, seed):
    rng = np.random.RandomState(seed)
    return sp.csr_matrix((rng.randn(n, n) + 1j * rng.randn(n, n)) / np.sqrt(n))


# (name, matrix, t): small enough for scipy.linalg.expm as the reference.
DENSE_CASES = [
    ("general", lambda: gaussian(60, 1), 4.0),
    ("general, complex t", lambda: gaussian(60, 2), 3.0 - 2.0j),
    ("general, negative t", lambda: gaussian(40, 3), -6.0),
    ("hermitian, -i t", lambda: lattice(10), -25j),
    ("hermitian, real t", lambda: lattice(10), -2.0),
    ("non-normal triangular", lambda: sp.triu(gaussian(80, 4)).tocsr() * 3, 1.5),
    ("order 1", lambda: sp.csr_matrix([[2.0 - 1j]]), 0.7),
    ("order 2, rotation", lambda: sp.csr_matrix([[0.0, 1.0], [-1.0, 0.0]]), 10.0),
    ("diagonal (invariant subspace at once)", lambda: sp.diags(np.linspace(-1, 1, 50)), 3.0),
]


@pytest.mark.parametrize("name, make, t", DENSE_CASES, ids=[c[0] for c in DENSE_CASES])
def test_matches_the_dense_exponential(name, make, t):
    a = make()
    v = unit(a.shape[0], seed=5)
    ref = scipy_linalg.expm(t * a.toarray()).dot(v)
    assert relative(tarnex_tools.expm_multiply(a, v, t), ref) < ACCURACY
    # Arnoldi applies to every matrix, Hermitian ones included
    assert relative(tarnex_tools.expm_multiply(a, v, t, hermitian=False), ref) < ACCURACY


def test_hermitian_lattice_against_its_eigendecomposition():
    # ||t H||_1 of about 100: several Lanczos steps of the largest basis.
    h = lattice(24)
    w, q = np.linalg.eigh(h.toarray())
    v = unit(h.shape[0], seed=2)
    t = 100.0 / norm1(h)
    ref = q.dot(np.exp(-1j * t * w) * q.conj().T.dot(v))
    steps = []
    y = tarnex_tools.expm_multiply(h, v, -1j * t, hermitian=True, method="krylov",
                                   callback=lambda k, s: steps.append((k, s)))
    assert relative(y, ref) < ACCURACY
    assert len(steps) > 1
    assert [k for k, _ in steps] == list(range(1, len(steps) + 1))
    reached = [s for _, s in steps]
    assert all(isinstance(s, complex) for s in reached)
    assert np.all(np.diff(np.abs(reached)) > 0) and reached[-1] == -1j * t
    # unitary evolution keeps the norm
    assert abs(np.linalg.norm(y) - 1) < ACCURACY


@pytest.mark.parametrize("side, peclet", [(50, 1.0), (50, 10.0)])
def test_nonnormal_convection_diffusion_against_the_kronecker_product(side, peclet):
    # n = 2500 takes the incomplete orthogonalisation; A = I (x) D + D (x) I
    # gives exp(t A) u = exp(t D) U exp(t D)^T exactly.
    d = convection_diffusion_1d(side, peclet)
    eye = sp.identity(side)
    a = (sp.kron(eye, d) + sp.kron(d, eye)).tocsr()
    v = unit(side * side, seed=3, real=True)
    for norm in (5.0, 60.0):
        t = norm / norm1(a)
        e = scipy_linalg.expm(t * d.toarray())
        ref = e.dot(v.reshape(side, side)).dot(e.T).ravel()
        assert relative(tarnex_tools.expm_multiply(a, v, t), ref) < ACCURACY
    # so tight a tol that rounding in the incomplete basis would matter:
    # the steps are redone with full orthogonalisation
    assert relative(tarnex_tools.expm_multiply(a, v, t, tol=1e-15), ref) < 1e-12


@pytest.mark.parametrize("scale", [1e-200, 1e-60, 1e60, 1e200])
@pytest.mark.parametrize("hermitian", [True, False])
def test_scaled_problems_give_the_same_state(scale, hermitian):
    # exp(-i (t / s) (s H)) v is exp(-i t H) v for any s, and the state
    # scales with v: norms near the ends of the range must not overflow,
    # underflow or unbalance the small exponential.
    h = lattice(10)
    v = unit(100, seed=3)
    ref = scipy_linalg.expm(-8j * h.toarray()).dot(v)
    y = tarnex_tools.expm_multiply(h * scale, v, -8j / scale, hermitian=hermitian)
    assert relative(y, ref) < ACCURACY
    w = tarnex_tools.expm_multiply(h, v / scale, -8j, hermitian=hermitian)
    assert relative(w * scale, ref) < ACCURACY


def test_hermitian_diffusion_products():
    # the tightening against error growth of non-normal decaying states
    # must leave a normal operator's steps alone
    n, t = 2000, 100.0
    a = second_difference(n)
    lam, q = scipy_linalg.eigh_tridiagonal(-2.0 * np.ones(n), np.ones(n - 1))
    v = np.random.RandomState(0).standard_normal(n)
    ref = q.dot(np.exp(t * lam) * q.T.dot(v))
    y, info = tarnex_tools.expm_multiply(a, v, t, full_output=True)
    assert rel(y, ref) < 1e-11 and info["products"] < 1000


def test_many_times_agree_with_scipy():
    h = lattice(12)
    n = h.shape[0]
    v = unit(n, seed=4)
    times = np.linspace(0.0, 6.0, 13)
    ref = spla.expm_multiply(-1j * h, v, start=0.0, stop=6.0, num=13, endpoint=True)
    y = tarnex_tools.expm_multiply(h, v, -1j * times)
    assert y.shape == (13, n)
    np.testing.assert_array_equal(y[0], v)
    for k in range(13):
        assert relative(y[k], ref[k]) < 1e-9
    # the same states in another order, with a repeated time, one row each
    shuffled = [6.0, 0.5, 3.0, 0.5]
    z = tarnex_tools.expm_multiply(h, v, -1j * np.array(shuffled))
    for row, s in zip(z, shuffled):
        assert relative(row, y[int(round(s * 2))]) < 1e-10
    # real times on a dissipative non-normal matrix
    a = sp.triu(gaussian(150, 6)).tocsr() - 2 * sp.eye(150)
    u = unit(150, seed=1)
    ts = np.linspace(0.1, 2.0, 8)
    ref = spla.expm_multiply(a, u, start=0.1, stop=2.0, num=8, endpoint=True)
    y = tarnex_tools.expm_multiply(a, u, ts)
    for k in range(8):
        assert relative(y[k], ref[k]) < 1e-9


def test_trivial_problems():
    a = lattice(4)
    v = unit(16)
    np.testing.assert_array_equal(tarnex_tools.expm_multiply(a, v, 0.0), v)
    np.testing.assert_array_equal(tarnex_tools.expm_multiply(a, np.zeros(16), 1.0), 0)
    np.testing.assert_array_equal(tarnex_tools.expm_multiply(sp.csr_matrix((16, 16)), v, 9.0), v)
    assert tarnex_tools.expm_multiply(a, v, []).shape == (0, 16)
    assert tarnex_tools.expm_multiply(sp.csr_matrix((0, 0)), np.zeros(0), 1.0).shape == (0,)
    # a state beyond double precision is reported, not returned as NaN
    with pytest.raises(FloatingPointError, match="overflows"):
        tarnex_tools.expm_multiply(700 * sp.identity(16, format="csr"), v, 2.0)
    # dense input and real v are accepted
    ref = scipy_linalg.expm(a.toarray()).dot(v.real)
    assert relative(tarnex_tools.expm_multiply(a.toarray(), v.real), ref) < ACCURACY


def test_the_store_is_left_alone(store):
    # expm_multiply runs on a native operator of its own: the store keeps
    # what was loaded, and a callback that reloads it changes nothing.
    b = gaussian(30, 8)
    tarnex_tools.load(b)
    a = gaussian(30, 9)
    v = unit(30)
    ref = tarnex_tools.expm_multiply(a, v, 2.0)
    y = tarnex_tools.expm_multiply(a, v, 2.0, callback=lambda k, s: tarnex_tools.load(2 * b))
    np.testing.assert_array_equal(y, ref)
    x = unit(30, seed=8)
    np.testing.assert_allclose(tarnex_tools.matvec(x), 2 * b.dot(x), rtol=1e-13, atol=1e-14)


def test_looser_tol_is_honoured_and_cheaper():
    h = lattice(16)
    v = unit(256, seed=3)
    t = 40.0 / norm1(h)
    ref = scipy_linalg.expm(-1j * t * h.toarray()).dot(v)
    calls = {}
    for tol in (1e-6, 1e-12):
        count = []
        y = tarnex_tools.expm_multiply(h, v, -1j * t, tol=tol,
                                       callback=lambda k, s: count.append(k))
        assert relative(y, ref) < 100 * tol
        calls[tol] = len(count)
    assert calls[1e-6] <= calls[1e-12]


A4 = sp.csr_matrix(np.eye(4))
V4 = np.ones(4)


@pytest.mark.parametrize("exc, text, args, kwargs", [
    (ValueError, "square", (sp.csr_matrix(np.ones((2, 3))), np.ones(3)), {}),
    (ValueError, r"shape \(4,\)", (A4, np.ones(3)), {}),
    (ValueError, r"shape \(4,\)", (A4, np.ones((4, 1, 1))), {}),
    (ValueError, "v has non-finite", (A4, np.array([1, np.nan, 0, 0])), {}),
    (ValueError, "A has non-finite", (sp.csr_matrix(np.diag([1, np.inf, 1, 1])), V4), {}),
    (ValueError, "finite", (A4, V4, np.nan), {}),
    (ValueError, "one ray", (A4, V4, [1.0 + 1j, -1.0 - 1j]), {}),
    (ValueError, "one ray", (A4, V4, [1.0, 1j]), {}),
    (ValueError, "1-D", (A4, V4, np.ones((2, 2))), {}),
    (ValueError, "tol", (A4, V4), {"tol": 0.0}),
    (ValueError, "tol", (A4, V4), {"tol": 1.0}),
    (ValueError, "tol", (A4, V4), {"tol": -1e-3}),
    (TypeError, "tol", (A4, V4), {"tol": 1e-8j}),
    (TypeError, "tol", (A4, V4), {"tol": "small"}),
    (TypeError, "hermitian", (A4, V4), {"hermitian": "yes"}),
    (TypeError, "callback", (A4, V4), {"callback": 3}),
    (TypeError, "unexpected keyword", (A4, V4), {"m": 30}),
    (TypeError, "argument", (A4, V4, 1.0, 1e-8), {}),
    (TypeError, "t must", (A4, V4, "1"), {}),
    (TypeError, "v must hold numbers", (A4, ["a"] * 4), {}),
    (TypeError, "A must", ("A", V4), {}),
])
def test_refusals(exc, text, args, kwargs):
    with pytest.raises(exc, match=text):
        tarnex_tools.expm_multiply(*args, **kwargs)


def _eig_reference(h, v, t):
    lam, q = np.linalg.eigh(h)
    return q.dot(np.exp(t * lam) * q.conj().T.dot(v))


def test_small_hermitian_orders_are_exact_to_rounding():
    # Orders up to and beyond the basis (37 complex, 77 real vectors): a
    # basis that spans the space is exact only if it stays orthogonal.
    rng = np.random.RandomState(7)
    for n in range(1, 201):
        kind = n % 3
        h = rng.randn(n, n)
        if kind == 2:
            h = h + 1j * rng.randn(n, n)
        h = (h + h.conj().T) / 2
        v = rng.randn(n)
        t = -0.25 if kind == 1 else -13.87j / max(1.0, np.abs(h).sum(axis=0).max() / 10)
        got = tarnex_tools.expm_multiply(h, v, t)
        assert relative(got, _eig_reference(h, v, t)) < ACCURACY, (n, kind)
    d = np.diag(np.linspace(-1.0, 1.0, 20))
    v = rng.randn(20)
    assert relative(tarnex_tools.expm_multiply(d, v, -13.87j),
                    np.exp(-13.87j * np.diag(d)) * v) < 1e-12


def _chain(n, seed=3):
    rng = np.random.RandomState(seed)
    d, e = rng.randn(n), np.ones(n - 1)
    return sp.diags([e, d, e], [-1, 0, 1]).tocsr(), d, e


@pytest.mark.parametrize("reach, tol, matrix_free", [
    (1e5, 1e-12, False),   # far below the rounding floor: Chebyshev, honest floor
    (1e5, 1e-10, False),
    (2e4, 1e-12, True),    # matrix-free: no Gershgorin interval, the Lanczos steps give one
])
def test_long_times_finish_with_an_honest_error(reach, tol, matrix_free):
    n = 400
    h, d, e = _chain(n)
    lam, q = scipy_linalg.eigh_tridiagonal(d, e)
    hnorm = np.abs(lam).max()
    rho = 0.5 * (lam[-1] - lam[0])
    t = -1j * reach / hnorm
    v = np.random.RandomState(1).randn(n)
    v /= np.linalg.norm(v)
    ref = q.dot(np.exp(t * lam) * q.T.dot(v))
    a = spla.aslinearoperator(h) if matrix_free else h
    got, info = tarnex_tools.expm_multiply(a, v, t, tol=tol, full_output=True,
                                           hermitian=True if matrix_free else None)
    err = np.linalg.norm(got - ref)
    floor = np.finfo(float).eps * reach
    # Chebyshev's recurrence rounds less than restarted Krylov steps
    assert err < max((20 if matrix_free else 10) * floor, tol)
    assert info["error"] >= err  # the estimate does not hide the error
    if matrix_free:
        assert info["method"] in ("krylov", "chebyshev")
        assert info["products"] < 4 * abs(t) * rho
    else:
        assert info["method"] == "chebyshev"
        assert info["limited_by_rounding"]
        assert info["products"] < 1.2 * abs(t) * rho + 2000


def test_chebyshev_interval_is_widened_when_it_misses_the_spectrum():
    # A start vector almost orthogonal to the extreme eigenvectors: the Ritz
    # interval may miss them; the run must notice the growth and widen it.
    n = 300
    h, d, e = _chain(n, seed=5)
    lam, q = scipy_linalg.eigh_tridiagonal(d, e)
    P = tarnex_tools.Propagator(h)
    P._learnt.interval = (lam[0] + 0.3, lam[-1] - 0.3)
    P._learnt.ritz_rho = 0.5 * (lam[-1] - lam[0])
    v = q[:, n // 2] + 1e-8 * q[:, 0] + 1e-8 * q[:, -1]
    t = -3000j
    got, info = P(v, t, full_output=True)
    assert info["method"] == "chebyshev" and info["rejected"] > 0
    ref = q.dot(np.exp(t * lam) * q.T.dot(v))
    assert relative(got, ref) < max(1e-10, 10 * np.finfo(float).eps * 3000 * 4)


def test_general_method_on_a_stiff_two_state_matrix():
    a, b = 1.0, 1e6
    A = sp.csr_matrix(np.array([[-a, b], [a, -b]]))
    T = 1e6
    s = a + b
    ref = np.array([(b + a * math.exp(-s * T)) / s, a / s * -math.expm1(-s * T)])
    y, info = tarnex_tools.expm_multiply(A, np.array([1.0, 0.0]), T, markov=False, full_output=True)
    err = np.abs(y - ref).max() / np.abs(ref).max()
    assert err <= 1e-10 or info["error"] >= err
