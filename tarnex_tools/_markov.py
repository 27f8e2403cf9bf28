"""exp(t Q^T) v for a Markov generator Q by uniformisation.

A transposed generator A = Q^T (off-diagonal entries >= 0, every column
summing to zero) has, with Lambda >= max_j |a_jj|, the non-negative,
column-stochastic matrix P = I + A / Lambda, and

    exp(t A) v = sum_k pois(k; Lambda t) P^k v,
    pois(k; a) = exp(-a) a^k / k!.

For v >= 0 every term is non-negative, so nothing cancels: each entry of
P^k v carries a rounding error of a few units of its own size per product,
whatever the size (no error relative to the norm of the state, as a
Krylov or Taylor method has).  The series is truncated to the Poisson
window [L, R] whose left and right tails together weigh at most eps; the
weights come from the ratios pois(k+1)/pois(k) = a / (k+1) taken outwards
from the mode in extended precision and normalised by their sum, which
neither overflows nor underflows for any a (exp(-a) alone underflows for
a > 745).

All output times share one pass: the powers P^k v are made once, up to the
largest R, in blocks of columns, and each block goes into the outputs
whose windows it meets by one matrix product (the weights of the block
for those times).  The powers stay zero outside a range of rows that
grows from v's by the reach of P, and the work follows that range.

Small chains with very many products (a stiff chain, Lambda t of 10^6 and
more) may take another form of the same series (method="dense"; "auto"
takes it when it needs under a quarter of the operations): E = exp(tau A)
for a short step (Lambda tau = 1/2) as the truncated series of the dense
non-negative P, and E^N by repeated squaring, each square applied to the
vectors of the times that need it.  Every product is again of
non-negative matrices, so each entry stays accurate to its own size and
never negative, at O(n^3 log(Lambda t)) instead of O(nnz Lambda t); but a
rounding in E recurs in all N = 2 Lambda t factors, so the relative error
grows like N eps (some 1e-11 at Lambda t = 5 10^4), where the sparse
products' roundings are fresh at each product.  The bound reported for the
dense form includes that growth, N eps.
"""
import inspect
import math
import numbers
import time as _time

import numpy as np
import scipy.linalg.blas as blas
import scipy.sparse

try:
    from scipy.sparse import _sparsetools
    _csr_matvec = _sparsetools.csr_matvec
except (ImportError, AttributeError):  # pragma: no cover - every SciPy >= 0.14 has it
    _csr_matvec = None

_EPS = np.finfo(float).eps
# The smallest tail mass asked of the Poisson window: below it the weights
# at the window's ends would leave the normal range of double precision.
_SMALLEST_BOUND = 1e-300
# Powers kept per block: the block's contribution to the outputs is one
# matrix product of (n x BLOCK) by (BLOCK x times); fewer for long vectors,
# so that a block stays within BLOCK_BYTES.
BLOCK = 48
BLOCK_BYTES = 1 << 28
# Columns whose sum differs from zero by more than this many roundings of
# the column's entries are not a generator's.
_ROUNDINGS = 4.0
# method="auto" takes the dense form for Lambda t >= 10^6 and orders up to
# DENSE_MAX when it needs fewer operations than the sparse products by at
# least this factor (its error grows like Lambda t eps: see above).
DENSE_MAX = 2500
_DENSE_GAIN = 4.0


def _native_factory():
    """The native operator class, or None while the extension is not built."""
    try:
        from . import _native
    except ImportError:
        return None
    return getattr(_native, "Operator", None)


def _real_csr(m):
    """m as a canonical float64 CSR matrix, or a message saying why it cannot be one."""
    if not scipy.sparse.issparse(m):
        return None, "the matrix is not a scipy.sparse matrix"
    if m.shape[0] != m.shape[1]:
        return None, "the matrix is not square (%d x %d)" % m.shape
    m = scipy.sparse.csr_matrix(m)
    if m.dtype.kind == "c":
        if np.any(m.data.imag != 0.0):
            return None, "the matrix has complex entries"
        m = scipy.sparse.csr_matrix((m.data.real.copy(), m.indices, m.indptr), shape=m.shape)
    elif m.dtype.kind not in "biuf":
        return None, "the matrix has entries of type %s" % m.dtype
    if m.dtype != np.float64:
        m = m.astype(np.float64)
    if not m.has_canonical_format:
        m = m.copy()
        m.sum_duplicates()
    if not np.isfinite(m.data).all():
        return None, "the matrix has non-finite entries"
    return m, None


def _defect(m):
    """(message or None, float64 CSR copy of m or None)."""
    m, why = _real_csr(m)
    if why is not None:
        return "not a transposed generator: " + why, None
    n = m.shape[0]
    rows = np.repeat(np.arange(n), np.diff(m.indptr))
    cols = m.indices
    off = rows != cols
    bad = np.flatnonzero(off & (m.data < 0))
    if bad.size:
        k = bad[0]
        return ("not a transposed generator: the off-diagonal entry (%d, %d) is %r < 0 "
                "(negative off-diagonal entries: %d)" % (rows[k], cols[k], float(m.data[k]),
                                                         bad.size)), None
    sums = np.bincount(cols, weights=m.data, minlength=n)
    sizes = np.bincount(cols, weights=np.abs(m.data), minlength=n)
    counts = np.bincount(cols, minlength=n)
    allowed = _ROUNDINGS * _EPS * np.maximum(counts, 1) * sizes
    bad = np.flatnonzero(np.abs(sums) > allowed)
    if bad.size:
        j = bad[np.argmax(np.abs(sums[bad]) / sizes[bad])]
        return ("not a transposed generator: column %d sums to %.3g, not zero (its entries' "
                "magnitudes sum to %.3g; %d such columns; a generator given by rows is "
                "passed transposed)" % (j, sums[j], sizes[j], bad.size)), None
    return None, m


def generator_defect(m):
    """None if m is a transposed Markov generator, else a message saying why not.

    Parameters
    ----------
    m : scipy.sparse matrix, shape (n, n)
        Real (or complex with zero imaginary parts) square matrix; a CSR
        matrix in canonical form is read without a copy of its structure.

    Returns
    -------
    None or str
        None when every off-diagonal entry is >= 0 and every column sums to
        zero within rounding (|sum_i m_ij| <= 4 eps k_j sum_i |m_ij|, k_j
        the entries of column j): m = Q^T for a generator Q whose rows sum
        to zero, acting on a column of probabilities.  Otherwise the first
        reason found: not square, complex or non-finite entries, the first
        negative off-diagonal entry (row, column, value), or the column
        whose sum is farthest from zero.
    """
    return _defect(m)[0]


def _solve_rate(a, c, upper):
    """x with a h(x) = c, h(x) = x log x - x + 1 (the Poisson Chernoff
    exponent), on the side x > 1 (upper) or 0 < x < 1; None if none."""
    def h(x):
        return x * math.log(x) - x + 1.0 if x > 0 else 1.0
    if upper:
        lo, hi = 1.0, 2.0
        while a * h(hi) < c:
            hi *= 2.0
    else:
        if a * h(0.0) <= c:
            return None
        lo, hi = 0.0, 1.0
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        if (a * h(mid) < c) == upper:
            lo = mid
        else:
            hi = mid
    return hi if upper else lo


def poisson_window(a, bound):
    """Normalised Poisson weights pois(k; a) over the window k in [L, R].

    Returns (L, weights, tail): weights[i] is pois(L + i; a) / sum over the
    window, and tail >= the mass of pois(.; a) outside [L, R] (relative to
    the window's mass), at most `bound`.  The weights are taken from the
    mode outwards by their ratios in extended precision (relative error
    about |k - mode| units of that precision), never from exp(-a).
    """
    if a == 0.0:
        return 0, np.ones(1), 0.0
    mode = int(math.floor(a))
    # Weights relative to the mode's: the Chernoff bound of each tail,
    # exp(-a h(k/a)), bounds the relative weights too once the mode's
    # weight (about 1/sqrt(2 pi a)) and a margin are taken in.
    c = math.log(1.0 / bound) + 0.5 * math.log(2.0 * math.pi * (a + 1.0)) + 3.0
    right = int(math.ceil(a * _solve_rate(a, c, True))) + 2
    x = _solve_rate(a, c, False)
    left = 0 if x is None else max(0, int(math.floor(a * x)) - 2)
    ld = np.longdouble
    up = np.arange(mode + 1, right + 1, dtype=ld)
    high = np.cumprod(ld(a) / up)                          # pois(k)/pois(mode), k > mode
    down = np.arange(mode, left, -1, dtype=ld)
    low = np.cumprod(down / ld(a))[::-1]                    # k = left .. mode - 1
    rel = np.concatenate([low, np.ones(1, dtype=ld), high])
    # Tightest window whose tails, bounded geometrically, stay under the
    # bound: right of R, sum_{k>R} <= w_R q / (1 - q), q = a / (R + 1);
    # left of L, sum_{k<L} <= w_L p / (1 - p), p = L / a.
    ks = np.arange(left, right + 1, dtype=np.float64)
    total = float(rel.sum())
    q = a / (ks + 1.0)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        rtail = np.where(q < 1.0, rel.astype(np.float64) * q / (1.0 - q), np.inf)
        p = ks / a
        ltail = np.where(p < 1.0, rel.astype(np.float64) * p / (1.0 - p), np.inf)
    target = 0.5 * bound * total
    ok_r = np.flatnonzero(rtail <= target)
    ok_l = np.flatnonzero(ltail <= target)
    r_idx = ok_r[0] if ok_r.size else rel.size - 1
    l_idx = ok_l[-1] if ok_l.size else 0      # the left bounds grow towards the mode
    w = rel[l_idx:r_idx + 1]
    s = w.sum()
    tail = (float(rtail[r_idx]) + (float(ltail[l_idx]) if left + l_idx > 0 else 0.0)) / float(s)
    return left + l_idx, (w / s).astype(np.float64), tail


def _unscale(out, shift, info):
    """The result of a v scaled by 2^-shift, scaled back (in place), and the
    mass drift with it; FloatingPointError where an entry overflows."""
    if shift:
        with np.errstate(over="ignore"):
            np.ldexp(out, shift, out=out)
            info["mass_drift"] = float(np.ldexp(info["mass_drift"], shift))
        if not np.isfinite(out).all():
            raise FloatingPointError("exp(t A) v overflows: an entry exceeds the largest double")
    return out


def _off_diagonal_sums(m):
    """(rows, cols, values) of m's off-diagonal entries and the sum of each
    column's, in extended precision."""
    n = m.shape[0]
    coo = m.tocoo()
    off = coo.row != coo.col
    rows, cols, vals = coo.row[off], coo.col[off], coo.data[off]
    sums = np.zeros(n, dtype=np.longdouble)
    np.add.at(sums, cols, vals.astype(np.longdouble))
    return rows, cols, vals, sums


def _stochastic(rows, cols, vals, lam, n):
    """(P, slow, leave): P = I + m / lam for the product, in two parts.

    Column j of P sums to one: its diagonal entry is 1 - d_j with d_j the
    column's off-diagonal sum over lam (summed in extended precision).
    Stored as 1 - d_j rounded, the diagonal entry would repeat the same
    rounding in every product: after k products a relative error of up to
    k eps/2 in the same direction, where a state leaves slowly (1 - d_j
    near one).  For those `slow` states (1 - d_j > 1/2) P holds no diagonal
    entry and the product adds x_j - d_j x_j instead (no cancellation: the
    difference is more than half of x_j, and never negative); `leave` holds
    their d_j.  The other diagonal entries (at most 1/2) are stored.
    """
    scaled = vals / lam
    csum = np.zeros(n, dtype=np.longdouble)
    np.add.at(csum, cols, scaled.astype(np.longdouble))
    stay = np.maximum(np.longdouble(1) - csum, np.longdouble(0))
    slow = np.flatnonzero(stay > 0.5)
    fast = np.flatnonzero(stay <= 0.5)
    P = scipy.sparse.csr_matrix(
        (np.r_[scaled, stay[fast].astype(np.float64)], (np.r_[rows, fast], np.r_[cols, fast])),
        shape=(n, n))
    P.sum_duplicates()
    return P, slow, csum[slow].astype(np.float64)


class _ScipyProduct(object):
    """y <- P x through SciPy's CSR kernel (the stand-in for the native
    operator); it can compute a range of rows only."""

    ranges = True

    def __init__(self, P):
        self.P = P
        self.indptr = P.indptr
        self.indices = P.indices
        self.data = P.data
        self.n = P.shape[0]

    def __call__(self, x, y, r0=0, r1=None):
        if _csr_matvec is None:
            y[...] = self.P.dot(x)
            return
        if r1 is None:
            r1 = self.n - 1
        part = y[r0:r1 + 1]
        part[...] = 0.0
        _csr_matvec(r1 - r0 + 1, self.n, self.indptr[r0:r1 + 2], self.indices, self.data,
                    x, part)


class _OperatorProduct(object):
    """y <- P x through an operator with matvec(x, out=y) (all rows)."""

    ranges = False

    def __init__(self, op):
        self.op = op

    def __call__(self, x, y, r0=0, r1=None):
        self.op.matvec(x, out=y)


def _sparse_product(P, workers, operator):
    """The function y <- P x: through `operator` when it is a factory, else
    through the native operator when built, else SciPy's CSR kernel.

    An operator instance (one made over m for the general method) stands
    for its kind: P gets an operator of its own, with that one's workers.
    """
    if operator is not None and not inspect.isclass(operator) and hasattr(operator, "matvec"):
        workers = getattr(operator, "workers", workers)
        operator = None
    factory = operator if operator is not None else _native_factory()
    if factory is None:
        return _ScipyProduct(P)
    op = factory(P.indptr, P.indices, P.data, P.shape, workers=workers)
    return _OperatorProduct(op)


class _Step(object):
    """y <- (I + m / lam) x: the sparse part, then the slow states' diagonal.

    With rows r0..r1 given (the rows where P x can be non-zero, see
    Uniformisation._reach), the SciPy kernel computes those rows only; the
    caller keeps y zero elsewhere.
    """

    def __init__(self, P, slow, leave, workers, operator):
        self.sparse = _sparse_product(P, workers, operator)
        # Rows r0..r1 covering under half of P go through SciPy's kernel
        # over those rows whatever the main product is.
        self.partial = self.sparse if self.sparse.ranges else _ScipyProduct(P)
        n = P.shape[0]
        self.half = n // 2
        self.slow = slow
        self.leave = leave
        self.whole = slow.size > n // 16
        if self.whole:
            # Over whole vectors: leave = 1 on the other states, whose
            # x - 1 x is exactly zero.
            self.leave = np.ones(n)
            self.leave[slow] = leave

    def __call__(self, x, y, r0=0, r1=None, tmp=None):
        """y <- P x; `tmp`, n scratch numbers of the caller's (one per run, so
        that runs in several threads share nothing)."""
        if r1 is not None and r1 - r0 < self.half:
            self.partial(x, y, r0, r1)
        else:
            self.sparse(x, y)
            r0, r1 = 0, None
        if self.whole:
            hi = None if r1 is None else r1 + 1
            xs, ys, tmp = x[r0:hi], y[r0:hi], tmp[r0:hi]
            np.multiply(self.leave[r0:hi], xs, out=tmp)
            np.subtract(xs, tmp, out=tmp)
            np.add(ys, tmp, out=ys)
        elif self.slow.size:
            xs = x[self.slow]
            y[self.slow] += xs - self.leave * xs


def _times(times):
    ts = np.asarray(times)
    if ts.dtype.kind not in "biuf":
        raise TypeError("times must be real numbers, not %s" % ts.dtype)
    if ts.ndim > 1:
        raise ValueError("times must be a 1-D array, not %d-D" % ts.ndim)
    ts = ts.astype(np.float64).reshape(-1)
    if not np.isfinite(ts).all():
        raise ValueError("times must be finite")
    if (ts < 0).any():
        raise ValueError("times must be >= 0 (a generator's exponential is a "
                         "probability flow forwards in time)")
    return ts


class Uniformisation(object):
    """exp(t m) v for a transposed generator m, every entry accurate to its own size.

    Parameters
    ----------
    m : scipy.sparse matrix, shape (n, n)
        A transposed generator (see `generator_defect`); ValueError with
        generator_defect's message otherwise.
    workers : int, optional
        Threads of the native operator (ignored by the SciPy stand-in).
    operator : class, callable or operator, optional
        Class or factory called as ``operator(indptr, indices, data, shape,
        workers=workers)`` for the product with P (float64 CSR); its result
        must have ``matvec(x, out=y)``.  An operator instance (one over m,
        made for the general method) means its kind with its workers: P
        gets an operator of its own.  Default: the package's native
        operator when built, else SciPy's CSR product.  Products over
        under half of the rows (while the powers are zero elsewhere) go
        through SciPy's kernel over those rows.
    floor : float, optional
        The smallest entry, relative to sum |v|, for which `tol` is kept
        relative to the entry itself (default 1e-100; see below).
    method : {"auto", "sparse", "dense"}, optional
        "sparse": the powers P^k v by sparse products; "dense": the
        squared exponential of the dense P (n up to a few thousand);
        "auto" takes the one with fewer operations.

    Notes
    -----
    Prepared once: Lambda, the largest rate out of a state, and
    P = I + m / Lambda, whose diagonal is that of the generator with m's
    off-diagonal rates (1 minus the column's off-diagonal sum over Lambda,
    summed in extended precision; a rounded diagonal of m does not enter).
    Each call truncates the series to the Poisson window of tail mass
    eps = max(tol * floor, 1e-300) for each time.  Every term is
    non-negative for v >= 0, so the truncation only removes mass and, for
    each entry p_i of the result,

        0 <= exact_i - truncated_i <= eps * sum |v|      (|.| for any real v),

    a relative error <= tol for every p_i >= floor * sum |v| (and
    <= tol * floor * sum |v| / p_i below).  Rounding adds to each entry a
    relative error of a few units of 1e-16 per product, whatever its size
    (at most k (d + 2) eps / 2 after k products with d entries per row of
    P, statistically far less), and about |k - mode| units of 1e-19 from
    the weights.  The result is never negative for v >= 0.  Its sum is
    that of v: each result of a v >= 0 is rescaled by the factor that
    restores sum(v) exactly (1 + O(drift), the drift being the rounding's
    and the truncation's; info["mass_correction"] gives the largest).
    Cost: about Lambda t + sqrt(2 Lambda t log(1/eps)) products for the
    largest t (up to twice that sum when Lambda t is below log(1/eps)),
    shared by all times, and a matrix product of each block of powers with
    the weights of the times whose windows it meets.
    """

    def __init__(self, m, workers=1, operator=None, floor=1e-100, method="auto"):
        why, mr = _defect(m)
        if why is not None:
            raise ValueError(why)
        if method not in ("auto", "sparse", "dense"):
            raise ValueError("method must be 'auto', 'sparse' or 'dense', not %r" % (method,))
        if not (0.0 < floor <= 1.0):
            raise ValueError("floor must lie in (0, 1], not %r" % (floor,))
        self.n = mr.shape[0]
        self.floor = float(floor)
        self.method = method
        self.workers = workers
        rows, cols, vals, sums = _off_diagonal_sums(mr)
        # Lambda: the largest total rate out of a state (the generator's
        # diagonal is minus the column's off-diagonal sum).
        self.lam = float(max(-mr.diagonal().min(), sums.max())) + 0.0 if self.n else 0.0
        if self.lam > 0.0:
            self.P, slow, leave = _stochastic(rows, cols, vals, self.lam, self.n)
            self._product = _Step(self.P, slow, leave, workers, operator)
            self._slow = (slow, leave)
        else:
            self.P = None
            self._product = None
        self._dense = None
        self._reach_rows = None

    # -- choice of form -------------------------------------------------------------

    def _dense_cost(self, radii, k):
        """Operations of the dense form: squarings and binary powers of E
        (about 2 n^3 each) for the times, and the products with v."""
        n = self.n
        tmax = float(radii.max())
        s = max(0, int(math.ceil(math.log(max(2.0 * self.lam * tmax, 1.0), 2))))
        return 2.0 * n ** 3 * (s + 40) + 2.0 * n * n * radii.size * k * (s + 30)

    def _use_dense(self, radii, k, eps):
        if self.method != "auto":
            return self.method == "dense"
        if self.n > DENSE_MAX or radii.size == 0 or self.lam * float(radii.max()) < 1e6:
            return False
        a = self.lam * float(radii.max())
        products = a + 2.0 * math.sqrt(2.0 * a * math.log(1.0 / eps)) + 10.0
        sparse = products * k * (2.0 * self.P.nnz + 2.0 * self.n * min(radii.size, 4))
        return self._dense_cost(radii, k) * _DENSE_GAIN < sparse

    # -- the call ---------------------------------------------------------------------

    def __call__(self, v, times, tol=1e-12, callback=None):
        """(result, info): exp(t m) v for each t in times.

        Parameters
        ----------
        v : array_like, shape (n,) or (n, k)
            Real; non-negative for probabilities (any real v is accepted:
            the series is linear, but only v >= 0 has the guarantees).
        times : array_like of float
            Times >= 0, in any order (a scalar is one time).
        tol : float
            Relative accuracy of every entry >= floor * sum|v| (see the
            class notes); 0 < tol < 1.
        callback : callable, optional
            ``callback(products, t)`` after the result at each time t is
            complete (in increasing t; for a v of several columns, during
            the first column's pass).

        Returns
        -------
        result : ndarray, float64, shape (len(times), n) or (len(times), n, k)
            Row i is exp(times[i] m) v.
        info : dict
            "mass_drift": largest |sum(result_i) - sum(v)| (per column of v),
            as returned; "mass_correction": the largest relative rescaling
            that restored the mass (the drift before it);
            "bound": largest truncated Poisson mass, relative, over the
            times (each entry's truncation error is at most bound * sum|v|),
            in the dense form with the growth of E's rounding, N eps;
            "products": sparse products (or dense matrix products) done;
            "time": the largest time reached; "lambda": Lambda;
            "method": "sparse" or "dense"; "seconds": time taken.
        """
        started = _time.time()
        if isinstance(tol, bool) or not isinstance(tol, numbers.Real):
            raise TypeError("tol must be a real number, not %s" % type(tol).__name__)
        tol = float(tol)
        if not 0.0 < tol < 1.0:
            raise ValueError("tol must lie in (0, 1), not %r" % (tol,))
        if callback is not None and not callable(callback):
            raise TypeError("callback must be callable, not %s" % type(callback).__name__)
        ts = _times(times)
        w0 = np.asarray(v)
        if w0.dtype.kind not in "biuf":
            raise TypeError("v must be real numbers, not %s" % w0.dtype)
        if w0.ndim not in (1, 2) or w0.shape[0] != self.n:
            raise ValueError("v must have shape (%d,) or (%d, k), not %s"
                             % (self.n, self.n, w0.shape))
        w0 = np.array(w0, dtype=np.float64)
        if not np.isfinite(w0).all():
            raise ValueError("v has non-finite entries")
        if ts.size and self.lam * float(ts.max()) * _EPS > 1.0:
            raise ValueError(
                "Lambda t = %g is beyond double precision: the rounding of t alone, eps t, "
                "moves exp(t A) by up to eps Lambda t, which exceeds 1" % (self.lam * ts.max(),))
        cols = w0.reshape(self.n, 1 if w0.ndim == 1 else w0.shape[1])
        # The flow is linear: v near the ends of the range runs scaled by a
        # power of two (exact), so that sums of its entries stay finite.
        big = float(np.abs(cols).max()) if cols.size else 0.0
        shift = 0
        if big > 2.0 ** 300 or 0.0 < big < 2.0 ** -300:
            shift = math.frexp(big)[1]
            cols = np.ldexp(cols, -shift)
        k = cols.shape[1]
        eps = max(tol * self.floor, _SMALLEST_BOUND)

        info = {"bound": 0.0, "products": 0, "time": float(ts.max()) if ts.size else 0.0,
                "lambda": self.lam, "method": "sparse", "mass_correction": 0.0,
                "mass_drift": 0.0}
        uniq, inverse = np.unique(ts, return_inverse=True)
        if self.lam == 0.0 or self.n == 0 or k == 0 or not ts.size or not (ts > 0).any():
            out = np.empty((ts.size, self.n, k), dtype=np.float64)
            out[...] = cols[np.newaxis, :, :]
            if callback is not None:
                for t in uniq:
                    callback(0, float(t))
            info["seconds"] = _time.time() - started
            return _unscale(out[:, :, 0] if w0.ndim == 1 else out, shift, info), info
        if self._use_dense(ts, k, eps):
            info["method"] = "dense"
            res = self._run_dense(cols, uniq, eps, info, callback)
            parts = [(res[:, :, j], 0, self.n - 1) for j in range(k)]
        else:
            parts = (self._run_sparse(cols[:, j], uniq, eps, info, callback if j == 0 else None)
                     for j in range(k))
        out = None
        for j, (Yt, r0, r1) in enumerate(parts):
            self._keep_mass(cols[:, j], uniq, Yt, r0, r1, info)
            if k == 1 and uniq.size == ts.size and np.array_equal(uniq, ts):
                out = Yt          # sorted distinct times: the rows are the result
                break
            if out is None:
                out = np.empty((ts.size, self.n, k), dtype=np.float64)
            out[:, :, j] = Yt[inverse]
        info["seconds"] = _time.time() - started
        if w0.ndim == 1:
            out = out if out.ndim == 2 else out[:, :, 0]
        return _unscale(out, shift, info), info

    @staticmethod
    def _keep_mass(v, uniq, Yt, r0, r1, info):
        """Rescales the results (rows of Yt, zero outside columns r0..r1) of
        a v >= 0 to the mass of v; records the correction and the drift left.

        The exact flow keeps sum(v); the computed one drifts by the
        products' rounding and the columns of P summing to one only to
        within a rounding (some 1e-16 per product, systematic when many
        columns are alike).  A uniform factor of 1 + O(drift) changes each
        entry by that relative amount only.
        """
        mass = float(v.sum())
        part = Yt[:, r0:r1 + 1]
        if (v >= 0).all() and mass > 0:
            moving = np.flatnonzero(uniq > 0)
            sums = part[moving].sum(axis=1)
            ok = sums > 0
            factors = np.ones(sums.size)
            factors[ok] = mass / sums[ok]
            part[moving] *= factors[:, np.newaxis]
            info["mass_correction"] = max(info["mass_correction"],
                                          float(np.abs(factors - 1.0).max()))
        drift = np.abs(part.sum(axis=1) - mass).max()
        info["mass_drift"] = max(info["mass_drift"], float(drift))

    def _reach(self):
        """(lowest, highest): for each column j the lowest and highest row
        of P's entries in it, j included.  If x is zero outside rows lo..hi,
        so is P x outside min(lowest[lo:hi+1]) .. max(highest[lo:hi+1]); the
        ranges only grow."""
        if self._reach_rows is None:
            n = self.n
            c = self.P.tocsc()
            every = np.arange(n)
            counts = np.diff(c.indptr)
            lowest, highest = every.copy(), every.copy()
            has = counts > 0
            first = c.indices[c.indptr[:-1][has]]
            last = c.indices[c.indptr[1:][has] - 1]
            if not c.has_sorted_indices:
                first = np.minimum.reduceat(c.indices, c.indptr[:-1][has])
                last = np.maximum.reduceat(c.indices, c.indptr[:-1][has])
            lowest[has] = np.minimum(first, every[has])
            highest[has] = np.maximum(last, every[has])
            self._reach_rows = (lowest, highest)
        return self._reach_rows

    def _run_sparse(self, w, uniq, eps, info, callback):
        """One pass of shared powers for all times (one column v).

        The powers are kept a block at a time in X; each block adds X W into
        the outputs Y of the times whose Poisson windows meet it.  Every
        power is zero outside a range of rows that grows from that of v by
        the reach of P: products (with SciPy's kernel) and the block's
        matrix product run over that range only, which for a chain started
        in a corner of a large state space is most of the saving.
        """
        n = self.n
        windows = []
        for t in uniq:
            L, wts, tail = poisson_window(self.lam * float(t), eps)
            windows.append((L, L + wts.size - 1, wts))
            info["bound"] = max(info["bound"], tail)
        R_all = max(win[1] for win in windows)
        # The results, one column per time (Fortran order: consecutive
        # times are one contiguous slice, and Y.T is the result's layout).
        Y = np.zeros((n, uniq.size), dtype=np.float64, order="F")
        nonzero = np.flatnonzero(w)
        if nonzero.size == 0:
            return Y.T, 0, -1
        # Every block slot starts at zero: a slot keeps zeros outside the
        # range of what it holds, and the ranges only grow.
        width = max(2, min(BLOCK, BLOCK_BYTES // (8 * n)))
        X = np.zeros((n, width), dtype=np.float64, order="F")
        cols = [X[:, j] for j in range(width)]
        X[:, 0] = w
        scratch = np.empty(n) if self._product.whole else None
        lowest, highest = self._reach()
        r0, r1 = int(nonzero[0]), int(nonzero[-1])
        full = r0 == 0 and r1 == n - 1
        starts = np.array([win[0] for win in windows])
        ends = np.array([win[1] for win in windows])
        done = 0          # distinct times whose windows are complete
        products = 0
        k0 = 0
        while True:
            b = min(width, R_all - k0 + 1)
            for j in range(1, b):
                if not full:
                    r0, r1 = int(lowest[r0:r1 + 1].min()), int(highest[r0:r1 + 1].max())
                    full = r0 == 0 and r1 == n - 1
                self._product(cols[j - 1], cols[j], r0, r1, scratch)
            products += b - 1
            k1 = k0 + b - 1
            # Times whose windows meet [k0, k1]: ends >= k0 and starts <= k1;
            # both are non-decreasing in t, so they form one range.
            lo = int(np.searchsorted(ends, k0, side="left"))
            hi = int(np.searchsorted(starts, k1, side="right"))
            if hi > lo:
                W = np.zeros((b, hi - lo), dtype=np.float64, order="F")
                for i in range(lo, hi):
                    L, R, wts = windows[i]
                    a0, a1 = max(L, k0), min(R, k1)
                    if a1 >= a0:
                        W[a0 - k0:a1 - k0 + 1, i - lo] = wts[a0 - L:a1 - L + 1]
                if full:
                    Ysub = Y[:, lo:hi]
                    res = blas.dgemm(1.0, X[:, :b], W, beta=1.0, c=Ysub, overwrite_c=1)
                    if not np.shares_memory(res, Ysub):
                        Ysub[...] = res
                else:
                    # rows r0 .. r1 hold every non-zero of the block (the
                    # ranges are nested: the last is the largest)
                    Y[r0:r1 + 1, lo:hi] += np.dot(X[r0:r1 + 1, :b], W)
            while done < uniq.size and ends[done] <= k1:
                if callback is not None:
                    callback(products, float(uniq[done]))
                done += 1
            if k1 >= R_all:
                break
            # The next block starts from the block's last power.
            if not full:
                r0, r1 = int(lowest[r0:r1 + 1].min()), int(highest[r0:r1 + 1].max())
                full = r0 == 0 and r1 == n - 1
            self._product(cols[b - 1], cols[0], r0, r1, scratch)
            products += 1
            k0 = k1 + 1
        info["products"] += products
        zero = uniq == 0.0
        if zero.any():
            Y[:, zero] = w[:, np.newaxis]
            r0, r1 = 0, n - 1
        return Y.T, r0, r1

    def _apply(self, X):
        """P X for a block X (n, k)."""
        Y = self.P.dot(X)
        slow, leave = self._slow
        if slow.size:
            xs = X[slow]
            Y[slow] += xs - leave[:, np.newaxis] * xs
        return Y

    # -- dense form -------------------------------------------------------------------

    def _dense_step(self, eps):
        """(E, tail): E = exp(tau m), tau = 1 / (2 Lambda), by the series of
        the dense P with Poisson mean 1/2, truncated at tail mass `tail`."""
        if self._dense is not None and self._dense[1] <= eps:
            return self._dense
        P = self.P.toarray()
        slow, leave = self._slow
        P[slow, slow] += 1.0 - leave
        L, wts, tail = poisson_window(0.5, eps)
        E = np.zeros_like(P)
        term = np.eye(self.n)
        for i in range(wts.size):
            E += wts[i] * term
            if i + 1 < wts.size:
                term = P.dot(term)
        self._dense = (E, tail)
        return self._dense

    def _run_dense(self, cols, uniq, eps, info, callback):
        """exp(t m) v for every time from the squares of E = exp(tau m).

        Each time is t = tau (N + f), N an integer and f in [0, 1):
        exp(t m) v = E^N exp(f tau m) v, the fraction by the series of P
        (Poisson mean f / 2), E^N v by the binary powers E, E^2, E^4, ...
        (squares of non-negative matrices), each applied to the vectors of
        the times whose N has that bit.  Each of the N factors truncates at
        most its own tail, so E is made with eps / N_max.
        """
        tau = 0.5 / self.lam
        counts = np.floor(uniq / tau).astype(np.int64)
        fracs = uniq / tau - counts
        nmax = int(counts.max())
        E, tail = self._dense_step(max(eps / max(nmax, 1), _SMALLEST_BOUND))
        products = 0
        bound = 0.0
        res = np.empty((uniq.size, self.n, cols.shape[1]))
        for idx in range(uniq.size):
            x = cols
            f = fracs[idx]
            # each of the N factors truncates its tail, and the rounding
            # of E recurs in all of them
            t_bound = (tail + _EPS) * int(counts[idx])
            if f > 0.0:
                L, wts, ftail = poisson_window(0.5 * f, eps)
                t_bound += ftail
                acc = np.zeros_like(x)
                term = x
                for i in range(L + wts.size):
                    if i >= L:
                        acc += wts[i - L] * term
                    if i + 1 < L + wts.size:
                        term = self._apply(term)
                        products += 1
                x = acc
            res[idx] = x
            bound = max(bound, t_bound)
        S = E
        bit = 0
        while nmax >> bit:
            for idx in np.flatnonzero((counts >> bit) & 1):
                res[idx] = S.dot(res[idx])
            if nmax >> (bit + 1):
                S = S.dot(S)
                products += 1
            bit += 1
        if callback is not None:
            for t in uniq:
                callback(products, float(t))
        info["bound"] = max(info["bound"], bound)
        info["products"] += products
        return res
