"""exp(t A) v for Hermitian A and imaginary t by Chebyshev expansion, over a space.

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
"""
import math

import numpy as np
from scipy.special import jv as _jv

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
    from ._krylov import new_info, _check_state, _put
    space = cheb.space
    info = new_info() if info is None else info
    radii = np.asarray(radii, dtype=float)
    order = np.argsort(radii, kind="mergesort")
    total = float(radii.max()) if radii.size else 0.0
    sign = 1.0 if direction.imag > 0 else -1.0
    report = direction
    beta = space.norm(w0)
    pending = 0
    while pending < order.size and (radii[order[pending]] == 0.0 or beta == 0.0):
        _put(space, outputs, order[pending], w0)
        pending += 1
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
