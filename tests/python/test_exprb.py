"""The exponential Rosenbrock solvers ExpRB32 and ExpRB43 under solve_ivp:
their orders, adaptive accuracy against a tight Radau reference, dense
output, t_eval and events, the kinds of jac, the counters, exactness on
linear problems, and failures (non-finite values, exceptions)."""
import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from scipy.integrate import solve_ivp

import tarnex_tools as tt

METHODS = [tt.ExpRB32, tt.ExpRB43]


# A stiff semilinear heat equation, y' = L y + y - y^3 (+ a forcing in t),
# with its Jacobian; the problem that the orders and accuracy are read on.
N = 15
L = sp.diags([np.ones(N - 1), -2 * np.ones(N), np.ones(N - 1)], [-1, 0, 1], format="csr") * 0.2 * (N + 1) ** 2
X = np.arange(1, N + 1) / (N + 1.0)
Y0 = np.sin(np.pi * X) + 0.5 * X * (1 - X)


def make_heat(forced):
    def fun(t, y):
        f = L.dot(y) + y - y ** 3
        return f + np.cos(3 * t) * X if forced else f

    def jac(t, y):
        return L + sp.diags(1 - 3 * y ** 2)
    return fun, jac


PROBLEMS = {forced: make_heat(forced) for forced in (False, True)}


def heat(forced):
    return PROBLEMS[forced]


REFERENCES = {}


def reference(fun, jac, T, y0=Y0):
    """y(T) by Radau at tolerances 1e-13 (kept per problem and T)."""
    key = (fun, T)
    if key not in REFERENCES:
        REFERENCES[key] = radau(fun, jac, T, y0)
    return REFERENCES[key]


def radau(fun, jac, T, y0):
    r = solve_ivp(fun, (0, T), y0, method="Radau", jac=lambda t, y: jac(t, y).toarray(),
                  rtol=1e-13, atol=1e-13)
    assert r.status == 0
    return r.y[:, -1]


def fixed_steps(method, fun, jac, T, steps):
    h = T / float(steps)
    s = method(fun, 0.0, Y0, T, first_step=h, max_step=h, rtol=1e3, atol=1e3, jac=jac)
    while s.status == "running":
        s.step()
    assert s.status == "finished" and s.nrejected == 0
    return s.y


@pytest.mark.parametrize("forced", [False, True], ids=["autonomous", "forced"])
@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.__name__)
def test_fixed_step_order(method, forced):
    fun, jac = heat(forced)
    T = 0.5
    ref = reference(fun, jac, T)
    errors = [np.linalg.norm(fixed_steps(method, fun, jac, T, k) - ref) for k in (4, 8, 16)]
    orders = np.log2(np.array(errors[:-1]) / errors[1:])
    assert abs(orders[-1] - method.order) < 0.4, (errors, orders)


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.__name__)
def test_adaptive_accuracy_and_counters(method):
    fun, jac = heat(True)
    T = 2.0
    ref = reference(fun, jac, T)
    calls = []

    def counted_jac(t, y):
        calls.append(t)
        return jac(t, y)
    r = solve_ivp(fun, (0, T), Y0, method=method, jac=counted_jac, rtol=1e-6, atol=1e-9)
    assert r.status == 0 and r.success and r.t[-1] == T
    assert np.linalg.norm(r.y[:, -1] - ref) < 1e-5 * np.linalg.norm(ref)
    steps = len(r.t) - 1
    assert r.njev == len(calls) >= steps and r.nlu == 0
    # per step: the stages, dF/dt and F at the new point; one more for the first step
    per_step = {tt.ExpRB32: 3, tt.ExpRB43: 4}[method]
    assert r.nfev >= per_step * steps + 2


def linear_fun(t, y):
    return L.dot(y) + np.cos(3 * t) * X


@pytest.mark.parametrize("kind", ["sparse", "dense", "operator", "callable-sparse",
                                  "callable-operator", "none"])
def test_jac_kinds(kind):
    # y' = L y + cos(3 t) X: the constant L is the exact Jacobian
    fun = linear_fun

    def jac(t, y):
        return L
    jacs = {
        "sparse": L,
        "dense": L.toarray(),
        "operator": spla.aslinearoperator(L),
        "callable-sparse": jac,
        "callable-operator": lambda t, y: spla.aslinearoperator(L),
        "none": None,
    }
    T = 1.0
    r = solve_ivp(fun, (0, T), Y0, method=tt.ExpRB43, jac=jacs[kind], rtol=1e-7, atol=1e-10)
    assert r.status == 0
    ref = reference(fun, jac, T)
    assert np.linalg.norm(r.y[:, -1] - ref) < 1e-6 * np.linalg.norm(ref), kind
    assert r.njev == (len(r.t) - 1 if kind.startswith("callable") else 0)


def test_jac_refused():
    fun, jac = heat(False)
    with pytest.raises(ValueError, match="shape"):
        tt.ExpRB43(fun, 0, Y0, 1, jac=np.eye(N + 1))
    with pytest.raises(ValueError, match="non-finite"):
        tt.ExpRB43(fun, 0, Y0, 1, jac=np.full((N, N), np.nan))
    r = solve_ivp(fun, (0, 1), Y0, method=tt.ExpRB32,
                  jac=lambda t, y: jac(t, y) * (np.nan if t > 0.2 else 1.0))
    assert r.status == -1 and "jac(t, y) returned non-finite" in r.message
    assert 0.2 < r.t[-1] < 1


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.__name__)
def test_dense_output_t_eval_events(method):
    fun, jac = heat(True)
    T = 2.0
    t_eval = np.linspace(0, T, 11)

    def low(t, y):
        return y[N // 2] - 0.9
    low.terminal = True
    ref = solve_ivp(fun, (0, T), Y0, method="Radau", jac=lambda t, y: jac(t, y).toarray(),
                    rtol=1e-12, atol=1e-12, dense_output=True, events=low)
    r = solve_ivp(fun, (0, T), Y0, method=method, jac=jac, rtol=1e-8, atol=1e-10,
                  dense_output=True, events=low, t_eval=t_eval)
    assert r.status == 1 and len(r.t_events[0]) == 1
    t_hit = r.t_events[0][0]
    assert abs(t_hit - ref.t_events[0][0]) < 1e-6
    assert abs(r.sol(t_hit)[N // 2] - 0.9) < 1e-6
    assert np.array_equal(r.t, t_eval[t_eval <= t_hit])
    times = np.linspace(0, t_hit, 7)
    assert np.abs(r.sol(times) - ref.sol(times)).max() < 1e-6
    assert np.allclose(r.y, r.sol(r.t), rtol=0, atol=1e-12)
    assert r.sol(0.3).shape == (N,)


@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.__name__)
def test_linear_problem_exact(method, dtype):
    # y' = A y + b: J = A and the remainder is constant, so each step is
    # the exact flow and the error estimate vanishes
    rng = np.random.RandomState(3)
    n = 12
    A = sp.random(n, n, density=0.4, random_state=rng) * 5 - 40 * sp.eye(n)
    if dtype is complex:
        A = A + 1j * sp.diags(rng.standard_normal(n) * 30)
    A = sp.csr_matrix(A)
    b = rng.standard_normal(n)
    y0 = rng.standard_normal(n).astype(dtype)
    T = 3.0
    r = solve_ivp(lambda t, y: A.dot(y) + b, (0, T), y0, method=method, jac=A,
                  rtol=1e-10, atol=1e-12)
    Ad = A.toarray()
    steady = np.linalg.solve(Ad, -b)
    exact = steady + scipy.linalg.expm(T * Ad).dot(y0 - steady)
    assert r.status == 0 and r.y.dtype == np.dtype(dtype)
    assert np.abs(r.y[:, -1] - exact).max() < 1e-12
    assert len(r.t) < 12  # the steps grow tenfold each time


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.__name__)
def test_first_step_rejected(method):
    fun, jac = heat(True)
    T = 0.5
    s = method(fun, 0.0, Y0, T, jac=jac, first_step=T, rtol=1e-6, atol=1e-9)
    assert s.step() is None and s.status == "running"
    assert s.nrejected >= 1 and 0 < s.t < T
    r = solve_ivp(fun, (0, T), Y0, method=method, jac=jac, first_step=T, rtol=1e-6, atol=1e-9)
    ref = reference(fun, jac, T)
    assert r.status == 0 and np.linalg.norm(r.y[:, -1] - ref) < 1e-5 * np.linalg.norm(ref)


@pytest.mark.parametrize("jac", [None, "given"])
@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.__name__)
def test_not_stiff(method, jac):
    # Lotka-Volterra: no stiffness at all, a success like any other
    def fun(t, y):
        return np.array([1.5 * y[0] - y[0] * y[1], -3 * y[1] + y[0] * y[1]])

    def jacobian(t, y):
        return np.array([[1.5 - y[1], -y[0]], [y[1], -3 + y[0]]])
    y0 = [3.0, 1.0]
    T = 10.0
    ref = solve_ivp(fun, (0, T), y0, method="Radau", rtol=1e-12, atol=1e-12).y[:, -1]
    r = solve_ivp(fun, (0, T), y0, method=method, jac=jacobian if jac else None,
                  rtol=1e-6, atol=1e-9)
    assert r.status == 0 and r.success
    assert r.message == "The solver successfully reached the end of the integration interval."
    assert np.abs(r.y[:, -1] - ref).max() < 1e-3


@pytest.mark.parametrize("method", METHODS + ["RK45", "BDF"], ids=str)
def test_fun_nan_and_raising(method):
    fun, jac = heat(False)
    options = {} if method in ("RK45",) else {"jac": lambda t, y: jac(t, y).toarray()}

    def nan_after(t, y):
        return fun(t, y) * (np.nan if t > 0.3 else 1.0)
    r = solve_ivp(nan_after, (0, 1), Y0, method=method, **options)
    assert r.status == -1 and not r.success
    assert r.message.startswith("Required step size is less than spacing between numbers.")
    if not isinstance(method, str):
        assert "non-finite values of fun" in r.message
    assert 0.2 < r.t[-1] <= 0.3 + 1e-9

    def raising(t, y):
        if t > 0.3:
            raise RuntimeError("the model left its domain")
        return fun(t, y)
    with pytest.raises(RuntimeError, match="left its domain"):
        solve_ivp(raising, (0, 1), Y0, method=method, **options)


def test_options():
    fun, jac = heat(False)
    with pytest.warns(UserWarning, match="jac_sparsity"):
        tt.ExpRB32(fun, 0, Y0, 1, jac=jac, jac_sparsity=None)
    with pytest.raises(ValueError, match="first_step"):
        tt.ExpRB32(fun, 0, Y0, 1, first_step=2.0)
    with pytest.raises(ValueError, match="phi_tol"):
        tt.ExpRB32(fun, 0, Y0, 1, phi_tol=2.0)


def test_workers_passed_to_the_runs():
    # the runs give the same bits for every workers; a bad count is refused by them
    fun, jac = heat(False)
    runs = [solve_ivp(fun, (0, 0.5), Y0, method=tt.ExpRB43, jac=jac, workers=k).y
            for k in (1, 2)]
    assert np.array_equal(runs[0], runs[1])
    with pytest.raises(ValueError, match="workers"):
        solve_ivp(fun, (0, 0.5), Y0, method=tt.ExpRB43, jac=jac, workers=0)
