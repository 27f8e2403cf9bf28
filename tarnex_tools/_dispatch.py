"""The choice of the method of a run: "auto" asks each method for its plan
and takes the cheapest in predicted time that honours tol; a method named
by the caller runs where it applies, and is refused where it does not.

Every method module has plan(space, learnt, radii, direction, tol),
returning None where the method does not apply, or an object with
`products` (predicted products with A over the run), `vectors` (vectors
of work), `reason` (a short text), run(w0, radii, direction, tol,
outputs, callback=None, info=None), and optionally `cost` (the time of
one product relative to a polynomial recurrence's fused step; 1 when
absent), `floor` (the error rounding leaves, relative to the result; 0
when absent) and `workspace` (set here to the propagator's Workspace of
the space, for the run's vectors, when the plan has that attribute).
"""
import numpy as np

from . import _chebyshev, _krylov, _taylor

METHODS = ("krylov", "chebyshev", "taylor")
# Below this many units of |t| rho (Gershgorin's) the Lanczos steps that
# find the Chebyshev interval are not taken for "auto": a Krylov basis or
# two reaches the end (some 110 products at 40 units, where the expansion
# takes some 70 and the steps 40; above, the steps cost less than the
# expansion saves, and once taken they serve every later call).
SPECTRAL_FROM = 40.0


def planner(name, direction, explicit=False):
    """The plan function of method `name` for times along `direction`.
    Chebyshev: at imaginary times the expansion over the record's interval
    (the Lanczos steps of choose()); along other rays, where the caller
    asks for it, the module's own plan (its interval from its own Lanczos
    steps, the growth of exp along the ray carried in logarithms).  "auto"
    leaves the latter out: with Ritz values not yet converged at the fast
    growing end its segments grow many (bench/bench_methods.py), where
    Krylov steps do not."""
    if name == "krylov":
        return _krylov.plan
    if name == "taylor":
        return _taylor.plan
    if direction.real == 0.0:
        return _chebyshev_plan
    return _chebyshev.plan if explicit else None


def _refusal(name, learnt, direction):
    """Why method `name` gave no plan, as far as the record tells."""
    if name == "chebyshev":
        if not learnt.hermitian:
            return "it needs a Hermitian A, and A is not Hermitian"
        if learnt.gershgorin is None:
            return ("it needs bounds of the spectrum, which a LinearOperator does not give "
                    "(a matrix does)")
        if direction.real != 0.0:
            return "it needs imaginary times, t = -i s or i s"
    return "it does not apply to this A and these times"


def choose(space, learnt, radii, direction, tol, method="auto", ws=None, info=None):
    """(plan, reason): the plan of the run of `space` to the sorted
    distinct radii along `direction`, and why it was chosen.  `method` is
    "auto" or a name of METHODS; ValueError names why a method asked for
    does not apply.  `ws` is the propagator's Workspace of the space (the
    Lanczos steps for the spectral interval run on it, their products
    counted in info["products"] when `info` is given)."""
    radii = np.asarray(radii, dtype=float)
    total = float(radii.max()) if radii.size else 0.0
    # the spectral interval, where an expansion may take it (imaginary
    # times, or any where the expansion's module plans its own runs)
    expansion = direction.real == 0.0
    if (learnt.hermitian and learnt.gershgorin is not None and ws is not None
            and not learnt.refined and method in ("auto", "chebyshev") and expansion
            and (method == "chebyshev" or total * learnt.half_width() >= SPECTRAL_FROM)):
        steps = learnt.spectral(space, ws)[1]
        if info is not None:
            info["products"] += steps
    names = METHODS if method == "auto" else (method,)
    if method == "auto" and learnt.hermitian:
        # Hermitian A: Lanczos and the Chebyshev expansion need fewer
        # products than a Taylor series over |t| ||A||_1 (bench/bench_methods.py)
        names = tuple(n for n in names if n != "taylor")
    plans = []
    for name in names:
        make = planner(name, direction, explicit=method != "auto")
        p = make(space, learnt, radii, direction, tol) if make is not None else None
        if p is not None:
            plans.append((name, p))
    if not plans:
        raise ValueError("method=%r cannot run here: %s" % (method,
                                                            _refusal(method, learnt, direction)))
    if method != "auto":
        name, p = plans[0]
        return p, "asked for: " + p.reason
    honest = [(n, p) for n, p in plans if p.floor <= tol]
    if not honest:
        # none reaches tol: the one whose rounding floor is lowest
        name, p = min(plans, key=lambda np_: np_[1].floor)
        return p, ("the lowest rounding floor (%.2g; none reaches tol): %s"
                   % (p.floor, _figures(plans)))

    def predicted(item):
        return item[1].products * item[1].cost
    name, p = min(honest, key=predicted)
    return p, "cheapest predicted (products x cost per product): " + _figures(plans)


def _figures(plans):
    return "; ".join("%s [%.3g]" % (p.reason, p.products * p.cost)
                     for _, p in plans)


class _ChebyshevPlan(object):
    """The Chebyshev run at imaginary times over the interval the record's
    Lanczos steps found (choose()), in the plan interface."""

    name = "chebyshev"
    cost = 1.0

    def __init__(self, space, learnt, products, reason):
        self.space = space
        self.learnt = learnt
        self.products = int(products)
        self.vectors = 5
        self.reason = reason
        self.floor = 0.0
        self.workspace = None

    def run(self, w0, radii, direction, tol, outputs, callback=None, info=None):
        lo, hi = self.learnt.interval
        cheb = _chebyshev.Chebyshev(self.space, lo, hi)
        ws = self.workspace if self.workspace is not None else _krylov.Workspace(self.space)
        try:
            return _chebyshev.propagate(cheb, w0, radii, direction, _within(tol),
                                        outputs, ws,
                                        callback=callback, info=info,
                                        floor=_krylov.ROUNDING * self.learnt.anorm)
        finally:
            self.learnt.widened(cheb.lo, cheb.hi)


def _within(tol):
    """The tol of the expansions' tails: half the run's, the other half
    for the recurrence's rounding, 4 eps per product, which the run's
    estimate adds to them (at most 4 eps |t| ||A||, a quarter of the
    rounding floor that tol is never below)."""
    return 0.5 * tol


def _chebyshev_plan(space, learnt, radii, direction, tol):
    if (not learnt.hermitian or learnt.interval is None or learnt.gershgorin is None
            or direction.real != 0.0):
        return None
    lo, hi = learnt.interval
    rho = 0.5 * (hi - lo)
    radii = np.unique(np.asarray(radii, dtype=float))
    total = float(radii.max()) if radii.size else 0.0
    products = _chebyshev.predicted_products(radii, rho, _within(tol), total,
                                             _krylov.ROUNDING * learnt.anorm)
    reason = ("Chebyshev: |t| (hi - lo) / 2 = %.3g, about %d products"
              % (total * rho, products))
    return _ChebyshevPlan(space, learnt, products, reason)
