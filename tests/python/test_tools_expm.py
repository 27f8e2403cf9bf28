"""tarnex_tools.expm: exp(t H) through zgpadm_, and what it refuses."""
import numpy as np
import pytest

scipy_linalg = pytest.importorskip("scipy.linalg")
import tarnex_tools  # noqa: E402

EPS = np.finfo(float).eps


def relative(e, ref):
    return np.linalg.norm(e - ref) / np.linalg.norm(ref)


def gaussian(m, seed):
    rng = np.random.RandomState(seed)
    return (rng.randn(m, m) + 1j * rng.randn(m, m)) / np.sqrt(m)


@pytest.mark.parametrize("m, t", [(1, 0.2), (2, -1.5), (7, 1e-3), (20, 3.0), (20, 2.5 - 1j),
                                  (60, -0.7j), (60, 8.0)])
def test_general_matrices_match_scipy(m, t):
    h = gaussian(m, m)
    e = tarnex_tools.expm(h, t)
    ref = scipy_linalg.expm(t * h)
    assert relative(e, ref) < 50 * EPS * (np.sqrt(m) + abs(t) * np.abs(h).sum(1).max())


@pytest.mark.parametrize("m, t", [(5, 1.0), (40, 30.0), (100, 2.0)])
def test_hermitian_exponential_matches_eigendecomposition(m, t):
    g = gaussian(m, 100 + m)
    h = g + g.conj().T
    w, v = np.linalg.eigh(h)
    ref = (v * np.exp(-1j * t * w)).dot(v.conj().T)
    e = tarnex_tools.expm(h, -1j * t)
    assert relative(e, ref) < 50 * EPS * (np.sqrt(m) + t * np.abs(h).sum(1).max())
    # real t with a Hermitian H: exp(t H) from the same eigenvectors
    np.testing.assert_allclose(tarnex_tools.expm(h, 0.5), (v * np.exp(0.5 * w)).dot(v.conj().T),
                               rtol=1e-12, atol=1e-12 * np.exp(0.5 * w.max()))


def test_identity_where_the_routine_would_stop():
    h = gaussian(4, 1)
    for e, dtype in ((tarnex_tools.expm(h, 0.0), np.complex128),
                     (tarnex_tools.expm(np.zeros((4, 4))), np.float64),
                     (tarnex_tools.expm(np.zeros((4, 4)), 5j), np.complex128)):
        assert e.dtype == dtype
        np.testing.assert_array_equal(e, np.eye(4))
    empty = tarnex_tools.expm(np.zeros((0, 0)))
    assert empty.shape == (0, 0) and empty.dtype == np.float64
    # a norm that would underflow: exp(t H) = I + t H to double precision
    tiny = 1e-250 * h
    np.testing.assert_array_equal(tarnex_tools.expm(tiny, 3.0), np.eye(4) + 3.0 * tiny)


@pytest.mark.parametrize("scale", [1e-200, 1e-100, 1e100, 1e140])
def test_extreme_t_and_norm_balance(scale):
    # zgpadm_ squares its scale factor t / 2^q: t is multiplied into H first
    h = gaussian(8, 7)
    ref = scipy_linalg.expm(h)
    assert relative(tarnex_tools.expm(h * scale, 1.0 / scale), ref) < 1e-13
    assert relative(tarnex_tools.expm(h / scale, -1j * scale), scipy_linalg.expm(-1j * h)) < 1e-13


def test_results_are_new_arrays_and_inputs_untouched():
    h = gaussian(6, 2)
    keep = h.copy()
    first = tarnex_tools.expm(h, 1.0)
    snapshot = first.copy()
    second = tarnex_tools.expm(2 * h, 1.0)
    np.testing.assert_array_equal(first, snapshot)
    np.testing.assert_array_equal(h, keep)
    assert not np.shares_memory(first, second)
    # real and integer input is converted, and a real H and t give a real result
    e = tarnex_tools.expm([[0, 1], [-1, 0]], 1.0)
    assert e.dtype == np.float64
    np.testing.assert_allclose(e, [[np.cos(1), np.sin(1)], [-np.sin(1), np.cos(1)]], rtol=1e-14)
    r = np.random.RandomState(3).randn(30, 30)
    np.testing.assert_array_equal(tarnex_tools.expm(r, 0.7), tarnex_tools.expm(r + 0j, 0.7).real)
    assert tarnex_tools.expm(r, 0.7j).dtype == np.complex128


@pytest.mark.parametrize("exc, text, args", [
    (ValueError, "non-finite", (np.array([[1.0, np.nan], [0, 1]]),)),
    (ValueError, "non-finite", (np.array([[np.inf]]),)),
    (ValueError, "t must be finite", (np.eye(2), np.nan)),
    (ValueError, "t must be finite", (np.eye(2), complex(0, np.inf))),
    (ValueError, "too large", (np.eye(2) * 1e200, 1e200)),
    (ValueError, "square", (np.zeros((2, 3)),)),
    (ValueError, "square", (np.zeros(3),)),
    (ValueError, "square", (np.zeros((2, 2, 2)),)),
    (TypeError, "t must be", (np.eye(2), "1")),
    (TypeError, "t must be", (np.eye(2), None)),
    (TypeError, "t must be", (np.eye(2), np.ones(2))),
    (TypeError, "numbers", (np.array([["x"]]),)),
])
def test_refusals(exc, text, args):
    with pytest.raises(exc, match=text):
        tarnex_tools.expm(*args)


def test_order_beyond_the_32_bit_workspace_is_refused_before_any_work():
    # A broadcast view: no memory for the 23171^2 entries is ever taken.
    h = np.broadcast_to(np.zeros(1), (23171, 23171))
    with pytest.raises(ValueError, match="23171"):
        tarnex_tools.expm(h)
