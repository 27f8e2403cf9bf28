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
more) may take another form of the same series (method="dense"): E =
exp(tau A) for a short step (Lambda tau = 1/2) as the truncated series of
the dense non-negative P, and E^N by repeated squaring, each square
applied to the vectors of the times that need it.  Every product is again
of non-negative matrices, so each entry stays accurate to its own size and
never negative, at O(n^3 log(Lambda t)) instead of O(nnz Lambda t); but a
rounding in E recurs in all N = 2 Lambda t factors, so the relative error
grows like N u, u the unit roundoff of E's arithmetic.  Up to order
DENSE_EXTENDED_MAX, E is made from the rates and squared in extended
precision (u about 1e-19: 4e-13 at Lambda t = 2e6), above in double
(u = eps: some 1e-11 at Lambda t = 5 10^4).  The bound reported for the
dense form includes that growth, N u; "auto" takes the dense form only
where that bound meets tol and it needs under a quarter of the operations.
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
# the column's entries, and by more than GENERATOR_RTOL of the diagonal
# entry, are not a generator's.  Rates measured or computed with relative
# noise of some 1e-12 leave column sums of about k 1e-12 |a_jj|; a sum
# beyond 1e-10 |a_jj| is a modelling slip rather than noise (a rate
# missing or counted twice is of the size of a rate).  Setting the
# diagonal from the rates then changes exp(t A) v by at most about
# GENERATOR_RTOL Lambda t in sum, the given matrix (which loses or makes
# mass at that rate) being no more right than the corrected one.
_ROUNDINGS = 4.0
GENERATOR_RTOL = 1e-10
# method="auto" takes the dense form for orders up to DENSE_MAX where its
# bound (its rounding grows like Lambda t eps: see above) meets tol and it
# needs fewer operations than the sparse products by at least this factor.
DENSE_MAX = 2500
_DENSE_GAIN = 4.0
# Up to this order the dense form runs in extended precision (numpy's
# longdouble; its rounding is what recurs in every factor), above in double
# through BLAS.
DENSE_EXTENDED_MAX = 128
_LD_EPS = float(np.finfo(np.longdouble).eps)
# Costs in units of about half a nanosecond: a sparse product's share of
# the interpreter, and one dense operation in double (BLAS) and in
# extended precision (numpy's own loops).
_PRODUCT_OVERHEAD = 6000.0
_BLAS_COST = 0.25
_EXTENDED_COST = 6.0
# A long run calls back after the block that passes each PROGRESS products.
PROGRESS = 4096
# Times whose results one matrix product of a block updates at once where
# it cannot write into them in place: its scratch is at most CHUNK vectors.
CHUNK = 16


def _native_factory():
    """The native operator class, or None while the extension is not built."""
    try:
        from . import _native
    except ImportError:
        return None
    return getattr(_native, "Operator", None)


def _real_csr(m, checked=False):
    """m as a canonical float64 CSR matrix, or a message saying why it cannot be one.
    checked: m's entries are known to be finite (not tested again)."""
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
    if not checked and not np.isfinite(m.data).all():
        return None, "the matrix has non-finite entries"
    return m, None


def _input_eps(dtype):
    """The spacing of 1.0 in the precision the entries were given in (0 for integers)."""
    dtype = np.dtype(dtype)
    if dtype.kind in "fc":
        return float(np.finfo(dtype).eps)
    return 0.0


def _defect(m, eps=None, checked=False):
    """(message or None, float64 CSR copy of m or None, correction).

    checked: m's entries are known to be finite.

    correction: the largest relative change of a diagonal entry when the
    diagonal is set from the rates (minus each column's off-diagonal sum);
    None when m is refused for its column sums (m.T may be a generator).
    """
    if eps is None and scipy.sparse.issparse(m):
        eps = _input_eps(m.dtype)
    m, why = _real_csr(m, checked)
    if why is not None:
        return "not a transposed generator: " + why, None, 0.0
    n = m.shape[0]
    rows = np.repeat(np.arange(n), np.diff(m.indptr))
    cols = m.indices
    off = rows != cols
    bad = np.flatnonzero(off & (m.data < 0))
    if bad.size:
        k = bad[0]
        return ("not a transposed generator: the off-diagonal entry (%d, %d) is %r < 0 "
                "(negative off-diagonal entries: %d)" % (rows[k], cols[k], float(m.data[k]),
                                                         bad.size)), None, 0.0
    # Each column is summed scaled by a power of two near its largest
    # entry (exact), so that the sums of entries near the largest double
    # stay finite and the test's tolerance with them.
    moduli = np.abs(m.data)
    largest = np.zeros(n)
    if moduli.size:
        np.maximum.at(largest, cols, moduli)
    exponents = np.frexp(largest)[1]
    scaled = np.ldexp(m.data, -exponents[cols])
    sums = np.bincount(cols, weights=scaled, minlength=n)
    sizes = np.bincount(cols, weights=np.abs(scaled), minlength=n)
    diagonal = np.bincount(cols[~off], weights=np.abs(scaled[~off]), minlength=n)
    counts = np.bincount(cols, minlength=n)
    # A column passes when its sum is within the rounding of its entries, or
    # within GENERATOR_RTOL of its diagonal entry (the precision of the
    # input widens that to a few roundings of its own per entry).
    rel = np.maximum(GENERATOR_RTOL, _ROUNDINGS * float(eps or 0.0) * counts)
    allowed = np.maximum(_ROUNDINGS * _EPS * np.maximum(counts, 1) * sizes, rel * diagonal)
    bad = np.flatnonzero(np.abs(sums) > allowed)
    if bad.size:
        j = bad[np.argmax(np.abs(sums[bad]) / sizes[bad])]
        with np.errstate(over="ignore"):
            total, size = np.ldexp(sums[j], exponents[j]), np.ldexp(sizes[j], exponents[j])
        return ("not a transposed generator: column %d sums to %.3g, not zero (its entries' "
                "magnitudes sum to %.3g, its diagonal entry's %.3g: beyond %.3g of it; %d such "
                "columns; a generator given by rows is passed transposed, or with "
                "markov='rows')" % (j, total, size,
                                    float(np.ldexp(diagonal[j], exponents[j])), rel[j],
                                    bad.size)), None, None
    # the diagonal set from the rates changes each entry by the column's sum
    with np.errstate(divide="ignore", invalid="ignore"):
        change = np.where(diagonal > 0, np.abs(sums) / diagonal, 0.0)
    return None, m, float(change.max()) if n else 0.0


def generator_defect(m, eps=None):
    """None if m is a transposed Markov generator, else a message saying why not.

    Parameters
    ----------
    m : scipy.sparse matrix, shape (n, n)
        Real (or complex with zero imaginary parts) square matrix; a CSR
        matrix in canonical form is read without a copy of its structure.
    eps : float, optional
        The spacing of 1.0 in the precision the rates were given in
        (default: that of m's dtype; 0 for integers).

    Returns
    -------
    None or str
        None when every off-diagonal entry is >= 0 and every column sums to
        zero within rounding, |sum_i m_ij| <= 4 eps k_j sum_i |m_ij| (k_j the
        entries of column j), or within a tolerance relative to its
        diagonal entry, |sum_i m_ij| <= max(1e-10, 4 k_j eps_in) |m_jj|
        (eps_in that of the input's precision: rates with relative noise
        of some 1e-12, or rounded to float32, pass): m = Q^T for a generator
        Q whose rows sum to zero, acting on a column of probabilities.  The
        Markov mode then sets the diagonal from the rates (see
        `Uniformisation`).  Otherwise the first reason found: not square,
        complex or non-finite entries, the first negative off-diagonal
        entry (row, column, value), or the column whose sum is farthest
        from zero.
    """
    return _defect(m, eps)[0]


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


def poisson_window(a, bound, dtype=np.float64):
    """Normalised Poisson weights pois(k; a) over the window k in [L, R].

    Returns (L, weights, tail): weights[i] is pois(L + i; a) / sum over the
    window, and tail >= the mass of pois(.; a) outside [L, R] (relative to
    the window's mass), at most `bound`.  The weights are taken from the
    mode outwards by their ratios in extended precision (relative error
    about |k - mode| units of that precision), never from exp(-a); in
    `dtype` (float64, or numpy.longdouble for the dense form's step).
    """
    if a == 0.0:
        return 0, np.ones(1, dtype=dtype), 0.0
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
    return left + l_idx, (w / s).astype(dtype), tail


def _unscale(out, shift, info):
    """The result of a v scaled by 2^-shift, scaled back (in place, a row at
    a time), and the mass drift with it; FloatingPointError where an entry
    overflows."""
    if shift:
        with np.errstate(over="ignore"):
            for row in out:
                np.ldexp(row, shift, out=row)
                if not np.isfinite(row).all():
                    raise FloatingPointError(
                        "exp(t A) v overflows: an entry exceeds the largest double")
            info["mass_drift"] = float(np.ldexp(info["mass_drift"], shift))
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
    `workers` may be a native Workers pool, which P's operator then shares.
    """
    if operator is not None and not inspect.isclass(operator) and hasattr(operator, "matvec"):
        # (its pool where it has one: P's products share its threads)
        workers = getattr(operator, "pool", getattr(operator, "workers", workers))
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
    workers : int or Workers, optional
        Threads of the native operator (ignored by the SciPy stand-in), or
        a native Workers pool for it to share (one pool for a propagator's
        operators).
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
        "auto" takes the dense form only where its bound meets tol and it
        needs fewer operations (see `plan`).
    eps : float, optional
        The spacing of 1.0 in the precision the rates were given in, for
        the generator test (default: that of m's dtype; see
        `generator_defect`).
    correction : float, optional
        Given where m has passed the generator test already: m is then the
        float64 CSR matrix that the test returned and this its correction
        (see below); the test is not repeated.

    Attributes
    ----------
    correction : float
        The largest relative change of a diagonal entry of m when it is set
        from the rates, max_j |m_jj + sum_{i != j} m_ij| / |m_jj|: within
        rounding for a generator made in double, up to 1e-10 (or a few
        roundings of the input's precision per entry) for one accepted
        within the generator test's tolerance.
    lam : float
        Lambda, the largest rate out of a state.

    Notes
    -----
    Prepared once: Lambda, the largest rate out of a state, and
    P = I + m / Lambda, whose diagonal is that of the generator with m's
    off-diagonal rates (1 minus the column's off-diagonal sum over Lambda,
    summed in extended precision; a rounded or noisy diagonal of m does
    not enter, see `correction`).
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
    that of v: each result of a v >= 0 (or v <= 0) is rescaled by the
    factor that restores sum(v) exactly (1 + O(drift), the drift being the
    rounding's and the truncation's; info["mass_correction"] gives the
    largest).  A v of both signs is accepted (the series is linear), but
    its terms cancel: the error of each entry is then relative to the
    same entry of exp(t m) |v|, not to its own size.
    Cost: about Lambda t + sqrt(2 Lambda t log(1/eps)) products for the
    largest t (up to twice that sum when Lambda t is below log(1/eps)),
    shared by all times, and a matrix product of each block of powers with
    the weights of the times whose windows it meets.  Beyond m, v and the
    result a run holds BLOCK + CHUNK + 2 real vectors of length n (the
    dense form, a few n x n matrices besides).
    """

    def __init__(self, m, workers=1, operator=None, floor=1e-100, method="auto", eps=None,
                 correction=None):
        if correction is None:
            why, mr, self.correction = _defect(m, eps)
            if why is not None:
                raise ValueError(why)
        else:
            mr, self.correction = m, float(correction)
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
        with np.errstate(over="ignore"):
            self.lam = float(max(-mr.diagonal().min(), sums.max())) + 0.0 if self.n else 0.0
            rates = sums.astype(np.float64)
        if not np.isfinite(self.lam):
            raise ValueError("a state's total rate out exceeds the largest double")
        # The rate out of all but the fastest few states (max(8, n/20)):
        # the Krylov steps' cost follows it where those few are isolated.
        if self.n:
            rates[::-1].sort()
            self.slow_rate = float(rates[min(self.n - 1, max(8, self.n // 20))])
        else:
            self.slow_rate = 0.0
        self.nnz = int(mr.nnz)
        if self.lam > 0.0:
            self.P, slow, leave = _stochastic(rows, cols, vals, self.lam, self.n)
            self._product = _Step(self.P, slow, leave, workers, operator)
            self._slow = (slow, leave)
        else:
            self.P = None
            self._product = None
        # The rates themselves, for the dense form in extended precision.
        small = self.n <= DENSE_EXTENDED_MAX and self.lam > 0.0
        self._rates = (rows, cols, vals) if small else None
        self._dense = None
        self._reach_rows = None

    # -- choice of form -------------------------------------------------------------

    def _dense_cost(self, radii, k):
        """Operations of the dense form: squarings and binary powers of E
        (about 2 n^3 each) for the times, and the products with v."""
        n = self.n
        tmax = float(radii.max())
        s = max(0, int(math.ceil(math.log(max(2.0 * (self.lam * tmax), 1.0), 2))))
        return 2.0 * n ** 3 * (s + 40) + 2.0 * n * n * radii.size * k * (s + 30)

    def _dense_eps(self):
        """The unit roundoff of the dense form's matrices: extended precision
        for small orders, double (BLAS) above."""
        return _LD_EPS if self.n <= DENSE_EXTENDED_MAX else _EPS

    def plan(self, times, tol=1e-12, columns=1):
        """The form a call would take and what it would cost, without running it.

        Parameters
        ----------
        times : array_like of float
            The times (>= 0).
        tol : float
            As for a call.
        columns : int
            The columns of v.

        Returns
        -------
        dict
            "method": "sparse" or "dense"; "products": the sparse products
            (for every column; the dense form's products with the sparse P
            are few); "work": predicted operations, in units of about half
            a nanosecond each (a sparse product costs 2 nnz + 6 n + 6000:
            the arithmetic and the interpreter's share); "bound": the dense
            form's predicted bound (its rounding recurring in its 2 Lambda t
            factors), 0 for the sparse form; "dense_bound" and
            "dense_work": those of the dense form, whichever is taken.
        """
        ts = _times(times)
        eps = max(float(tol) * self.floor, _SMALLEST_BOUND)
        a = self.lam * float(ts.max()) if ts.size else 0.0
        products = 0.0
        if a > 0.0:
            products = float(_right_end(a, eps))
        products *= columns
        per = 2.0 * self.nnz + 2.0 * self.n * (2 + min(ts.size, 4)) + _PRODUCT_OVERHEAD
        sparse = products * per
        dense_bound = eps + 2.0 * a * self._dense_eps()
        dense = 0.0
        if ts.size and a > 0.0:
            dense = self._dense_cost(ts, columns) * (
                _EXTENDED_COST if self.n <= DENSE_EXTENDED_MAX else _BLAS_COST)
        if self.method == "auto":
            use = (0 < self.n <= DENSE_MAX and a > 0.0 and dense_bound <= tol
                   and dense * _DENSE_GAIN < sparse)
        else:
            use = self.method == "dense"
        return {"method": "dense" if use else "sparse", "products": int(products),
                "work": dense if use else sparse, "bound": dense_bound if use else 0.0,
                "dense_bound": dense_bound, "dense_work": dense}

    # -- the call ---------------------------------------------------------------------

    def __call__(self, v, times, tol=1e-12, callback=None, out=None):
        """(result, info): exp(t m) v for each t in times.

        Parameters
        ----------
        v : array_like, shape (n,) or (n, k)
            Real; non-negative for probabilities (any real v is accepted:
            the series is linear, but only a v of one sign has the
            guarantees).
        times : array_like of float
            Times >= 0, in any order (a scalar is one time).
        tol : float
            Relative accuracy of every entry >= floor * sum|v| (see the
            class notes); 0 < tol < 1.
        callback : callable, optional
            ``callback(products, t)`` after the result at each time t is
            complete (in increasing t; for a v of several columns, during
            the first column's pass), and during long runs after the block
            that passes each PROGRESS products (each squaring in the dense
            form), t then the time reached: the largest time whose result
            the products so far would complete.
        out : ndarray, optional
            float64 array of the result's shape to write the result into
            (any strides; it may overlap v, which is read first).

        Returns
        -------
        result : ndarray, float64, shape (len(times), n) or (len(times), n, k)
            Row i is exp(times[i] m) v (`out` when given).
        info : dict
            "mass_drift": largest |sum(result_i) - sum(v)| (per column of v),
            as returned; "mass_correction": the largest relative rescaling
            that restored the mass (the drift before it);
            "bound": largest truncated Poisson mass, relative, over the
            times (each entry's truncation error is at most bound * sum|v|),
            in the dense form with the growth of E's rounding, N eps;
            "products": sparse products (or dense matrix products) done;
            "time": the largest time reached; "lambda": Lambda;
            "method": "sparse" or "dense"; "seconds": time taken;
            "error": the error relative to sum|v| (the 1-norm of the
            result for v of one sign), the truncation's bound plus the
            rounding's likely size, bound + eps sqrt(k) after k products
            of a column (see `_error`); "generator_correction": the
            `correction` of the diagonal.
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
        w0 = np.asarray(w0, dtype=np.float64)
        if not np.isfinite(w0).all():
            raise ValueError("v has non-finite entries")
        return self.checked_call(w0, ts, tol, callback, out, started)

    def checked_call(self, v, ts, tol, callback=None, out=None, started=None):
        """The call with its arguments checked by the caller (a
        Propagator's): v real and finite of shape (n,) or (n, k), ts a
        float64 array of times >= 0, tol in (0, 1), callback None or
        callable."""
        if started is None:
            started = _time.time()
        w0 = np.array(v, dtype=np.float64)   # a copy: out may overlap v
        if ts.size and self.lam * float(ts.max()) * _EPS > 1.0:
            raise ValueError(
                "Lambda t = %g is beyond double precision: the rounding of t alone, eps t, "
                "moves exp(t A) by up to eps Lambda t, which exceeds 1" % (self.lam * ts.max(),))
        cols = w0.reshape(self.n, 1 if w0.ndim == 1 else w0.shape[1])
        out = _result(out, (ts.size,) + w0.shape)
        rows = out[:, :, np.newaxis] if w0.ndim == 1 else out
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
                "mass_drift": 0.0, "error": 0.0, "generator_correction": self.correction}
        uniq, first, inverse = np.unique(ts, return_index=True, return_inverse=True)
        if self.lam == 0.0 or self.n == 0 or k == 0 or not ts.size or not (ts > 0).any():
            rows[...] = cols[np.newaxis, :, :]
            if callback is not None:
                for t in uniq:
                    callback(0, float(t))
            info["seconds"] = _time.time() - started
            return _unscale(out, shift, info), info
        if self.plan(uniq, tol, k)["method"] == "dense":
            info["method"] = "dense"
            self._run_dense(cols, uniq, [rows[i] for i in first], eps, info, callback)
            for j in range(k):
                self._keep_mass(cols[:, j], uniq, [rows[i, :, j] for i in first], 0,
                                self.n - 1, info)
        else:
            for j in range(k):
                column = rows[:, :, j]
                targets = _Targets(column, first, self._vectors())
                r0, r1 = self._run_sparse(cols[:, j], uniq, targets, eps,
                                          info, callback, j == 0)
                self._keep_mass(cols[:, j], uniq, [column[i] for i in first], r0, r1, info)
        # repeated times: copies of the first row of each
        for i in np.flatnonzero(first[inverse] != np.arange(ts.size)):
            rows[i] = rows[first[inverse[i]]]
        info["error"] = _error(info, k if info["method"] == "sparse" else 1)
        info["seconds"] = _time.time() - started
        return _unscale(out, shift, info), info

    def _vectors(self):
        """The native operator's pool (its deterministic vector operations)
        when the products go through one, else None."""
        sparse = getattr(self._product, "sparse", None)
        return getattr(getattr(sparse, "op", None), "pool", None)

    @staticmethod
    def _keep_mass(v, uniq, targets, r0, r1, info):
        """Rescales the results (targets, one per time, zero outside
        entries r0..r1) of a v of one sign to the mass of v; records the
        correction and the drift left.

        The exact flow keeps sum(v); the computed one drifts by the
        products' rounding and the columns of P summing to one only to
        within a rounding (some 1e-16 per product, systematic when many
        columns are alike).  A uniform factor of 1 + O(drift) changes each
        entry by that relative amount only.
        """
        mass = float(v.sum())
        one_sign = (v >= 0).all() or (v <= 0).all()
        for t, y in zip(uniq, targets):
            part = y[r0:r1 + 1]
            total = float(part.sum())
            if one_sign and t > 0 and total != 0.0 and mass != 0.0:
                factor = mass / total
                part *= factor
                info["mass_correction"] = max(info["mass_correction"], abs(factor - 1.0))
                total = float(part.sum())
            info["mass_drift"] = max(info["mass_drift"], abs(total - mass))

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

    def _reached(self, products, eps, upto):
        """The largest time (at most `upto`) whose Poisson window ends within
        `products` powers: the time a long run has reached."""
        a_max = self.lam * upto

        def done(a):
            return a <= 0.0 or _right_end(a, eps) <= products
        if done(a_max):
            return upto
        # R(a) is about a + sqrt(2 a c) + c / 3: start from its inverse
        c = math.log(1.0 / eps) + 3.0
        s = 0.5 * (-math.sqrt(2.0 * c) + math.sqrt(max(0.0, 2.0 * c - 4.0 * (c / 3.0 + 3.0
                                                                           - products))))
        hi = min(a_max, s * s)
        lo = max(0.0, hi - 2.0 * (math.sqrt(2.0 * hi * c) + c))
        if done(hi):
            return hi / self.lam
        if not done(lo):
            lo = 0.0
        for _ in range(40):
            mid = 0.5 * (lo + hi)
            if done(mid):
                lo = mid
            else:
                hi = mid
        return lo / self.lam

    def _run_sparse(self, w, uniq, targets, eps, info, callback, finals):
        """One pass of shared powers for all times (one column v), into the
        targets (the result's rows); returns the range of rows r0..r1
        outside which every result is zero.

        The powers are kept a block at a time in X; each block adds X W into
        the outputs of the times whose Poisson windows meet it.  Every
        power is zero outside a range of rows that grows from that of v by
        the reach of P: products (with SciPy's kernel) and the block's
        matrix product run over that range only, which for a chain started
        in a corner of a large state space is most of the saving.  The
        callback hears of each time completed (when `finals`) and of the
        progress of long runs.
        """
        n = self.n
        windows = []
        for t in uniq:
            L, wts, tail = poisson_window(self.lam * float(t), eps)
            windows.append((L, L + wts.size - 1, wts))
            info["bound"] = max(info["bound"], tail)
        R_all = max(win[1] for win in windows)
        targets.zero()
        nonzero = np.flatnonzero(w)
        if nonzero.size == 0:
            return 0, -1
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
        report = PROGRESS
        before = info["products"]   # of the columns before: the count the callback hears
        tmax = float(uniq[-1])
        k0 = 0
        while True:
            b = min(width, R_all - k0 + 1)
            for j in range(1, b):
                if not full:
                    r0, r1 = int(lowest[r0:r1 + 1].min()), int(highest[r0:r1 + 1].max())
                    full = r0 == 0 and r1 == n - 1
                self._product(cols[j - 1], cols[j], r0, r1, scratch)
            products += b - 1
            counted = before + products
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
                # rows r0 .. r1 hold every non-zero of the block (the
                # ranges are nested: the last is the largest)
                targets.add(X, b, W, lo, 0 if full else r0, n - 1 if full else r1)
            if callback is not None:
                while done < uniq.size and ends[done] <= k1:
                    if finals:
                        callback(counted, float(uniq[done]))
                    done += 1
                if products >= report and k1 < R_all:
                    report = products + PROGRESS
                    reached = self._reached(k1, eps, tmax)
                    if done:
                        reached = max(reached, float(uniq[done - 1]))
                    callback(counted, reached)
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
        zero = np.flatnonzero(uniq == 0.0)
        if zero.size:
            targets.rows[zero[0]][...] = w
            r0, r1 = 0, n - 1
        return r0, r1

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
        the dense P with Poisson mean 1/2, truncated at tail mass `tail`.

        E's rounding recurs in every one of the N factors of E^N, so for
        small orders E is made, and squared, in extended precision from the
        rates themselves (P's entries rounded to double would recur too).
        """
        if self._dense is not None and self._dense[1] <= eps:
            return self._dense
        if self._rates is not None:
            dtype = np.longdouble
            rows, cols, vals = self._rates
            P = np.zeros((self.n, self.n), dtype=dtype)
            np.add.at(P, (rows, cols), vals.astype(dtype) / dtype(self.lam))
            P[np.diag_indices(self.n)] = np.maximum(dtype(1) - P.sum(axis=0), dtype(0))
        else:
            dtype = np.float64
            P = self.P.toarray()
            slow, leave = self._slow
            P[slow, slow] += 1.0 - leave
        L, wts, tail = poisson_window(0.5, eps, dtype=dtype)
        E = np.zeros_like(P)
        term = np.eye(self.n, dtype=dtype)
        for i in range(wts.size):
            E += wts[i] * term
            if i + 1 < wts.size:
                term = P.dot(term)
        self._dense = (E, tail)
        return self._dense

    def _run_dense(self, cols, uniq, targets, eps, info, callback):
        """exp(t m) v for every time from the squares of E = exp(tau m),
        into the targets ((n, k) rows of the result, one per time).

        Each time is t = tau (N + f), N an integer and f in [0, 1):
        exp(t m) v = E^N exp(f tau m) v, the fraction by the series of P
        (Poisson mean f / 2), E^N v by the binary powers E, E^2, E^4, ...
        (squares of non-negative matrices), each applied to the vectors of
        the times whose N has that bit.  Each of the N factors truncates at
        most its own tail, so E is made with eps / N_max.  The states are
        kept in double: each of their log2 N roundings is fresh.
        """
        tau = 0.5 / self.lam
        counts = np.floor(uniq / tau).astype(np.int64)
        fracs = uniq / tau - counts
        nmax = int(counts.max())
        E, tail = self._dense_step(max(eps / max(nmax, 1), _SMALLEST_BOUND))
        unit = float(np.finfo(E.dtype).eps)
        products = 0
        bound = 0.0
        for idx in range(uniq.size):
            x = cols
            f = fracs[idx]
            # each of the N factors truncates its tail, and the rounding
            # of E recurs in all of them
            t_bound = (tail + unit) * int(counts[idx])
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
            targets[idx][...] = x
            bound = max(bound, t_bound)
        done = 0
        S = E
        bit = 0
        while True:
            # the times whose N has no bit above this one are complete
            while done < uniq.size and int(counts[done]) >> bit == 0:
                if callback is not None:
                    callback(products, float(uniq[done]))
                done += 1
            if not nmax >> bit:
                break
            for idx in np.flatnonzero((counts >> bit) & 1):
                y = targets[idx]
                y[...] = S.dot(y.astype(S.dtype))
            if nmax >> (bit + 1):
                S = S.dot(S)
                products += 1
                if callback is not None and done < uniq.size:
                    # the last time's state has reached tau (N mod 2^(bit+1) + f)
                    last = int(counts[-1]) & ((1 << (bit + 1)) - 1)
                    callback(products, max(float(uniq[done - 1]) if done else 0.0,
                                           tau * (last + float(fracs[-1]))))
            bit += 1
        info["bound"] = max(info["bound"], bound)
        info["products"] += products


def _error(info, columns):
    """info["error"]: the truncation's bound (relative to sum|v|) plus the
    rounding's likely size, eps sqrt(k) for the k products of one column.

    Each product of non-negative numbers rounds each entry by a few units
    of eps relative to itself, in either direction; k of them add up like a
    random walk, and a chain that mixes forgets the older ones (a ring of
    50 states with rates in [0.5, 1.5] keeps 2e-15 after 1.5e6 products).
    The worst case, k (d + 2) eps / 2 for d entries per row of P, is far
    larger and is not reached in practice; the mass drift that the run
    measured and removed (mass_correction) is taken in where it is larger.
    """
    per_column = info["products"] / float(max(columns, 1))
    rounding = _EPS * math.sqrt(per_column) if per_column else 0.0
    return float(info["bound"] + max(rounding, info["mass_correction"]))


def _right_end(a, eps):
    """The right end of the Poisson window of mean a > 0 and tail eps, as
    poisson_window bounds it (its window ends there or before)."""
    c = math.log(1.0 / eps) + 0.5 * math.log(2.0 * math.pi * (a + 1.0)) + 3.0
    return int(math.ceil(a * _solve_rate(a, c, True))) + 2


def _result(out, shape):
    """out checked as the result (float64, the shape, writeable), or a new array."""
    if out is None:
        return np.empty(shape, dtype=np.float64)
    if not isinstance(out, np.ndarray):
        raise TypeError("out must be a numpy.ndarray, not %s" % type(out).__name__)
    if out.dtype != np.float64 or out.shape != shape:
        raise ValueError("out must be a float64 array of shape %s, not %s of shape %s"
                         % (shape, out.dtype.name, out.shape))
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    return out


class _Targets(object):
    """The result's rows of the distinct times (one column of v), where a
    block of powers X adds X W.

    When the rows lie at equal steps (distinct times given in increasing
    or decreasing order) they are one (n, times) view, and a block adds
    into it by one matrix product, in place where the view is
    Fortran-ordered (a C-ordered result of a 1-D v) and the block spans
    every row; otherwise through CHUNK columns of scratch at a time.
    With `vectors` (a native pool) each row adds its X[:, :b] w by the
    pool's maxpy instead, whose bits depend neither on the BLAS nor on the
    number of threads.
    """

    def __init__(self, result, first, vectors=None):
        self.rows = [result[i] for i in first]
        self.vectors = vectors
        self.view = None
        if first.size == 1:
            self.view = result[first[0]:first[0] + 1].T
        else:
            step = int(first[1] - first[0])
            if (np.diff(first) == step).all():
                stop = int(first[-1]) + step
                self.view = result[first[0]:stop if stop >= 0 else None:step].T

    def zero(self):
        for y in self.rows:
            y[...] = 0.0

    def add(self, X, b, W, lo, r0, r1):
        """Outputs lo, lo+1, ... += X[r0:r1+1, :b] W (rows r0..r1)."""
        if self.vectors is not None:
            V = X[r0:r1 + 1, :b]
            for c in range(W.shape[1]):
                y = self.rows[lo + c][r0:r1 + 1]
                u = y if y.flags.c_contiguous else np.ascontiguousarray(y)
                self.vectors.maxpy(u, W[:, c], V, 0, b)
                if u is not y:
                    y[...] = u
            return
        full = r0 == 0 and r1 == X.shape[0] - 1
        if full and self.view is not None:
            sub = self.view[:, lo:lo + W.shape[1]]
            if sub.flags.f_contiguous:   # in place: no scratch
                res = blas.dgemm(1.0, X[:, :b], W, beta=1.0, c=sub, overwrite_c=1)
                if not np.shares_memory(res, sub):
                    sub[...] = res
                return
        for c0 in range(0, W.shape[1], CHUNK):
            Wc = W[:, c0:c0 + CHUNK]
            if self.view is not None:
                sub = self.view[r0:r1 + 1, lo + c0:lo + c0 + Wc.shape[1]]
                sub += np.dot(X[r0:r1 + 1, :b], Wc)
                continue
            part = np.dot(X[r0:r1 + 1, :b], Wc)
            for c in range(Wc.shape[1]):
                y = self.rows[lo + c0 + c][r0:r1 + 1]
                y += part[:, c]
