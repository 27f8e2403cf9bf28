"""exp(t A) v by Krylov steps with adaptive step sizes, over a space.

The method is written once against a *space* (see tarnex_tools._space for
the NumPy one): the space holds the vectors and does every operation on
them (the product with A, inner products, norms, updates, the bases); this
module does the algorithm and the small projected problems, which every
process of a distributed space solves identically from the same reduced
numbers.

Each step builds a Krylov basis V_m of {w, A w, ..., A^(m-1) w} for the
current state w (Lanczos for Hermitian A, Arnoldi otherwise), with the
relation A V_m = V_m H_m + h v_(m+1) e_m^T, and advances
    w <- |w| (V_m c + c_(m) v_(m+1)),
the corrected approximation, where c is the first column of exp(tau M) for
the augmented matrix
    M = [[H_m, 0, 0], [h e_m^T, 0, 0], [0, a, 0]]   (order m + 2, a = ||A||);
its two extra entries are tau h e_m^T phi_1(tau H_m) e_1 and
tau^2 h a e_m^T phi_2(tau H_m) e_1, the leading terms of the error series.
They give the a-posteriori estimate, held under tol * tau / |t| relative to
the smaller of the state's norms at the start and at the end of the step
(so that a decaying state keeps its accuracy relative to its own size).
The step size follows from the estimate's observed order in tau, and a
basis with slack is reused for a longer step.  The small problem is
solved with the Hessenberg matrix divided by a power of two near ||A||
(and tau multiplied by it), which keeps its numbers of one magnitude
whatever the scale of A and t.

The steps of the algorithm are the methods of Workspace: start (first basis
vector), extend (lanczos or arnoldi), project (the augmented matrix),
evaluate (its exponential and the estimate), grow (a basis large enough
for a step), search (the longest step on that basis), emit (the states at
the requested times inside the step) and advance (the state at its end).
"""
import math

import numpy as np
from scipy.linalg import eigh_tridiagonal as _eigh_tridiagonal
from scipy.linalg.blas import dznrm2 as _dznrm2

from ._operators import ESTIMATE_MARGIN, hessenberg_norm
from ._pade import Pade

# Memory of a run beyond the matrix, v and the result: at most 40 complex
# vectors of length n (640 n bytes).  The run holds maxdim + 1 basis
# vectors, the next state and the current one: a basis of 37 complex
# vectors, or of 77 real ones for real symmetric A.  (Arnoldi keeps 37 in
# real arithmetic too: on strongly non-normal operators its longer steps
# lose the accuracy of decaying states.)  Smaller orders get bases of
# their own order.
MEMORY_VECTORS = 40
MAXDIM = MEMORY_VECTORS - 3
# Arnoldi orthogonalises each new vector against the last WINDOW basis
# vectors only when the order is large (incomplete orthogonalisation: the
# Arnoldi relation, and with it the error estimate, still holds); smaller
# problems get full orthogonalisation with one repetition.
WINDOW = 3
FULL_ORTHOGONALISATION_BELOW = 2000
_SAFETY = 0.9
# A new basis vector shorter than _TINY ||A|| marks an invariant subspace.
_TINY = 1e-15
# Unnormalised Lanczos columns keep their norms within (1/R, R).
_SCALE_RANGE = 1e50
# Longest step, in units of 1 / ||A||.
_LONGEST = 1e12
# Largest rounding error, in units of tol, allowed when the incomplete basis
# combines its vectors (sum |c_i| eps for unit vectors v_i, relative to the
# new state).
_SPREAD_LIMIT = 100.0
_EPS = np.finfo(float).eps
_HUGE = float(np.finfo(float).max)
# The tolerance of a step, relative to the state, is tightened against the
# growth of its errors (Workspace._future) down to this floor, a few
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


def basis_size(n, itemsize=16, hermitian=False):
    """Largest basis of a run on vectors of length n whose elements take
    `itemsize` bytes (16 complex, 8 real)."""
    held = MEMORY_VECTORS * 16 // itemsize if hermitian else MEMORY_VECTORS
    return max(1, min(n, held - 3))


def _power_of_two_near(x):
    """2^e with 2^e <= x < 2^(e+1) (1 for x = 0)."""
    if not x > 0.0:
        return 1.0
    return math.ldexp(1.0, math.frexp(x)[1] - 1)


def _phi1(z, ez):
    """phi_1(z) = (e^z - 1) / z elementwise (ez = e^z); 1 + z/2 where |z|
    is below 1e-8, where that is exact to rounding."""
    tiny = np.abs(z) < 1e-8
    em1 = np.where(np.isfinite(ez), np.expm1(z), ez)
    return np.where(tiny, 1.0 + 0.5 * z, em1 / np.where(tiny, 1.0, z)), em1


def _phi2(z, em1):
    """phi_2(z) = (e^z - 1 - z) / z^2 elementwise (em1 = e^z - 1), by its
    series where |z| < 0.1 (the formula cancels there)."""
    small = np.abs(z) < 0.1
    zs = np.where(small, 1.0, z)
    f2 = (em1 - zs) / (zs * zs)
    if small.any():
        w = z[small]
        s2 = np.ones_like(w)
        for k in range(8, 0, -1):  # Horner: sum_k w^k / (k + 2)!
            s2 = s2 * w / (k + 2) + 1.0
        f2[small] = s2 / 2.0
    return f2


def _norm2(c):
    """||c||_2 of a small complex array, without overflow or underflow."""
    return float(_dznrm2(c)) if c.size else 0.0


def _safe_log(x):
    return math.log(x) if 0.0 < x < float("inf") else None


class Outputs(object):
    """Where a run puts its states: `vector(i)` gives the vector that
    receives the state at time i (the caller's row), or None when there is
    none, and the run then hands it a vector of its own; `written(i, y)` is
    called once y holds that state (y the vector given, or the run's)."""

    def vector(self, i):
        raise NotImplementedError

    def written(self, i, y):
        pass


def new_info():
    """The counters of full_output, zero."""
    return {"error": 0.0, "products": 0, "accepted": 0, "rejected": 0, "largest_basis": 0,
            "breakdown": False, "time": 0.0, "method": "krylov", "limited_by_rounding": False}


class Workspace(object):
    """The vectors and small arrays of a run (the basis, the next state,
    the exponential's workspace) and the steps of the algorithm over them.
    Made once for a space and reused by successive runs, one at a time."""

    def __init__(self, space, maxdim=None):
        self.space = space
        n = space.n
        self.maxdim = (maxdim if maxdim is not None
                       else basis_size(n, space.dtype.itemsize, space.hermitian))
        self.hermitian = space.hermitian
        # Lanczos without reorthogonalisation loses orthogonality as Ritz
        # values converge; while the basis may span the whole space (n at
        # most the basis size) a basis of order n would be taken as exact.
        # There each new vector is orthogonalised again against the whole
        # basis (twice: classical Gram-Schmidt with one repetition), so that
        # the projection of the whole space is exact to rounding.
        self.reorthogonalise = self.hermitian and n <= 4 * self.maxdim
        self.V = space.basis(self.maxdim + 1)
        self.cols = [space.column(self.V, j) for j in range(self.maxdim + 1)]
        self.H = np.zeros((self.maxdim + 1, self.maxdim + 1), dtype=np.complex128, order="F")
        self.colscale = np.ones(self.maxdim + 1)
        self.pade = Pade(self.maxdim + 2)
        # the states at the end of a step and at its start (when not v)
        self.next = space.vector()
        self.state = space.vector()

    def begin(self, direction, tol, total, info):
        """Sets up the run of one vector along one ray up to `total`."""
        n = self.space.n
        self.direction = complex(direction)
        self.tol = tol
        self.total = total
        self.info = info
        self.window = (self.maxdim + 1 if (self.hermitian or n < FULL_ORTHOGONALISATION_BELOW)
                       else WINDOW)
        self.full = self.window > self.maxdim
        self.set_norm(self.space.anorm)
        self.order = 0.75 * self.maxdim
        self.dim = 0
        self.exact = False
        self.steps = 0
        self.c = None
        self.r = 0.0
        # largest rate (log per unit time) at which the accepted steps
        # amplified perturbations against the state
        self.rate = 0.0
        self.amp = 1.0

    # -- scale ---------------------------------------------------------
    def set_norm(self, anorm):
        """||A|| (bound or estimate) and what follows from it: the
        breakdown threshold and the power of two the small problem is
        divided by."""
        self.anorm = anorm
        self.sigma = _power_of_two_near(anorm)
        self.tiny = anorm * _TINY
        self.longest = _LONGEST / anorm if anorm > 0 else float("inf")

    # -- the basis -----------------------------------------------------
    def _normalise(self, u, s):
        """u <- u / s for a norm s > 0 of any size."""
        inv = 1.0 / s
        if inv == float("inf"):
            self.space.scale(2.0 ** 600, u)
            inv = 1.0 / (s * 2.0 ** 600)
        self.space.scale(inv, u)

    def start(self, w, beta):
        """Column 0 of the basis from the state w of norm beta."""
        space = self.space
        space.copy(w, self.cols[0])
        if (self.hermitian and 1.0 / _SCALE_RANGE < beta < _SCALE_RANGE
                and beta * self.anorm < 1e300):  # (A w must not overflow)
            self.colscale[0] = beta  # Lanczos keeps its columns unnormalised
        else:
            self._normalise(self.cols[0], beta)
            self.colscale[...] = 1.0
        self.H[...] = 0.0
        self.dim = 0
        self.exact = False
        self.steps += 1

    def extend(self, upto):
        """Grows the basis to `upto` vectors (fewer on an invariant subspace)."""
        if self.hermitian:
            self.lanczos(upto)
        else:
            self.arnoldi(upto)
        j = self.dim
        if not np.isfinite(self.H[:j + 1, :j + 1]).all():
            raise FloatingPointError("the Krylov basis overflowed (non-finite Hessenberg entries)")
        self.raise_norm()
        self.info["largest_basis"] = max(self.info["largest_basis"], j)

    def _first_norm(self, alpha, beta):
        """For an operator without any norm (0), ||A|| taken from the first
        column of the first basis until raise_norm finds more."""
        if self.anorm == 0.0 and (alpha != 0.0 or beta != 0.0):
            self.set_norm(abs(alpha) + beta)

    def raise_norm(self):
        """Where ||A|| is an estimate (the space's anorm_is_bound false, or
        its anorm 0), raises it to ESTIMATE_MARGIN ||H_j||_2 when the
        Hessenberg matrix of the basis shows more than the estimate:
        ||H_j|| <= ||A|| for every basis, so a short estimate is caught as
        soon as a basis reaches the larger part of A."""
        j = self.dim
        if j == 0 or (getattr(self.space, "anorm_is_bound", False) and self.space.anorm > 0.0):
            return
        shown = hessenberg_norm(self.H[:j + 1, :j])
        if shown > self.anorm:
            self.set_norm(min(ESTIMATE_MARGIN * shown, _HUGE))

    def lanczos(self, upto):
        """Lanczos, no reorthogonalisation, on unnormalised columns
        u_j = s_j v_j: with u = A u_j, alpha_j = u_j^H u / s_j^2 (real) and
        u - (s_j beta_j / s_(j-1)) u_(j-1) - alpha_j u_j = s_j beta_(j+1) v_(j+1).
        The scale s_(j+1) is the norm of that vector while it lies within
        _SCALE_RANGE; outside, the vector is normalised."""
        space, cols, H, scale = self.space, self.cols, self.H, self.colscale
        low, high = 1.0 / _SCALE_RANGE, _SCALE_RANGE
        coef = np.zeros(2, dtype=space.dtype)
        j = self.dim
        s_j = float(scale[j])
        s_prev = float(scale[j - 1]) if j > 0 else 1.0
        beta_j = float(H[j, j - 1].real) if j > 0 else 0.0
        products = 0
        # The whole step in one call when the space has it (fewer passes
        # over memory); the same arithmetic up to rounding.
        step = getattr(space, "lanczos_step", None)
        while j < upto:
            v = cols[j]
            u = cols[j + 1]
            products += 1
            if step is not None:
                c_prev = -(s_j * beta_j / s_prev) if j > 0 else 0.0
                alpha, norm = step(v, cols[j - 1] if j > 0 else None, u, c_prev, s_j)
            else:
                space.apply(v, u)
                alpha = space.dot(v, u).real / (s_j * s_j)
                if j > 0:
                    coef[0] = -(s_j * beta_j / s_prev)
                    coef[1] = -alpha
                    space.maxpy(u, coef, self.V, j - 1, j + 1)
                else:
                    space.axpy(-alpha, v, u)
                norm = space.norm(u)
            if self.reorthogonalise:
                # columns s_i v_i: u <- u - sum_i (s_i v_i)^H u / s_i^2 (s_i v_i)
                s2 = scale[:j + 1] ** 2
                for _ in range(2):
                    h = space.mdot(self.V, 0, j + 1, u)
                    space.maxpy(u, -h / s2, self.V, 0, j + 1)
                norm = space.norm(u)
            H[j, j] = alpha
            beta = norm / s_j
            if j == 0:
                self._first_norm(alpha, beta)
            j += 1
            if not beta > self.tiny or j == space.n:
                # Invariant subspace (or the whole space): the projection is exact.
                self.exact = True
                self.info["breakdown"] = self.info["breakdown"] or j < space.n
                break
            H[j, j - 1] = beta
            H[j - 1, j] = beta
            if not low < norm < high:
                self._normalise(u, norm)
                norm = 1.0
            scale[j] = norm
            s_prev, s_j, beta_j = s_j, norm, beta
        self.info["products"] += products
        self.dim = j

    def arnoldi(self, upto):
        """Arnoldi on normalised columns, classical Gram-Schmidt against the
        last `window` of them (repeated once when the window is the whole
        basis)."""
        space, cols, H, V = self.space, self.cols, self.H, self.V
        j = self.dim
        products = 0
        while j < upto:
            u = cols[j + 1]
            space.apply(cols[j], u)
            products += 1
            lo = max(0, j + 1 - self.window)
            h = space.mdot(V, lo, j + 1, u)
            space.maxpy(u, -h, V, lo, j + 1)
            if self.full:
                h2 = space.mdot(V, lo, j + 1, u)
                space.maxpy(u, -h2, V, lo, j + 1)
                h = h + h2
            H[lo:j + 1, j] = h
            s = space.norm(u)
            if j == 0:
                self._first_norm(abs(h[0]), s)
            j += 1
            if not s > self.tiny or (j == space.n and self.full):
                # Invariant subspace: the projection is exact.
                self.exact = True
                self.info["breakdown"] = self.info["breakdown"] or j < space.n
                break
            H[j, j - 1] = s
            self._normalise(u, s)
        self.info["products"] += products
        self.dim = j

    # -- the small problem ---------------------------------------------
    def project(self):
        """Prepares the small problem of the basis.

        Lanczos: the eigendecomposition T_m = Q diag(lambda) Q^T of the real
        tridiagonal matrix, from which every exponential of the step comes
        (evaluate).  Arnoldi: writes [[d H_m, 0, 0], [d h e_m^T, 0, 0],
        [0, a, 0]] / sigma into the exponential's matrix (d the direction
        of the times, a = ||A||, sigma a power of two near it), so that the
        last entry of exp(tau M) e_1 is tau^2 h ||A|| e_m^T phi_2 e_1."""
        m = self.dim
        size = m if self.exact else m + 2
        self.size = size
        if self.hermitian:
            d = self.H[:m, :m].diagonal().real.copy()
            if m > 1:
                lam, Q = _eigh_tridiagonal(d, self.H[1:m, :m - 1].diagonal().real.copy())
            else:
                lam, Q = d, np.ones((1, 1))
            self._eig = (lam, Q, Q[0].copy(), Q[m - 1].copy())
            return
        h = self.pade.h
        h[:size, :size] = 0.0
        np.multiply(self.H[:m, :m], self.direction / self.sigma, out=h[:m, :m])
        if not self.exact:
            h[m, m - 1] = self.direction * (self.H[m, m - 1] / self.sigma)
            h[m + 1, m] = self.anorm / self.sigma

    def _exponential(self, tau, estimate=True):
        """(c, top): c = exp(tau M) e_1 for the augmented M (its first m
        entries exp(tau d H_m) e_1, then tau d h e_m^T phi_1(tau d H_m) e_1
        and (tau d)^2 h a e_m^T phi_2(tau d H_m) e_1), and an estimate of
        ||exp(tau d H_m)|| (None when unknown)."""
        m = self.dim
        if not self.hermitian:
            c = self.pade.first_column(self.size, tau * self.sigma)
            E = self.pade.last(self.size)
            if E is None:
                return c, None
            E = E[:m, :m]
            big = float(np.abs(E).max())
            if not 0.0 < big < float("inf"):
                return c, None
            E = E / big
            return c, float(np.sqrt((E.real ** 2 + E.imag ** 2).sum(axis=0).max())) * big
        lam, Q, first, last = self._eig
        step = tau * self.direction
        z = step * lam
        ez = np.exp(z)
        c = np.empty(self.size, dtype=np.complex128)
        c[:m] = Q.dot(ez * first)
        if not self.exact:
            h = float(self.H[m, m - 1].real)
            f1, em1 = _phi1(z, ez)
            # (tau d h) and (tau d a) are of moderate size whatever the scales
            c[m] = (step * h) * np.dot(last, f1 * first)
            c[m + 1] = 0.0
            if estimate:
                c[m + 1] = (step * h) * (step * self.anorm) * np.dot(last, _phi2(z, em1) * first)
        return c, float(np.abs(ez).max())

    def evaluate(self, tau):
        """c = exp(tau M) e_1 (kept in self.c) and g, the estimate over what
        the step may lose: the step is accepted for g <= 1."""
        with np.errstate(over="ignore", invalid="ignore"):
            c, top = self._exponential(tau)
        self.c = c
        if self.exact:
            self.amp = 1.0
            return 0.0
        m = self.dim
        if not np.isfinite(c[:m + 2]).all():
            return float("inf")
        e1 = abs(c[m])
        e2 = abs(c[m + 1])
        # e1 is the first term of the error series, e2 (with
        # ||A v_(m+1)|| <= ||A||) the second: while the series falls fast
        # the second bounds the error of the corrected step.
        err = e2 if e1 > 10.0 * e2 else max(e1, e2)
        end = _norm2(c[:m])
        # A normal A (Lanczos) amplifies an error no faster than the modes
        # of the state it lies in: the tightening is for non-normal ones.
        self.amp = (max(1.0, top / end) if (top is not None and end > 0.0
                                             and not self.hermitian) else 1.0)
        # The target never falls below what rounding commits in the step,
        # about eps tau ||A|| (over the run eps |t| ||A||, the floor of any
        # method that applies A): chasing less only shortens the steps, and
        # at long times it stalls the run.
        # (The tightening against the growth of errors still applies: a
        # decaying non-normal state keeps its accuracy relative to itself.)
        allowed = max(max(self.tol * (tau / self.total), ROUNDING * tau * self.anorm)
                      / self._future(tau), _FLOOR * (tau / self.total)) * min(1.0, end)
        if err == 0.0:
            return 0.0
        if err > allowed * 1e300:
            return float("inf")
        return err / allowed

    def _future(self, tau):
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

    def accepted(self, tau, amp):
        """Records the step's amplification (see _future)."""
        self.rate = max(self.rate, math.log(amp) / tau)
        self.r += tau

    def ritz_rho(self):
        """For oscillatory steps on a Lanczos basis, the half width of the
        Ritz values (a lower bound of the spectral half width rho); None
        otherwise."""
        if not self.hermitian or self.direction.real != 0.0 or self.dim < 2:
            return None
        lam = self._eig[0]
        rho = 0.5 * float(lam[-1] - lam[0])
        return rho if rho > 0 else None

    @staticmethod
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

    def grow(self, tau, target):
        """Extends the basis until a step of length tau meets the tolerance.

        Checkpoints: at `target`, then where the estimate, extrapolated
        linearly in log g against the basis size, reaches the tolerance
        (the convergence is superlinear, so this overshoots a little).
        A checkpoint that cannot succeed (an oscillatory step longer than
        the Lanczos basis reaches) is skipped.  Returns (tau, g(tau)) for
        the last basis; at the largest basis tau may come back shorter.
        """
        maxdim = self.maxdim
        previous = None
        while True:
            self.extend(target)
            self.project()
            rho = None if self.exact else self.ritz_rho()
            if rho is not None and tau > self.reach(self.dim, rho, 4.0):
                if self.dim < maxdim:
                    x = tau * rho
                    need = int(math.ceil(x + 8.0 * x ** (1.0 / 3.0)))
                    if need > 0.9 * maxdim:
                        need = maxdim
                    target = min(maxdim, max(need, self.dim + 4))
                    continue
            if rho is not None and self.dim >= maxdim:
                tau = min(tau, self.reach(self.dim, rho, 10.0))
            g = self.evaluate(tau)
            if g <= 1.0 or self.exact or self.dim >= maxdim:
                return tau, g
            step = max(4, maxdim // 8)
            log_g = _safe_log(g)
            if previous is not None:
                step = maxdim  # no progress: the whole basis
                if log_g is not None and previous[1] is not None and previous[1] > log_g:
                    rate = (previous[1] - log_g) / (self.dim - previous[0])
                    step = max(2, int(math.ceil(log_g / rate)) + 1)
                # convergence speeds up as the basis grows: at most +50 %
                step = min(step, max(4, self.dim // 2))
            previous = (self.dim, log_g)
            target = min(maxdim, self.dim + step)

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

    # -- the state -----------------------------------------------------
    def combine(self, c, beta, out):
        """out <- beta * (V_m c[:m] + c[m] v_(m+1)) (the latter unless exact).

        The combination of the columns (which hold s_j v_j) is formed with
        coefficients of order one and the result scaled after, by a power
        of two, so that neither the coefficients nor the partial sums of a
        state near overflow (or underflow) leave the range."""
        k = self.dim if self.exact else self.dim + 1
        base = c[:k] / self.colscale[:k]
        if self.space.real:
            base = base.real
        big = float(np.abs(base).max()) if k else 0.0
        if not 0.0 < big < float("inf"):
            self.space.combine(self.V, k, base * beta, out)
            return out
        e = math.frexp(big)[1] + math.frexp(beta)[1]
        if -900 < e < 900:
            self.space.combine(self.V, k, base * beta, out)
        else:
            # beta * base = 2^e * coef with |coef| < 4
            coef = base * math.ldexp(1.0, -math.frexp(big)[1])
            coef *= math.ldexp(beta, -math.frexp(beta)[1])
            self.space.combine(self.V, k, coef, out)
            while e > 0:
                step = min(e, 1000)
                self.space.scale(math.ldexp(1.0, step), out)
                e -= step
            while e < 0:
                step = max(e, -1000)
                self.space.scale(math.ldexp(1.0, step), out)
                e -= step
        return out

    def emit(self, indices, taus, beta, outputs, times, spare):
        """The states at times r + taus[j] inside the step into the outputs
        indices[j]: one small exponential and one combination of the basis
        each; rows that lie one after the other in a block the outputs
        offer are combined in one pass over the basis.  `spare` is a vector
        of the run free during the call, for outputs without a vector."""
        space = self.space
        k = self.dim if self.exact else self.dim + 1
        coefs = []
        with np.errstate(over="ignore", invalid="ignore"):
            for tau in taus:
                c, _ = self._exponential(tau, estimate=False)
                coefs.append(c[:k].copy())
        block = getattr(outputs, "block", None)
        rows = block(indices) if block is not None else None
        combine_rows = getattr(space, "combine_rows", None)
        if rows is not None and combine_rows is not None:
            C = np.empty((k, len(indices)), dtype=np.complex128)
            for j, c in enumerate(coefs):
                C[:, j] = c / self.colscale[:k]
            C *= beta
            if space.real:
                C = C.real
            scale = float(np.abs(C).max()) if C.size else 0.0
            if 1e-250 < scale < 1e250 or scale == 0.0:
                combine_rows(self.V, k, C, rows)
                for j, i in enumerate(indices):
                    y = rows[j]
                    _check_state(space, y, times[j])
                    outputs.written(i, y)
                return
        for j, i in enumerate(indices):
            y = outputs.vector(i)
            if y is None:
                y = spare
            self.combine(coefs[j], beta, y)
            _check_state(space, y, times[j])
            outputs.written(i, y)

    def spread(self, c):
        """Relative rounding of the combination with coefficients c on unit
        vectors that need not be orthogonal: sum |c_i| eps / |c|."""
        k = self.dim if self.exact else self.dim + 1
        size = _norm2(c[:k])
        return np.abs(c[:k]).sum() * _EPS / size if size > 0 else 0.0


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
    pending = 0
    beta = space.norm(w0)
    # Outputs at t = 0, and everything when the state does not move.
    while pending < order.size and (radii[order[pending]] == 0.0 or beta == 0.0
                                    or space.n == 0):
        _put(space, outputs, order[pending], w0)
        pending += 1
    if pending == order.size:
        info["time"] = total * report
        return info
    if run is None:
        run = Workspace(space)
    run.begin(direction, max(float(tol), 1e-15), total, info)
    # Beyond |t| ||A|| of some tol / (16 eps) the steps keep the rounding
    # floor, not tol (see Workspace.evaluate).
    info["limited_by_rounding"] = ROUNDING * total * run.anorm > tol
    w = w0
    r = 0.0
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
        run.start(w, beta)
        if capacity is None:
            # Try the whole remaining time first (up to a length no basis
            # of this size can reach); the checkpoints stop the basis as
            # soon as it suffices.
            tau = min(rem, run.longest)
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
        tau, g = run.grow(tau, min(target, run.maxdim))
        if run.exact:
            tau = min(rem, run.longest)
            g = run.evaluate(tau)
        elif g > 1.0 or (run.dim >= run.maxdim and tau < rem):
            tau = run.search(tau, g, min(rem, run.longest))
            g = run.g
            if tau < rem:
                capacity = (run.dim, tau, run.ritz_rho())
        c_end = run.c.copy()
        amp = run.amp
        if not run.full and _SPREAD_LIMIT * run.spread(c_end) > tol:
            # The incomplete basis combines its vectors with cancellation:
            # rounding would exceed tol.  This step and all later ones get
            # full orthogonalisation.
            run.window = run.maxdim + 1
            run.full = True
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
        nxt = run.combine(c_end, beta, free)
        beta = _check_state(space, nxt, end * report)
        info["error"] += (g * tol * tau / total) if g < float("inf") else 0.0
        if run.hermitian:
            # Rounding: the products and the small problem commit a few
            # eps tau ||A|| (phases of the Ritz values, the recurrence).
            info["error"] += ROUNDING * (end - r) * run.anorm
        else:
            # Rounding: the small exponential of a non-normal H_m is exact
            # to about eps ||tau H_m|| only (its dominant eigenvalue drifts
            # by that much, whatever the scaling, squaring or splitting),
            # amplified by the step as perturbations are.
            info["error"] += _EPS * (end - r) * run.anorm * amp
        while pending < order.size and radii[order[pending]] <= end:
            _put(space, outputs, order[pending], nxt)
            pending += 1
        w = nxt
        run.accepted(end - r, amp)
        r = end
        steps += 1
        info["accepted"] += 1
        info["time"] = r * report
        if callback is not None:
            callback(steps, r * report)
    info["time"] = total * report
    return info
