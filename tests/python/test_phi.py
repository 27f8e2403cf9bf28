"""phi_multiply and Propagator.phi: sum_k t^k phi_k(t A) u_k against the
dense exponential of the augmented matrix, p = 0 as expm_multiply, and the
edge cases."""
import math

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import cases
import tarnex_tools as tt


def reference(A, U, t):
    """sum_k t^k phi_k(t A) u_k = sum_k phi_k(t A) (t^k u_k), the first n
    entries of exp([[t A, c W], [0, J]]) [u_0; e_p / c] for
    W = [t^p u_p, ..., t u_1], J the shift and c a power of two that makes
    the columns of c W about as large as ||t A|| (SciPy's dense
    exponential: accurate for p > 1 where t A is large, unlike
    exp(t [[A, W], [0, J]]))."""
    A = A.toarray() if sp.issparse(A) else np.asarray(A)
    U = np.asarray(U)
    n, p = A.shape[0], U.shape[0] - 1
    dtype = np.result_type(A, U, np.asarray(t), np.float64)
    M = np.zeros((n + p, n + p), dtype=dtype)
    M[:n, :n] = t * A
    big = max([np.linalg.norm(t ** k * U[k]) for k in range(1, p + 1)] + [1e-300])
    c = 2.0 ** np.round(np.log2(max(np.abs(M).sum(axis=0).max(), 1.0) / big))
    for k in range(1, p + 1):
        M[:n, n + p - k] = c * t ** k * U[k]
    for i in range(p - 1):
        M[n + i, n + i + 1] = 1.0
    v = np.zeros(n + p, dtype=dtype)
    v[:n] = U[0]
    if p:
        v[-1] = 1.0 / c
    return scipy.linalg.expm(M).dot(v)[:n]


def relative_error(w, ref):
    scale = np.abs(ref).max()  # (norms of entries near underflow)
    return np.linalg.norm((w - ref) / scale) / np.linalg.norm(ref / scale)


def _operators():
    """(name, A, unit of time): Hermitian (a lattice at imaginary times),
    stiff diffusion and non-normal convection-diffusion at cell Peclet 10,
    small n, each scaled so that ||A||_1 = 1 (t is then ||t A||)."""
    found = []
    for name, A, unit in [("lattice", cases.lattice(4), -1j),
                          ("diffusion", cases.second_difference(24), 1.0),
                          ("peclet10", cases.convection_diffusion_1d(24, 10.0), 1.0)]:
        found.append((name, A / spla.norm(A, 1), unit))
    return found


OPERATORS = _operators()


@pytest.mark.parametrize("name, A, unit", OPERATORS, ids=[o[0] for o in OPERATORS])
@pytest.mark.parametrize("size", [1e-8, 1e-3, 1.0, 30.0, 1e4])
@pytest.mark.filterwarnings("ignore::tarnex_tools.ToleranceWarning")  # the floor at 1e4
def test_matches_dense_reference(name, A, unit, size):
    # p = 0..8, three times (and t = 0) from one run each
    if name == "peclet10" and size == 1e4:
        size = 3e3  # exp(t A) u_0 underflows beyond: the combination is its forcing's alone
    rng = np.random.RandomState(3)
    n = A.shape[0]
    times = unit * size * np.array([1.0, 0.3, 0.0, 0.01])
    for p in range(9):
        U = rng.standard_normal((p + 1, n))
        w = tt.phi_multiply(A, U, times)
        assert w.dtype == (np.complex128 if unit != 1.0 or A.dtype.kind == "c" else np.float64)
        assert np.array_equal(w[2], U[0])
        for k, t in enumerate(times):
            if t != 0:
                assert relative_error(w[k], reference(A, U, t)) < 1e-10, (p, t)


@pytest.mark.parametrize("A, t", [
    (cases.second_difference(30), 2.0),
    (cases.convection_diffusion_1d(30, 10.0), np.array([1e-4, -1e-5, 3e-4, 0.0])),
    (cases.lattice(5), -1j * np.array([0.5, 2.0])),
])
def test_order_zero_is_expm_multiply_bit_for_bit(A, t):
    u = np.random.RandomState(0).standard_normal(A.shape[0])
    w, info = tt.phi_multiply(A, u[np.newaxis], t, full_output=True)
    y, ref_info = tt.expm_multiply(A, u, t, full_output=True)
    assert np.array_equal(w, y)
    assert info == ref_info


def test_times_of_both_signs_in_any_order_and_the_propagator():
    A = cases.convection_diffusion_1d(20, 3.0) / 1000.0
    U = np.random.RandomState(1).standard_normal((4, 20))
    times = np.array([0.7, -0.4, 0.0, 2.0, -1.5, 0.7])
    w = tt.phi_multiply(A, U, times)
    for k, t in enumerate(times):
        if t:
            assert relative_error(w[k], reference(A, U, t)) < 1e-10, t
    P = tt.Propagator(A)
    assert np.array_equal(P.phi(U, times), w)
    assert np.array_equal(tt.phi_multiply(P, U, times), w)
    assert np.array_equal(P.phi(U, -1.5), w[4])


def test_zero_operator_gives_the_taylor_polynomial():
    n, p, t = 7, 8, 1.5
    U = np.random.RandomState(2).standard_normal((p + 1, n))
    exact = sum(t ** k / math.factorial(k) * U[k] for k in range(p + 1))
    w, info = tt.phi_multiply(sp.csr_matrix((n, n)), U, t, full_output=True)
    assert np.abs(w - exact).max() <= 4 * np.finfo(float).eps * np.abs(exact).max()
    assert info["breakdown"]


@pytest.mark.parametrize("kind", ["nilpotent", "defective", "invariant"])
def test_nilpotent_defective_and_early_breakdown(kind):
    n = 12
    rng = np.random.RandomState(4)
    U = rng.standard_normal((4, n))
    if kind == "nilpotent":
        A = sp.diags([np.ones(n - 1)], [1]).tocsr() * 3.0
    elif kind == "defective":
        # Jordan blocks of -1 and 2, coupled
        A = sp.diags([np.r_[-np.ones(6), 2 * np.ones(6)], np.r_[np.ones(5), 0, np.ones(5)]],
                     [0, 1]).tocsr()
    else:
        # the first three coordinates are an invariant subspace holding U
        A = sp.block_diag([rng.standard_normal((3, 3)), rng.standard_normal((n - 3, n - 3))])
        U[:, 3:] = 0.0
    for t in (0.5, -2.0):
        w, info = tt.phi_multiply(A, U, t, full_output=True)
        assert relative_error(w, reference(A, U, t)) < 1e-10, t
    if kind == "invariant":
        assert info["breakdown"]


def test_real_in_real_out_and_complex_otherwise():
    A = cases.second_difference(10)
    U = np.ones((3, 10))
    assert tt.phi_multiply(A, U, 0.5).dtype == np.float64
    assert tt.phi_multiply(A, U.astype(int), [0.5, 1.0]).dtype == np.float64
    for args in [(A, U + 0j, 0.5), (A, U, 0.5 + 0j), (A * 1j, U, 0.5)]:
        w = tt.phi_multiply(*args)
        assert w.dtype == np.complex128
        assert relative_error(w, reference(*args)) < 1e-10


def test_linear_operator_out_and_full_output():
    A = cases.convection_diffusion_1d(15, 10.0) / 500.0
    U = np.random.RandomState(5).standard_normal((3, 15))
    op = spla.aslinearoperator(A)
    out = np.empty((2, 15))
    w, info = tt.phi_multiply(op, U, [1.0, 0.25], out=out, full_output=True)
    assert w is out
    assert relative_error(w[0], reference(A, U, 1.0)) < 1e-10
    assert set(info) == set(tt.expm_multiply(A, U[0], full_output=True)[1])
    assert info["method"] == "krylov" and info["products"] > 0 and info["error"] <= 1e-12


@pytest.mark.parametrize("exc, text, U, kwargs", [
    (ValueError, "at least one row", np.zeros((0, 6)), {}),
    (ValueError, r"shape \(p \+ 1, 6\)", np.zeros((2, 5)), {}),
    (ValueError, r"shape \(p \+ 1, 6\)", np.zeros(6), {}),
    (ValueError, r"shape \(p \+ 1, 6\)", np.zeros((2, 6, 1)), {}),
    (ValueError, "exceeds the largest order", np.zeros((34, 6)), {}),
    (ValueError, "non-finite", np.array([np.zeros(6), np.r_[np.nan, np.zeros(5)]]), {}),
    (TypeError, "must hold numbers", np.array([["a"] * 6]), {}),
    (ValueError, "method must be one of", np.zeros((2, 6)), {"method": "pade"}),
    (TypeError, "unexpected keyword argument 'observables'", np.zeros((2, 6)),
     {"observables": []}),
    (ValueError, "tol must lie in", np.zeros((2, 6)), {"tol": 2.0}),
    (ValueError, "out must be a float64 array of shape", np.zeros((2, 6)),
     {"out": np.zeros(5)}),
    (ValueError, "t must be finite", np.zeros((2, 6)), {"t": [1.0, np.inf]}),
])
def test_refusals(exc, text, U, kwargs):
    A = cases.second_difference(6)
    with pytest.raises(exc, match=text):
        tt.phi_multiply(A, U, **kwargs)
    kwargs.pop("hermitian", None)
    with pytest.raises(exc, match=text):
        tt.Propagator(A).phi(U, **kwargs)


def test_non_finite_operator_is_refused():
    A = cases.second_difference(6).toarray()
    A[2, 3] = np.inf
    with pytest.raises(ValueError, match="A has non-finite entries"):
        tt.phi_multiply(A, np.ones((2, 6)))
    with pytest.raises(TypeError, match="belong to the Propagator"):
        tt.phi_multiply(tt.Propagator(cases.second_difference(6)), np.ones((2, 6)), workers=2)



def test_decaying_non_normal_result_keeps_its_own_accuracy():
    # exp(t A) u_0 decays by 1e-20 and leaves the response to a forcing of
    # 1e-22 ||u_0||: accurate relative to its own size, not to ||U|| (n
    # large enough for several steps)
    A = cases.convection_diffusion_1d(150, 10.0)
    A = A / spla.norm(A, 1)
    rng = np.random.RandomState(7)
    U = rng.standard_normal((3, 150))
    U[1:] *= 1e-22
    t = 700.0
    w, info = tt.phi_multiply(A, U, t, full_output=True)
    ref = reference(A, U, t)
    assert np.linalg.norm(ref) < 1e-17 * np.linalg.norm(U[0])
    assert relative_error(w, ref) < 1e-10
