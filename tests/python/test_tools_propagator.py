"""tarnex_tools.Propagator and expm_multiply on native operators: times,
real arithmetic, blocks, matrix-free operators, outputs, threads, extreme
scales, decaying states and the Markov mode's dispatch."""
import math
import signal
import sys
import threading

import numpy as np
import pytest

scipy_linalg = pytest.importorskip("scipy.linalg")
sp = pytest.importorskip("scipy.sparse")
spla = pytest.importorskip("scipy.sparse.linalg")
import tarnex_tools  # noqa: E402
from conftest import ROOT, run_python, tarnex  # noqa: E402 - tarnex: None under NumPy 2
from tarnex_tools import _krylov  # noqa: E402
from cases import convection_diffusion_1d, lattice, norm1, second_difference  # noqa: E402
from test_tools_krylov import ACCURACY, gaussian, rel, relative, unit  # noqa: E402
from tarnex_tools._arguments import MAX_WORKERS  # noqa: E402

expm_multiply = tarnex_tools.expm_multiply


def dense_reference(a, v, t):
    return scipy_linalg.expm(t * a.toarray()).dot(v)


def path_laplacian(n):
    """The graph Laplacian of a path (positive semi-definite, null space the constants)."""
    main = 2.0 * np.ones(n)
    main[[0, -1]] = 1.0
    return sp.diags([-np.ones(n - 1), main, -np.ones(n - 1)], [-1, 0, 1]).tocsr()


def test_times_in_any_order_of_both_signs():
    a = sp.triu(gaussian(60, 3)).tocsr() - sp.eye(60)  # non-normal, real t both ways
    v = unit(60, seed=2)
    times = [0.7, -1.3, 0.0, 2.0, -0.2, 0.7]
    y, info = expm_multiply(a, v, times, full_output=True)
    assert y.shape == (6, 60)
    for row, t in zip(y, times):
        assert relative(row, dense_reference(a, v, t)) < ACCURACY
    np.testing.assert_array_equal(y[2], v)
    np.testing.assert_array_equal(y[0], y[5])
    assert info["time"] == 2.0
    # complex times on one ray, in any order, rows in the order given
    h = lattice(8)
    w = unit(64, seed=1)
    ray = (0.6 - 0.8j) * np.array([3.0, 0.0, 1.0, 2.5])
    z = expm_multiply(h, w, ray)
    for row, t in zip(z, ray):
        assert relative(row, dense_reference(h, w, t)) < ACCURACY


def test_complex_times_off_the_ray_are_refused_unless_tol_allows():
    h = lattice(8)  # ||H|| about 8
    v = unit(64, seed=1)
    t1 = -50j
    off = 20.0 * np.exp(1j * (-np.pi / 2 + 5e-13))  # 5e-13 radians off t1's ray
    with pytest.raises(ValueError, match=r"t\[1\] = .* is 5e-13 radians off the ray of t\[0\]"):
        expm_multiply(h, v, [t1, off])
    # at tol 1e-6 the offset moves the state by far less than tol: accepted
    y = expm_multiply(h, v, [t1, off], tol=1e-6)
    assert relative(y[1], dense_reference(h, v, off)) < 1e-6
    # off by rounding only: accepted at any tol
    ray = np.exp(-0.3j) * np.array([7.77777, 1e-3, 3.1])
    ray = np.array([abs(t) * np.exp(-0.3j) for t in ray])
    z = expm_multiply(h, v, ray)
    for row, t in zip(z, ray):
        assert relative(row, dense_reference(h, v, t)) < ACCURACY

def test_extra_output_times_take_no_extra_products():
    h = lattice(12)
    v = unit(144, seed=3)
    _, one = expm_multiply(h, v, -6j, full_output=True, method="krylov")
    _, many = expm_multiply(h, v, -1j * np.linspace(0, 6, 40), full_output=True,
                            method="krylov")
    assert many["products"] == one["products"]
    assert many["accepted"] == one["accepted"]


@pytest.mark.parametrize("name, a, v, t, dtype", [
    ("real A, v, t", convection_diffusion_1d(40, 2.0), unit(40, real=True), 2e-3, np.float64),
    ("real times array", convection_diffusion_1d(40, 2.0), unit(40, real=True), [1e-3, -1e-4],
     np.float64),
    ("real A, complex v", convection_diffusion_1d(40, 2.0), unit(40), 2e-3, np.complex128),
    ("real A, complex t", convection_diffusion_1d(40, 2.0), unit(40, real=True), 1e-3j,
     np.complex128),
    ("real symmetric H, -i t", path_laplacian(50), unit(50, real=True), -7j, np.complex128),
    ("complex A, real v and t", lattice(6), unit(36, real=True), 0.5, np.complex128),
])
def test_result_dtype_follows_the_arithmetic(name, a, v, t, dtype):
    y = expm_multiply(a, v, t)
    assert y.dtype == dtype
    ts = np.atleast_1d(t)
    rows = y if np.ndim(t) else [y]
    for row, s in zip(rows, ts):
        assert relative(row, dense_reference(a, v, s)) < ACCURACY


def test_block_of_vectors_and_out():
    h = lattice(7)
    rng = np.random.RandomState(0)
    V = rng.randn(49, 3) + 1j * rng.randn(49, 3)
    times = -1j * np.array([0.5, 2.0])
    Y = expm_multiply(h, V, times)
    assert Y.shape == (2, 49, 3)
    for j in range(3):
        np.testing.assert_array_equal(Y[:, :, j], expm_multiply(h, V[:, j], times))
    out = np.empty((2, 49, 3), dtype=complex)
    assert expm_multiply(h, V, times, out=out) is out
    np.testing.assert_array_equal(out, Y)
    for bad in (np.empty((2, 49, 3)), np.empty((2, 49), dtype=complex), [0] * 3):
        with pytest.raises(ValueError, match="out"):
            expm_multiply(h, V, times, out=bad)


@pytest.mark.parametrize("shape", ["vector", "block"])
@pytest.mark.parametrize("spoils", ["out", "v", "out and v"])
def test_callback_writing_out_or_v_changes_no_result(shape, spoils):
    # Times of both signs: the run for t < 0 starts from v after the one for
    # t > 0 has run, its callbacks included.  Rows of out not yet reached
    # and v itself may be written by the callback meanwhile.
    a = sp.triu(gaussian(50, 4)).tocsr()
    v = unit(50, seed=6)
    if shape == "block":
        v = np.stack([v, unit(50, seed=7)], axis=1)
    times = [1.0, -1.0]
    ref = expm_multiply(a, v, times)
    w = v.copy()
    out = np.empty((2,) + v.shape, dtype=complex)

    def spoil(step, time):
        if "out" in spoils and time > 0:
            # the row of t = -1 (of the last column), not reached yet
            (out[1] if v.ndim == 1 else out[1, :, -1])[...] = 1e3
        if spoils.endswith("v"):
            w[...] = -7.0

    assert expm_multiply(a, w, times, out=out, callback=spoil) is out
    np.testing.assert_array_equal(out, ref)


def test_propagator_is_prepared_once_and_reused():
    a = sp.triu(gaussian(80, 5)).tocsr() * 2
    v = unit(80, seed=3)
    P = tarnex_tools.Propagator(a, hermitian=False)
    first = P(v, 1.5)
    np.testing.assert_array_equal(P(v, 1.5), first)
    np.testing.assert_array_equal(expm_multiply(P, v, 1.5), first)
    np.testing.assert_array_equal(expm_multiply(a, v, 1.5, hermitian=False), first)
    assert relative(first, dense_reference(a, v, 1.5)) < ACCURACY
    with pytest.raises(TypeError, match="Propagator"):
        expm_multiply(P, v, 1.0, workers=2)


def test_matrix_free_linear_operator():
    h = lattice(9)
    v = unit(81, seed=7)
    op = spla.LinearOperator(h.shape, matvec=lambda x: h.dot(x), dtype=complex)
    ref = dense_reference(h, v, -3j)
    for hermitian in (None, True):
        assert relative(expm_multiply(op, v, -3j, hermitian=hermitian), ref) < ACCURACY
    a = convection_diffusion_1d(30, 1.0)
    real_op = spla.aslinearoperator(a)
    u = unit(30, real=True)
    y = expm_multiply(real_op, u, 1e-3)
    assert y.dtype == np.float64 and relative(y, dense_reference(a, u, 1e-3)) < ACCURACY




def small_start_operator(seed, kind):
    """(A, v): a diagonal or strongly non-normal triangular A of norm near
    500 and a v that lies (up to 1e-7) in its eigenvector of smallest
    modulus, so that the first Krylov column sees a tiny part of A."""
    rng = np.random.RandomState(seed)
    n = 48
    if kind == "diagonal":
        d = 523.0 * rng.rand(n) ** 3 * rng.choice([-1.0, 1.0], n)
        a, vectors, values = np.diag(d), np.eye(n), d
    else:
        a = np.triu(rng.randn(n, n))
        a[np.diag_indices(n)] = -np.linspace(0, 60, n) ** 1.5
        values, vectors = np.linalg.eig(a)
    v = vectors[:, np.argmin(np.abs(values))] + 1e-7 * rng.randn(n)
    return a, v / np.linalg.norm(v)


@pytest.mark.parametrize("kind, t", [("diagonal", -0.3j), ("diagonal", 0.02),
                                     ("non-normal", 0.2), ("non-normal", -0.05j)])
@pytest.mark.parametrize("norm", [None, 1e-3], ids=["estimated", "given far too small"])
def test_linear_operator_norm_is_not_taken_from_the_first_column(kind, t, norm):
    # A first-column guess of ||A|| (some 1e-3 here) let steps 10^4 times
    # beyond tol pass; the estimate, or a given norm raised by the runs'
    # Hessenberg matrices, keeps every case within the promised accuracy.
    for seed in range(4):
        a, v = small_start_operator(seed, kind)
        op = spla.aslinearoperator(a)
        y = expm_multiply(op, v, t, norm=norm)
        assert relative(y, scipy_linalg.expm(t * a).dot(v)) < ACCURACY, seed
        if norm is None and kind == "diagonal":
            assert tarnex_tools.Propagator(op).anorm >= np.abs(a).max()


def test_norm_estimate_is_deterministic_and_given_norms_are_used():
    from tarnex_tools._operators import probe
    # the estimate's start vector: the same entries for any split of the indices
    whole = probe(0, 1000, True)
    np.testing.assert_array_equal(np.r_[probe(0, 357, True), probe(357, 1000, True)], whole)
    assert np.abs(whole.real).max() <= 1 and np.abs(whole.imag).max() <= 1
    np.testing.assert_array_equal(probe(0, 1000, False), whole.real)
    h = lattice(9)
    op = spla.LinearOperator(h.shape, matvec=h.dot, dtype=complex)
    calls = []
    counted = spla.LinearOperator(h.shape, matvec=lambda x: calls.append(1) or h.dot(x),
                                  dtype=complex)
    P = tarnex_tools.Propagator(counted, hermitian=True)
    assert len(calls) == 16  # estimated once, at construction
    true = np.abs(np.linalg.eigvalsh(h.toarray())).max()
    assert true <= P.anorm <= 2.0 * true
    assert P.anorm == tarnex_tools.Propagator(op).anorm
    assert tarnex_tools.Propagator(op, norm=3.5).anorm == 3.5
    assert tarnex_tools.Propagator(h, norm=7.0).anorm == 7.0
    v = unit(81, seed=2)
    ref = dense_reference(h, v, -2j)
    for norm in (0.0, 1.0, 1e3):  # too small, raised by the runs; too large, only slower
        assert relative(expm_multiply(h, v, -2j, norm=norm), ref) < ACCURACY
    for bad, exc in ((-1.0, ValueError), (float("inf"), ValueError), (float("nan"), ValueError),
                     ("2", TypeError), (1j, TypeError)):
        with pytest.raises(exc, match="norm"):
            tarnex_tools.Propagator(op, norm=bad)
    with pytest.raises(TypeError, match="norm"):
        expm_multiply(P, v, 1.0, norm=2.0)


@pytest.mark.parametrize("wrap", [lambda a: a, spla.aslinearoperator,
                                  lambda a: spla.LinearOperator(a.shape, matvec=a.dot,
                                                                dtype=a.dtype)],
                         ids=["sparse", "aslinearoperator", "LinearOperator"])
def test_reach_check_covers_linear_operators(wrap):
    a = sp.diags(np.linspace(0.0, 100.0, 50)).tocsr()
    v = np.ones(50) / np.sqrt(50)
    with pytest.raises(ValueError, match=r"\|t\| \|\|A\|\| = [0-9.]+e\+16 is beyond double"):
        expm_multiply(wrap(a), v, -2e14j)
    with pytest.raises(ValueError, match="beyond double"):
        expm_multiply(wrap(a), v, -2e14j, norm=100.0)
    t = -20j  # |t| ||A|| = 2000
    assert relative(expm_multiply(wrap(a), v, t), dense_reference(a, v, t)) < ACCURACY

@pytest.mark.parametrize("make, t", [(lambda: lattice(60), -4j), (lambda: lattice(60, flux=0.0).real, -4j),
                                     (lambda: -path_laplacian(3600), 40.0)])
def test_native_lanczos_steps_agree_with_the_separate_operations(make, t):
    # A native operator takes each Lanczos step in one call; a matrix-free
    # operator through the space's separate operations.
    h = make()
    v = unit(3600, seed=3, real=not np.iscomplexobj(t) and not np.iscomplexobj(h.data))
    free = spla.LinearOperator(h.shape, matvec=h.dot, dtype=h.dtype)
    ref = expm_multiply(free, v, t, hermitian=True)
    for workers in (1, 3):
        y = tarnex_tools.Propagator(h, workers=workers)(v, t)
        assert y.dtype == ref.dtype and relative(y, ref) < 1e-12

def test_full_output_counts_what_the_run_did():
    h = lattice(16)
    v = unit(256, seed=1)
    t = 60.0 / norm1(h)
    steps = []
    y, info = expm_multiply(h, v, -1j * t, full_output=True, method="krylov",
                            callback=lambda k, s: steps.append(s))
    assert set(info) >= {"error", "products", "accepted", "rejected", "largest_basis",
                         "breakdown", "time"}
    assert info["accepted"] == len(steps) > 1
    assert info["time"] == -1j * t == steps[-1]
    assert 0 < info["largest_basis"] <= _krylov.MAXDIM
    assert info["products"] >= info["accepted"] * 2
    assert 0 <= info["error"] < 1e-11 and not info["breakdown"]
    # an invariant subspace is a breakdown, and exact
    d = sp.diags(np.r_[np.ones(30), 2 * np.ones(30)]).tocsr()
    y, info = expm_multiply(d, unit(60, seed=2), 3.0, full_output=True)
    assert info["breakdown"] and info["largest_basis"] == 2


@pytest.mark.skipif(sys.version_info[0] < 3, reason="tracemalloc is CPython 3's")
def test_a_run_holds_at_most_forty_vectors():
    import tracemalloc
    n = 200000
    h = sp.diags([-np.ones(n - 1), np.linspace(-1, 1, n), -np.ones(n - 1)], [-1, 0, 1],
                 dtype=complex).tocsr()
    v = unit(n, seed=1)
    P = tarnex_tools.Propagator(h, hermitian=True)
    tracemalloc.start()
    try:
        y = P(v, -1j * 200.0)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak - y.nbytes <= 40 * n * 16 + 2 ** 20  # and the small problem's arrays


def test_two_threads_two_propagators_and_one_shared():
    a, b = lattice(20, seed=1), lattice(20, seed=2)
    v = unit(400, seed=5)
    t = -1j * 30.0 / norm1(a)
    alone = [expm_multiply(a, v, t), expm_multiply(b, v, t)]
    Pa, Pb = tarnex_tools.Propagator(a), tarnex_tools.Propagator(b)
    shared = tarnex_tools.Propagator(a)
    got = {}

    def run(key, P):
        got[key] = [P(v, t) for _ in range(5)]

    threads = [threading.Thread(target=run, args=(k, P))
               for k, P in (("a", Pa), ("b", Pb), ("s1", shared), ("s2", shared))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for key, ref in (("a", alone[0]), ("b", alone[1]), ("s1", alone[0]), ("s2", alone[0])):
        for y in got[key]:
            np.testing.assert_array_equal(y, ref)


SIGNAL_REENTRY = """
import os, signal
import numpy as np
import scipy.sparse as sp
import tarnex_tools
h = sp.diags([np.ones(29), np.linspace(-1, 1, 30), np.ones(29)], [-1, 0, 1]).tocsr()
v = np.ones(30) / np.sqrt(30)
P = tarnex_tools.Propagator(h)
ref = P(v, -2j)
got = []
armed = [False]

busy = [False]

def handler(signum, frame):
    armed[0] = False
    if busy[0]:
        return  # a timer's signal inside the handler's own call
    busy[0] = True
    got.append(P(v, -2j))
    busy[0] = False

signal.signal(signal.SIGUSR1, handler)

class Interrupting(dict):
    # a signal arrives while the call takes or gives back its workspace
    def get(self, *args):
        if armed[0]:
            os.kill(os.getpid(), signal.SIGUSR1)
        return dict.get(self, *args)

    def setdefault(self, *args):
        if armed[0]:
            os.kill(os.getpid(), signal.SIGUSR1)
        return dict.setdefault(self, *args)

P._spare = Interrupting(P._spare)
for _ in range(2):  # taking a spare, then a new workspace; giving back
    for k in range(3):
        armed[0] = True
        y = P(v, -2j)
        assert np.array_equal(y, ref)
    P._spare.clear()
assert len(got) == 6 and all(np.array_equal(g, ref) for g in got), len(got)
# a timer's signals at any point of the calls
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 2e-3, 2e-3)
for k in range(150):
    assert np.array_equal(P(v, -2j), ref)
signal.setitimer(signal.ITIMER_REAL, 0)
assert all(np.array_equal(g, ref) for g in got)
print(len(got))
"""


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no POSIX signals")
def test_signal_handler_calling_the_interrupted_propagator():
    # in a child with a timeout: a handler that waits for the code it
    # interrupted would hang the process
    r = run_python("sys.path.insert(0, %r)\n" % ROOT + SIGNAL_REENTRY, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert int(r.stdout) > 6


def test_extreme_scales_give_finite_results():
    d = sp.diags(np.arange(1.0, 101.0)).tocsr()
    e = np.ones(100)
    # exp(700) e_100 is about 1e304: finite, not a math domain error
    y = expm_multiply(d, e, 7.0)
    assert relative(y / 1e300, np.exp(7.0 * np.arange(1.0, 101.0)) / 1e300) < ACCURACY
    with pytest.raises(FloatingPointError, match="overflow"):
        expm_multiply(d, e, 7.2)
    lap = path_laplacian(20)
    v = unit(20, seed=1, real=True)
    ref = dense_reference(lap, v, 2.0)
    cases = [
        ("tiny v", lambda: expm_multiply(lap, v * 1e-310, 2.0) * 1e300 * 1e10, ref),
        ("tiny t", lambda: expm_multiply(lap, v, 1e-310), v),
        ("tiny A, huge t", lambda: expm_multiply(lap * 1e-300, v, 2e300), ref),
        ("huge A, tiny t", lambda: expm_multiply(lap * 1e300, v, 2e-300), ref),
    ]
    for name, run, want in cases:
        got = run()
        assert np.isfinite(got).all(), name
        assert relative(got, want) < 1e-9, name
    # |t| ||A|| beyond 1 / eps: rounding of A decides the result
    with pytest.raises(ValueError, match="beyond double precision"):
        expm_multiply(lap, v, -1e300)


@pytest.mark.parametrize("hermitian", [False, True])
def test_norm_bound_of_entries_near_the_float_range(hermitian):
    # ||A||_2 = 1.4e308 with ||A||_1 beyond the range: the bound stays
    # finite, the reach check passes |t| ||A|| = 1.4 and the run is accurate.
    from tarnex_tools._operators import norm_bound
    rng = np.random.RandomState(3)
    m = rng.randn(10, 10) + 1j * rng.randn(10, 10)
    if hermitian:
        m = m + m.conj().T
    m *= 1.4 / np.linalg.norm(m, 2)
    a = sp.csr_matrix(m * 1e308)
    with np.errstate(over="ignore"):
        assert np.isinf(np.abs(a.data).sum())
    assert 1.4e308 <= norm_bound(a, hermitian) <= np.finfo(float).max
    v = unit(10, seed=4)
    for t in (1e-308, -1j * 1e-307):
        ref = scipy_linalg.expm(m * (t * 1e308)).dot(v)
        for operand in (a, spla.aslinearoperator(a)):
            assert relative(expm_multiply(operand, v, t, hermitian=hermitian), ref) < ACCURACY
    with pytest.raises(ValueError, match=r"\|t\| \|\|A\|\| = 1.8e\+608 is beyond"):
        expm_multiply(a, v, 1e300, hermitian=hermitian)
    # a 2-norm beyond the range: the products overflow, and the run says so
    with pytest.raises(FloatingPointError, match="overflow"):
        expm_multiply(sp.csr_matrix(np.full((10, 10), 1e308)), v, 1e-310, markov=False,
                      hermitian=hermitian)

def test_decaying_nonnormal_state_keeps_its_relative_accuracy():
    # Convection-diffusion at cell Peclet 10, ||t A|| = 500: the state
    # decays to a norm of some 1e-22, and early errors grow against it.
    side = 100
    d = convection_diffusion_1d(side, 10.0)
    eye = sp.identity(side)
    a = (sp.kron(eye, d) + sp.kron(d, eye)).tocsr()
    t = 500.0 / norm1(a)
    v = np.random.RandomState(0).randn(side * side)
    v /= np.linalg.norm(v)
    e = scipy_linalg.expm(t * d.toarray())
    ref = e.dot(v.reshape(side, side)).dot(e.T).ravel()
    assert np.linalg.norm(ref) < 1e-20
    assert relative(expm_multiply(a, v, t), ref) < 1e-9


def test_markov_mode_dispatch():
    n = 30
    birth, death = np.ones(n - 1), 1.1 * np.ones(n - 1)
    q = sp.diags([birth, -np.r_[birth, 0] - np.r_[0, death], death], [1, 0, -1]).tocsr()
    a = q.T.tocsr()  # a transposed generator
    p0 = np.zeros(n)
    p0[0] = 1.0
    y, info = expm_multiply(a, p0, [1.0, 4.0], full_output=True)
    assert "mass_drift" in info and y.dtype == np.float64 and (y >= 0).all()
    ref = dense_reference(a, p0, 4.0)
    assert relative(y[1], ref) < 1e-12
    z, info = expm_multiply(a, p0, [1.0, 4.0], markov=False, full_output=True)
    assert "mass_drift" not in info and relative(z[1], ref) < ACCURACY
    # negative times take the general method, unless the mode is forced
    assert relative(expm_multiply(a, p0, -0.5), dense_reference(a, p0, -0.5)) < ACCURACY
    with pytest.raises(ValueError, match="t >= 0"):
        expm_multiply(a, p0, -0.5, markov=True)
    with pytest.raises(ValueError):
        expm_multiply(a - 0.1 * sp.eye(n), p0, 1.0, markov=True)  # columns do not sum to 0
    with pytest.raises(ValueError):
        tarnex_tools.Propagator(sp.csr_matrix(lattice(3)), markov=True)


A4 = sp.csr_matrix(np.eye(4))
V4 = np.ones(4)


def bad_csr(indices, indptr, kind=sp.csr_matrix):
    m = kind((6, 6))
    m.indices = np.array(indices, dtype=np.int32)
    m.indptr = np.array(indptr, dtype=np.int32)
    m.data = np.ones(len(indices))
    return m


def bad_coo():
    m = sp.coo_matrix(np.eye(6))
    m.col[2] = 6
    return m


BAD_STRUCTURES = [
    ("column index -1", lambda: bad_csr([0, -1, 2], [0, 1, 2, 3, 3, 3, 3]), "outside"),
    ("column index 9", lambda: bad_csr([0, 9, 2], [0, 1, 2, 3, 3, 3, 3]), "outside"),
    ("decreasing indptr", lambda: bad_csr([0, 1, 2], [0, 2, 1, 3, 3, 3, 3]), "decreases"),
    ("indptr beyond nnz", lambda: bad_csr([0, 1, 2], [0, 1, 2, 3, 3, 3, 5]), "exceeds"),
    ("indptr not from 0", lambda: bad_csr([0, 1, 2], [1, 1, 2, 3, 3, 3, 3]), "indptr"),
    ("csc row index 7", lambda: bad_csr([0, 7, 2], [0, 1, 2, 3, 3, 3, 3], sp.csc_matrix),
     "outside"),
    ("coo column 6", bad_coo, "outside"),
]


@pytest.mark.parametrize("name, make, text", BAD_STRUCTURES, ids=[b[0] for b in BAD_STRUCTURES])
def test_bad_structure_is_refused_before_scipy_converts_it(store, name, make, text):
    m = make()
    for call in (lambda: tarnex_tools.load(m, "csc"), lambda: expm_multiply(m, np.ones(6)),
                 lambda: tarnex_tools.Propagator(m), lambda: tarnex_tools.aslinearoperator(m)):
        with pytest.raises(ValueError, match=text):
            call()


@pytest.mark.parametrize("exc, text, args, kwargs", [
    (ValueError, "workers", (A4, V4), {"workers": 0}),
    (ValueError, r"workers must be at most %d threads or -1 \(every core\), not %d"
     % (MAX_WORKERS, MAX_WORKERS + 1),
     (A4, V4), {"workers": MAX_WORKERS + 1}),
    (TypeError, "workers", (A4, V4), {"workers": 1.5}),
    (TypeError, "markov", (A4, V4), {"markov": "yes"}),
    (TypeError, "full_output|unexpected", (A4, V4), {"fulloutput": True}),
    (ValueError, "square", (spla.aslinearoperator(np.ones((2, 3))), np.ones(3)), {}),
    (ValueError, r"shape \(4,\) or \(4, k\)", (A4, np.ones(5)), {}),
])
def test_refusals(exc, text, args, kwargs):
    with pytest.raises(exc, match=text):
        expm_multiply(*args, **kwargs)


@pytest.mark.skipif(sys.version_info[0] < 3, reason="CPython 3 shows keyword-only arguments")
def test_signatures_show_the_keyword_only_arguments():
    import inspect
    sig = inspect.signature(expm_multiply)
    kw = [p.name for p in sig.parameters.values() if p.kind == p.KEYWORD_ONLY]
    assert kw == ["tol", "hermitian", "workers", "markov", "norm", "out", "callback",
                  "full_output", "observables", "progress", "start", "stop", "num", "endpoint",
                  "traceA", "method"]
    assert sig.parameters["tol"].default == 1e-12
    assert "hermitian" in str(inspect.signature(tarnex_tools.Propagator))
    assert "workers" in str(inspect.signature(tarnex_tools.aslinearoperator))
    call = inspect.signature(tarnex_tools.Propagator(A4).__call__)
    assert list(call.parameters)[:2] == ["v", "t"] and "observables" in call.parameters
    assert "Call self as a function" not in tarnex_tools.Propagator.__call__.__doc__


def test_workers_minus_one_is_the_cores_of_the_process(monkeypatch):
    # -1 is resolved to a count once, before anything chooses by it: on a
    # one-core affinity mask it is one worker, the same run as workers=1
    from tarnex_tools import _arguments
    monkeypatch.setattr(_arguments, "cores", lambda: 1)
    h = lattice(12)
    v = unit(h.shape[0], 3)
    P = tarnex_tools.Propagator(h, workers=-1)
    assert P.workers == -1 and P._operator.workers == 1
    assert np.array_equal(P(v, -3j), tarnex_tools.Propagator(h, workers=1)(v, -3j))
    monkeypatch.setattr(_arguments, "cores", lambda: 3)
    assert tarnex_tools.Propagator(h, workers=-1)._operator.workers == 3
    assert tarnex_tools.aslinearoperator(h, workers=-1)._op.workers == 3


def test_the_arguments_of_a_call_are_checked_once(monkeypatch):
    from tarnex_tools import _arguments
    seen = []
    real = _arguments.times
    monkeypatch.setattr(_arguments, "times", lambda t: seen.append(t) or real(t))
    P = tarnex_tools.Propagator(A4)
    for call in (lambda: expm_multiply(A4, V4, [0.5, 1.0], tol=1e-10),
                 lambda: expm_multiply(P, V4, start=0.0, stop=1.0, num=3),
                 lambda: P(V4, 2.0)):
        del seen[:]
        call()
        assert len(seen) == 1


def test_a_kind_of_operand_is_one_entry_of_the_registry(monkeypatch):
    # Propagator and expm_multiply hand an operand of a registered kind to
    # its entry, with the keywords as given
    from tarnex_tools import _backends

    class Ring(object):
        pass

    class RingBackend(_backends.Backend):
        def prepare(self, P, A, kwargs):
            P.shape, P.kwargs = (3, 3), kwargs

        def call(self, P, v, t, kwargs):
            return ("ran", v, t, kwargs)

        def once(self, A, v, t, kwargs, make):
            return make(A, **kwargs)(v, t)

    class Entry(object):
        def accepts(self, A):
            return isinstance(A, Ring)

        def entry(self):
            return RingBackend()

    monkeypatch.setattr(_backends, "ENTRIES", [Entry()] + _backends.ENTRIES)
    P = tarnex_tools.Propagator(Ring(), norm=2.0)
    assert isinstance(P, tarnex_tools.Propagator) and P.kwargs == {"norm": 2.0}
    assert P("v", 1.5, tol=1e-6) == ("ran", "v", 1.5, {"tol": 1e-6})
    assert expm_multiply(Ring(), "v", 2.0) == ("ran", "v", 2.0, {})
    assert tarnex_tools.Propagator(A4).shape == (4, 4)  # the other kinds as before


# -- SciPy's time keywords, observables, progress, the rounding floor ------

RING = sp.diags([np.ones(39), np.ones(39), [1.0], [1.0]], [-1, 1, 39, -39], format="csr")


@pytest.mark.parametrize("a, v, times, scipy_takes_it", [
    (RING, np.eye(40)[3], {"start": 0.0, "stop": 1.0, "num": 5, "endpoint": False}, True),
    (RING, np.eye(40)[:, :2], {"start": -0.5, "stop": 2.0, "num": 4}, True),
    (-1j * RING, np.eye(40)[3], {"start": 0.0, "stop": 3.0, "num": 7, "traceA": 0.0}, True),
    (RING, np.eye(40)[3], {"stop": 0.5, "num": 1}, False),
    (RING, np.eye(40)[3], {"num": 3}, False),
    (RING, np.eye(40)[3], {"start": 1.0, "stop": 0.0, "num": 0}, False),
])
def test_scipy_time_keywords_give_scipys_result(a, v, times, scipy_takes_it):
    ours = expm_multiply(a, v, **times)
    spaced = dict((k, times[k]) for k in ("start", "stop", "num", "endpoint") if k in times)
    spaced = np.linspace(**dict({"start": 0.0, "stop": 1.0}, **spaced))
    assert ours.shape == (spaced.size,) + v.shape
    assert np.array_equal(ours, expm_multiply(a, v, spaced))
    if scipy_takes_it:
        try:
            theirs = spla.expm_multiply(a, v, **times)
        except TypeError:  # an older SciPy without traceA (CPython 2.7's)
            theirs = spla.expm_multiply(a, v, **dict((k, times[k]) for k in times
                                                     if k != "traceA"))
        assert np.abs(ours - theirs).max() <= 1e-10 * max(1.0, np.abs(theirs).max())
    assert expm_multiply(a, v, traceA=1.0).shape == v.shape


@pytest.mark.parametrize("kwargs, text", [
    ({"t": 1.0, "num": 3}, "either as t or as start"),
    ({"num": 2.0}, "num must be an integer"),
    ({"endpoint": 1}, "endpoint must be True or False"),
    ({"traceA": "x"}, "traceA"),
    ({"progress": 1}, "progress must be True or False"),
    ({"observables": RING}, "observables must be a list"),
    ({"observables": [np.eye(3)]}, r"observables\[0\] must have shape"),
    ({"observables": ["x"]}, "observables\\[0\\] must be a sparse"),
])
def test_call_keyword_refusals(kwargs, text):
    P = tarnex_tools.Propagator(RING)
    exc = ValueError if "shape" in text else TypeError
    with pytest.raises(exc, match=text):
        P(np.eye(40)[3], **kwargs)
    with pytest.raises(TypeError, match=r"Propagator call P\(v, t\) got an unexpected"):
        P(np.eye(40)[3], 1.0, bogus=1)


def test_observables_hold_one_state_and_match_the_states():
    n = 40
    x = np.arange(n, dtype=float)
    psi0 = np.exp(-(x - 10.0) ** 2 / 8 + 1j * x)
    psi0 /= np.linalg.norm(psi0)
    times = np.array([0.0, 2.0, -1.0, 0.5, 2.0])
    a = -1j * RING
    states = expm_multiply(a, psi0, times)
    X = sp.diags(x)
    seen = []
    obs = [X, RING.toarray(), spla.aslinearoperator(X),
           lambda t, p: seen.append(t) or abs(p[10]) ** 2]
    values, info = expm_multiply(a, psi0, times, observables=obs, full_output=True)
    assert values.shape == (5, 4) and values.dtype == np.complex128  # a LinearOperator
    ref = np.array([[np.vdot(p, X.dot(p)), np.vdot(p, RING.dot(p)), np.vdot(p, X.dot(p)),
                     abs(p[10]) ** 2] for p in states])
    assert np.abs(values - ref).max() < 1e-10
    assert sorted(seen) == sorted(times)
    real = expm_multiply(a, psi0, times, observables=[X, lambda t, p: 1.0])
    assert real.dtype == np.float64 and np.allclose(real[:, 0], ref[:, 0].real)
    assert expm_multiply(a, psi0, 1.0, observables=[X]).shape == (1,)

    def spoil(t, p):
        p[0] = 1.0
    with pytest.raises(ValueError, match="read-only"):
        expm_multiply(a, psi0, times, observables=[spoil])
    with pytest.raises(ValueError, match="single vector"):
        expm_multiply(a, np.ones((n, 2)), times, observables=[X])


def test_observables_in_the_chebyshev_and_markov_modes():
    n = 64
    h = sp.diags([np.ones(n - 1), np.ones(n - 1)], [-1, 1], format="csr")
    v = np.eye(n)[5]
    times = -1j * np.array([0.0, 600.0, 1200.0])
    states, info = expm_multiply(h, v, times, full_output=True)
    assert info["method"] == "chebyshev"
    values, info = expm_multiply(h, v, times, observables=[sp.diags(np.arange(n) * 1.0)],
                                 full_output=True)
    assert info["method"] == "chebyshev"
    ref = [np.vdot(p, np.arange(n) * p).real for p in states]
    assert np.allclose(values[:, 0], ref, atol=1e-8)
    q = sp.csr_matrix([[-2.0, 2.0, 0.0], [1.0, -3.0, 2.0], [0.0, 1.0, -1.0]])
    p0 = np.array([1.0, 0.0, 0.0])
    tq = np.array([0.5, 0.0, 2.0, 1.0, 2.0])
    probs = expm_multiply(q.T, p0, tq)
    values, info = expm_multiply(q.T, p0, tq, observables=[lambda t, p: p[2], sp.identity(3)],
                                 full_output=True)
    assert "uniformisation" in info["method"] and values.dtype == np.float64
    assert np.abs(values - np.c_[probs[:, 2], (probs ** 2).sum(1)]).max() < 1e-13


@pytest.mark.parametrize("a, v, t", [
    (RING, np.eye(40)[:, :2], np.array([-1.0, 2.0])),
    (-1j * RING, np.eye(40)[3], np.array([1.0, 3.0])),
    (sp.csr_matrix([[-1.0, 2.0], [1.0, -2.0]]), np.array([1.0, 0.0]), np.array([1.0, 3.0])),
])
def test_progress_line_on_stderr_reaches_the_end(a, v, t, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the fallback line
    steps = []
    y = expm_multiply(a, v, t, progress=True, callback=lambda s, time: steps.append(time))
    assert np.allclose(y, expm_multiply(a, v, t))
    err = capsys.readouterr().err
    assert steps and err.startswith("\r") and err.endswith("\n") and "100%" in err
    assert err.count("\n") == 1


def test_progress_uses_tqdm_when_installed(monkeypatch):
    import types
    bars = []

    class Bar(object):
        def __init__(self, total, **kwargs):
            self.total, self.n, self.closed = total, 0.0, False
            bars.append(self)

        def update(self, d):
            self.n += d

        def close(self):
            self.closed = True
    fake = types.ModuleType("tqdm")
    fake.tqdm = Bar
    monkeypatch.setitem(sys.modules, "tqdm", fake)
    expm_multiply(RING, np.eye(40)[3], np.array([-2.0, 1.0, 3.0]), progress=True)
    assert len(bars) == 1 and bars[0].closed
    assert bars[0].total == 5.0 and abs(bars[0].n - 5.0) < 1e-12


@pytest.mark.parametrize("a, t, tol, warns, limited", [
    (RING, 1.0, 1e-12, None, False),
    (-1j * RING, 400.0, 1e-12, "below what rounding allows", True),
    (RING, 1.0, 1e-17, "below what rounding allows", True),
    (-1j * RING, 50.0, 1e-15, "below what rounding allows", True),
])
def test_tol_below_rounding_is_raised_to_the_floor_with_a_warning(a, t, tol, warns, limited):
    import warnings
    v = np.eye(40)[3]
    # CPython 2.7 checks a module's registry of warnings shown before its
    # filters: clear them, or an earlier test's warning hides this one
    for module in list(sys.modules.values()):
        getattr(module, "__warningregistry__", {}).clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        y, info = expm_multiply(a, v, t, tol=tol, full_output=True)
    mine = [w for w in caught if issubclass(w.category, tarnex_tools.ToleranceWarning)]
    assert info["limited_by_rounding"] == limited
    if warns is None:
        assert not mine and info["error"] <= tol
    else:
        assert len(mine) == 1 and warns in str(mine[0].message)
        floor = max(4 * np.finfo(float).eps,
                    16 * np.finfo(float).eps * abs(t) * tarnex_tools.Propagator(a).anorm)
        plain = expm_multiply(a, v, t, tol=floor)
        assert np.array_equal(y, plain)  # the floor's run, not a slower one


def test_error_above_tol_warns():
    import warnings
    from tarnex_tools import _calls
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _calls.warn_tolerance(1e-12, None, {"error": 3e-12})
        _calls.warn_tolerance(1e-12, None, {"error": 1e-13})
        _calls.warn_tolerance(1e-12, None, {})
    # no figures in the text: the default filter then shows it once per place
    assert [str(w.message) for w in caught] == [
        "the error estimate reached exceeds tol: see info['error']"]


def test_version_is_the_package_version():
    import os
    import re
    from conftest import ROOT
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        version = re.search(r'^version = "(.+)"', f.read(), re.M).group(1)
    assert tarnex_tools.__version__ == version


# -- times, `out` and `v` overlapping, callbacks, workers, input formats, memory --

PY2 = sys.version_info[0] < 3


def test_workers_long_on_both_generations():
    big = long(2) if PY2 else 2  # noqa: F821
    assert tarnex_tools.Propagator(sp.eye(2), workers=big).workers == 2


def small_problem(n=40):
    a = (sp.random(n, n, density=0.2, random_state=4, format="csr") - 2 * sp.eye(n)).tocsr()
    v = np.random.RandomState(0).standard_normal(n)
    return a, a.toarray(), v


def test_times_in_any_order_and_sign():
    a, ad, v = small_problem()
    ts = np.array([3.0, -1.0, 0.0, 0.5, -2.0, 3.0])
    ref = np.array([scipy_linalg.expm(s * ad).dot(v) for s in ts])
    assert rel(tarnex_tools.expm_multiply(a, v, ts), ref) < 1e-12
    z = np.abs(ts) * (1 + 1j) / math.sqrt(2)
    ref = np.array([scipy_linalg.expm(s * ad).dot(v) for s in z])
    assert rel(tarnex_tools.expm_multiply(a, v, z), ref) < 1e-12
    for bad in ([1, 1j], [1j, -1j], [1, np.nan], np.inf, [[1.0]]):
        with pytest.raises(ValueError):
            tarnex_tools.expm_multiply(a, v, bad)


def test_out_overlapping_v():
    a, ad, v = small_problem()
    out = np.empty((2, v.size))
    out[1] = v
    try:
        y = tarnex_tools.expm_multiply(a, out[1], [-1.0, 1.0], out=out)
    except ValueError:
        return  # refusing the overlap is sound too
    assert rel(y[0], scipy_linalg.expm(-ad).dot(v)) < 1e-12


def test_out_overlapping_a_block_v_and_a_callback_changing_v():
    a, ad, v = small_problem()
    V = np.stack([v, 2 * v], axis=1)
    ts = np.array([-1.0, 1.0])
    ref = np.array([scipy_linalg.expm(s * ad).dot(V) for s in ts])
    out = np.empty((2,) + V.shape)
    out[1] = V
    assert rel(tarnex_tools.expm_multiply(a, out[1], ts, out=out), ref) < 1e-12
    for w in (v.copy(), V.copy()):
        def spoil(step, time, w=w):
            w[...] = 1e3
        want = ref[:, :, 0] if w.ndim == 1 else ref
        assert rel(tarnex_tools.expm_multiply(a, w, ts, callback=spoil), want) < 1e-12


def test_callbacks_reentrant_raising_and_writing_the_store():
    a, ad, v = small_problem(60)
    ref = scipy_linalg.expm(5 * ad).dot(v)
    P = tarnex_tools.Propagator(a)
    n = v.size

    def writes_store(step, time):
        tarnex_tools.load(sp.eye(n) * 3)
        tarnex.cmat.a[:] *= 2
        tarnex.cmat.n[()] = n // 2

    def reenters(step, time):
        P(v, 1.0, callback=lambda *args: P(v, 0.5))

    class Stop(Exception):
        pass

    def raises(step, time):
        raise Stop()

    if tarnex is not None:  # the store layer needs the module (NumPy 1.x)
        assert rel(P(v, 5.0, callback=writes_store), ref) < 1e-12
    assert rel(P(v, 5.0, callback=reenters), ref) < 1e-12
    for exc, cb in ((Stop, raises), (KeyboardInterrupt, lambda *args: (_ for _ in ()).throw(
            KeyboardInterrupt()))):
        with pytest.raises(exc):
            P(v, 5.0, callback=cb)
    assert rel(P(v, 5.0), ref) < 1e-12


def _same_bits_cases(n=20000):
    rng = np.random.RandomState(1)
    h = sp.diags([np.ones(n - 1), np.ones(n - 1)], [-1, 1]).tocsr()
    # 8 random entries a row (SciPy's sp.random draws its pattern from all
    # n^2 positions: some 50 s at this n under pytest)
    k = 8 * n
    a = (sp.coo_matrix((rng.rand(k), (rng.randint(0, n, k), rng.randint(0, n, k))), shape=(n, n))
         - 3 * sp.eye(n)).tocsr()
    return h, a, rng.standard_normal(n)


# (operator, t): Hermitian and non-normal, on real and on complex vectors
@pytest.mark.parametrize("case", ["hermitian real", "hermitian complex", "non-normal real",
                                  "non-normal complex"])
def test_results_the_same_bits_for_every_workers(case):
    h, a, w = _same_bits_cases()
    m, t = {"hermitian real": (h, -3.0), "hermitian complex": (h, -30j),
            "non-normal real": (a, 2.0), "non-normal complex": (a, 1.0 + 2j)}[case]
    # the products and the vector operations in fixed blocks: one worker
    # included, the same bits for every number of threads
    for op in (m, spla.aslinearoperator(m)):  # native and matrix-free
        ys = [tarnex_tools.expm_multiply(op, w, t, workers=k) for k in (1, 2, 4, -1)]
        for y in ys[1:]:
            assert y.tobytes() == ys[0].tobytes()


def test_markov_mode_the_same_bits_for_every_workers():
    n = 20000
    w = np.abs(np.random.RandomState(1).standard_normal(n))
    q = second_difference(n, dirichlet=False)
    ys = [tarnex_tools.expm_multiply(q, w, 50.0, workers=k) for k in (1, 2, 4, -1)]
    for y in ys[1:]:
        assert y.tobytes() == ys[0].tobytes()


def test_bsr_matrix_accepted():
    b = sp.bsr_matrix(np.eye(4), blocksize=(2, 2))
    assert np.allclose(tarnex_tools.expm_multiply(b, np.ones(4), 1.0), math.e)
    m = sp.random(6, 6, density=0.5, random_state=2, format="csr")
    b = m.tobsr(blocksize=(2, 3))
    assert np.array_equal(tarnex_tools.aslinearoperator(b).matvec(np.arange(6.0)),
                          m.dot(np.arange(6.0)))
    assert np.array_equal(tarnex_tools.Propagator(b)(np.ones(6), 0.5),
                          tarnex_tools.Propagator(m)(np.ones(6), 0.5))


def test_bad_structures_never_reach_scipy():
    def csr(**change):
        m = sp.csr_matrix((np.ones(2), np.array([0, 1]), np.array([0, 1, 2])), shape=(2, 2))
        for k, val in change.items():
            getattr(m, k)[...] = val
        return m
    bad = [csr(indices=[-1, 1]), csr(indices=[0, 9]), csr(indptr=[0, 3, 2]),
           sp.csc_matrix((np.ones(2), np.array([0, 9]), np.array([0, 1, 2])), shape=(2, 2))]
    b = sp.bsr_matrix(np.eye(4), blocksize=(2, 2))
    b.indices[1] = 5
    bad.append(b)
    c = sp.coo_matrix((np.ones(2), (np.array([0, 1]), np.array([0, 1]))), shape=(2, 2))
    c.row[0] = -1
    bad.append(c)
    for m in bad:
        calls = [tarnex_tools.Propagator, tarnex_tools.aslinearoperator,
                 lambda m: tarnex_tools.expm_multiply(m, np.ones(2), 1.0, markov=True)]
        if tarnex is not None:  # the store layer needs the module (NumPy 1.x)
            calls.append(tarnex_tools.load)
        for f in calls:
            with pytest.raises(ValueError):
                f(m)


def test_block_run_memory():
    tracemalloc = pytest.importorskip("tracemalloc")
    n = 200000
    m = 400
    dn = sp.diags([1.5 * np.ones(m - 1), -4 * np.ones(m), 0.5 * np.ones(m - 1)], [-1, 0, 1])
    a = (sp.kron(sp.eye(n // m), dn)).tocsr()
    V = np.random.RandomState(0).standard_normal((n, 2))
    P = tarnex_tools.Propagator(a)
    tracemalloc.start()
    try:
        y = P(V, 2.0)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (peak - y.nbytes) / (8.0 * n) <= 40.5
