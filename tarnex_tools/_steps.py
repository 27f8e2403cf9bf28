"""The step control of a Krylov run: how large a basis, how long a step.

Each step's estimate (tarnex_tools._projected) is held under
tol * tau / |t| relative to the smaller of the state's norms at the start
and at the end of the step (so that a decaying state keeps its accuracy
relative to its own size), tightened against the growth of the step's
errors over the rest of the run.  The basis grows until a step meets that
(grow), and a basis with slack is reused for a longer step (search), the
length following from the estimate's observed order in tau.
"""
import math

import numpy as np

_SAFETY = 0.9
# Longest step, in units of 1 / ||A||.
_LONGEST = 1e12
_EPS = np.finfo(float).eps
# The tolerance of a step, relative to the state, is tightened against the
# growth of its errors (StepControl.future) down to this floor, a few
# roundings of the state.
_FLOOR = 4.0 * _EPS
# Nor below the rounding of a step, eps tau ||A||, with a margin over the
# noise of the estimate itself (its entries are computed to about
# eps tau h, h <= ||A|| the basis's last coefficient).
ROUNDING = 16.0 * _EPS
# The growth rate is extrapolated doubled: a decaying state's later steps
# amplify faster than its first ones.
_GROWTH_SAFETY = 2.0
_MAX_REJECTIONS = 30
# A step is lengthened on the same basis only for a gain of 15 % or more:
# each trial costs an exponential of the basis order, some ten products.
_BRACKET = 1.15


def _safe_log(x):
    return math.log(x) if 0.0 < x < float("inf") else None


def reach(size, rho, tail):
    """The step tau with tau rho + tail (tau rho)^(1/3) = size.

    exp(-i tau H) needs a Lanczos basis of about tau rho vectors plus a
    tail of 8 to 10 (tau rho)^(1/3) for errors near 1e-12 (the
    transition of the Bessel coefficients J_k(tau rho)); with a tail of
    4 the error is still far above any useful tol."""
    x = float(size)
    for _ in range(20):
        x = max(size - tail * x ** (1.0 / 3.0), 0.0)
    return x / rho


class StepControl(object):
    """The lengths of the steps of a run on a basis and its small problem.

    After evaluate, grow or search: `c` the coefficients of the step last
    accepted or tried (see SmallProblem.estimate), `amp` its amplification
    of perturbations, `g` (after search) its estimate over what it may
    lose."""

    def __init__(self, basis, small):
        self.basis = basis
        self.small = small
        self.maxdim = basis.maxdim

    def begin(self, tol, total, info):
        """Sets up a run to the time `total` at the tolerance `tol`,
        counting rejected steps into `info`."""
        self.tol = tol
        self.total = total
        self.info = info
        self.order = 0.75 * self.maxdim
        self.c = None
        self.r = 0.0
        # largest rate (log per unit time) at which the accepted steps
        # amplified perturbations against the state
        self.rate = 0.0
        self.amp = 1.0

    @property
    def longest(self):
        """The longest step for the current ||A||."""
        anorm = self.basis.anorm
        return _LONGEST / anorm if anorm > 0 else float("inf")

    def evaluate(self, tau):
        """g, the estimate over what a step of length tau may lose (its
        coefficients kept in self.c): the step is accepted for g <= 1."""
        c, err, end, amp = self.small.estimate(tau)
        self.c = c
        if amp is not None:
            self.amp = amp
        if end is None:
            return err
        # The target never falls below what rounding commits in the step,
        # about eps tau ||A|| (over the run eps |t| ||A||, the floor of any
        # method that applies A): chasing less only shortens the steps, and
        # at long times it stalls the run.
        # (The tightening against the growth of errors still applies: a
        # decaying non-normal state keeps its accuracy relative to itself.)
        allowed = max(max(self.tol * (tau / self.total), ROUNDING * tau * self.basis.anorm)
                      / self.future(tau), _FLOOR * (tau / self.total)) * min(1.0, end)
        if err == 0.0:
            return 0.0
        if err > allowed * 1e300:
            return float("inf")
        return err / allowed

    def future(self, tau):
        """How much the errors of a step of length tau may grow against the
        state by the end of the run, extrapolated from the rate observed.

        exp(tau H_m) amplifies a perturbation in the Krylov space by up to
        ||exp(tau H_m)|| while the state changes by |exp(tau H_m) e_1|; for
        a non-normal A whose state decays the ratio (self.amp) exceeds 1 at
        every step, and the errors of early steps then dominate a state
        that has decayed by many orders.  The largest column norm of the
        exponential stands for its norm (Lanczos: the largest
        exp(tau d lambda), exact); the rate is the fastest seen on the run
        so far, this step's included."""
        rate = max(self.rate, math.log(self.amp) / tau)
        ahead = self.total - self.r - tau
        return math.exp(min(_GROWTH_SAFETY * rate * ahead, 700.0)) if ahead > 0 else 1.0

    def accept(self, tau, amp):
        """Records an accepted step of length tau and its amplification."""
        self.rate = max(self.rate, math.log(amp) / tau)
        self.r += tau

    def grow(self, tau, target):
        """Extends the basis until a step of length tau meets the tolerance.

        Checkpoints: at `target`, then where the estimate, extrapolated
        linearly in log g against the basis size, reaches the tolerance
        (the convergence is superlinear, so this overshoots a little).
        A checkpoint that cannot succeed (an oscillatory step longer than
        the Lanczos basis reaches) is skipped.  Returns (tau, g(tau)) for
        the last basis; at the largest basis tau may come back shorter.
        """
        basis, small = self.basis, self.small
        maxdim = self.maxdim
        previous = None
        while True:
            basis.extend(target)
            small.project()
            rho = None if basis.exact else small.ritz_rho()
            if rho is not None and tau > reach(basis.dim, rho, 4.0):
                if basis.dim < maxdim:
                    x = tau * rho
                    need = int(math.ceil(x + 8.0 * x ** (1.0 / 3.0)))
                    if need > 0.9 * maxdim:
                        need = maxdim
                    target = min(maxdim, max(need, basis.dim + 4))
                    continue
            if rho is not None and basis.dim >= maxdim:
                tau = min(tau, reach(basis.dim, rho, 10.0))
            g = self.evaluate(tau)
            if g <= 1.0 or basis.exact or basis.dim >= maxdim:
                return tau, g
            step = max(4, maxdim // 8)
            log_g = _safe_log(g)
            if previous is not None:
                step = maxdim  # no progress: the whole basis
                if log_g is not None and previous[1] is not None and previous[1] > log_g:
                    rate = (previous[1] - log_g) / (basis.dim - previous[0])
                    step = max(2, int(math.ceil(log_g / rate)) + 1)
                # convergence speeds up as the basis grows: at most +50 %
                step = min(step, max(4, basis.dim // 2))
            previous = (basis.dim, log_g)
            target = min(maxdim, basis.dim + step)

    def _slope(self, t1, g1, t2, g2):
        """Updates the observed order of g in tau from two evaluations."""
        l1, l2 = _safe_log(g1), _safe_log(g2)
        if l1 is not None and l2 is not None and t1 != t2:
            q = (l2 - l1) / (math.log(t2) - math.log(t1))
            if q > 0.5:
                self.order = min(q, 2.0 * self.maxdim)

    def search(self, tau, g, rem):
        """The longest step <= rem with g <= 1 on this basis, from g(tau).

        Leaves self.c for the step returned.  Predictions from the observed
        order until a length is accepted and a longer one rejected, then
        interpolation in log g against log tau between the two, until
        they are within _BRACKET of each other.
        """
        lo = (tau, g, self.c.copy(), self.amp) if g <= 1.0 else None  # longest accepted
        hi = None if g <= 1.0 else (tau, g)                 # shortest rejected
        last = (tau, g)
        for _ in range(_MAX_REJECTIONS):
            if lo is not None and (lo[0] >= rem or (hi is not None and hi[0] <= _BRACKET * lo[0])):
                break
            if lo is not None and hi is not None:
                l_lo, l_hi = _safe_log(lo[1]), _safe_log(hi[1])
                if l_lo is not None and l_hi is not None:
                    q = (l_hi - l_lo) / (math.log(hi[0]) - math.log(lo[0]))
                    trial = lo[0] * math.exp(min((math.log(_SAFETY) - l_lo) / max(q, 0.5), 50.0))
                else:
                    trial = math.sqrt(lo[0] * hi[0])
                trial = min(max(trial, 1.01 * lo[0]), 0.99 * hi[0])
            elif lo is not None:
                grow = 4.0 if lo[1] <= 0 else (_SAFETY / lo[1]) ** (1.0 / self.order)
                if grow < _BRACKET:
                    break
                trial = min(lo[0] * min(grow, 4.0), rem)
            else:
                shrink = (_SAFETY / hi[1]) ** (1.0 / self.order) if hi[1] < float("inf") else 0.0
                trial = hi[0] * min(max(shrink, 0.05), 0.8)
            g2 = self.evaluate(trial)
            self._slope(last[0], last[1], trial, g2)
            last = (trial, g2)
            if g2 <= 1.0:
                if lo is None or trial > lo[0]:
                    lo = (trial, g2, self.c.copy(), self.amp)
            else:
                self.info["rejected"] += 1
                if hi is None or trial < hi[0]:
                    hi = (trial, g2)
        if lo is None:
            raise FloatingPointError("no step length meets the tolerance")
        self.c = lo[2]
        self.g = lo[1]
        self.amp = lo[3]
        return lo[0]
