"""exp(t A) v by the truncated Taylor series with a shift and scaling, over a space.

With the shift mu = trace(A) / n and B = A - mu I, a step of length h is

    w <- e^(h mu) T_m(h B) w,   T_m(X) = sum_{k <= m} X^k / k!,

each term from the last by term_k = (h / k) B term_(k-1), one product with A
(the fused product alpha A x + gamma x with alpha = h / k and
gamma = -alpha mu) and no inner products.  Any operator, normal or not,
Hermitian or not; four vectors of work.

Degree and steps come a priori from the backward error of the series: for
||X|| small enough, T_m(X) = exp(X + E(X)) with

    E(X) = log(e^(-X) T_m(X)) = sum_{k > m} c_k X^k,

so that s steps of T_m(h B) are exp(s h (B + E / h)) exactly, a relative
backward error ||E(X)|| / ||X|| of at most

    sum_{k > m} |c_k| alpha^(k - 1),   alpha = max(d_p, d_(p + 1)),
    d_p = ||X^p||_1^(1/p),  p (p - 1) <= m + 1

(every X^k with k >= p (p - 1) is a product of powers X^p and X^(p + 1),
whose norms bound it).  theta_m, the largest alpha that keeps that sum
under tol, is computed here for the requested tol from the coefficients
c_k; each gap between output times gets the least step count s with
h alpha(B) <= theta_m (alpha(X) = h alpha(B)) for the degree m that makes
m s least.  The estimates d_p of the powers come from a block 1-norm
estimator (products with A and A^H); the exact ||B||_1 of a matrix from
its columns (learn_matrix).

A posteriori, a step stops its series once the last two terms fall below
tol times the partial sum, with tol tightened by how much the step's
errors may still grow against a decaying state (Plan.run): errors of the
first steps, in modes that decay slowly, dominate a state that has
decayed by many orders.  The run goes from output time to output time,
with equal steps in each gap, so that every output is a step's end.
"""
import math

import numpy as np

from ._space import ArraySpace

_EPS = np.finfo(float).eps
# Largest degree, and largest power whose norm is estimated.
M_MAX = 55
P_MAX = 8
# Terms of the series of E(x) kept beyond x^(m+1) (their sum at theta_m is
# far below tol long before this).
_TAIL_TERMS = 150
# The block 1-norm estimator: columns and iterations.
_EST_COLUMNS = 2
_EST_ITERATIONS = 4
# Higher powers are estimated only when d_2, d_3 are below this part of d_1.
_GAIN = 0.9
VECTORS = 4


def _coefficients(m):
    """|c_k| for k = 0 .. m + _TAIL_TERMS, c_k the coefficients of
    log(e^(-x) T_m(x)).  With e^(-x) T_m(x) = 1 + u(x), the coefficients of
    u are (-1)^(k + m) C(k - 1, m) / k! for k > m (and 0 for 0 < k <= m),
    none of them a difference of floats; log(1 + u) is summed as its
    series in powers of u, which start at x^(j (m + 1))."""
    size = m + 1 + _TAIL_TERMS
    k = np.arange(m + 1, size)
    u = np.zeros(size)
    logs = np.array([-math.lgamma(m + 1) - math.lgamma(j - m) - math.log(j) for j in k])
    u[m + 1:] = np.exp(logs) * np.where((k + m) % 2 == 0, 1.0, -1.0)
    c = np.zeros(size)
    power = u.copy()
    j = 1
    while True:
        c += power * ((1.0 if j % 2 else -1.0) / j)
        j += 1
        if j * (m + 1) >= size:
            break
        power = np.convolve(power, u)[:size]
    return np.abs(c)


_COEFFICIENTS = {}
_THETA = {}


def theta(m, tol):
    """The largest alpha with sum_{k > m} |c_k| alpha^(k - 1) <= tol: the
    longest step (times the norm estimate) that keeps the relative
    backward error of T_m under tol."""
    key = (m, float(tol))
    value = _THETA.get(key)
    if value is not None:
        return value
    c = _COEFFICIENTS.get(m)
    if c is None:
        c = _COEFFICIENTS[m] = _coefficients(m)
    ks = np.arange(c.size, dtype=float) - 1.0
    top = c > 0.0
    lc, lk = np.log(c[top]), ks[top]

    def bound(log_alpha):
        # log of sum |c_k| alpha^(k - 1), summed without overflow
        e = lc + lk * log_alpha
        big = e.max()
        return big + math.log(np.exp(e - big).sum())

    target = math.log(tol)
    lo, hi = math.log(1e-30), math.log(200.0)
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        if bound(mid) <= target:
            lo = mid
        else:
            hi = mid
    value = _THETA[key] = math.exp(lo)
    return value


def _share(tol, h, total):
    """The tolerance of one step of length h in a run of length total: its
    share of tol (the steps' errors add up), rounded down to a power of two
    (so that the theta table stays small)."""
    x = tol * h / total if total > 0.0 else tol
    x = min(tol, max(x, _EPS / 2))
    return 2.0 ** math.floor(math.log(x, 2))


def choose(d, gaps, tol):
    """(schedule, products): for each gap between output radii the degree
    m <= M_MAX and the count of equal steps that need the fewest products,
    as a list of (m, steps), for the estimates d (p -> ||B^p||_1^(1/p),
    with d[1] present).  Each step is held to its share of tol (_share),
    so that the errors of all the steps add up to at most tol."""
    total = float(sum(gaps))
    alphas = [(m, _alpha_of(d, m)) for m in range(1, M_MAX + 1)]
    schedule = []
    for g in gaps:
        best = None
        for m, alpha in alphas:
            steps = max(1, int(math.ceil(g * alpha / theta(m, tol))))
            for _ in range(3):  # the share depends on the steps: a few rounds settle it
                share = _share(tol, g / steps, total)
                more = max(1, int(math.ceil(g * alpha / theta(m, share))))
                if more <= steps:
                    break
                steps = more
            if best is None or m * steps < best[0] * best[1]:
                best = (m, steps)
        schedule.append(best)
    return schedule, sum(m * steps for m, steps in schedule)


# -- what the run knows of A -------------------------------------------------
def learn_matrix(learnt, m):
    """Fills learnt.shift (trace(A) / n), learnt.norm1 (||A||_1) and
    learnt.powers[1] (||A - shift I||_1, exact from the columns) from a
    CSR matrix m."""
    n = m.shape[0]
    # (SciPy before 1.3 refuses the diagonal of a 0 x 0 matrix)
    diag = m.diagonal() if n else np.zeros(0, dtype=m.dtype)
    mu = complex(diag.sum()) / n if n else 0.0
    if m.dtype.kind != "c":
        mu = mu.real
    cols = np.bincount(m.indices, weights=np.abs(m.data), minlength=n)
    learnt.norm1 = float(cols.max()) if n else 0.0
    shifted = cols - np.abs(diag) + np.abs(diag - mu)
    learnt.shift = mu
    powers = getattr(learnt, "powers", None)
    if powers is None:
        powers = learnt.powers = {}
    powers[1] = float(shifted.max()) if n else 0.0


def _sign(y):
    """The entrywise sign (modulus one; 1 where y is 0)."""
    a = np.abs(y)
    out = np.ones_like(y)
    nz = a > 0
    out[nz] = y[nz] / a[nz]
    return out


def estimate_power(space, adjoint, mu, p):
    """(estimate, products): an estimate (from below, usually exact or
    close) of ||B^p||_1 for B = A - mu I, by the block 1-norm estimator:
    products of B^p with a block of vectors of unit 1-norm, of (B^p)^H
    with the signs of the results, and next the unit vectors where the
    latter are largest; and the products with A and A^H it took.
    `adjoint(x, y)` writes A^H x into y.  NumPy vectors only."""
    n = space.n
    t = min(_EST_COLUMNS, n)
    dtype = space.dtype
    work = space.vector()
    cmu = np.conj(mu)

    def power(x, forward):
        y = x
        for _ in range(p):
            if forward:
                space.apply(y, work)
                y = work - mu * y
            else:
                adjoint(y, work)
                y = work - cmu * y
        return y

    rng = np.random.RandomState(20261221 + p)
    # ones, and vectors of continuous random entries: an estimate of 0 then
    # means B^p x = 0 for a generic x, that is B^p = 0
    X = [np.ones(n, dtype=dtype) / n]
    for _ in range(1, t):
        x = rng.uniform(-1.0, 1.0, n).astype(dtype)
        X.append(x / np.abs(x).sum())
    est = 0.0
    seen = set()
    products = 0
    for _ in range(_EST_ITERATIONS):
        Y = [power(x, True) for x in X]
        products += p * len(X)
        norms = [float(np.abs(y).sum()) for y in Y]
        new = max(norms)
        if new <= est:
            break
        est = new
        Z = [power(_sign(y), False) for y in Y]
        products += p * len(Y)
        h = np.max(np.abs(np.array(Z)), axis=0)
        order = np.argsort(-h, kind="mergesort")
        picks = [int(j) for j in order[:t + len(seen)] if int(j) not in seen][:t]
        if not picks:
            break
        X = []
        for j in picks:
            seen.add(j)
            e = np.zeros(n, dtype=dtype)
            e[j] = 1.0
            X.append(e)
    return est, products


def _field(learnt, name, default=None):
    return getattr(learnt, name, default) if learnt is not None else default


def _norms(space, learnt):
    """(shift, d): the shift and the estimates of the powers of A - shift I
    that the plan uses, or (shift, None) when no bound of ||A|| is known."""
    mu = _field(learnt, "shift")
    mu = 0.0 if mu is None else mu
    powers = _field(learnt, "powers")
    d = {}
    if powers and 1 in powers:
        d.update(powers)
    else:
        norm1 = _field(learnt, "norm1")
        if norm1 is not None:
            d[1] = float(norm1) + abs(mu)
        elif space.anorm_is_bound:
            # a bound of the 2-norm serves as well (the bound holds in any
            # consistent norm); the shift is then not used
            mu = 0.0
            d[1] = float(space.anorm)
        else:
            return mu, None
    return mu, d


class Plan(object):
    """A Taylor run: degree `m`, the steps of each gap between output radii,
    the shift."""

    # the time of one product relative to a fused recurrence step, and the
    # error rounding leaves relative to the result (the dispatcher's terms)
    cost = 1.0
    floor = 0.0

    vectors = VECTORS
    # products with A and A^H that making the plan took (the norm
    # estimates of the powers), counted in the first run's info
    setup_products = 0

    def __init__(self, space, mu, d, ends, tol):
        self.space = space
        self.mu = mu
        self.d = d
        self.ends = ends
        self.tol = tol
        # The propagator's Krylov workspace, when the dispatcher lends it:
        # the run's four vectors are then its vectors, within the budget.
        self.workspace = None
        self.schedule, products = choose(d, np.diff(np.r_[0.0, ends]), tol)
        self.products = int(products)
        self.m = max([m for m, _ in self.schedule] or [0])
        total = float(ends[-1]) if len(ends) else 0.0
        self.reason = ("Taylor: |t| ||A - mu||_1 = %.3g, degree %d, %d steps, %d products"
                       % (total * d[1], self.m, sum(s for _, s in self.schedule),
                          self.products))

    def run(self, w0, radii, direction, tol, outputs, callback=None, info=None):
        """States exp(r_i d A) w0 for the radii r_i (any order) along d,
        into the outputs (see _krylov.Outputs); `info` as a Krylov run
        fills it."""
        from ._krylov import new_info, _check_state, _put, unmoved
        space = self.space
        info = new_info() if info is None else info
        info["method"] = "taylor"
        info["products"] += self.setup_products
        self.setup_products = 0
        radii = np.asarray(radii, dtype=float)
        order = np.argsort(radii, kind="mergesort")
        total = float(radii.max()) if radii.size else 0.0
        report = direction.real if direction.imag == 0.0 else direction
        tol = max(float(tol), _EPS / 2)
        beta, pending = unmoved(space, w0, radii, order, outputs)
        if pending == order.size:
            info["time"] = total * report
            return info
        fused = space.fused
        lent = self.workspace.vectors() if self.workspace is not None else []
        lent = [x for x in lent if x is not w0][:4]
        while len(lent) < 4:
            lent.append(space.vector())
        states, terms = lent[:2], lent[2:]
        scalar = space._scalar
        mu = self.mu
        ends = np.unique(radii[radii > 0.0])
        if np.array_equal(ends, self.ends):
            schedule = self.schedule
        else:
            schedule = choose(self.d, np.diff(np.r_[0.0, ends]), tol)[0]
        w = w0
        r = 0.0
        count = 0
        # The fastest decay of the state seen, log(||w_k|| / ||w_(k+1)||) / h:
        # unknown on the first step, which takes every term.  A normal A
        # amplifies an error no faster than the modes it lies in decay.
        rate = 0.0 if space.hermitian else None
        for gi, e in enumerate(ends):
            m, s = schedule[gi]
            h = (e - r) / s
            hd = h * direction
            growth = np.exp(hd * mu) if mu != 0.0 else 1.0
            for step in range(s):
                last = step == s - 1
                dst = outputs.vector(order[pending]) if last else None
                if dst is None or dst is w:
                    dst = states[1] if w is states[0] else states[0]
                space.copy(w, dst)
                cur = w
                c_prev = beta
                fnorm = beta
                tail = 0.0
                start = beta
                share = _share(tol, h, total)
                stop = share / _future(rate, total - (r + h))
                # below some eps the series takes its a-priori degree anyway:
                # no norms then (the end of the step checks the state)
                check = stop > 1e-3 * _EPS
                for k in range(1, m + 1):
                    nxt = terms[1] if cur is terms[0] else terms[0]
                    alpha = hd / k
                    fused(scalar(alpha), cur, 0.0, nxt, scalar(-alpha * mu), cur)
                    space.axpy(1.0, nxt, dst)
                    info["products"] += 1
                    if not check:
                        cur = nxt
                        continue
                    c_new = space.norm(nxt)
                    if not c_new < float("inf"):
                        raise FloatingPointError("exp(t A) v overflows: a term of the series is "
                                                 "not finite at t = %r" % ((r + h) * report,))
                    tail = c_prev + c_new
                    if tail <= stop * fnorm:
                        fnorm = space.norm(dst)
                        if tail <= stop * fnorm:
                            break
                    cur = nxt
                    c_prev = c_new
                if growth != 1.0:
                    space.scale(scalar(growth), dst)
                end = e if last else r + h
                beta = _check_state(space, dst, end * report)
                decay = math.log(start / beta) / (end - r) if beta > 0.0 else 0.0
                if not space.hermitian:
                    rate = max(rate or 0.0, decay)
                # the neglected terms (at most about the last two), and the
                # rounding of the terms summed
                info["error"] += min(tail / fnorm, share) if check and fnorm > 0.0 else share
                info["error"] += _EPS * m
                info["accepted"] += 1
                w = dst
                r = end
                count += 1
                info["time"] = r * report
                if callback is not None:
                    callback(count, r * report)
                if beta == 0.0:
                    break
            outputs.written(order[pending], w)
            pending += 1
            while pending < order.size and radii[order[pending]] <= r:
                _put(space, outputs, order[pending], w)
                pending += 1
            if beta == 0.0:
                while pending < order.size:
                    _put(space, outputs, order[pending], w)
                    pending += 1
                break
        info["time"] = total * report
        return info


def _future(rate, ahead):
    """How much the errors of a step may grow against the state by the end
    of the run: a non-normal A amplifies errors in the modes that decay
    slowly while the state, decaying, makes them count relative to a
    smaller norm.  Extrapolated (doubled) from the fastest decay seen; with
    no step seen yet, infinite (that step takes every term)."""
    if rate is None:
        return float("inf")
    if ahead <= 0.0:
        return 1.0
    return math.exp(min(2.0 * rate * ahead, 700.0))


def plan(space, learnt, radii, direction, tol):
    """The Taylor plan for the sorted distinct radii along `direction`, or
    None when no bound of ||A|| is known (see the module's docstring).
    Uses and fills learnt's shift and powers (estimates of
    ||(A - shift I)^p||_1^(1/p)); powers beyond the first are estimated
    when the space has `apply_adjoint` and the products saved may pay for
    it."""
    radii = np.asarray(radii, dtype=float)
    tol = max(float(tol), _EPS / 2)
    ends = np.unique(radii[radii > 0.0])
    gaps = list(np.diff(np.r_[0.0, ends]))
    mu, d = _norms(space, learnt)
    if d is None or not (np.isfinite(d[1]) and np.isfinite(abs(mu))):
        return None  # no finite bound: the scaling cannot be chosen
    if direction.imag != 0.0 and space.real:
        return None
    products = choose(d, gaps, tol)[1]
    setup = 0
    adjoint = space.apply_adjoint
    powers = _field(learnt, "powers")
    # (Not for Hermitian A: there ||B^p||^(1/p) is ||B||_2 for every p, so
    # the estimates save little, and their blocks would add to the memory
    # of a run that keeps a Krylov or Chebyshev workspace.)
    if (adjoint is not None and not (powers and 2 in powers) and d[1] > 0.0
            and not _field(learnt, "hermitian", False)
            and isinstance(space, ArraySpace)):
        # Estimating d_2 and d_3 costs some 2 t (2 + 3) products with A and
        # A^H per iteration: worth it where it may save many more.  Higher
        # powers only when those two fall clearly below d_1 (where they do
        # not, as for operators without cancellation in their powers, the
        # higher ones rarely do).
        if products > 8 * 2 * _EST_COLUMNS * _EST_ITERATIONS * 5:
            for p in range(2, P_MAX + 2):
                est, count = estimate_power(space, adjoint, mu, p)
                d[p] = min(d[1], est ** (1.0 / p))
                setup += count
                if est == 0.0:
                    # B^p = 0, and so are its higher powers
                    for q in range(p + 1, P_MAX + 2):
                        d[q] = 0.0
                    break
                if p == 3 and max(d[2], d[3]) > _GAIN * d[1]:
                    break
            if learnt is not None:
                if powers is None:
                    learnt.powers = powers = {}
                powers.update(d)
    result = Plan(space, mu, d, ends, tol)
    result.setup_products = setup
    return result


def _alpha_of(d, m):
    """min over p (p - 1) <= m + 1 of max(d_p, d_(p + 1)) among the powers
    estimated, and d_1: the norm the bound of degree m uses."""
    alpha = d[1]
    for p in range(2, P_MAX + 1):
        if p * (p - 1) > m + 1:
            break
        if p in d and p + 1 in d:
            alpha = min(alpha, max(d[p], d[p + 1]))
    return alpha
