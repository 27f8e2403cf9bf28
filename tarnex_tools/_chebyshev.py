"""exp(t A) v for Hermitian A by Chebyshev expansion, over a space.

For A with its spectrum in [c - rho, c + rho] and X = (A - c) / rho,

    exp(i s z X) = J_0(z) + 2 sum_{k>=1} (i s)^k J_k(z) T_k(X),   s = +-1,

(the Jacobi-Anger expansion), with z = tau rho and the T_k(X) v from the
three-term recurrence T_(k+1) = 2 X T_k - T_(k-1).  On [-1, 1] the
recurrence is stable and |T_k| <= 1, so a segment of degree K commits
about K eps of rounding; the Bessel coefficients fall superexponentially
once k exceeds z, so the degree is z plus a tail of order z^(1/3).  A long
time needs |t| rho products, three vectors and no inner products: at
|t| ||A|| far beyond a Krylov basis's reach this is the cheaper method.

The run goes from output time to output time (each state the start of
the next segment), and splits a segment longer than _SEGMENT units of
z, so that the coefficients of a segment stay few and the callback
reports progress.  The norm of T_k v is checked every _CHECK products:
the interval must contain the spectrum (outside it T_k grows like
cosh(k acosh|x|)); when it does not, the interval is widened and the
segment done again.

Chebyshev and propagate do imaginary times; plan() does every time on a
ray t = r d (real, imaginary or complex d) with the same recurrence and
the coefficients of the modified Bessel functions (see below), finds the
interval by Lanczos steps and keeps it in what the caller learnt about A.
A plan holds four or five vectors and does its products through the
space's fused product, y <- alpha A x + beta y + gamma z, one per degree.
"""
import math

import numpy as np
from scipy.special import jv as _jv

from ._steps import ROUNDING

_EPS = np.finfo(float).eps
# Longest segment, in units of tau rho (about this many products each).
_SEGMENT = 4096.0
# Products between two checks of ||T_k v||.
_CHECK = 64
# ||T_k v|| may exceed ||v|| by rounding only: beyond this the interval
# misses part of the spectrum.
_GROWTH = 1.5
_WIDEN = 0.05
_MAX_WIDENINGS = 20


def degree(z, tol):
    """(K, tail): the smallest degree K of the expansion for exp(i s z X)
    whose neglected terms sum to at most tol (relative to |v|), and that
    sum.  z >= 0."""
    top = int(math.ceil(z + 12.0 * (z + 1.0) ** (1.0 / 3.0) + 40.0))
    j = np.abs(_jv(np.arange(top + 1), z))
    # tail[k] = 2 sum_{j >= k} |J_j(z)|
    tail = 2.0 * np.cumsum(j[::-1])[::-1]
    k = int(np.argmax(tail <= tol)) if (tail <= tol).any() else top + 1
    k = max(k, 1)
    return k, (float(tail[k]) if k <= top else float(tail[-1]))


def predicted_products(radii, rho, tol, total, floor):
    """Products of a run to the sorted, distinct radii: one segment per gap,
    long gaps split (see the module's docstring)."""
    products = 0
    r = 0.0
    for e in radii:
        gap = e - r
        if gap <= 0.0:
            continue
        pieces = max(1, int(math.ceil(gap * rho / _SEGMENT)))
        tau = gap / pieces
        k, _ = degree(tau * rho, max(tol * tau / total, floor * tau))
        products += pieces * k
        r = e
    return products


class Chebyshev(object):
    """Chebyshev runs of one space for A with its spectrum in [lo, hi]."""

    def __init__(self, space, lo, hi):
        self.space = space
        self.lo = float(lo)
        self.hi = float(hi)

    def _coefficients(self, tau, sign, c, tol):
        rho = max(0.5 * (self.hi - self.lo), 0.0)
        z = tau * rho
        k, tail = degree(z, tol)
        j = _jv(np.arange(k + 1), z)
        a = np.empty(k + 1, dtype=np.complex128)
        powers = np.array([1.0, 1j * sign, -1.0, -1j * sign])
        a[:] = j * powers[np.arange(k + 1) % 4]
        a[1:] *= 2.0
        a *= np.exp(1j * sign * tau * c)
        return a, rho, tail

    def segment(self, w, beta, tau, sign, tol, dst, vectors, info):
        """dst <- exp(i sign tau A) w (beta = ||w||), from the vectors
        (three of the space, none of them w or dst).  Returns the estimate
        of the error relative to beta."""
        space = self.space
        prev, cur, tmp = vectors
        for _ in range(_MAX_WIDENINGS):
            c = 0.5 * (self.lo + self.hi)
            a, rho, tail = self._coefficients(tau, sign, c, tol)
            k = a.size - 1
            space.copy(w, dst)
            space.scale(a[0], dst)
            if k == 0 or rho == 0.0:
                return tail
            # T_1 w = (A w - c w) / rho
            space.apply(w, cur)
            space.axpy(-c, w, cur)
            space.scale(1.0 / rho, cur)
            space.axpy(a[1], cur, dst)
            space.copy(w, prev)
            two, shift = 2.0 / rho, -2.0 * c / rho
            products = 1
            grown = False
            for i in range(2, k + 1):
                space.apply(cur, tmp)
                # prev <- 2 X cur - prev = (2/rho) tmp - (2c/rho) cur - prev
                space.scale(-1.0, prev)
                space.axpy(two, tmp, prev)
                space.axpy(shift, cur, prev)
                space.axpy(a[i], prev, dst)
                prev, cur = cur, prev
                products += 1
                if products % _CHECK == 0 or i == k:
                    norm = space.norm(cur)
                    if not norm <= _GROWTH * beta:
                        grown = True
                        break
            info["products"] += products
            if not grown:
                return tail + 4.0 * _EPS * k
            # The interval misses part of the spectrum: widen it, again.
            width = self.hi - self.lo
            extra = max(_WIDEN * width, _WIDEN * max(abs(self.lo), abs(self.hi)), 1e-300)
            self.lo -= extra
            self.hi += extra
            info["rejected"] += 1
        raise FloatingPointError("the Chebyshev interval does not contain the spectrum of A "
                                 "after %d widenings" % _MAX_WIDENINGS)


def propagate(cheb, w0, radii, direction, tol, outputs, run, callback=None, info=None,
              floor=0.0):
    """States exp(r_i d A) w0 for radii r_i >= 0 along d = +-i, into the
    outputs (see _krylov.Outputs), by Chebyshev segments.  `run` is a
    _krylov.Workspace of the space, whose vectors are used (state, next
    and three columns of its basis).  Each segment keeps its neglected terms
    under max(tol tau / max(r), floor tau) relative to the state; `info`
    is updated as by the Krylov run."""
    from ._krylov import new_info, _check_state, _put, unmoved
    space = cheb.space
    info = new_info() if info is None else info
    radii = np.asarray(radii, dtype=float)
    order = np.argsort(radii, kind="mergesort")
    total = float(radii.max()) if radii.size else 0.0
    sign = 1.0 if direction.imag > 0 else -1.0
    report = direction
    beta, pending = unmoved(space, w0, radii, order, outputs)
    info["method"] = "chebyshev"
    info["limited_by_rounding"] = floor * total > tol
    vectors = (run.basis.cols[0], run.basis.cols[1], run.basis.cols[2])
    w = w0
    r = 0.0
    steps = 0
    rho = 0.5 * (cheb.hi - cheb.lo)
    while pending < order.size:
        e = float(radii[order[pending]])
        start, gap = r, e - r
        pieces = max(1, int(math.ceil(gap * max(rho, 0.0) / _SEGMENT)))
        for p in range(pieces):
            end = e if p == pieces - 1 else start + gap * (p + 1) / pieces
            tau = end - r
            if p == pieces - 1:
                dst = outputs.vector(order[pending])
                if dst is None or dst is w:
                    dst = run.state if w is run.next else run.next
            else:
                dst = run.state if w is run.next else run.next
            seg_tol = max(tol * tau / total, floor * tau)
            err = cheb.segment(w, beta, tau, sign, seg_tol, dst, vectors, info)
            beta = _check_state(space, dst, end * report)
            info["error"] += err
            info["accepted"] += 1
            w = dst
            r = end
            steps += 1
            info["time"] = r * report
            if callback is not None:
                callback(steps, r * report)
        first = order[pending]
        outputs.written(first, w)
        pending += 1
        while pending < order.size and radii[order[pending]] <= r:
            _put(space, outputs, order[pending], w)
            pending += 1
    info["time"] = total * report
    return info


# -- every time on one ray -------------------------------------------------
#
# For t = tau d on a ray (|d| = 1) and z = tau rho d,
#
#     exp(z x) = I_0(z) + 2 sum_{k>=1} I_k(z) T_k(x),   x in [-1, 1],
#
# for every complex z (the generating function of the modified Bessel
# functions).  With ive_k(z) = I_k(z) exp(-|Re z|),
#
#     exp(tau d A) w = M phase sum' 2 ive_k(z) T_k(X) w,
#     M = exp(tau (Re(d) c + rho |Re d|)),   phase = exp(i tau Im(d) c),
#
# where M = max |exp(tau d lambda)| over [lo, hi] bounds the growth, and is
# carried as a logarithm (applied once, at the end of a segment).  |T_k(X)|
# <= 1 on the interval, so relative to M |w| the neglected terms weigh at
# most tail = 2 sum_{k>K} |ive_k(z)| and the rounding of the recurrence
# about 4 eps K.  The result itself may be far smaller than M |w| (a state
# decaying faster than the top of the spectrum: at real t as little as
# exp(-2 tau rho) of it), so each segment measures q = |y| / (M |w|) and
# bounds its error relative to its result by (tail + 4 eps K) / q: when the
# tail is too large for that the expansion is carried on to a higher degree
# (the recurrence simply continues), when the rounding is, the segment is
# done again over half the time (q grows as the segment shrinks).
_MIN_REAL = 1.0          # no segment shorter than this in units of |Re z|
# a segment is done again over half its time where the rounding exceeds its
# allowance and the state decayed below this part of M |w| (a shorter one
# then keeps clearly more of it)
_DECAYED = 0.05
_REAL_SEGMENT = 2.0 ** 20  # longest segment in units of |Re z| (progress, callbacks)
_NEGLIGIBLE = 1e-24      # coefficients below this (relative to M) end the expansion
_CHUNK = 256
# Lanczos steps that find the interval, and its margin beyond their Ritz values.
_LANCZOS_STEPS = 40
_MARGIN = 0.01
# margin of the growing edge along a direction with a real part (see Plan)
_TIGHT = 1e-4
# least part of a state at the top of the spectrum the segments are made for
_SHARE = 1e-2
_LOG_MAX = math.log(np.finfo(float).max)


def _bessel(z, k0, k1):
    """ive_k(z) = I_k(z) exp(-|Re z|) for k0 <= k < k1, complex128."""
    from scipy.special import ive
    k = np.arange(k0, k1)
    if z.imag == 0.0:
        s = abs(z.real)
        out = ive(k, s).astype(np.complex128)
        if z.real < 0.0:
            out[k % 2 == 1] *= -1.0
        return out
    if z.real == 0.0:
        # I_k(i y) = i^k J_k(y)
        y = z.imag
        j = _jv(k, abs(y))
        if y < 0.0:
            j[k % 2 == 1] *= -1.0
        return j * np.array([1.0, 1j, -1.0, -1j])[k % 4]
    return np.asarray(ive(k, z), dtype=np.complex128)


def coefficients(z, least):
    """(b, tail): b[k] = ive_k(z) for k = 0.. up to where they are negligible
    (beyond the oscillation of k < |Im z| and beneath `least` as well as
    _NEGLIGIBLE), and tail[k] = 2 sum_{j>k} |b[j]|."""
    osc = abs(z.imag) + 12.0 * (abs(z.imag) + 1.0) ** (1.0 / 3.0) + 40.0
    parts = []
    k = 0
    while True:
        b = _bessel(z, k, k + _CHUNK)
        if not np.isfinite(b).all():
            raise FloatingPointError("the Bessel coefficients of exp(%r x) are not finite" % (z,))
        parts.append(b)
        k += _CHUNK
        if k >= osc and np.abs(b).max() <= min(least, _NEGLIGIBLE):
            break
    b = np.concatenate(parts)
    mag = np.abs(b)
    tail = np.empty(b.size)
    tail[:-1] = 2.0 * np.cumsum(mag[:0:-1])[::-1]
    tail[-1] = 0.0
    return b, tail


def _degree(tail, allowance):
    """The least degree K whose tail is at most allowance (at least 1)."""
    ok = tail <= allowance
    return max(1, int(np.argmax(ok)) if ok.any() else tail.size - 1)


def _pieces(gap, rho, d):
    """Equal segments of a gap of length `gap` along d."""
    z = gap * rho
    return max(1, int(math.ceil(z * abs(d.imag) / _SEGMENT)),
               int(math.ceil(z * abs(d.real) / _REAL_SEGMENT)))


def _scalar(space, a):
    return float(a.real) if space.real else complex(a)


def _start(space):
    """The fixed pseudo-random start vector of the Lanczos steps (the same
    on every call and every layout of a distributed space)."""
    v = space.vector()
    space.probe(v)
    return v


def lanczos_interval(space, steps=_LANCZOS_STEPS):
    """(lo, hi, ritz, products): the extreme Ritz values of `steps` Lanczos
    steps (three vectors, no reorthogonalisation: the extreme Ritz values
    are as good without it) from a fixed vector, widened by their residual
    bounds and a margin of _MARGIN of the spectrum's extent; ritz = (lowest
    Ritz value, its residual bound, highest, its residual bound)."""
    from scipy.linalg import eigh_tridiagonal
    steps = max(1, min(int(steps), space.n))
    q = _start(space)
    s = space.norm(q)
    space.scale(1.0 / s, q)
    prev = space.vector()
    u = space.vector()
    alphas, betas = [], []
    beta = 0.0
    size = 0.0  # the largest number of the tridiagonal matrix so far
    for j in range(steps):
        space.apply(q, u)
        alpha = float(space.dot(q, u).real)
        space.axpy(-alpha, q, u)
        if j > 0:
            space.axpy(-beta, prev, u)
        beta = space.norm(u)
        if not (abs(alpha) < float("inf") and beta < float("inf")):
            raise FloatingPointError("A x is not finite for a vector x of norm 1 "
                                     "(finding the spectral interval)")
        alphas.append(alpha)
        betas.append(beta)
        size = max(size, abs(alpha), beta)
        if beta <= 1e-12 * size:
            break  # an invariant subspace holds the start: its extremes are exact
        prev, q, u = q, u, prev
        space.scale(1.0 / beta, q)
    space.release([prev, q, u])
    m = len(alphas)
    if m == 1:
        lam, last = np.array(alphas), np.ones(1)
    else:
        lam, vec = eigh_tridiagonal(np.array(alphas), np.array(betas[:m - 1]))
        last = vec[-1, :]
    resid = np.abs(betas[m - 1] * last)
    width = float(lam[-1] - lam[0])
    margin = _MARGIN * max(width, abs(float(lam[-1])), abs(float(lam[0])))
    ritz = (float(lam[0]), float(resid[0]), float(lam[-1]), float(resid[-1]))
    return (ritz[0] - ritz[1] - margin, ritz[2] + ritz[3] + margin, ritz, m)


def _interval(space, learnt, extremes):
    """(lo, hi, ritz, products): the interval the runs use and the Ritz
    extremes it came from (None where not known, or once a run widened
    it), kept in learnt (its field `interval` and store["chebyshev"]) for
    the next call.  An interval from Lanczos steps learnt already made
    (learnt.refined) is taken as it is; otherwise Lanczos steps find one,
    within the bound learnt has (learnt.gershgorin, or else its interval).
    extremes: the Ritz extremes are wanted too (steps of its own for them
    where the interval came without, unless a run had to widen it)."""
    store = getattr(learnt, "store", None)
    if store is None:
        store = {}
        learnt.store = store
    mine = store.get("chebyshev")
    if mine is not None and mine.get("interval") is not None:
        lo, hi = mine["interval"]
        if mine.get("ritz") is None and extremes and not mine.get("widened"):
            _, _, ritz, products = lanczos_interval(space)
            mine["ritz"] = ritz
            return lo, hi, ritz, products
        return lo, hi, mine.get("ritz"), 0
    known = getattr(learnt, "interval", None)
    if getattr(learnt, "refined", False) and known is not None:
        store["chebyshev"] = {"interval": (float(known[0]), float(known[1])), "ritz": None}
        return _interval(space, learnt, extremes)
    lo, hi, ritz, products = lanczos_interval(space)
    bound = getattr(learnt, "gershgorin", known)
    if bound is not None:
        # a bound (Gershgorin's): no wider than it
        b_lo, b_hi = float(bound[0]), float(bound[1])
        n_lo, n_hi = max(lo, b_lo), min(hi, b_hi)
        lo, hi = (n_lo, n_hi) if n_lo <= n_hi else (b_lo, b_hi)
    learnt.interval = (lo, hi)
    store["chebyshev"] = {"interval": (lo, hi), "ritz": ritz}
    return lo, hi, ritz, products


def _widened(learnt, lo, hi):
    """A run found the spectrum beyond the interval: keep [lo, hi] (and no
    Ritz values, which missed it)."""
    learnt.store["chebyshev"] = {"interval": (lo, hi), "ritz": None, "widened": True}
    widened = getattr(learnt, "widened", None)
    if widened is not None:
        widened(lo, hi)
    else:
        learnt.interval = (lo, hi)


class Plan(object):
    """A Chebyshev run for every radius of one ray (see plan).

    Along a direction with a real part the interval's edge that grows
    fastest (hi for Re d > 0, lo for Re d < 0) is taken at the extreme Ritz
    value plus its residual bound and _TIGHT of the extent: every unit of
    tau |Re d| between that edge and the spectrum costs a factor e of
    accuracy relative to the result (see the comment above _MIN_REAL), so
    the segments are made short enough for it a priori, and the run
    widens the edge should a result outgrow M |w| (which no state inside
    the interval can).
    """

    # the time of one product relative to a fused recurrence step, and the
    # error rounding leaves relative to the result (the dispatcher's terms)
    cost = 1.0
    floor = 0.0
    workspace = None

    def __init__(self, space, learnt, lo, hi, ritz, setup, radii, direction, tol):
        self.space = space
        self.learnt = learnt
        direction = complex(direction)
        self.d = direction
        # how far the fastest growing edge lies beyond the top of the
        # spectrum as the Ritz values know it
        self.excess = 0.0
        if ritz is not None and direction.real != 0.0:
            tight = _TIGHT * (ritz[2] - ritz[0])
            if direction.real > 0.0:
                hi = min(hi, ritz[2] + ritz[3] + tight)
                self.excess = hi - ritz[2]
            else:
                lo = max(lo, ritz[0] - ritz[1] - tight)
                self.excess = ritz[0] - lo
        self.lo, self.hi = lo, hi
        self.setup = setup  # products of the Lanczos steps made by plan()
        anorm = float(getattr(learnt, "anorm", 0.0) or 0.0)
        self.anorm = max(anorm, abs(lo), abs(hi))
        radii = np.unique(np.asarray(radii, dtype=float))
        total = float(radii.max()) if radii.size else 0.0
        rho = 0.5 * (hi - lo)
        products = segments = 0
        r = 0.0
        for e in radii:
            gap = e - r
            if gap <= 0.0:
                continue
            pieces, degree = self.pieces(gap, tol, total)
            products += pieces * degree
            segments += pieces
            r = e
        self.products = products + setup
        self.vectors = 4
        self.reason = ("Chebyshev: |t|(hi-lo)/2 = %.3g on [%.4g, %.4g], %d segment%s, "
                       "%d products" % (total * rho, lo, hi, segments,
                                        "" if segments == 1 else "s", products))
        if setup:
            self.reason += " and %d Lanczos steps for the interval" % setup

    def _allowance(self, tau, tol, total):
        """What a segment of length tau may commit, relative to its result:
        its share of tol, and no less than the rounding floor."""
        return max(tol * tau / total, ROUNDING * tau * self.anorm, _EPS)

    def pieces(self, gap, tol, total, cap=float("inf")):
        """(pieces, degree): the equal segments of a gap and the degree of
        each: no longer than cap, than the progress limits allow, nor than
        keeps the rounding, amplified by exp(tau |Re d| excess), within the
        segment's allowance."""
        rho = 0.5 * (self.hi - self.lo)
        d = self.d
        m = max(_pieces(gap, rho, d), int(math.ceil(gap / cap - 1e-9)))
        for _ in range(60):
            tau = gap / m
            allowance = self._allowance(tau, tol, total)
            # a state at the top of the spectrum ends at exp(-x) of M |w|
            x = tau * abs(d.real) * self.excess
            b, tail = coefficients(tau * rho * d, allowance * math.exp(-x))
            k = _degree(tail, allowance * math.exp(-x)) if rho > 0.0 else 0
            # (and a state with little of itself at the top, down to _SHARE of it)
            room = math.log(_SHARE * allowance / (4.0 * _EPS * max(k, 1)))
            if x <= room or room <= 0.0 or tau * rho * abs(d.real) <= _MIN_REAL:
                return m, k
            m = max(m + 1, int(math.ceil(m * x / room)))
        return m, k

    def run(self, w0, radii, direction, tol, outputs, callback=None, info=None):
        """The states exp(r_i d A) w0 into the outputs (see
        _krylov.Outputs), segment by segment from output to output; `info`
        (a new one when None) counts as the Krylov run does.  Returns info."""
        from ._krylov import new_info, _check_state, _put, unmoved
        space = self.space
        info = new_info() if info is None else info
        info["method"] = "chebyshev"
        info["products"] += self.setup
        self.setup = 0
        d = complex(direction)
        self.d = d
        radii = np.asarray(radii, dtype=float)
        order = np.argsort(radii, kind="mergesort")
        total = float(radii.max()) if radii.size else 0.0
        report = d.real if d.imag == 0.0 else d
        info["limited_by_rounding"] = ROUNDING * total * self.anorm > tol
        beta, pending = unmoved(space, w0, radii, order, outputs)
        if pending == order.size:
            info["time"] = total * report
            return info
        states = (space.vector(), space.vector())
        work = (space.vector(), space.vector())
        w = w0
        r = 0.0
        cap = float("inf")  # longest segment a state decaying faster allowed
        steps = 0
        while pending < order.size:
            e = float(radii[order[pending]])
            left = 0
            while r < e:
                if left == 0:
                    # equal segments over what is left of the gap
                    left, _ = self.pieces(e - r, tol, total, cap)
                    tau = (e - r) / left
                last = left == 1
                free = states[1] if w is states[0] else states[0]
                dst = outputs.vector(order[pending]) if last else None
                if dst is None or dst is w:
                    dst = free
                allowance = self._allowance(tau, tol, total)
                err, q, shorter = self._segment(w, beta, tau, d, allowance, dst, work, info)
                if shorter:
                    cap = 0.5 * tau
                    left = 0
                    info["rejected"] += 1
                    continue
                left -= 1
                if q > 0.5 and cap < float("inf"):
                    # no longer decaying faster than the top of the interval
                    cap *= 2.0
                    left = 0
                end = e if last else r + tau
                beta = _check_state(space, dst, end * report)
                info["error"] += err
                info["accepted"] += 1
                w = dst
                r = end
                steps += 1
                info["time"] = r * report
                if callback is not None:
                    callback(steps, r * report)
                if beta == 0.0:
                    r = total
                    break
            first = order[pending]
            outputs.written(first, w)
            pending += 1
            while pending < order.size and (radii[order[pending]] <= r or beta == 0.0):
                _put(space, outputs, order[pending], w)
                pending += 1
        info["time"] = total * report
        return info

    def _widen(self, beyond=False):
        """Both ends of the interval moved out by _WIDEN of its extent;
        beyond: the spectrum is known to reach past the growing edge."""
        width = self.hi - self.lo
        extra = max(_WIDEN * width, _WIDEN * max(abs(self.lo), abs(self.hi)), 1e-300)
        self.lo -= extra
        self.hi += extra
        # The growing edge now lies at most this far beyond the spectrum
        # (which reaches past the old edge, or at least to the Ritz value);
        # 0 where that is not known.
        if beyond:
            self.excess = extra
        elif self.excess > 0.0:
            self.excess += extra
        self.anorm = max(self.anorm, abs(self.lo), abs(self.hi))
        _widened(self.learnt, self.lo, self.hi)

    def _segment(self, w, beta, tau, d, allowance, dst, work, info):
        """dst <- exp(tau d A) w (beta = ||w||).  Returns (error relative to
        the result, q, shorter): shorter when the segment must be done again
        over a shorter time (its rounding, relative to a result decayed to
        q M |w|, exceeds the allowance)."""
        space = self.space
        prev, cur = work
        for _ in range(_MAX_WIDENINGS):
            lo, hi = self.lo, self.hi
            c, rho = 0.5 * (lo + hi), 0.5 * (hi - lo)
            z = tau * rho * d
            log_m = tau * (d.real * c + rho * abs(d.real))
            phase = complex(np.exp(1j * tau * d.imag * c))
            b, tail = coefficients(z, allowance)
            k_end = _degree(tail, allowance) if rho > 0.0 else 0
            space.copy(w, dst)
            space.scale(_scalar(space, phase * b[0]), dst)
            k = 0
            grown = beyond = False
            if k_end > 0:
                # T_1 w = (A w - c w) / rho
                space.copy(w, cur)
                space.fused(1.0 / rho, w, -c / rho, cur, 0.0, None)
                space.axpy(_scalar(space, 2.0 * phase * b[1]), cur, dst)
                space.copy(w, prev)
                k = 1
                two, shift = 2.0 / rho, -2.0 * c / rho
            q = 1.0
            while True:
                while k < k_end:
                    # prev <- 2 X cur - prev = (2/rho) A cur - prev - (2c/rho) cur
                    space.fused(two, cur, -1.0, prev, shift, cur)
                    prev, cur = cur, prev
                    k += 1
                    space.axpy(_scalar(space, 2.0 * phase * b[k]), cur, dst)
                    if k % _CHECK == 0 or k == k_end:
                        if not space.norm(cur) <= _GROWTH * beta:
                            grown = True
                            break
                if grown or k == 0:
                    break
                q = space.norm(dst) / beta
                rounding = 4.0 * _EPS * k
                if d.real != 0.0 and q > 1.0 + 8.0 * (tail[k] + rounding) + 1e-12:
                    # larger than exp(tau d lambda) allows on the interval:
                    # the spectrum reaches beyond its growing edge
                    grown = beyond = True
                    break
                if rounding > allowance * q and q < _DECAYED and abs(z.real) > _MIN_REAL:
                    info["products"] += k
                    return 0.0, q, True
                if tail[k] <= allowance * q or k + 1 >= b.size:
                    break
                # the result decayed: more terms for the tail relative to it
                k_end = _degree(tail, allowance * q)
            info["products"] += k
            if not grown:
                if log_m + math.log(max(q * beta, 1e-300)) > _LOG_MAX:
                    raise FloatingPointError("exp(t A) v overflows: its norm exceeds the "
                                             "range of floating point")
                # M in two factors where it is below the range (and the state not)
                for _ in range(2 if log_m < -700.0 else 1):
                    space.scale(math.exp(log_m * (0.5 if log_m < -700.0 else 1.0)), dst)
                return (float(tail[k]) + 4.0 * _EPS * k) / max(q, 1e-300), q, False
            # The interval misses part of the spectrum: widen it, again.
            self._widen(beyond)
            info["rejected"] += 1
        raise FloatingPointError("the Chebyshev interval does not contain the spectrum of A "
                                 "after %d widenings" % _MAX_WIDENINGS)


def plan(space, learnt, radii, direction, tol):
    """A Chebyshev plan for exp(r d A) w at the radii r along the direction
    d (|d| = 1), or None where it does not apply (A not Hermitian, or a
    complex time on a real space).  The interval comes from learnt, or
    from Lanczos steps (kept in learnt for the next call)."""
    if not (getattr(learnt, "hermitian", False) and space.hermitian):
        return None
    direction = complex(direction)
    if space.real and direction.imag != 0.0:
        return None
    try:
        _bessel(complex(0.5, 0.5), 0, 2)
    except (TypeError, ValueError):
        return None  # no Bessel functions of complex argument
    lo, hi, ritz, setup = _interval(space, learnt, direction.real != 0.0)
    return Plan(space, learnt, lo, hi, ritz, setup, radii, direction, float(tol))
