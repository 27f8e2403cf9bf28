"""tarnex_tools.load, matvec and aslinearoperator over the store."""
import os
import sys

import numpy as np
import pytest

from conftest import INSTALLED, MODULE_DIR, ROOT, needs_tarnex, run_python, tarnex

sp = pytest.importorskip("scipy.sparse")
spla = pytest.importorskip("scipy.sparse.linalg")
import tarnex_tools  # noqa: E402

LAYOUTS = ("csr", "csc", "coo")


def random_sparse(n, density=0.05, seed=0):
    rng = np.random.RandomState(seed)
    a = sp.random(n, n, density=density, random_state=rng, format="coo")
    return (a + 1j * sp.random(n, n, density=density, random_state=rng, format="coo")
            + sp.eye(n)).tocsr()


def with_duplicates():
    """5 x 5 coordinate matrix with repeated entries and rows out of order."""
    rows = [4, 0, 2, 0, 4, 1, 3, 2]
    cols = [1, 3, 2, 3, 1, 0, 4, 2]
    vals = [1 + 1j, 2, -3j, 0.5, -2, 7, 1, 4]
    return sp.coo_matrix((vals, (rows, cols)), shape=(5, 5))


MATRICES = [
    ("random complex csr", lambda: random_sparse(60)),
    ("coo with duplicates", with_duplicates),
    ("real csc", lambda: sp.random(40, 40, density=0.1, format="csc", random_state=3)),
    ("integer dense", lambda: np.arange(36).reshape(6, 6) % 5),
    ("dense list", lambda: [[1, 2j], [3, 4]]),
    ("empty", lambda: sp.csr_matrix((0, 0))),
]
if hasattr(sp, "csr_array"):
    MATRICES.append(("sparse array", lambda: sp.csr_array(random_sparse(30).toarray())))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name, make", MATRICES, ids=[m[0] for m in MATRICES])
def test_load_and_matvec_give_the_product(store, name, make, layout):
    a = make()
    dense = a.toarray() if sp.issparse(a) else np.asarray(a, dtype=complex)
    n = dense.shape[0]
    summed = sp.csr_matrix(a if sp.issparse(a) else np.asarray(a))
    summed.sum_duplicates()
    assert tarnex_tools.load(a, layout=layout) == (n, summed.nnz)
    assert store.n == n and store.nz == summed.nnz
    x = np.random.RandomState(1).randn(n) + 1j * np.arange(n)
    y = tarnex_tools.matvec(x)
    assert y.dtype == np.complex128 and y.shape == (n,)
    np.testing.assert_allclose(y, dense.dot(x), rtol=1e-13, atol=1e-13)


def test_load_writes_one_based_sorted_and_summed_entries(store):
    # (0, 3), (2, 2) and (4, 1) are given twice each: five entries remain.
    a = with_duplicates()
    csr_values = [2.5, 7, 4 - 3j, 1, -1 + 1j]
    assert tarnex_tools.load(a, "csr") == (5, 5)
    assert list(store.ia[:6]) == [1, 2, 3, 4, 5, 6]
    assert list(store.ja[:5]) == [4, 1, 3, 5, 2]
    np.testing.assert_array_equal(store.a[:5], csr_values)
    tarnex_tools.load(a, "csc")
    assert list(store.ja[:6]) == [1, 2, 3, 4, 5, 6]
    assert list(store.ia[:5]) == [2, 5, 3, 1, 4]
    np.testing.assert_array_equal(store.a[:5], [7, -1 + 1j, 4 - 3j, 2.5, 1])
    tarnex_tools.load(a, "coo")
    assert (store.n, store.nz) == (5, 5)
    assert list(store.ia[:5]) == [1, 2, 3, 4, 5]
    assert list(store.ja[:5]) == [4, 1, 3, 5, 2]
    np.testing.assert_array_equal(store.a[:5], csr_values)


def test_matvec_is_the_module_product_bit_for_bit(store):
    from conftest import bits
    a = random_sparse(200, seed=4)
    x = np.random.RandomState(2).randn(200) + 1j
    for layout, product in (("csr", tarnex.zgcrsv), ("csc", tarnex.zgccsv),
                            ("coo", tarnex.zgcoov)):
        tarnex_tools.load(a, layout)
        direct = np.zeros(200, complex)
        product(x, direct)
        assert (bits(tarnex_tools.matvec(x)) == bits(direct)).all()


def test_matvec_writes_into_out_and_returns_it(store):
    tarnex_tools.load(random_sparse(20), "csc")
    x = np.ones(20)
    out = np.full(20, np.nan, dtype=complex)
    assert tarnex_tools.matvec(x, out=out) is out
    np.testing.assert_array_equal(out, tarnex_tools.matvec(x))
    column = np.zeros((20, 3), dtype=complex, order="F")[:, 1]
    assert tarnex_tools.matvec(x, column) is column


def _bad_outs(n):
    big = np.zeros(2 * n, dtype=complex)
    readonly = np.zeros(n, dtype=complex)
    readonly.setflags(write=False)
    return [
        ("list", [0j] * n),
        ("float64", np.zeros(n)),
        ("complex64", np.zeros(n, dtype=np.complex64)),
        ("strided", big[::2]),
        ("too short", np.zeros(n - 1, dtype=complex)),
        ("too long", np.zeros(n + 1, dtype=complex)),
        ("2-D", np.zeros((n, 1), dtype=complex)),
        ("read-only", readonly),
        ("byte-swapped", np.zeros(n, dtype=">c16")),
    ]


@pytest.mark.parametrize("name, out", _bad_outs(8), ids=[b[0] for b in _bad_outs(8)])
def test_matvec_refuses_an_out_it_cannot_fill(store, name, out):
    tarnex_tools.load(random_sparse(8), "csr")
    before = np.array(out, copy=True)
    with pytest.raises(ValueError, match="out"):
        tarnex_tools.matvec(np.ones(8), out=out)
    np.testing.assert_array_equal(np.asarray(out), before)


def test_matvec_refuses_bad_x_and_overlap(store):
    tarnex_tools.load(random_sparse(8), "coo")
    with pytest.raises(ValueError, match=r"shape \(8,\)"):
        tarnex_tools.matvec(np.ones(7))
    with pytest.raises(ValueError, match=r"shape \(8,\)"):
        tarnex_tools.matvec(np.ones((8, 1)))
    with pytest.raises(TypeError):
        tarnex_tools.matvec(["a"] * 8)
    x = np.ones(8, dtype=complex)
    with pytest.raises(ValueError, match="share memory"):
        tarnex_tools.matvec(x, out=x)


def test_refusals_of_load_leave_the_store_unchanged(store):
    entries = store.a.size
    tarnex_tools.load(random_sparse(10), "csr")
    snapshot = (int(store.n), store.a[:50].copy(), store.ia[:50].copy())
    diag = sp.identity(entries + 1, format="csr")
    with pytest.raises(ValueError) as info:
        tarnex_tools.load(diag)
    message = str(info.value)
    for part in ("order %d" % (entries + 1), "%d entries" % (entries + 1), str(entries)):
        assert part in message
    order = store.ia.size  # n + 1 start positions do not fit
    with pytest.raises(ValueError, match="order %d" % order):
        tarnex_tools.load(sp.csr_matrix((order, order)), "csc")
    cases = [
        (ValueError, "square", lambda: tarnex_tools.load(np.zeros((2, 3)))),
        (ValueError, "2-D", lambda: tarnex_tools.load(np.zeros((2, 2, 2)))),
        (ValueError, "2-D", lambda: tarnex_tools.load(np.zeros(4))),
        (ValueError, "layout", lambda: tarnex_tools.load(np.eye(2), "dense")),
        (TypeError, "layout", lambda: tarnex_tools.load(np.eye(2), layout=1)),
        (TypeError, "A", lambda: tarnex_tools.load("eye")),
        (TypeError, "A", lambda: tarnex_tools.load(None)),
        (TypeError, "numbers", lambda: tarnex_tools.load(np.array([["a"]]))),
    ]
    for exc, text, call in cases:
        with pytest.raises(exc, match=text):
            call()
    assert int(store.n) == snapshot[0]
    np.testing.assert_array_equal(store.a[:50], snapshot[1])
    np.testing.assert_array_equal(store.ia[:50], snapshot[2])
    # The coordinate layout has no start positions: that order fits there.
    assert tarnex_tools.load(sp.identity(order, format="coo"), "coo") == (order, order)
    assert tarnex_tools.matvec(np.ones(order))[-1] == 1


@needs_tarnex
def test_nothing_loaded_is_refused():
    env = dict(os.environ)
    if not INSTALLED:
        env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    code = ("import tarnex_tools\n"
            "for f in (lambda: tarnex_tools.matvec([1.0]), tarnex_tools.aslinearoperator):\n"
            "    try:\n"
            "        f()\n"
            "    except ValueError as e:\n"
            "        print(e)\n")
    done = run_python(code, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("no matrix loaded") == 2


def test_linear_operator_runs_scipy_solvers(store):
    n = 300
    a = random_sparse(n, density=0.02, seed=7) + 4 * sp.eye(n)
    tarnex_tools.load(a, "csc")
    op = tarnex_tools.aslinearoperator()
    assert op.shape == (n, n) and op.dtype == np.complex128
    b = np.random.RandomState(3).randn(n) + 0j
    x, info = spla.gmres(op, b, restart=n, atol=0.0)
    x_scipy, info_scipy = spla.gmres(a, b, restart=n, atol=0.0)
    assert info == info_scipy == 0
    assert np.linalg.norm(a.dot(x) - b) <= 1e-5 * np.linalg.norm(b)
    np.testing.assert_allclose(x, x_scipy, rtol=1e-9, atol=1e-9)
    block = np.random.RandomState(4).randn(n, 3) + 1j
    np.testing.assert_allclose(op.matmat(block), a.dot(block), rtol=1e-13, atol=1e-12)
    np.testing.assert_allclose(op.dot(block[:, 0]), a.dot(block[:, 0]), rtol=1e-13, atol=1e-12)

    h = sp.diags([np.arange(1.0, n + 1), 0.5j * np.ones(n - 1), -0.5j * np.ones(n - 1)],
                 [0, 1, -1]).tocsr()
    tarnex_tools.load(h)
    vals = spla.eigsh(tarnex_tools.aslinearoperator(), k=3, which="LA",
                      return_eigenvectors=False)
    np.testing.assert_allclose(np.sort(vals), np.linalg.eigvalsh(h.toarray())[-3:], rtol=1e-10)


def test_operator_refuses_after_the_store_is_reloaded(store):
    tarnex_tools.load(random_sparse(10))
    op = tarnex_tools.aslinearoperator()
    tarnex_tools.load(random_sparse(10, seed=1))
    with pytest.raises(ValueError, match="loaded again"):
        op.matvec(np.ones(10))


def test_tools_come_from_the_tree_under_test():
    here = os.path.dirname(os.path.abspath(tarnex_tools.__file__))
    if INSTALLED:
        # installed beside the module (or where it would be, under NumPy 2)
        assert os.path.dirname(here) == os.path.abspath(MODULE_DIR)
        assert here != os.path.join(ROOT, "tarnex_tools")
    else:
        assert here == os.path.join(ROOT, "tarnex_tools")


class Reloading(object):
    """An x whose conversion loads another matrix into the store."""

    def __init__(self, x, matrix):
        self.x, self.matrix = x, matrix

    def __array__(self, dtype=None):
        tarnex_tools.load(self.matrix)
        return np.asarray(self.x, dtype=dtype)


def test_a_reload_while_converting_is_refused(store):
    a, b = random_sparse(8, seed=1), random_sparse(8, seed=2)
    tarnex_tools.load(a)
    with pytest.raises(ValueError, match="loaded again"):
        tarnex_tools.matvec(Reloading(np.ones(8), b))
    # the operator's products: SciPy converts x before the product
    for name, shape in (("matvec", 8), ("rmatvec", 8), ("matmat", (8, 2)), ("rmatmat", (8, 2))):
        tarnex_tools.load(a)
        op = tarnex_tools.aslinearoperator()
        if not hasattr(op, name):
            continue  # SciPy 1.2 has no rmatmat
        with pytest.raises(ValueError, match="loaded again"):
            getattr(op, name)(Reloading(np.ones(shape), b))


def test_out_over_the_store_is_refused(store):
    tarnex_tools.load(random_sparse(8), "coo")
    before = store.a[:8].copy()
    for out in (store.a[:8], store.a[8:16], store.ia.view(np.complex128)[:8]):
        with pytest.raises(ValueError, match="store"):
            tarnex_tools.matvec(np.ones(8), out=out)
    np.testing.assert_array_equal(store.a[:8], before)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_store_operator_adjoint_runs_scipy_solvers(store, layout):
    n = 120
    a = random_sparse(n, density=0.05, seed=5) + 3 * sp.eye(n)
    tarnex_tools.load(a, layout)
    op = tarnex_tools.aslinearoperator()
    x = np.random.RandomState(1).randn(n) + 1j
    np.testing.assert_allclose(op.rmatvec(x), a.conj().T.dot(x), rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(op.H.matmat(np.c_[x, 2 * x]), a.conj().T.dot(np.c_[x, 2 * x]),
                               rtol=1e-13, atol=1e-12)
    b = a.dot(np.ones(n))
    for solve in (spla.bicg, spla.qmr):
        y, info = solve(op, b, atol=0.0, **({"rtol": 1e-10} if _has_rtol(solve) else {"tol": 1e-10}))
        assert info == 0 and np.abs(y - 1).max() < 1e-7
    y = spla.lsqr(op, b, atol=1e-12, btol=1e-12)[0]
    assert np.abs(y - 1).max() < 1e-7


def _has_rtol(solve):
    try:
        import inspect
        return "rtol" in inspect.signature(solve).parameters
    except (ImportError, AttributeError):
        return False


def test_native_linear_operator_over_the_callers_matrix(request):
    # a matrix far beyond the store, real: a real operator; no tarnex needed
    store = request.getfixturevalue("store") if tarnex is not None else None
    n = 60000
    a = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1]).tocsr()
    op = tarnex_tools.aslinearoperator(a, workers=2)
    assert op.dtype == np.float64 and op.shape == (n, n)
    x = np.random.RandomState(0).randn(n)
    assert op.matvec(x).dtype == np.float64
    np.testing.assert_allclose(op.matvec(x), a.dot(x), rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(op.rmatvec(x + 1j * x), a.T.dot(x + 1j * x), rtol=1e-14,
                               atol=1e-14)
    np.testing.assert_allclose(op.H.matmat(np.c_[x, x]), a.T.dot(np.c_[x, x]), rtol=1e-14,
                               atol=1e-14)
    small = sp.random(40, 40, density=0.2, random_state=2, format="csr")
    vals = spla.eigs(tarnex_tools.aslinearoperator(small), k=3, which="LM",
                     return_eigenvectors=False)
    ref = np.linalg.eigvals(small.toarray())
    for lam in vals:
        assert np.abs(ref - lam).min() < 1e-10
    assert store is None or int(store.n) == 0  # the store was never touched


def test_load_names_the_native_operators_for_larger_matrices(store):
    big = sp.identity(store.a.size + 1, format="csr")
    with pytest.raises(ValueError, match="native operators"):
        tarnex_tools.load(big)
    # expm_multiply takes it: it never goes through the store
    y = tarnex_tools.expm_multiply(big, np.ones(big.shape[0]), 0.5)
    np.testing.assert_allclose(y, np.exp(0.5), rtol=1e-14)


STORE_CALLS = [
    ("tarnex_tools.load", lambda: tarnex_tools.load(np.eye(2))),
    ("tarnex_tools.matvec", lambda: tarnex_tools.matvec(np.ones(2))),
    ("tarnex_tools.aslinearoperator() without a matrix", lambda: tarnex_tools.aslinearoperator()),
]


@pytest.mark.parametrize("numpy_version, cause", [
    ("2.4.0", "binds NumPy 1.x's ABI and cannot be imported under NumPy 2.4.0: install NumPy 1.x "
              "(pip install 'numpy>=1.16,<2')"),
    ("1.26.4", "cannot be imported ("),
])
@pytest.mark.parametrize("name, call", STORE_CALLS, ids=[c[0] for c in STORE_CALLS])
def test_store_layer_without_the_module_says_why(monkeypatch, numpy_version, cause, name, call):
    # Under NumPy 2 the module is not even tried; under 1.x one that does not
    # import (an installation built against NumPy 2 has none) is named.
    from tarnex_tools import _store
    monkeypatch.setattr(_store, "_tarnex", [])
    monkeypatch.setattr(np, "__version__", numpy_version)
    monkeypatch.setitem(sys.modules, "tarnex", None)  # import tarnex fails
    with pytest.raises(ImportError) as e:
        call()
    message = str(e.value)
    assert message.startswith(name + " needs the tarnex module, which " + cause), message
    assert "the native operators (aslinearoperator(A), Propagator(A)" in message
    # the rest of the package works all the same
    a = sp.csr_matrix(np.array([[0.0, 1.0], [-1.0, 0.0]]))
    np.testing.assert_allclose(tarnex_tools.aslinearoperator(a).matvec(np.ones(2)), [1, -1])


def test_the_package_imports_without_the_module():
    # Only the store layer imports tarnex, and only when called.
    env = dict(os.environ)
    if not INSTALLED:
        env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    code = ("import sys\n"
            "import numpy as np\n"
            "import tarnex_tools as tt\n"
            "y = tt.expm_multiply(np.diag([1.0, 2.0]), np.ones(2), 0.5)\n"
            "assert np.allclose(y, np.exp([0.5, 1.0])), y\n"
            "assert 'tarnex' not in sys.modules, sys.modules['tarnex']\n"
            "print('ok')\n")
    done = run_python(code, env=env)
    assert done.returncode == 0 and done.stdout == "ok\n", (done.stdout, done.stderr)
