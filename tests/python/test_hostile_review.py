"""Hostile inputs and uses of the native operators, the propagators and the
Markov mode: cases an independent reviewer tried, the faults it found
(now mended) among them."""
import math
import os
import sys

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
import scipy.sparse.linalg as sla

from conftest import ROOT, MODULE_DIR, run_python, tarnex  # tarnex: None under NumPy 2

import tarnex_tools as tt
from tarnex_tools import _native

PY2 = sys.version_info[0] < 3
PRELUDE = "import sys; sys.path.insert(0, %r); sys.path.insert(0, %r)\n" % (ROOT, MODULE_DIR)


def laplacian(n, dirichlet=True):
    """The 1-D second difference, -2 on the diagonal (Neumann ends: a
    symmetric transposed generator)."""
    d = -2.0 * np.ones(n)
    if not dirichlet:
        d[0] = d[-1] = -1.0
    return sp.diags([np.ones(n - 1), d, np.ones(n - 1)], [-1, 0, 1]).tocsr()


def child_status(code, timeout=60):
    """Runs `code` (which forks and reports the child's fate) in a fresh
    interpreter; returns its stdout."""
    r = run_python(code, timeout=timeout)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    return r.stdout.strip()


# -- the native operator: structure, arguments ---------------------------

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
        tt.Propagator(sp.eye(2), workers=True)
    with pytest.raises(TypeError):
        _native.Operator(IP, IX, D, (2, 2), workers=True)


def test_workers_long_on_both_generations():
    big = long(2) if PY2 else 2  # noqa: F821
    assert tt.Propagator(sp.eye(2), workers=big).workers == 2


# -- the pool: threads, determinism, shutdown, fork ------------------------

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


SHUTDOWN = r"""
import threading, time, numpy as np, scipy.sparse as sp
from tarnex_tools import _native
import tarnex_tools as tt
n = 300000
a = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
op = _native.Operator(a.indptr, a.indices, a.data, a.shape, workers=4)
P = tt.Propagator(a * 1e-3, workers=3)
x = np.ones(n)
def spin():
    while True:
        op.matvec(x)
        op.pool.norm(x)
def prop():
    while True:
        P(x, 1.0)
for f in (spin, spin, spin, prop, prop):
    t = threading.Thread(target=f)
    t.daemon = True
    t.start()
time.sleep(0.5)
print("exiting")
"""


def test_interpreter_exit_with_busy_pools():
    for _ in range(3):
        r = run_python(PRELUDE + SHUTDOWN, timeout=60)
        assert r.returncode == 0 and "exiting" in r.stdout, (r.returncode, r.stderr[-2000:])


FORK = r"""
import os, signal, numpy as np, scipy.sparse as sp
from tarnex_tools import _native
n = 200000
a = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
op = _native.Operator(a.indptr, a.indices, a.data, a.shape, workers=4)
x = np.ones(n)
y0 = op.matvec(x)          # the pool has run in the parent
pid = os.fork()
if pid == 0:
    signal.alarm(5)
    %s
    os._exit(0)
_, st = os.waitpid(pid, 0)
print("signal %%d" %% os.WTERMSIG(st) if os.WIFSIGNALED(st) else "exit %%d" %% os.WEXITSTATUS(st))
"""

FORK_CASES = {
    "matvec": "assert np.array_equal(op.matvec(x), y0)",
    "norm": "op.pool.norm(np.ones(10 ** 6))",
    "set_workers": "op.set_workers(2)",
    "del": "del op",
    "exit": "import sys; sys.exit(0)",
}


@pytest.mark.parametrize("case", sorted(FORK_CASES))
def test_fork_child_uses_operator(case):
    assert child_status(PRELUDE + FORK % FORK_CASES[case], timeout=90) == "exit 0"


# -- Propagator / expm_multiply -----------------------------------------

def small_problem(n=40):
    a = (sp.random(n, n, density=0.2, random_state=4, format="csr") - 2 * sp.eye(n)).tocsr()
    v = np.random.RandomState(0).standard_normal(n)
    return a, a.toarray(), v


def rel(y, r):
    s = np.abs(r).max()
    return np.abs(y / s - r / s).max()


def test_times_in_any_order_and_sign():
    a, ad, v = small_problem()
    ts = np.array([3.0, -1.0, 0.0, 0.5, -2.0, 3.0])
    ref = np.array([scipy.linalg.expm(s * ad).dot(v) for s in ts])
    assert rel(tt.expm_multiply(a, v, ts), ref) < 1e-12
    z = np.abs(ts) * (1 + 1j) / math.sqrt(2)
    ref = np.array([scipy.linalg.expm(s * ad).dot(v) for s in z])
    assert rel(tt.expm_multiply(a, v, z), ref) < 1e-12
    for bad in ([1, 1j], [1j, -1j], [1, np.nan], np.inf, [[1.0]]):
        with pytest.raises(ValueError):
            tt.expm_multiply(a, v, bad)


def test_out_overlapping_v():
    a, ad, v = small_problem()
    out = np.empty((2, v.size))
    out[1] = v
    try:
        y = tt.expm_multiply(a, out[1], [-1.0, 1.0], out=out)
    except ValueError:
        return  # refusing the overlap is sound too
    assert rel(y[0], scipy.linalg.expm(-ad).dot(v)) < 1e-12


def test_out_overlapping_a_block_v_and_a_callback_changing_v():
    a, ad, v = small_problem()
    V = np.stack([v, 2 * v], axis=1)
    ts = np.array([-1.0, 1.0])
    ref = np.array([scipy.linalg.expm(s * ad).dot(V) for s in ts])
    out = np.empty((2,) + V.shape)
    out[1] = V
    assert rel(tt.expm_multiply(a, out[1], ts, out=out), ref) < 1e-12
    for w in (v.copy(), V.copy()):
        def spoil(step, time, w=w):
            w[...] = 1e3
        want = ref[:, :, 0] if w.ndim == 1 else ref
        assert rel(tt.expm_multiply(a, w, ts, callback=spoil), want) < 1e-12


def test_hermitian_diffusion_products():
    # the tightening against error growth of non-normal decaying states
    # must leave a normal operator's steps alone
    n, t = 2000, 100.0
    a = laplacian(n)
    lam, q = scipy.linalg.eigh_tridiagonal(-2.0 * np.ones(n), np.ones(n - 1))
    v = np.random.RandomState(0).standard_normal(n)
    ref = q.dot(np.exp(t * lam) * q.T.dot(v))
    y, info = tt.expm_multiply(a, v, t, full_output=True)
    assert rel(y, ref) < 1e-11 and info["products"] < 1000


def test_callbacks_reentrant_raising_and_writing_the_store():
    a, ad, v = small_problem(60)
    ref = scipy.linalg.expm(5 * ad).dot(v)
    P = tt.Propagator(a)
    n = v.size

    def writes_store(step, time):
        tt.load(sp.eye(n) * 3)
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
    for op in (m, sla.aslinearoperator(m)):  # native and matrix-free
        ys = [tt.expm_multiply(op, w, t, workers=k) for k in (1, 2, 4, -1)]
        for y in ys[1:]:
            assert y.tobytes() == ys[0].tobytes()


def test_markov_mode_the_same_bits_for_every_workers():
    n = 20000
    w = np.abs(np.random.RandomState(1).standard_normal(n))
    q = laplacian(n, dirichlet=False)
    ys = [tt.expm_multiply(q, w, 50.0, workers=k) for k in (1, 2, 4, -1)]
    for y in ys[1:]:
        assert y.tobytes() == ys[0].tobytes()


def test_bsr_matrix_accepted():
    b = sp.bsr_matrix(np.eye(4), blocksize=(2, 2))
    assert np.allclose(tt.expm_multiply(b, np.ones(4), 1.0), math.e)
    m = sp.random(6, 6, density=0.5, random_state=2, format="csr")
    b = m.tobsr(blocksize=(2, 3))
    assert np.array_equal(tt.aslinearoperator(b).matvec(np.arange(6.0)), m.dot(np.arange(6.0)))
    assert np.array_equal(tt.Propagator(b)(np.ones(6), 0.5), tt.Propagator(m)(np.ones(6), 0.5))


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
        calls = [tt.Propagator, tt.aslinearoperator,
                 lambda m: tt.expm_multiply(m, np.ones(2), 1.0, markov=True)]
        if tarnex is not None:  # the store layer needs the module (NumPy 1.x)
            calls.append(tt.load)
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
    P = tt.Propagator(a)
    tracemalloc.start()
    try:
        y = P(V, 2.0)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (peak - y.nbytes) / (8.0 * n) <= 40.5


def test_general_method_on_a_stiff_two_state_matrix():
    a, b = 1.0, 1e6
    A = sp.csr_matrix(np.array([[-a, b], [a, -b]]))
    T = 1e6
    s = a + b
    ref = np.array([(b + a * math.exp(-s * T)) / s, a / s * -math.expm1(-s * T)])
    y, info = tt.expm_multiply(A, np.array([1.0, 0.0]), T, markov=False, full_output=True)
    err = np.abs(y - ref).max() / np.abs(ref).max()
    assert err <= 1e-10 or info["error"] >= err


# -- Markov mode ---------------------------------------------------------

Q2 = sp.csr_matrix(np.array([[-1.0, 1.0], [1.0, -1.0]]))


def test_markov_refusals_and_small_chains():
    for kw in (dict(v=[1.0, 1j]), dict(t=-1.0), dict(t=1j), dict(t=1 + 0j)):
        with pytest.raises(ValueError):
            tt.expm_multiply(Q2, kw.get("v", [1.0, 0.0]), kw.get("t", 1.0), markov=True)
    for m in ([[-1.0, -1.0], [1.0, 1.0]], [[-1.0, 1.0], [2.0, -2.0]],
              [[-1.0, 1.0], [1.0 + 1e-9, -1.0]]):
        with pytest.raises(ValueError):
            tt.expm_multiply(sp.csr_matrix(np.array(m)), [1.0, 0.0], 1.0, markov=True)
    assert np.array_equal(tt.expm_multiply(sp.csr_matrix((1, 1)), [2.0], 3.0, markov=True), [2.0])
    assert np.array_equal(tt.expm_multiply(sp.csr_matrix((3, 3)), np.arange(3.0), 5.0,
                                           markov=True), np.arange(3.0))
    absorbing = sp.csr_matrix(np.array([[-1.0, 0.0], [1.0, 0.0]]))
    y = tt.expm_multiply(absorbing, [1.0, 0.0], [50.0, 1.0, 0.0])
    assert abs(y[0, 0] / math.exp(-50.0) - 1) < 1e-13 and y.dtype == np.float64
    assert np.array_equal(y[2], [1.0, 0.0]) and (y >= 0).all()
    # negative entries of v: the flow is linear
    y = tt.expm_multiply(Q2, [1.0, -3.0], 1.0)
    assert np.allclose(y, scipy.linalg.expm(Q2.toarray()).dot([1.0, -3.0]), rtol=1e-14, atol=0)


def test_markov_huge_probabilities_mass():
    y = tt.expm_multiply(Q2, np.array([1e308, 1e308]), 1.0)
    assert np.allclose(y, 1e308, rtol=1e-14)


@pytest.mark.parametrize("t", [1e20, 1e300])
def test_markov_huge_times(t):
    try:
        y = tt.expm_multiply(Q2, np.array([1.0, 0.0]), t)
    except (ValueError, FloatingPointError) as e:
        assert "Maximum allowed size" not in str(e)
        return
    assert np.allclose(y, 0.5, rtol=1e-14)


def test_markov_dense_bound_holds_its_rounding():
    from tarnex_tools._markov import Uniformisation
    a, b, T = 1.0, 1e6, 7.0  # Lambda t = 7e6: N = 1.4e7 factors of E
    A = sp.csr_matrix(np.array([[-a, b], [a, -b]]))
    s = a + b
    ref = np.array([(b + a * math.exp(-s * T)) / s, a / s * -math.expm1(-s * T)])
    p, info = Uniformisation(A, method="dense")(np.array([1.0, 0.0]), [T])
    assert np.abs(p[0] - ref).max() <= info["bound"]


def test_markov_small_chains_edges_without_warnings():
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        y, info = tt.expm_multiply(sp.csr_matrix((1, 1)), [2.0], 1.0, full_output=True)
        assert math.copysign(1.0, info["lambda"]) == 1.0
        for t in (5e-324, 1e-310, 1e-300):
            assert np.array_equal(tt.expm_multiply(Q2, [1.0, 0.0], t), [1.0, 0.0])
        for v in ([1e-320, 0.0], [1.7e308, 0.0]):
            y = tt.expm_multiply(Q2, v, 1.0)
            ref = v[0] * (0.5 + 0.5 * np.array([1.0, -1.0]) * math.exp(-2.0))
            assert np.allclose(y, ref, rtol=1e-13 if v[0] > 1 else 1e-2, atol=0)
    # a callback that changes v during the run changes nothing
    w = np.array([1.0, 0.0])

    def spoil(*args):
        w[...] = 7.0
    y = tt.expm_multiply(Q2, w, [2.0, 1.0], callback=spoil)
    assert np.allclose(y, tt.expm_multiply(Q2, [1.0, 0.0], [2.0, 1.0]), rtol=1e-15)
