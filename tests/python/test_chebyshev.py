"""Chebyshev plans for Hermitian A (tarnex_tools._chebyshev.plan): accuracy
against the dense exponential at every kind of time on a ray, decaying
states relative to their own norm, predicted products, the interval."""
import numpy as np
import pytest

scipy_linalg = pytest.importorskip("scipy.linalg")
from tarnex_tools import _chebyshev, _krylov  # noqa: E402
from tarnex_tools._space import ArraySpace  # noqa: E402
from test_tools_space import Box, Into, MinimalSpace  # noqa: E402


class Learnt(object):
    """What a propagator knows about A, as far as the plans read it."""

    def __init__(self, hermitian=True, interval=None, anorm=0.0):
        self.hermitian = hermitian
        self.interval = interval
        self.anorm = anorm
        self.store = {}


class Rows(_krylov.Outputs):
    def __init__(self, n, count, dtype):
        self.rows = np.zeros((count, n), dtype=dtype)

    def vector(self, i):
        return self.rows[i]


def array_space(h, dtype):
    from tarnex_tools import _native
    def apply(x, y):
        y[...] = h.dot(x)
    return ArraySpace(apply, _native.Workers(1), h.shape[0], dtype, 0.0, True)


def hermitian(n, complex_entries, seed=0, top=None):
    """(H, eigenvalues, eigenvectors) of a random Hermitian H; the spectrum
    moved to end at `top` when given."""
    rng = np.random.RandomState(seed)
    m = rng.randn(n, n) + (1j * rng.randn(n, n) if complex_entries else 0.0)
    h = 0.5 * (m + m.conj().T)
    lam, q = np.linalg.eigh(h)
    if top is not None:
        h = h + (top - lam[-1]) * np.eye(n)
        lam = lam + (top - lam[-1])
    return h, lam, q


def run(h, v, ts, tol, learnt=None, space=None):
    ts = np.asarray(ts)
    radii = np.abs(ts)
    d = complex(ts[np.argmax(radii)] / radii.max())
    complex_run = np.iscomplexobj(h) or np.iscomplexobj(v) or d.imag != 0.0
    dtype = np.complex128 if complex_run else np.float64
    space = array_space(h, dtype) if space is None else space
    learnt = Learnt() if learnt is None else learnt
    plan = _chebyshev.plan(space, learnt, np.unique(radii), d, tol)
    out = Rows(h.shape[0], ts.size, dtype)
    info = plan.run(np.asarray(v, dtype=dtype), radii, d, tol, out)
    return out.rows, info, plan


def exact(lam, q, v, t):
    return q.dot(np.exp(t * lam) * q.conj().T.dot(v))


def relative(y, ref):
    return np.linalg.norm(y - ref) / np.linalg.norm(ref)


DIRECTIONS = [("real", 1.0), ("negative real", -1.0), ("imaginary", -1j),
              ("complex ray", np.exp(0.4j)), ("complex ray, left", np.exp(-2.3j))]


@pytest.mark.parametrize("complex_entries", [False, True], ids=["real A", "complex A"])
@pytest.mark.parametrize("name, d", DIRECTIONS, ids=[c[0] for c in DIRECTIONS])
@pytest.mark.parametrize("reach", [1e-3, 1.0, 1e2, 1e4])
def test_matches_the_dense_exponential(complex_entries, name, d, reach):
    # |t| rho = reach at the last of three outputs, in any order; the
    # spectrum ends at 0 on the side that grows, so that exp(t A) v stays
    # in range at every reach
    n = 40
    tol = 1e-10
    h, lam, q = hermitian(n, complex_entries, top=0.0 if np.real(d) >= 0 else None)
    if np.real(d) < 0:
        h, lam = h - lam[0] * np.eye(n), lam - lam[0]
    rho = 0.5 * (lam[-1] - lam[0])
    v = np.random.RandomState(1).randn(n)
    v /= np.linalg.norm(v)
    ts = np.array([0.5, 1.0, 0.25]) * reach / rho * d
    rows, info, plan = run(h, v, ts, tol)
    err = max(relative(rows[i], exact(lam, q, v, t)) for i, t in enumerate(ts))
    assert err < max(10 * tol, 20 * np.finfo(float).eps * reach)
    assert info["error"] >= 0.5 * err  # the estimate does not hide the error
    assert info["method"] == "chebyshev" and info["rejected"] == 0
    assert abs(info["products"] - plan.products) <= 0.05 * plan.products


@pytest.mark.parametrize("d", [-1j, 1.0], ids=["imaginary", "real"])
def test_long_times(d):
    # |t| rho = 1e5: imaginary times need about that many products, real
    # ones about sqrt(2 |t| rho log(1/tol)) a segment
    h, lam, q = hermitian(12, True, seed=2, top=0.0)
    rho = 0.5 * (lam[-1] - lam[0])
    v = np.random.RandomState(3).randn(12) + 0j
    t = 1e5 / rho * d
    rows, info, plan = run(h, v, [t], 1e-10)
    err = relative(rows[0], exact(lam, q, v, t))
    assert err < max(1e-9, 20 * np.finfo(float).eps * 1e5) and info["error"] >= 0.5 * err
    assert abs(info["products"] - plan.products) <= 0.05 * plan.products
    if d == 1.0:
        assert info["products"] < 0.1 * 1e5
    else:
        assert info["products"] < 1.1 * 1e5


@pytest.mark.parametrize("complex_entries", [False, True], ids=["real A", "complex A"])
@pytest.mark.parametrize("d", [1.0, np.exp(0.3j)], ids=["real t", "complex ray"])
@pytest.mark.parametrize("decay", [1e-4, 1e-7])
def test_decaying_states_to_their_own_norm(complex_entries, d, decay):
    # v in the lower third of the spectrum: its result decays to `decay`
    # against the top mode's, where the terms of the expansion are of
    # M |v|; the error must stay within tol of the result itself
    n = 60
    tol = 1e-7
    h, lam, q = hermitian(n, complex_entries, seed=4, top=0.0)
    sub = n // 3
    c = np.zeros(n)
    c[:sub] = np.random.RandomState(5).randn(sub)
    v = q.dot(c)
    v /= np.linalg.norm(v)
    big = np.log(1.0 / decay) / abs(lam[sub - 1]) / np.real(d)
    ts = np.array([0.5, 1.0]) * big * d
    rows, info, _ = run(h, v, ts, tol)
    for i, t in enumerate(ts):
        ref = exact(lam, q, v, t)
        assert relative(rows[i], ref) < tol
    assert np.linalg.norm(ref) < 10 * decay
    assert info["error"] < 10 * tol


@pytest.mark.parametrize("d", [-1j, 1.0, np.exp(1.0j)], ids=["imaginary", "real", "complex ray"])
def test_an_interval_that_misses_the_spectrum_is_widened_and_kept(d):
    # the interval of an earlier call, too narrow at both ends: the run
    # notices (T_k v grows, or the result outgrows exp(t d lambda) on the
    # interval), widens it, and the next call starts from the wider one
    n = 50
    h, lam, q = hermitian(n, True, seed=6, top=0.0)
    rho = 0.5 * (lam[-1] - lam[0])
    learnt = Learnt()
    narrow = (lam[0] + 0.2 * rho, lam[-1] - 0.2 * rho)
    # (and Ritz values as short of the ends: the growing edge taken at them)
    learnt.store["chebyshev"] = {"interval": narrow, "ritz": (narrow[0], 0.0, narrow[1], 0.0)}
    v = q[:, n // 2] + 1e-3 * q[:, 0] + 1e-3 * q[:, -1]
    t = 300.0 / rho * d
    rows, info, plan = run(h, v, [t], 1e-10, learnt=learnt)
    assert info["rejected"] > 0 and plan.setup == 0
    assert relative(rows[0], exact(lam, q, v, t)) < 1e-8
    lo, hi = learnt.interval
    assert lo < narrow[0] and hi > narrow[1]
    assert learnt.store["chebyshev"]["interval"] == (lo, hi)
    again = _chebyshev.plan(array_space(h, np.complex128), learnt, [abs(t)], d, 1e-10)
    assert (again.lo, again.hi) == (lo, hi) and again.setup == 0


def test_the_lanczos_interval_is_found_once():
    h, lam, q = hermitian(80, True, seed=7)
    learnt = Learnt(interval=(lam[0] - 5.0, lam[-1] + 5.0))  # a looser bound
    space = array_space(h, np.complex128)
    first = _chebyshev.plan(space, learnt, [10.0], -1j, 1e-10)
    assert first.setup > 0 and first.products > first.setup
    lo, hi = learnt.interval
    width = lam[-1] - lam[0]
    assert lam[0] - 0.05 * width < lo <= lam[0] and lam[-1] <= hi < lam[-1] + 0.05 * width
    second = _chebyshev.plan(space, learnt, [10.0], -1j, 1e-10)
    assert second.setup == 0 and second.products == first.products - first.setup
    # an interval from Lanczos steps the caller made is taken as it is
    theirs = Learnt(interval=(lam[0] - 0.5, lam[-1] + 0.5))
    theirs.refined = True
    third = _chebyshev.plan(space, theirs, [10.0], -1j, 1e-10)
    assert third.setup == 0 and (third.lo, third.hi) == theirs.interval
    # (along a real ray with steps of its own for the Ritz extremes, once)
    real = _chebyshev.plan(space, theirs, [10.0], 1.0, 1e-10)
    assert real.setup > 0 and real.lo == theirs.interval[0] and real.hi < theirs.interval[1]
    assert _chebyshev.plan(space, theirs, [10.0], 1.0, 1e-10).setup == 0


def test_does_not_apply():
    h, _, _ = hermitian(10, False)
    real = array_space(h, np.float64)
    assert _chebyshev.plan(real, Learnt(hermitian=False), [1.0], 1.0, 1e-8) is None
    # a complex time needs complex vectors
    assert _chebyshev.plan(real, Learnt(), [1.0], -1j, 1e-8) is None


class Fused(MinimalSpace):
    """A space of Boxes with the fused product, each counted."""

    def __init__(self, a, dtype):
        MinimalSpace.__init__(self, a, True, dtype)
        self.fused_calls = 0

    def fused(self, alpha, x, beta, y, gamma, z):
        self.fused_calls += 1
        ax = self.a.dot(x.a)
        y.a[...] = alpha * ax + beta * y.a + (gamma * z.a if z is not None else 0.0)


def test_runs_on_space_operations_alone_with_the_fused_product():
    # vectors that are not arrays, and every product through fused()
    h, lam, q = hermitian(30, True, seed=8)
    space = Fused(h, np.complex128)
    learnt = Learnt()
    learnt.store["chebyshev"] = {"interval": (lam[0] - 0.1, lam[-1] + 0.1), "ritz": None}
    t = -40j
    plan = _chebyshev.plan(space, learnt, [0.5 * abs(t), abs(t)], -1j, 1e-10)
    v = np.random.RandomState(9).randn(30) + 0j
    w0 = space.vector()
    w0.a[...] = v
    out = Into(space, 2, False)
    reached = []
    info = plan.run(w0, [abs(t), 0.5 * abs(t)], -1j, 1e-10, out,
                    callback=lambda step, time: reached.append((step, time)))
    assert space.calls == 0 and space.fused_calls == info["products"] == plan.products
    assert reached == [(1, 0.5 * t), (2, t)] and info["time"] == t
    for i, ti in enumerate([t, 0.5 * t]):
        assert relative(out.rows[i].a, exact(lam, q, v, ti)) < 1e-9


@pytest.mark.parametrize("d, reach", [(-1j, 3e3), (1.0, 3e3), (np.exp(0.8j), 1e3)],
                         ids=["imaginary", "real, decaying", "complex ray"])
def test_predicted_products_on_a_lattice(d, reach):
    # n = 400: 40 Lanczos steps leave the extreme Ritz values a residual,
    # and a random state decays fast at first: the plan's count holds all
    # the same
    from cases import lattice
    h = lattice(20).toarray()
    lam, q = np.linalg.eigh(h)
    h, lam = h - lam[-1] * np.eye(h.shape[0]), lam - lam[-1]
    rho = 0.5 * (lam[-1] - lam[0])
    v = np.random.RandomState(10).randn(h.shape[0]) + 0j
    ts = np.array([0.1, 1.0]) * reach / rho * d
    rows, info, plan = run(h, v, ts, 1e-10)
    assert abs(info["products"] - plan.products) <= 0.05 * plan.products
    for i, t in enumerate(ts):
        assert relative(rows[i], exact(lam, q, v, t)) < 1e-9
