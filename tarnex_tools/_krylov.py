"""exp(t A) v by Krylov steps with adaptive step sizes, over a space.

The method is written once against a *space* (tarnex_tools._space): the
space holds the vectors and does every operation on them (the product with
A, inner products, norms, updates, the bases); the method does the
algorithm and the small projected problems, which every process of a
distributed space solves identically from the same reduced numbers.

Each step builds a Krylov basis V_m of {w, A w, ..., A^(m-1) w} for the
current state w (Lanczos for Hermitian A, Arnoldi otherwise), with the
relation A V_m = V_m H_m + h v_(m+1) e_m^T, and advances
    w <- |w| (V_m c + c_(m) v_(m+1)),
the corrected approximation, where c is the first column of exp(tau M) for
the augmented matrix
    M = [[H_m, 0, 0], [h e_m^T, 0, 0], [0, a, 0]]   (order m + 2, a = ||A||);
its two extra entries give the a-posteriori estimate of the step.

The method has three parts, which a Workspace holds for a space:
  the basis (tarnex_tools._basis.Basis): start, extend (Lanczos or
    Arnoldi), combine, and ||A|| as the Hessenberg matrices show it;
  the small problem (tarnex_tools._projected.SmallProblem): project,
    exponential, estimate;
  the step control (tarnex_tools._steps.StepControl): grow (a basis large
    enough for a step), search (the longest step on that basis), the
    growth of errors over the run (future), accept.
propagate drives them: one start, grow and (where the basis has slack, or
too little) search per step, then the states at the requested times inside
the step (emit) and at its end (Basis.combine).
"""
import math

import numpy as np

from ._basis import (Basis, FULL_ORTHOGONALISATION_BELOW, MAXDIM, MEMORY_VECTORS,  # noqa: F401
                     WINDOW, basis_size)
from ._projected import SmallProblem
from ._steps import ROUNDING, StepControl, reach  # noqa: F401

_EPS = np.finfo(float).eps
# Largest rounding error, in units of tol, allowed when the incomplete basis
# combines its vectors (sum |c_i| eps for unit vectors v_i, relative to the
# new state).
_SPREAD_LIMIT = 100.0


class Outputs(object):
    """Where a run puts its states: `vector(i)` gives the vector that
    receives the state at time i (the caller's row), or None when there is
    none, and the run then hands it a vector of its own; `written(i, y)` is
    called once y holds that state (y the vector given, or the run's).
    `block(indices)` may offer the vectors of several outputs as one block
    of rows for the space's combine_rows (None: one vector each)."""

    def vector(self, i):
        raise NotImplementedError

    def written(self, i, y):
        pass

    def block(self, indices):
        return None


def new_info():
    """The counters of full_output, zero."""
    return {"error": 0.0, "products": 0, "accepted": 0, "rejected": 0, "largest_basis": 0,
            "breakdown": False, "time": 0.0, "method": "krylov", "limited_by_rounding": False}


class Workspace(object):
    """The three parts of a run over a space, and the two states of a step
    (`state`, at its start when that is not v, and `next`, at its end).
    Made once for a space and reused by successive runs, one at a time;
    `basis.cols` and the states may serve other methods between runs."""

    def __init__(self, space, maxdim=None):
        self.space = space
        self.maxdim = (maxdim if maxdim is not None
                       else basis_size(space.n, space.dtype.itemsize, space.hermitian))
        self.basis = Basis(space, self.maxdim)
        self.small = SmallProblem(self.basis)
        self.control = StepControl(self.basis, self.small)
        self.next = space.vector()
        self.state = space.vector()

    def begin(self, direction, tol, total, info):
        """Sets up the run of one vector along one ray up to `total`."""
        self.basis.begin(info)
        self.small.begin(direction)
        self.control.begin(tol, total, info)

    def vectors(self):
        """Every vector of the space the workspace holds."""
        return list(self.basis.cols) + [self.next, self.state]

    def emit(self, indices, taus, beta, outputs, times, spare):
        """The states at times r + taus[j] inside the step into the outputs
        indices[j]: one small exponential and one combination of the basis
        each; rows that lie one after the other in a block the outputs
        offer are combined in one pass over the basis.  `spare` is a vector
        of the run free during the call, for outputs without a vector."""
        space = self.space
        k = self.basis.size
        coefs = []
        with np.errstate(over="ignore", invalid="ignore"):
            for tau in taus:
                c, _ = self.small.exponential(tau, estimate=False)
                coefs.append(c[:k].copy())
        rows = outputs.block(indices)
        if rows is not None and self.basis.combine_rows(coefs, beta, rows):
            for j, i in enumerate(indices):
                y = rows[j]
                _check_state(space, y, times[j])
                outputs.written(i, y)
            return
        for j, i in enumerate(indices):
            y = outputs.vector(i)
            if y is None:
                y = spare
            self.basis.combine(coefs[j], beta, y)
            _check_state(space, y, times[j])
            outputs.written(i, y)


def _check_state(space, y, when):
    """||y||, FloatingPointError unless finite (y the state at time `when`)."""
    norm = space.norm(y)
    if not norm < float("inf"):
        raise FloatingPointError("exp(t A) v overflows: the state is not finite at t = %r" % (when,))
    return norm


def _put(space, outputs, i, x):
    """The state x into output i."""
    y = outputs.vector(i)
    if y is None:
        y = x
    else:
        space.copy(x, y)
    outputs.written(i, y)


def unmoved(space, w0, radii, order, outputs):
    """(beta, pending): ||w0||, and the count of outputs, taken in `order`,
    that need no run and are now written as w0: those at t = 0, and every
    one when the state does not move (w0 = 0, or an empty space)."""
    beta = space.norm(w0)
    pending = 0
    while pending < order.size and (radii[order[pending]] == 0.0 or beta == 0.0
                                    or space.n == 0):
        _put(space, outputs, order[pending], w0)
        pending += 1
    return beta, pending


def propagate(space, w0, radii, direction, tol, outputs, callback=None, info=None, run=None):
    """States exp(r_i d A) w0 for the radii r_i >= 0 (any order) along the
    direction d (|d| = 1), into outputs.vector(i) (see Outputs).

    `space` is the space of the run, `w0` one of its vectors (left
    unchanged, unless it is run.state: read before the run writes there).
    Each step keeps its error estimate under tol * tau / max(r) relative
    to the state.  callback(step, time) is
    called after each accepted step with the time reached, r d (a float
    when d is real), on every process of a distributed space (whose
    propagator runs the caller's callback on one and shares its outcome
    with all, so that all raise together).  Returns `info`
    (new_info() when not given) updated: the error estimate summed over
    the steps, products, accepted and rejected steps, the largest basis,
    whether a breakdown (an invariant subspace) was met, and the time
    reached.  Raises FloatingPointError when the state overflows or no
    step length meets tol; it never returns before reaching max(r).
    `run` is a Workspace of the space to use (a new one when not given);
    the vectors it holds are overwritten.
    """
    info = new_info() if info is None else info
    radii = np.asarray(radii, dtype=float)
    order = np.argsort(radii, kind="mergesort")
    total = float(radii.max()) if radii.size else 0.0
    report = direction.real if direction.imag == 0.0 else direction
    beta, pending = unmoved(space, w0, radii, order, outputs)
    if pending == order.size:
        info["time"] = total * report
        return info
    if run is None:
        run = Workspace(space)
    run.begin(direction, max(float(tol), 1e-15), total, info)
    basis, control = run.basis, run.control
    # Beyond |t| ||A|| of some tol / (16 eps) the steps keep the rounding
    # floor, not tol (see StepControl.evaluate).
    info["limited_by_rounding"] = ROUNDING * total * basis.anorm > tol
    w = w0
    r = 0.0
    rebalance = getattr(space, "rebalance", None)
    # (basis size, step length, Ritz half width) of the last step limited by tol
    capacity = None
    steps = 0
    while pending < order.size:
        if beta == 0.0:
            while pending < order.size:
                _put(space, outputs, order[pending], w)  # the zero state
                pending += 1
            break
        rem = total - r
        basis.start(w, beta)
        if capacity is None:
            # Try the whole remaining time first (up to a length no basis
            # of this size can reach); the checkpoints stop the basis as
            # soon as it suffices.
            tau = min(rem, control.longest)
            target = min(16, run.maxdim)
        else:
            # Equal steps over what is left, each with the basis it needs
            # (at least about capacity[0] * tau / capacity[1] vectors).
            k = max(1, int(math.ceil(rem / capacity[1] - 1e-9)))
            tau = rem / k
            # The basis grows about linearly with the step (Lanczos,
            # oscillatory: by rho per unit of length); never start above
            # twice the proportional size, so that a short last step does
            # not get a long basis.
            target = capacity[0] * tau / capacity[1]
            if capacity[2] is not None:
                target = min(capacity[0] - (capacity[1] - tau) * capacity[2], 2.0 * target)
            target = max(4, int(math.ceil(target)))
        tau, g = control.grow(tau, min(target, run.maxdim))
        if basis.exact:
            tau = min(rem, control.longest)
            g = control.evaluate(tau)
        elif g > 1.0 or (basis.dim >= run.maxdim and tau < rem):
            tau = control.search(tau, g, min(rem, control.longest))
            g = control.g
            if tau < rem:
                capacity = (basis.dim, tau, run.small.ritz_rho())
        c_end = control.c.copy()
        amp = control.amp
        if not basis.full and _SPREAD_LIMIT * basis.spread(c_end) > tol:
            # The incomplete basis combines its vectors with cancellation:
            # rounding would exceed tol.  This step and all later ones get
            # full orthogonalisation.
            basis.orthogonalise_fully()
            continue
        end = r + tau if tau < rem else total
        if not np.isfinite(c_end).all():
            raise FloatingPointError("exp(t A) v overflows: the state is not finite at t = %r"
                                     % (end * report,))
        if not end > r:
            raise FloatingPointError("the step length fell below the resolution of t")
        # States at the requested times inside this step, then the step's end.
        inside = []
        while pending < order.size and radii[order[pending]] < end:
            inside.append(order[pending])
            pending += 1
        # the next state goes into whichever of the run's two vectors w is not
        free = run.state if w is run.next else run.next
        if inside:
            run.emit(inside, radii[inside] - r, beta, outputs, report * radii[inside], free)
        nxt = basis.combine(c_end, beta, free)
        beta = _check_state(space, nxt, end * report)
        if rebalance is not None and rebalance(nxt):
            beta = space.norm(nxt)  # a space that rescales parts of its states between steps
        info["error"] += (g * tol * tau / total) if g < float("inf") else 0.0
        if basis.hermitian:
            # Rounding: the products and the small problem commit a few
            # eps tau ||A|| (phases of the Ritz values, the recurrence).
            info["error"] += ROUNDING * (end - r) * basis.anorm
        else:
            # Rounding: the small exponential of a non-normal H_m is exact
            # to about eps ||tau H_m|| only (its dominant eigenvalue drifts
            # by that much, whatever the scaling, squaring or splitting),
            # amplified by the step as perturbations are.
            info["error"] += _EPS * (end - r) * basis.anorm * amp
        while pending < order.size and radii[order[pending]] <= end:
            _put(space, outputs, order[pending], nxt)
            pending += 1
        w = nxt
        control.accept(end - r, amp)
        r = end
        steps += 1
        info["accepted"] += 1
        info["time"] = r * report
        if callback is not None:
            callback(steps, r * report)
    info["time"] = total * report
    return info


# -- the plan: the Krylov run's predicted cost, for the automatic choice ---

# Cost of one Krylov product relative to one step of a polynomial
# recurrence (a product, a scaling and two updates): the orthogonalisation,
# the small exponentials and the step control that come with it.  Measured
# by bench/bench_method_costs.py on one thread: Lanczos on the lattice with
# flux (complex) 1.07 at n = 10^4 and 0.95-1.17 at n = 10^6, against the
# Chebyshev run of the same products; Arnoldi on convection-diffusion at
# cell Peclet 5 (real) 2.27 at n = 10^4 and 1.30 at n = 10^6, against the
# recurrence's step.  Between the two sizes the Arnoldi figure is taken
# linear in log n.  (A fused product makes the recurrence's step cheaper,
# and these ratios larger: measure again when it comes.)
# The extra work of an Arnoldi product is on vectors of length n, while
# the product itself reads the matrix: with more entries a row the extra
# weighs less.  The figures above are for some 5 entries a row; the extra
# is taken in proportion to 5 over the entries a row where these are known
# (a Lindblad superoperator of 7 spins, some 17 a row: Arnoldi 0.64 ms a
# product against the Taylor recurrence's 0.47 ms, bench/bench_methods.py).
KRYLOV_COST_HERMITIAN = 1.1
_KRYLOV_COST_GENERAL = ((1e4, 2.27), (1e6, 1.30))
_COST_ENTRIES = 5.0


def krylov_cost(n, hermitian, entries=None):
    """The time of one Krylov product over one recurrence step's, at order
    n with `entries` stored entries a row (None: unknown)."""
    if hermitian:
        return KRYLOV_COST_HERMITIAN
    (n0, c0), (n1, c1) = _KRYLOV_COST_GENERAL
    x = min(max((math.log(max(n, 1)) - math.log(n0)) / (math.log(n1) - math.log(n0)), 0.0), 1.0)
    c = c0 + x * (c1 - c0)
    if entries is not None and entries > _COST_ENTRIES:
        c = 1.0 + (c - 1.0) * _COST_ENTRIES / entries
    return c


# Products per unit of |t| rho before a run has shown its own rate: what a
# basis of maxdim vectors reaches on an oscillatory step, reach(maxdim,
# rho, 10), which bench/bench_method_costs.py-style runs match within 30 %: at
# n = 10^4, 2.5 (lattice with flux, |t| rho 100 to 2,500, imaginary t)
# and 3.8 (the same, real t), 2.5 to 3.3 (convection-diffusion, cell
# Peclet 5 and 10, ||tA||_1 = 20 to 2,000), against 2.8.  Decaying
# near-normal operators take fewer (cell Peclet 0.5: 1.7 at ||tA||_1 =
# 200, 0.7 at 2,000): the runs' observed rate replaces the figure.
_FIRST_BASIS = 16


class Plan(object):
    """A Krylov run with its predicted cost (see `plan`).  `workspace` may
    be set to a Workspace of the space for the run to use."""

    name = "krylov"

    def __init__(self, space, learnt, products, vectors, reason, cost, floor, units):
        self.space = space
        self.learnt = learnt
        self.products = int(products)
        self.vectors = vectors
        self.reason = reason
        self.cost = cost
        self.floor = floor
        self.units = units
        self.workspace = None

    def run(self, w0, radii, direction, tol, outputs, callback=None, info=None):
        info = new_info() if info is None else info
        before = info["products"]
        propagate(self.space, w0, radii, direction, tol, outputs, callback=callback, info=info,
                  run=self.workspace)
        if self.learnt is not None:
            self.learnt.observe_krylov(self.space.hermitian, direction.real == 0.0,
                                       info["products"] - before, self.units)
        return info


def plan(space, learnt, radii, direction, tol):
    """The Krylov run of `space` to the sorted radii along `direction`, its
    products predicted from |t| rho (rho the spectral half width of a
    Hermitian A without its few isolated eigenvalues, as far as the
    record knows them, else ||A||) and the basis size, or from the rate of the
    propagator's earlier runs (`learnt`, a _learnt.Learnt, may be None).
    Krylov steps apply to every A."""
    n = space.n
    hermitian = space.hermitian
    maxdim = basis_size(n, space.dtype.itemsize, hermitian)
    total = float(np.max(radii)) if len(radii) else 0.0
    anorm = max(space.anorm, learnt.anorm if learnt is not None else 0.0)
    rho = learnt.krylov_width() if (learnt is not None and hermitian) else anorm
    units = total * rho
    imaginary = direction.real == 0.0
    rate = learnt.krylov_rate(hermitian, imaginary) if learnt is not None else None
    if maxdim >= n:
        products, how = n + 1, "a basis of the whole space"
    elif rate is not None:
        products, how = rate * units, "%.3g per unit of |t| rho observed" % rate
    else:
        rate = maxdim / reach(maxdim, 1.0, 10.0)
        products, how = rate * units, "%.3g per unit of |t| rho" % rate
    products = max(products, min(_FIRST_BASIS, n))
    cost = krylov_cost(n, hermitian, learnt.entries if learnt is not None else None)
    floor = ROUNDING * total * anorm if hermitian else _EPS * total * anorm
    reason = ("Krylov: |t| rho = %.3g, about %d products (%s), basis %d"
              % (units, int(products), how, maxdim))
    return Plan(space, learnt, products, maxdim + 2, reason, cost, floor, units)
