"""The truncated Taylor method (tarnex_tools._taylor): its backward-error
table, the norm estimates of A's powers, and runs against dense references
for normal and non-normal A, several outputs, |t| ||A|| over twelve orders
and a decaying state."""
import math

import numpy as np
import pytest

scipy_linalg = pytest.importorskip("scipy.linalg")
sp = pytest.importorskip("scipy.sparse")
import tarnex_tools  # noqa: E402
from tarnex_tools import _krylov, _taylor  # noqa: E402
from cases import convection_diffusion_1d, lattice, norm1, second_difference  # noqa: E402
from test_tools_space import MinimalSpace  # noqa: E402


class Known(object):
    """What a propagator knows of A (the fields the plan reads)."""

    def __init__(self):
        self.norm1 = None
        self.shift = None
        self.powers = {}
        self.store = {}


class Rows(_krylov.Outputs):
    def __init__(self, n, count, dtype):
        self.y = np.full((count, n), np.nan, dtype=dtype)

    def vector(self, i):
        return self.y[i]

    def written(self, i, y):
        if y is not self.y[i]:
            self.y[i][...] = y


def run(a, v, radii, direction=1.0, tol=1e-12, callback=None):
    """(states, info, plan) of a Taylor run over the propagator's space of A."""
    dtype = np.complex128 if (direction.imag or a.dtype.kind == "c" or v.dtype.kind == "c") \
        else np.float64
    space = tarnex_tools.Propagator(a)._space(dtype)
    known = Known()
    _taylor.learn_matrix(known, sp.csr_matrix(a))
    radii = np.asarray(radii, dtype=float)
    plan = _taylor.plan(space, known, np.unique(radii), direction, tol)
    out = Rows(a.shape[0], radii.size, dtype)
    setup = plan.setup_products
    info = plan.run(v.astype(dtype), radii, direction, tol, out, callback=callback)
    # the run's own products (the plan's norm estimates apart)
    info["products"] -= setup
    return out.y, info, plan


def relative(y, ref):
    return np.linalg.norm(y - ref) / np.linalg.norm(ref)


@pytest.mark.parametrize("tol", [1e-6, 1e-9, 2.0 ** -53])
def test_theta_keeps_the_backward_error_at_tol(tol):
    # At x = -theta_m all terms of log(e^(-x) T_m(x)) have one sign: its
    # size is the bound itself, so the table is neither loose nor short.
    for m in (5, 12, 20, 35, 55):
        th = _taylor.theta(m, tol)
        x = -th
        # e^(-x) T_m(x) = 1 - e^(-x) sum_{k > m} x^k / k!
        rest = math.exp(-x) * sum(x ** k / math.factorial(k) for k in range(m + 1, m + 80))
        backward = abs(math.log1p(-rest)) / th
        if tol > 1e-10:
            assert 0.5 * tol < backward <= tol * (1 + 1e-6), (m, backward)
        assert th > _taylor.theta(m - 1, tol)


@pytest.mark.parametrize("make", [
    lambda: convection_diffusion_1d(40, 5.0),
    lambda: sp.csr_matrix(np.triu(np.random.RandomState(3).randn(40, 40))),
    lambda: sp.csr_matrix(np.random.RandomState(4).randn(40, 40)
                          + 1j * np.random.RandomState(5).randn(40, 40)),
])
def test_power_estimates_bound_from_below_and_come_close(make):
    a = make()
    space = tarnex_tools.Propagator(a)._space(np.complex128)
    dense = a.toarray()
    mu = np.trace(dense) / dense.shape[0]
    b = dense - mu * np.eye(dense.shape[0])
    for p in (1, 2, 3, 5):
        exact = np.abs(np.linalg.matrix_power(b, p)).sum(axis=0).max()
        est, products = _taylor.estimate_power(space, space.apply_adjoint, mu, p)
        assert exact / 2.0 <= est <= exact * (1 + 1e-12)
        assert products % p == 0 and products <= 2 * 2 * 4 * p
    known = Known()
    _taylor.learn_matrix(known, a)
    assert known.powers[1] == pytest.approx(np.abs(b).sum(axis=0).max(), rel=1e-14)


def test_power_estimates_cut_the_degree_and_are_kept():
    # A^2 = 0: T_1(t A) = I + t A is exact, whatever ||t A||; only the
    # estimates of ||A^2|| and ||A^3|| show it.
    rng = np.random.RandomState(6)
    half = 60
    zero = sp.csr_matrix((half, half))
    a = sp.bmat([[zero, sp.csr_matrix(rng.randn(half, half))], [zero, zero]]).tocsr()
    v = rng.randn(2 * half)
    t = 1e3 / norm1(a)
    space = tarnex_tools.Propagator(a)._space(np.float64)
    known = Known()
    _taylor.learn_matrix(known, a)
    plan = _taylor.plan(space, known, np.array([t]), 1.0, 1e-12)
    assert plan.m == 1 and plan.products == 1 and 0 < plan.setup_products <= 200
    assert known.powers[2] == 0.0 and known.powers[3] == 0.0
    out = Rows(2 * half, 1, np.float64)
    setup = plan.setup_products
    info = plan.run(v, [t], 1.0, 1e-12, out)
    assert relative(out.y[0], v + t * a.dot(v)) < 1e-14
    assert info["products"] == 1 + setup
    # the next plan reuses what was learnt
    again = _taylor.plan(space, known, np.array([2 * t]), 1.0, 1e-12)
    assert again.setup_products == 0 and again.products == 1


def _gaussian(n, seed):
    rng = np.random.RandomState(seed)
    return sp.csr_matrix((rng.randn(n, n) + 1j * rng.randn(n, n)) / np.sqrt(n))


# (name, matrix, |t| ||A||_1 of the last output, direction, complex v)
CASES = [
    ("convection-diffusion, real", lambda: convection_diffusion_1d(60, 5.0), 30.0, 1.0, False),
    ("convection-diffusion, complex v", lambda: convection_diffusion_1d(60, 10.0), 100.0, 1.0,
     True),
    ("convection-diffusion, backwards", lambda: convection_diffusion_1d(30, 2.0), 3.0, -1.0,
     False),
    ("non-normal complex", lambda: _gaussian(40, 1), 20.0, np.exp(0.3j), True),
    ("Hermitian, imaginary t", lambda: sp.csr_matrix(lattice(6)), 50.0, -1j, True),
    ("Hermitian, long imaginary t", lambda: sp.csr_matrix(lattice(4)), 1e4, 1j, True),
    ("Hermitian, real t", lambda: sp.csr_matrix(lattice(5)), 40.0, -1.0, True),
    ("Hermitian, decaying", lambda: second_difference(40), 300.0, 1.0, False),
    ("tiny |t| ||A||", lambda: _gaussian(30, 2), 1e-8, 1.0, True),
    ("triangular", lambda: sp.csr_matrix(np.triu(np.random.RandomState(7).randn(30, 30))),
     10.0, 1.0, False),
]


@pytest.mark.parametrize("name, make, reach, direction, complex_v", CASES,
                         ids=[c[0] for c in CASES])
def test_states_match_the_dense_exponential(name, make, reach, direction, complex_v):
    a = make()
    n = a.shape[0]
    rng = np.random.RandomState(0)
    v = rng.randn(n) + (1j * rng.randn(n) if complex_v else 0.0)
    top = reach / norm1(a)
    # unsorted, repeated and zero radii
    radii = np.array([top / 3, top, 0.0, top / 3, 0.7 * top])
    seen = []
    y, info, plan = run(a, v, radii, direction, callback=lambda k, t: seen.append((k, t)))
    dense = a.toarray()
    for i, r in enumerate(radii):
        ref = scipy_linalg.expm(r * direction * dense).dot(v)
        assert relative(y[i], ref) < 1e-10, (i, r)
    # the prediction bounds the run's products, and is not far above them
    assert plan.vectors <= 6
    assert 0.5 * plan.products <= info["products"] <= plan.products
    # the estimate: at most tol and some roundings for each step
    assert info["method"] == "taylor" and 0.0 <= info["error"] <= 2e-12 * info["accepted"]
    assert [k for k, _ in seen] == list(range(1, len(seen) + 1))
    assert seen[-1][1] == pytest.approx(top * (direction.real if not direction.imag
                                               else direction))


@pytest.mark.parametrize("peclet, reach", [(10.0, 500.0), (5.0, 2000.0)])
def test_decaying_nonnormal_state_keeps_its_relative_accuracy(peclet, reach):
    # Convection-diffusion at cell Peclet 10 and 5, ||t A||_1 = 500 and
    # 2000: the state decays to a norm of some 1e-22 and 1e-216, and the
    # errors of the first steps, in its slowly decaying modes, grow
    # against it.
    side = 100
    d = convection_diffusion_1d(side, peclet)
    eye = sp.identity(side)
    a = (sp.kron(eye, d) + sp.kron(d, eye)).tocsr()
    t = reach / norm1(a)
    v = np.random.RandomState(0).randn(side * side)
    v /= np.linalg.norm(v)
    e = scipy_linalg.expm(t * d.toarray())
    scale = np.abs(e).max()
    e /= scale  # the reference over scale^2, which would underflow
    ref = e.dot(v.reshape(side, side)).dot(e.T).ravel()
    y, info, plan = run(a, v, [t])
    assert scale ** 2 * np.linalg.norm(ref) < 1e-20
    assert relative(y[0] / scale ** 2, ref) < 1e-10
    assert info["products"] <= plan.products


def test_any_space_and_what_the_plan_refuses():
    a = convection_diffusion_1d(20, 3.0).toarray()
    space = MinimalSpace(a, False, np.float64)
    v = space.vector()
    v.a[:] = np.random.RandomState(1).randn(20)
    t = 5.0 / norm1(a)
    plan = _taylor.plan(space, None, np.array([t]), 1.0, 1e-12)

    class Into(_krylov.Outputs):
        def __init__(self):
            self.y = space.vector()

        def vector(self, i):
            return self.y

    out = Into()
    plan.run(v, [t], 1.0, 1e-12, out)
    assert relative(out.y.a, scipy_linalg.expm(t * a).dot(v.a)) < 1e-10
    assert "degree" in plan.reason and "products" in plan.reason
    # a real space cannot hold exp(i t A) v; without a bound of ||A|| no plan
    assert _taylor.plan(space, None, np.array([t]), 1j, 1e-12) is None
    space.anorm_is_bound = False
    assert _taylor.plan(space, None, np.array([t]), 1.0, 1e-12) is None
