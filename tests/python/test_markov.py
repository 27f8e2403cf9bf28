"""Uniformisation of Markov generators: every entry accurate to its own size,
never negative, the mass kept; the generator test and its refusals."""
import math

import numpy as np
import pytest

sp = pytest.importorskip("scipy.sparse")
scipy_linalg = pytest.importorskip("scipy.linalg")
import tarnex_tools as tt  # noqa: E402
from tarnex_tools import _markov  # noqa: E402
from tarnex_tools._markov import Uniformisation, generator_defect  # noqa: E402
from cases import birth_death, generator, tandem  # noqa: E402

LD = np.longdouble
EPS = np.finfo(float).eps


def stiff(n=30, seed=4):
    rng = np.random.RandomState(seed)
    k = np.arange(n)
    src = np.r_[k, k, rng.randint(0, n, n)]
    dst = np.r_[(k + 1) % n, (k - 1) % n, rng.randint(0, n, n)]
    keep = src != dst
    return generator(n, src[keep], dst[keep], 10.0 ** rng.uniform(-3, 3, keep.sum()))


def reference(A, v, times):
    """exp(t A) v by dense uniformisation in long double, Poisson tails < 1e-80."""
    A = A.toarray()
    n = A.shape[0]
    off = A - np.diag(np.diag(A))
    lam = max(-np.diag(A).min(), off.sum(axis=0).max())
    P = off.astype(LD) / LD(lam)
    P[np.diag_indices(n)] = LD(1) - P.sum(axis=0)
    out = []
    for t in times:
        a = lam * t
        mode = int(a)
        # weights relative to the mode, outwards until below 1e-80
        w, k, up = LD(1), mode, {mode: LD(1)}
        while w > 1e-80 or k <= a:
            w = w * LD(a) / LD(k + 1)
            k += 1
            up[k] = w
        w, k = LD(1), mode
        while k > 0 and w > 1e-80:
            w = w * LD(k) / LD(a)
            k -= 1
            up[k] = w
        total = sum(up.values())
        x = np.asarray(v, dtype=LD)
        acc = np.zeros(n, dtype=LD)
        for k in range(max(up) + 1):
            if k in up:
                acc += up[k] / total * x
            x = P.dot(x)
        out.append(acc)
    return np.array(out)


def band_errors(y, ref, bands):
    errs = []
    for lo, hi in bands:
        m = (ref > lo) & (ref <= hi)
        errs.append(float(np.max(np.abs(y[m] - ref[m]) / ref[m])) if m.any() else 0.0)
    return errs


BANDS = [(1e-3, 1.0), (1e-9, 1e-3), (1e-15, 1e-9), (1e-20, 1e-15), (1e-30, 1e-20)]


def point(n, k=0):
    v = np.zeros(n)
    v[k] = 1.0
    return v


@pytest.mark.parametrize("method", ["sparse", "dense"])
def test_pure_birth_is_poisson_to_every_entry(method):
    # From state 0 at rate 3, p_k(t) = pois(k; 3 t) exactly: entries from
    # about 0.05 down to 1e-160, here checked to 1e-10 of their own size down
    # to 1e-100 (the default floor) and as bounded below it.
    n, rate, t = 300, 3.0, 20.0
    k = np.arange(n - 1)
    A = generator(n, k, k + 1, np.full(n - 1, rate))
    p, info = Uniformisation(A, method=method)(point(n), [t])
    # pois(j; a) = exp(-a) a^j / j!, by its ratios in long double
    a = LD(rate * t)
    exact = np.exp(-a) * np.cumprod(np.r_[LD(1), a / np.arange(1, n - 1, dtype=LD)])
    got = p[0, :-1].astype(LD)
    assert (p >= 0).all()
    assert abs(p.sum() - 1.0) <= 1e-14
    big = exact >= 1e-100
    rel = np.abs(got[big] - exact[big]) / exact[big]
    assert rel.max() <= 1e-10
    # the truncation bound holds for every entry: |error| <= bound (+ rounding)
    assert np.all(np.abs(got - exact) <= info["bound"] + 1e-13 * exact)
    # the dense form's bound holds the growth of E's rounding, N eps (N = 2 Lambda t)
    assert info["bound"] <= (1e-12 * 1e-100 if method == "sparse" else 1.01 * 2 * rate * t * EPS)


def test_tandem_every_band_against_long_double():
    A = tandem(8)
    times = np.array([0.5, 3.0, 20.0, 60.0])
    v = point(A.shape[0])
    ref = reference(A, v, times)
    # the reference itself agrees with the dense exponential where it can see
    dense = np.array([scipy_linalg.expm(t * A.toarray()).dot(v) for t in times])
    assert np.abs(dense - ref.astype(float)).max() <= 1e-13
    for method in ("sparse", "dense"):
        p, info = Uniformisation(A, method=method)(v, times)
        assert p.dtype == np.float64 and p.shape == (4, A.shape[0])
        assert (p >= 0).all(), method
        assert np.abs(p.sum(axis=1) - 1.0).max() <= 1e-14
        assert info["mass_drift"] <= 1e-14
        assert info["bound"] <= (1e-40 if method == "sparse" else 2.02 * info["lambda"] * 60 * EPS)
        errs = band_errors(p.astype(LD), ref, BANDS)
        assert max(errs) <= (1e-11 if method == "sparse" else 1e-10), (method, errs)
        assert ((ref > 1e-30) & (ref <= 1e-20)).any()


def test_stiff_chain_sparse_and_dense():
    A = stiff()
    times = np.array([0.01, 1.0, 5.0])
    v = point(A.shape[0], 3)
    ref = reference(A, v, times)
    for method in ("sparse", "dense"):
        p, info = Uniformisation(A, method=method)(v, times)
        assert info["method"] == method
        assert (p >= 0).all()
        assert np.abs(p.sum(axis=1) - 1.0).max() <= 1e-14
        m = ref > 1e-30
        rel = np.abs(p[m] - ref[m]) / ref[m]
        assert rel.max() <= (1e-11 if method == "sparse" else 1e-9), (method, rel.max())


def test_times_order_columns_zero_time_and_callback():
    A = tandem(4)
    n = A.shape[0]
    V = np.zeros((n, 2))
    V[0, 0] = 1.0
    V[7, 1] = 0.25
    U = Uniformisation(A)
    times = np.array([5.0, 0.0, 1.5, 5.0, 0.25])
    seen = []
    P, info = U(V, times, callback=lambda k, t: seen.append((k, t)))
    assert P.shape == (5, n, 2)
    assert np.array_equal(P[1], V)          # t = 0 gives v itself
    assert np.array_equal(P[0], P[3])       # repeated times
    assert [t for _, t in seen] == [0.0, 0.25, 1.5, 5.0]
    assert all(a <= b for (a, _), (b, _) in zip(seen, seen[1:]))
    one, _ = U(V[:, 1], np.sort(times))
    assert np.allclose(one, P[np.argsort(times, kind="mergesort"), :, 1], rtol=1e-13, atol=0)
    assert info["time"] == 5.0 and info["products"] > 0
    # any real v: the series is linear
    w = V[:, 0] - 3.0 * V[:, 1]
    signed, _ = U(w, [1.5])
    assert np.allclose(signed[0], P[2, :, 0] - 3.0 * P[2, :, 1], rtol=0, atol=1e-15)


def test_two_states_and_empty_shapes():
    # p_0(t) = b/(a+b) + (p_0(0) - b/(a+b)) exp(-(a+b) t) for rates a (0 -> 1), b (1 -> 0)
    a, b, t = 1.0, 2.0, 3.0
    U = Uniformisation(generator(2, [0, 1], [1, 0], [a, b]))
    p, _ = U([1.0, 0.0], t)
    first = b / (a + b) + (1.0 - b / (a + b)) * math.exp(-(a + b) * t)
    assert p.shape == (1, 2) and abs(p[0, 0] - first) <= 1e-15
    assert U(np.zeros(2), [1.0])[0].tolist() == [[0.0, 0.0]]
    assert U(np.ones(2), [])[0].shape == (0, 2)
    assert U(np.ones((2, 0)), [1.0, 2.0])[0].shape == (2, 2, 0)
    assert Uniformisation(sp.csr_matrix((0, 0)))(np.zeros(0), [1.0])[0].shape == (1, 0)


def test_operator_factory_is_used():
    calls = []

    class Operator(object):
        def __init__(self, indptr, indices, data, shape, workers=1):
            self.m = sp.csr_matrix((data, indices, indptr), shape=shape)
            calls.append(workers)

        def matvec(self, x, out=None):
            out[...] = self.m.dot(x)
            return out

    class OverM(Operator):
        def matvec(self, x, out=None):
            raise AssertionError("an operator over m is not one over P")

    A = tandem(5)
    v = point(A.shape[0])
    mine, _ = Uniformisation(A, workers=3, operator=Operator)(v, [2.0, 7.0])
    base, _ = Uniformisation(A, method="sparse")(v, [2.0, 7.0])
    assert calls == [3]
    assert np.allclose(mine, base, rtol=1e-14, atol=0)
    # an operator instance over m (the general method's) is not used for P
    other, _ = Uniformisation(A, operator=OverM(A.indptr, A.indices, A.data, A.shape))(
        v, [2.0, 7.0])
    assert np.allclose(other, base, rtol=1e-14, atol=0)


def test_poisson_window_extremes():
    for a, bound in [(1e-3, 1e-40), (0.5, 1e-300), (700.0, 1e-42), (2e6, 1e-30)]:
        lo, w, tail = _markov.poisson_window(a, bound)
        assert tail <= bound and abs(w.sum() - 1.0) <= 1e-15 and (w >= 0).all()
        mode = int(a)
        # the ratios of neighbours are those of the Poisson law
        i = mode - lo
        if 0 < i < w.size - 1:
            assert abs(w[i + 1] / w[i] - a / (mode + 1)) <= 1e-14
        # the mode's weight: for an integer a, pois(a; a) by Stirling's series
        if a >= 100:
            exact = math.exp(-1.0 / (12 * a) + 1.0 / (360 * a ** 3)) / math.sqrt(2 * math.pi * a)
        else:
            exact = math.exp(-a + mode * math.log(a) - math.lgamma(mode + 1))
        assert abs(w[i] / exact - 1.0) <= 1e-13


GOOD = [
    ("tandem", lambda: tandem(3)),
    ("zero", lambda: sp.csr_matrix((5, 5))),
    ("complex with zero imaginary parts", lambda: tandem(2).astype(complex)),
    ("explicit zero off the diagonal",
     lambda: sp.csr_matrix((np.array([-1.0, 0.0, 1.0, 0.0]), np.array([0, 1, 0, 1]),
                            np.array([0, 2, 4])), shape=(2, 2))),
]


@pytest.mark.parametrize("name,make", GOOD, ids=[g[0] for g in GOOD])
def test_generators_accepted(name, make):
    assert generator_defect(make()) is None


def _tweak(A, i, j, value):
    A = A.tolil()
    A[i, j] = value
    return A.tocsr()


BAD = [
    ("negative off-diagonal", lambda: _tweak(tandem(3), 1, 0, -0.5), "off-diagonal entry (1, 0)"),
    ("column sum", lambda: _tweak(tandem(3), 0, 0, -0.9), "column 0 sums to"),
    ("rows instead of columns", lambda: tandem(3).T.tocsr(), "sums to"),
    ("complex", lambda: tandem(2) * (1 + 1e-3j), "complex entries"),
    ("not square", lambda: sp.csr_matrix((3, 4)), "not square"),
    ("non-finite", lambda: _tweak(tandem(2), 1, 0, np.inf), "non-finite"),
]


@pytest.mark.parametrize("name,make,text", BAD, ids=[b[0] for b in BAD])
def test_non_generators_refused(name, make, text):
    A = make()
    why = generator_defect(A)
    assert why is not None and text in why and "not a transposed generator" in why
    with pytest.raises(ValueError) as e:
        Uniformisation(A)
    assert str(e.value) == why


@pytest.mark.parametrize("args,kind,text", [
    ((np.ones(16), [-1.0]), ValueError, ">= 0"),
    ((np.ones(16), [np.nan]), ValueError, "finite"),
    ((np.ones(16), [1j]), TypeError, "real"),
    ((np.ones(15), [1.0]), ValueError, "shape"),
    ((np.ones(16) * 1j, [1.0]), TypeError, "real"),
    ((np.full(16, np.inf), [1.0]), ValueError, "non-finite"),
])
def test_call_refusals(args, kind, text):
    U = Uniformisation(tandem(3))
    with pytest.raises(kind) as e:
        U(*args)
    assert text in str(e.value)
    with pytest.raises(ValueError):
        U(np.ones(16), [1.0], tol=0.0)


def test_block_width_does_not_change_the_result(monkeypatch):
    # powers kept two at a time (the narrowest block) against the default
    A = tandem(6)
    v = point(A.shape[0])
    times = [0.5, 3.0, 9.0, 30.0]
    base, _ = Uniformisation(A)(v, times)
    monkeypatch.setattr(_markov, "BLOCK_BYTES", 8 * A.shape[0] * 2)
    narrow, info = Uniformisation(A)(v, times)
    assert np.allclose(narrow, base, rtol=1e-14, atol=0)


# -- the Propagator's choice of method, its costs and its memory ------------------

def two_state(a, b):
    """Rates a (0 -> 1) and b (1 -> 0)."""
    return sp.csr_matrix(np.array([[-a, b], [a, -b]]))


def test_v_of_both_signs_takes_krylov_steps():
    import tarnex_tools as tt
    # [1, -1] is an eigenvector: exp(tA) v = exp(-3 t) v exactly, some 1e-8
    # of v at t = 6, where uniformisation's terms of size 1 cancel
    A, t = two_state(1.0, 2.0), 6.0
    v = np.array([1.0, -1.0])
    y, info = tt.expm_multiply(A, v, t, full_output=True)
    assert info["method"] == "krylov" and "both signs" in info["reason"]
    assert np.abs(y / (math.exp(-3.0 * t) * v) - 1.0).max() <= 1e-12
    with pytest.raises(ValueError, match="one sign"):
        tt.expm_multiply(A, v, t, markov=True)
    # columns of one sign each, either sign, stay in the Markov mode
    V = np.array([[1.0, 0.0], [0.0, -2.0]])
    Y, info = tt.expm_multiply(A, V, [0.5, 3.0], full_output=True)
    assert info["method"].endswith("uniformisation") and "mass_drift" in info
    assert (Y[:, :, 0] >= 0).all() and (Y[:, :, 1] <= 0).all()
    E = scipy_linalg.expm(3.0 * A.toarray())
    assert np.allclose(Y[1], E.dot(V), rtol=1e-14, atol=0)


def test_stiff_chain_choice_and_progress():
    import tarnex_tools as tt
    # One pair exchanging at 1e6 among 3,000 slow states: uniformisation
    # needs Lambda t = 1e8 products at t = 100, Krylov steps some hundreds.
    n, t = 3000, 100.0
    A = birth_death(n, fast=(10, 1e6))
    v = point(n)
    y, info = tt.expm_multiply(A, v, t, full_output=True)
    assert info["method"] == "krylov" and "far more" in info["reason"]
    assert "exceeds tol" in info["reason"] and info["error"] > 1e-12  # said, not hidden
    assert info["products"] < 5000 and abs(y.sum() - 1.0) < 1e-6
    # without the fast pair uniformisation is cheap, and taken
    _, info = tt.expm_multiply(birth_death(n), v, t, full_output=True)
    assert info["method"] == "uniformisation" and "cheap" in info["reason"]
    # forced, it runs and reports its progress: (products, the time reached,
    # the largest whose Poisson window the products so far complete)
    seen = []

    class Enough(Exception):
        pass

    def progress(products, reached):
        seen.append((products, reached))
        if len(seen) == 3:
            raise Enough()
    P = tt.Propagator(A, markov=True)
    with pytest.raises(Enough):
        P(v, t, callback=progress)
    lam = P._uniformisation.lam
    eps = 1e-12 * 1e-100
    assert [k for k, _ in seen] == sorted(k for k, _ in seen) and seen[0][0] >= _markov.PROGRESS
    for k, reached in seen:
        assert 0.0 < reached < t
        low, w, _ = _markov.poisson_window(lam * reached, eps)
        assert low + w.size - 1 <= k < lam * reached + 10 * math.sqrt(lam * reached * 260)


def test_dense_form_honours_tol():
    import tarnex_tools as tt
    # Lambda t = 2e6: the dense form's rounding recurs in its 4e6 factors;
    # in extended precision (small orders) it stays under tol = 1e-12
    a, b, T = 1.0, 1e6, 2.0
    s = a + b
    exact = np.array([(b + a * math.exp(-s * T)) / s, a / s * -math.expm1(-s * T)])
    y, info = tt.expm_multiply(two_state(a, b), np.array([1.0, 0.0]), T, full_output=True)
    assert info["method"] == "dense uniformisation" and info["bound"] <= 1e-12
    assert np.abs(y / exact - 1.0).max() <= 1e-12
    # in double (orders above DENSE_EXTENDED_MAX) it would not: the sparse form
    # is chosen at tol = 1e-12 and the dense one only where its bound meets tol
    n = _markov.DENSE_EXTENDED_MAX + 22
    U = Uniformisation(birth_death(n, fast=(3, 0.5e6)))
    T = 2e6 / U.lam
    tight, loose = U.plan([T], 1e-12), U.plan([T], 1e-6)
    assert tight["method"] == "sparse" and tight["dense_bound"] > 1e-12
    assert loose["method"] == "dense" and loose["bound"] <= 1e-6
    p, info = U(point(n), [T], tol=1e-6)
    assert info["method"] == "dense" and info["bound"] <= 1e-6 and (p >= 0).all()


@pytest.mark.parametrize("given", [False, True])
def test_many_times_hold_no_second_result(given):
    tracemalloc = pytest.importorskip("tracemalloc")
    import tarnex_tools as tt
    n, times = 20000, np.linspace(0.0, 20.0, 200)
    P = tt.Propagator(birth_death(n))
    v = point(n, n // 2)
    out = np.empty((times.size, n)) if given else None
    tracemalloc.start()
    try:
        y, info = P(v, times, out=out, full_output=True)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert info["method"] == "uniformisation" and (y is out or not given)
    held = peak - (0 if given else y.nbytes)
    assert held / (16.0 * n) <= 40.0
    # the rows are those of a run with the times one by one
    for i in (1, 57, 199):
        assert np.allclose(y[i], P(v, times[i]), rtol=1e-13, atol=1e-300)


def test_huge_entries_in_the_generator_test():
    import tarnex_tools as tt
    # sums of moduli near 1e308 overflow unscaled (their tolerance then inf)
    off = sp.csr_matrix(np.array([[-1.7e308, 1e308], [1e308, -1e308]]))
    why = generator_defect(off)
    assert why is not None and "column 0 sums to" in why
    with pytest.raises(ValueError, match="column 0"):
        tt.Propagator(off, markov=True)
    big = 1.5e308
    A = sp.csr_matrix(np.array([[-big, big], [big, -big]]))
    assert generator_defect(A) is None
    t = 2.0 / big
    y, info = tt.expm_multiply(A, np.array([1.0, 0.0]), t, full_output=True)
    x = 2.0 * (big * t)
    assert info["method"] != "krylov"
    assert np.allclose(y, [0.5 * (1 + math.exp(-x)), -0.5 * math.expm1(-x)], rtol=1e-13)


# -- orientation, tolerant detection, the info of the mode ---------------------------

ORIENTATIONS = [
    # (what is passed, markov): Q by rows, or its transpose by columns
    ("rows", "rows"),
    ("columns", "columns"),
    ("columns", True),
    ("columns", None),
]


@pytest.mark.parametrize("given,markov", ORIENTATIONS)
def test_either_orientation_gives_the_same_probabilities(given, markov):
    import tarnex_tools as tt
    A = tandem(5)                      # Q^T
    Q = A.T.tocsr()
    v = point(A.shape[0], 3)
    times = [0.5, 4.0]
    base, _ = Uniformisation(A)(v, times)
    y, info = tt.expm_multiply(Q if given == "rows" else A, v, times, markov=markov,
                               full_output=True)
    assert info["method"] == "uniformisation"
    assert np.array_equal(y, base)
    assert np.abs(y.sum(axis=1) - 1.0).max() <= 1e-14 and (y >= 0).all()


@pytest.mark.parametrize("markov,transposed,text", [
    ("rows", True, "markov='rows'"),      # Q^T passed as rows: its rows do not sum to zero
    ("columns", False, "column"),
    (True, False, "column"),
])
def test_wrong_orientation_refused(markov, transposed, text):
    import tarnex_tools as tt
    A = tandem(3)
    with pytest.raises(ValueError, match=text):
        tt.Propagator(A if transposed else A.T.tocsr(), markov=markov)


def test_rows_passed_by_default_warn():
    import warnings
    import tarnex_tools as tt
    Q = tandem(3).T.tocsr()
    n = Q.shape[0]
    with pytest.warns(UserWarning, match="markov='rows'"):
        tt.expm_multiply(Q, point(n), 1.0)
    quiet = [(Q, np.r_[1.0, -np.ones(n - 1)]),               # v of both signs
             (Q.T.tocsr(), point(n)),                          # a generator by columns
             (_tweak(Q, 1, 0, -0.5), point(n))]                # no generator either way
    for A, v in quiet:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            tt.expm_multiply(A, v, 1.0)
    with pytest.raises(TypeError, match="'rows' or 'columns'"):
        tt.Propagator(Q, markov="row")


def _noisy(A, noise, seed=2):
    """A with its off-diagonal rates scaled by 1 + noise N(0, 1), the diagonal kept."""
    A = A.tocoo()
    rng = np.random.RandomState(seed)
    off = A.row != A.col
    data = A.data.copy()
    data[off] *= 1.0 + noise * rng.standard_normal(off.sum())
    return sp.csr_matrix((data, (A.row, A.col)), shape=A.shape)


TOLERATED = [
    # (name, matrix, v, the largest correction expected)
    ("rates with 1e-12 noise", lambda A: _noisy(A, 1e-12), lambda v: v, 1e-10),
    ("float32 rates", lambda A: A.astype(np.float32), lambda v: v, 1e-6),
    ("complex p0 with zero imaginary parts", lambda A: A, lambda v: v.astype(complex), 1e-15),
]


@pytest.mark.parametrize("name,matrix,start,largest", TOLERATED, ids=[c[0] for c in TOLERATED])
def test_generators_within_tolerance_take_the_markov_mode(name, matrix, start, largest):
    import tarnex_tools as tt
    A = tandem(8, lam=1.3, mu1=1.7, mu2=0.9)
    n = A.shape[0]
    v = np.full(n, 1.0 / n)
    given = matrix(A)
    assert generator_defect(given) is None
    y, info = tt.expm_multiply(given, start(v), [2.0, 20.0], full_output=True)
    assert info["method"] == "uniformisation"
    assert 0.0 <= info["generator_correction"] <= largest
    y = y.real if y.dtype.kind == "c" else y
    assert (y >= 0).all() and np.abs(y.sum(axis=1) - 1.0).max() <= 1e-14
    # the diagonal set from the given rates: the flow of the rates as given
    off = given.astype(np.float64).tocsr()
    off.setdiag(0.0)
    exact = off - sp.diags(np.asarray(off.sum(axis=0)).ravel())
    ref = reference(exact.tocsr(), v, [20.0])[0]
    assert np.abs(y[1] / ref - 1.0).max() <= 1e-11


def test_generator_tolerance_relative_to_the_diagonal():
    A = tandem(3).tolil()
    d = A[5, 5]
    for change, accepted in [(5e-11, True), (3e-10, False), (1e-6, False)]:
        B = A.copy()
        B[5, 5] = d * (1.0 + change)
        why = generator_defect(B.tocsr())
        assert (why is None) == accepted, (change, why)
        if accepted:
            assert Uniformisation(B.tocsr()).correction == pytest.approx(change, rel=1e-3)
    # float32 input allows a few of its own roundings per entry, float64 input
    # given the same values does not
    B = A.copy()
    B[5, 5] = d * (1.0 + 2e-7)
    assert generator_defect(B.tocsr().astype(np.float32)) is None
    assert generator_defect(B.tocsr()) is not None
    assert generator_defect(B.tocsr(), eps=float(np.finfo(np.float32).eps)) is None


def test_krylov_steps_on_an_accepted_generator_take_the_corrected_diagonal():
    import tarnex_tools as tt
    A = _noisy(two_state(1.0, 2.0), 1e-11, seed=5)
    A = A.tolil()
    A[0, 0] *= 1.0 + 5e-11
    A = A.tocsr()
    v = np.array([1.0, -0.3])                  # both signs: Krylov steps
    y, info = tt.expm_multiply(A, v, 3.0, full_output=True)
    assert info["method"] == "krylov" and info["generator_correction"] > 1e-11
    fixed = A.toarray()
    np.fill_diagonal(fixed, 0.0)
    fixed -= np.diag(fixed.sum(axis=0))
    assert np.abs(y - scipy_linalg.expm(3.0 * fixed).dot(v)).max() <= 1e-13
    # the matrix as given is some 1e-10 away
    assert np.abs(y - scipy_linalg.expm(3.0 * A.toarray()).dot(v)).max() > 1e-11


@pytest.mark.parametrize("markov", ["rows", True])
def test_complex_p0_refused_where_it_is_not_real(markov):
    import tarnex_tools as tt
    A = tandem(2)
    Q = A.T.tocsr() if markov == "rows" else A
    v = point(A.shape[0]).astype(complex)
    v[1] = 1e-3j
    with pytest.raises(ValueError, match="imaginary"):
        tt.expm_multiply(Q, v, 1.0, markov=markov)
    _, info = tt.expm_multiply(A, v, 1.0, full_output=True)
    assert info["method"] == "krylov"


@pytest.mark.parametrize("method", ["sparse", "dense"])
def test_info_core_keys_and_an_honest_error(method):
    import tarnex_tools as tt
    A = tandem(4)
    v = point(A.shape[0])
    P = tt.Propagator(A)
    P._uniformisation.method = method
    y, info = P(v, [1.0, 30.0], full_output=True)
    for key in ("error", "method", "products", "time"):
        assert key in info
    assert info["method"] == ("uniformisation" if method == "sparse" else "dense uniformisation")
    ref = reference(A, v, [30.0])[0]
    actual = float(np.abs(y[1] - ref).sum())          # relative to sum(v) = 1
    assert info["bound"] <= info["error"] <= 1e-12
    assert actual <= max(info["error"], 4 * EPS)


def test_progress_counts_every_column():
    # Lambda t of some 2e4: reports within a block after every PROGRESS
    # products, their counts rising over the columns
    A = birth_death(400)
    V = np.zeros((400, 2))
    V[0, 0] = V[200, 1] = 1.0
    U = Uniformisation(A)
    t = 2e4 / U.lam
    seen = []
    _, info = U(V, [t], callback=lambda k, s: seen.append(k))
    assert seen == sorted(seen) and seen[-1] <= info["products"]
    gaps = np.diff([0] + seen + [info["products"]])
    assert gaps.max() <= _markov.PROGRESS + _markov.BLOCK
    assert seen[-1] > info["products"] // 2       # the second column reported too


# -- small chains at the edges: refusals, huge masses and times, underflow -------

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
    assert np.allclose(y, scipy_linalg.expm(Q2.toarray()).dot([1.0, -3.0]), rtol=1e-14, atol=0)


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


@pytest.mark.parametrize("markov", [None, "rows"])
def test_propagator_tests_the_generator_once_and_shares_its_pool(monkeypatch, markov):
    import tarnex_tools
    calls = []
    real = _markov._defect

    def counted(*args, **kwargs):
        calls.append(kwargs.get("checked", False))
        return real(*args, **kwargs)

    monkeypatch.setattr(_markov, "_defect", counted)
    A = tandem(6)
    P = tarnex_tools.Propagator(A if markov is None else A.T.tocsr(), workers=3, markov=markov)
    # one test, of a matrix already found finite: not the finiteness again
    assert calls == [True]
    # the uniformisation's products run on the operator's own threads
    product = P._uniformisation._product.sparse
    assert product.op.pool is P._operator.pool and product.op.workers == 3
    v = point(A.shape[0])
    y, info = P(v, [0.5, 4.0], full_output=True)
    assert info["method"] == "uniformisation"
    assert np.array_equal(y, Uniformisation(A, workers=3)(v, [0.5, 4.0])[0])
