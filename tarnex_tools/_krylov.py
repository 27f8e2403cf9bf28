"""exp(t A) v by Krylov steps with adaptive step sizes.

Each step builds a Krylov basis V_m of {w, A w, ..., A^(m-1) w} for the
current state w (Lanczos for Hermitian A, Arnoldi otherwise), with the
relation A V_m = V_m H_m + h v_(m+1) e_m^T, and advances
    w <- |w| (V_m c + c_(m) v_(m+1)),
the corrected approximation, where c is the first column of exp(tau M) for
the augmented matrix
    M = [[H_m, 0, 0], [h e_m^T, 0, 0], [0, a, 0]]   (order m + 2, a = ||A||);
its two extra entries are tau h e_m^T phi_1(tau H_m) e_1 and
tau^2 h a e_m^T phi_2(tau H_m) e_1, the leading terms of the error series.
They give the a-posteriori estimate held under tol * |w| * tau / |t| per
step; the step size follows from the estimate's observed order in tau,
and a basis with slack is reused for a longer step.  exp(tau M) comes from
zgpadm_ (Pade degree 6) in a workspace prepared once.

The inner loops run on preallocated Fortran-ordered arrays: the product
writes straight into the next basis column, and the orthogonalisation is
BLAS-1 (Lanczos, and Arnoldi over a short window of previous columns) or
BLAS-2 (Arnoldi over the whole basis), all through scipy.linalg.blas on
column views, without copies.
"""
import math

import numpy as np
import scipy.linalg.blas as blas
import scipy.linalg.lapack as lapack

import tarnex

from . import _store
from ._compat import is_number, keyword_only
from ._pade import Pade

# Largest basis per step.  The cost of a step is about m products plus one
# or two exponentials of order m + 2 (O(m^3)); these sizes balance the two
# for stores of some 10^4 rows and 5 * 10^4 entries.
MAXDIM_HERMITIAN = 80
MAXDIM_GENERAL = 64
# Arnoldi orthogonalises each new vector against the last WINDOW basis
# vectors only when the order is large (incomplete orthogonalisation: the
# Arnoldi relation, and with it the error estimate, still holds); small
# problems get full orthogonalisation.  Windows up to SHORT_WINDOW use
# BLAS-1 calls, which beat BLAS-2 at such widths.
WINDOW = 3
SHORT_WINDOW = 4
FULL_ORTHOGONALISATION_BELOW = 2000
_SAFETY = 0.9
# A new basis vector shorter than _TINY ||A|| marks an invariant subspace.
_TINY = 1e-15
# Unnormalised Lanczos columns keep their norms within (1/R, R).
_SCALE_RANGE = 1e50
_LONGEST = 1e6
# Largest rounding error, in units of tol, allowed when the incomplete basis
# combines its vectors (sum |c_i| eps for unit vectors v_i).
_SPREAD_LIMIT = 100.0
_EPS = np.finfo(float).eps
_MAX_REJECTIONS = 30
# A step is lengthened on the same basis only for a gain of 15 % or more:
# each trial costs an exponential of the basis order, some ten products.
_BRACKET = 1.15

_zdotc = blas.zdotc
_zaxpy = blas.zaxpy
_zgemv = blas.zgemv
_nrm2 = blas.dznrm2
_zdscal = blas.zdscal
_dsterf = lapack.dsterf


def _fast_norm(u):
    return math.sqrt(_zdotc(u, u).real)


def _times(t):
    """(radii, direction, scalar): the times as r_k * direction, r_k >= 0."""
    scalar = np.ndim(t) == 0
    if scalar and not (is_number(t) or isinstance(t, np.ndarray)):
        raise TypeError("t must be a number or a 1-D array of numbers, not %s" % type(t).__name__)
    ts = np.asarray(t)
    if ts.dtype.kind not in "biufc":
        raise TypeError("t must hold numbers, not %s" % ts.dtype)
    if ts.ndim > 1:
        raise ValueError("t must be a number or a 1-D array, not %d-D" % ts.ndim)
    ts = ts.astype(np.complex128).reshape(-1)
    if not np.isfinite(ts).all():
        raise ValueError("t must be finite")
    radii = np.abs(ts)
    direction = 1.0 + 0j
    nonzero = radii > 0
    if nonzero.any():
        k = int(np.argmax(radii))
        direction = ts[k] / radii[k]
        dirs = ts[nonzero] / radii[nonzero]
        if np.abs(dirs - direction).max() > 1e-12:
            raise ValueError("the times must lie on one ray from 0 (all t_k = r_k * d with "
                             "r_k >= 0 and one direction d)")
    return radii, direction, scalar


def _norm_bound(m, hermitian):
    """sqrt(||A||_1 ||A||_inf), an upper bound of the spectral norm (for
    Hermitian A the two norms are equal)."""
    if m.nnz == 0:
        return 0.0
    n = m.shape[0]
    moduli = np.abs(m.data)
    col_sums = np.bincount(m.indices, weights=moduli, minlength=n)
    if hermitian:
        return float(col_sums.max())
    rows = np.repeat(np.arange(n), np.diff(m.indptr))
    row_sums = np.bincount(rows, weights=moduli, minlength=n)
    return math.sqrt(float(col_sums.max())) * math.sqrt(float(row_sums.max()))


def _is_hermitian(m):
    """A == A^H entry by entry, for a CSR matrix with sorted indices."""
    h = m.conj().T.tocsr()
    h.sort_indices()
    if np.array_equal(m.indptr, h.indptr) and np.array_equal(m.indices, h.indices):
        return bool(np.array_equal(m.data, h.data))
    return (m != h).nnz == 0  # explicit zeros make the patterns differ


class _Workspace(object):
    """The arrays of one run: basis V (n x (maxdim + 1), Fortran order, and
    its column views), Hessenberg H and the prepared exponential."""

    def __init__(self, n, maxdim):
        self.key = (n, maxdim)
        self.V = np.empty((n, maxdim + 1), dtype=np.complex128, order="F")
        self.H = np.zeros((maxdim + 1, maxdim + 1), dtype=np.complex128, order="F")
        self.cols = [self.V[:, j] for j in range(maxdim + 1)]
        self.scale = np.ones(maxdim + 1)
        self.pade = Pade(maxdim + 2)


# The last run's workspace, kept for the next run of the same size: a fresh
# basis of some 10 MB costs page faults worth several products.  A run takes
# it out of the list, so concurrent runs never share one.
_spare = []


def _take_workspace(n, maxdim):
    try:
        ws = _spare.pop()
    except IndexError:
        ws = None
    if ws is None or ws.key != (n, maxdim):
        ws = _Workspace(n, maxdim)
    return ws


def _give_back(ws):
    del _spare[:]
    _spare.append(ws)


class _Basis(object):
    """Krylov basis V and Hessenberg H (in a _Workspace) of one step."""

    def __init__(self, ws, product, hermitian, window, anorm):
        self.V = ws.V
        self.H = ws.H
        self.cols = ws.cols
        self.n, self.maxdim = ws.key
        self.product = product
        self.hermitian = hermitian
        self.window = window
        self.tiny = anorm * _TINY
        self.steps = 0  # bases started
        # Column j holds scale[j] v_j: Lanczos leaves its vectors
        # unnormalised (one pass less per step) while the scales stay
        # within _SCALE_RANGE.
        self.scale = ws.scale
        # |u| as sqrt(u^H u) is a third of dznrm2's cost; with ||A|| and
        # the scales in range its squares neither overflow nor underflow.
        moderate = 1.0 / _SCALE_RANGE < anorm < _SCALE_RANGE
        self.norm = _fast_norm if moderate else _nrm2

    def start(self, w, beta):
        if self.hermitian and 1.0 / _SCALE_RANGE < beta < _SCALE_RANGE:
            self.V[:, 0] = w
            self.scale[0] = beta
        else:
            np.multiply(w, 1.0 / beta, out=self.V[:, 0])
            self.scale[...] = 1.0  # Arnoldi keeps every column normalised
        self.H[...] = 0.0
        self.dim = 0
        self.exact = False
        self.steps += 1

    def extend(self, upto):
        """Grows the basis to `upto` vectors (fewer on an invariant subspace)."""
        if self.hermitian:
            self._lanczos(upto)
        else:
            self._arnoldi(upto)
        j = self.dim
        if not np.isfinite(self.H[:j + 1, :j]).all():
            raise FloatingPointError("the Krylov basis overflowed (non-finite Hessenberg entries)")

    def _lanczos(self, upto):
        """Lanczos, no reorthogonalisation, on unnormalised columns
        u_j = s_j v_j: with u = A u_j, alpha_j = u_j^H u / s_j^2 (real) and
        u - (s_j beta_j / s_(j-1)) u_(j-1) - alpha_j u_j = s_j beta_(j+1) v_(j+1).
        The scale s_(j+1) is the norm of that vector while it lies within
        _SCALE_RANGE; outside, the vector is normalised."""
        cols, H, product, scale = self.cols, self.H, self.product, self.scale
        norm_of, tiny, n = self.norm, self.tiny, self.n
        low, high = 1.0 / _SCALE_RANGE, _SCALE_RANGE
        j = self.dim
        s_j = float(scale[j])
        s_prev = float(scale[j - 1]) if j > 0 else 1.0
        beta_j = float(H[j, j - 1].real) if j > 0 else 0.0
        while j < upto:
            v = cols[j]
            u = cols[j + 1]
            product(v, u)
            alpha = _zdotc(v, u).real / (s_j * s_j)
            if j > 0:
                _zaxpy(cols[j - 1], u, a=-(s_j * beta_j / s_prev))
            _zaxpy(v, u, a=-alpha)
            H[j, j] = alpha
            norm = norm_of(u)
            beta = norm / s_j
            j += 1
            if not beta > tiny or j == n:
                # Invariant subspace (or the whole space): the projection is exact.
                self.exact = True
                break
            H[j, j - 1] = beta
            H[j - 1, j] = beta
            if not low < norm < high:
                _zdscal(1.0 / norm, u, overwrite_x=1)
                norm = 1.0
            scale[j] = norm
            s_prev, s_j, beta_j = s_j, norm, beta
        self.dim = j

    def _arnoldi(self, upto):
        """Arnoldi on normalised columns, orthogonalising against the last
        `window` of them."""
        cols, H, product, window = self.cols, self.H, self.product, self.window
        j = self.dim
        while j < upto:
            u = cols[j + 1]
            product(cols[j], u)
            lo = max(0, j + 1 - window)
            if window <= SHORT_WINDOW:
                # Incomplete orthogonalisation, modified Gram-Schmidt over
                # the window: BLAS-1, cheaper than BLAS-2 at this width.
                for i in range(lo, j + 1):
                    hij = _zdotc(cols[i], u)
                    _zaxpy(cols[i], u, a=-hij)
                    H[i, j] = hij
            else:
                # Classical Gram-Schmidt, twice, against the whole window.
                W = self.V[:, lo:j + 1]
                h = _zgemv(1.0, W, u, trans=2)
                _zgemv(-1.0, W, h, beta=1.0, y=u, overwrite_y=1)
                h2 = _zgemv(1.0, W, u, trans=2)
                _zgemv(-1.0, W, h2, beta=1.0, y=u, overwrite_y=1)
                H[lo:j + 1, j] = h + h2
            s = self.norm(u)
            j += 1
            if not s > self.tiny or (j == self.n and window >= self.n):
                # Invariant subspace: the projection is exact.
                self.exact = True
                break
            H[j, j - 1] = s
            _zdscal(1.0 / s, u, overwrite_x=1)
        self.dim = j


def _fill_augmented(pade, basis, direction, anorm):
    """Writes [[d H_m, 0, 0], [d h e_m^T, 0, 0], [0, a, 0]] into pade.h.

    d is the direction of the times, a = ||A|| (bound): it keeps the
    entries of one magnitude, so that zgpadm_'s scaling follows H_m and the
    last entry of exp(tau M) e_1 is tau^2 h ||A|| e_m^T phi_2 e_1.
    """
    m = basis.dim
    h = pade.h
    size = m if basis.exact else m + 2
    h[:size, :size] = 0.0
    np.multiply(basis.H[:m, :m], direction, out=h[:m, :m])
    if not basis.exact:
        h[m, m - 1] = direction * basis.H[m, m - 1]
        h[m + 1, m] = anorm
    return size


def _estimate(c, m, exact):
    """Error estimate of the corrected step relative to |w|, from
    exp(tau M) e_1 = c.

    e1 = |c_m| is the first term of the error series, e2 = |c_(m+1)| (with
    ||A v_(m+1)|| <= ||A||) the second: while the series falls fast the
    second bounds the error of the corrected step.
    """
    if exact:
        return 0.0
    e1 = abs(c[m])
    e2 = abs(c[m + 1])
    if e1 > 10.0 * e2:
        return e2
    return max(e1, e2)


def _advance(basis, c, beta, out):
    """out <- beta * (V_m c[:m] + c[m] v_(m+1)) (the latter unless exact)."""
    k = basis.dim if basis.exact else basis.dim + 1
    coef = c[:k] * (beta / basis.scale[:k])
    return _zgemv(1.0, basis.V[:, :k], coef, beta=0.0, y=out, overwrite_y=1)


def expm_multiply(A, v, t=1.0, **kwargs):
    """exp(t A) v by Krylov steps with adaptive step sizes.

    Parameters
    ----------
    A : scipy.sparse matrix or array, or 2-D array_like, shape (n, n)
        The matrix.  It is loaded into the store (compressed rows) and every
        product is the module's.
    v : array_like, shape (n,)
        The vector.
    t : number or 1-D array_like of numbers, optional
        The time, real or complex: exp(-i H t) v is
        ``expm_multiply(H, v, -1j * t)``.  An array gives the states at all
        its times from one run; its times must lie on one ray from 0
        (t_k = r_k d with r_k >= 0), in any order.
    tol : float, optional, keyword only
        Tolerance of the error estimate, relative to the norm of the state:
        each step of length tau keeps its estimate under
        ``tol * |w| * tau / max|t|``.  0 < tol < 1; default 1e-12.
    hermitian : bool or None, optional, keyword only
        Whether A is Hermitian (Lanczos) or not (Arnoldi).  None (default)
        compares A with its conjugate transpose, entry by entry.
    callback : callable or None, optional, keyword only
        Called as ``callback(step, time)`` after each accepted step, with
        the step count and the time reached (complex when t is complex).

    Returns
    -------
    y : ndarray, complex128
        exp(t A) v, of shape (n,) for a scalar t, or of shape (len(t), n)
        with row k equal to exp(t[k] A) v.

    Raises
    ------
    TypeError
        For arguments of the wrong kind (A, v or t not numbers, hermitian
        not a bool, callback not callable) and unknown keywords.
    ValueError
        If A is not square or does not fit the store, v has the wrong
        shape, A, v or t are not finite, the times do not lie on one ray,
        or tol is not in (0, 1).
    FloatingPointError
        If the state overflows, or the Krylov basis does, or no step
        length meets tol.

    Notes
    -----
    Saad's Krylov approximation with the corrected step, a Hochbruck-Lubich
    style error estimate from the phi_1 and phi_2 terms of the augmented
    exponential, and step-size control after Niesen and Wright.  Lanczos
    does no reorthogonalisation; Arnoldi uses classical Gram-Schmidt with
    one reorthogonalisation (n < 2000), or modified Gram-Schmidt against
    the last three vectors only (incomplete orthogonalisation, larger n;
    a step whose combination of the basis would lose accuracy to
    cancellation is redone with full orthogonalisation).  At the default
    tol the result is within 1e-10 of exp(t A) v relative to its norm; a
    state that decays by many orders of magnitude keeps rounding errors
    of about 1e-16 times the norms it had before.  The store holds A
    afterwards (compressed rows).
    """
    opts = keyword_only("expm_multiply", kwargs,
                        {"tol": 1e-12, "hermitian": None, "callback": None})
    tol, hermitian, callback = opts["tol"], opts["hermitian"], opts["callback"]
    if not is_number(tol) or isinstance(tol, complex) or np.iscomplexobj(tol):
        raise TypeError("tol must be a real number, not %s" % type(tol).__name__)
    if not 0.0 < tol < 1.0:
        raise ValueError("tol must lie in (0, 1), not %r" % (tol,))
    if hermitian is not None and not isinstance(hermitian, (bool, np.bool_)):
        raise TypeError("hermitian must be True, False or None, not %s"
                        % type(hermitian).__name__)
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable, not %s" % type(callback).__name__)
    radii, direction, scalar = _times(t)
    m = _store.as_square_sparse(A)
    n = m.shape[0]
    if not np.isfinite(m.data).all():
        raise ValueError("A has non-finite entries")
    w0 = np.asarray(v)
    if w0.dtype.kind not in "biufc":
        raise TypeError("v must hold numbers, not %s" % w0.dtype)
    if w0.ndim != 1 or w0.shape[0] != n:
        raise ValueError("v must have shape (%d,), not %s" % (n, w0.shape))
    w0 = np.array(w0, dtype=np.complex128)
    if not np.isfinite(w0).all():
        raise ValueError("v has non-finite entries")
    if hermitian is None:
        hermitian = _is_hermitian(m)
    _store.write(m, "csr")

    result = np.empty((radii.size, n), dtype=np.complex128)
    anorm = _norm_bound(m, hermitian)
    total = float(radii.max()) if radii.size else 0.0
    order = np.argsort(radii, kind="mergesort")
    pending = 0  # outputs in `order` not yet written
    while pending < order.size and radii[order[pending]] == 0.0:
        result[order[pending]] = w0
        pending += 1
    if pending == order.size or n == 0:
        result[order[pending:]] = 0.0 if n == 0 else w0
        return result[0] if scalar else result
    if anorm == 0.0:
        result[order[pending:]] = w0
        return result[0] if scalar else result

    maxdim = min(n, MAXDIM_HERMITIAN if hermitian else MAXDIM_GENERAL)
    window = maxdim + 1 if (hermitian or n < FULL_ORTHOGONALISATION_BELOW) else WINDOW
    ws = _take_workspace(n, maxdim)
    basis = _Basis(ws, tarnex.zgcrsv, hermitian, window, anorm)
    stepper = _Stepper(basis, ws.pade, direction, anorm, max(float(tol), 1e-15), total)
    report_direction = direction.real if direction.imag == 0.0 else direction
    # Steps stay below 10^6 / ||A||, which keeps tau ||M|| far inside the
    # range zgpadm_ can scale.
    longest = _LONGEST / anorm
    overflow = "exp(t A) v overflows: the state is not finite at t = %r"

    w = w0
    w_next = np.empty(n, dtype=np.complex128)
    r = 0.0
    # (basis size, step length, Ritz half width) of the last step limited by tol
    capacity = None
    steps = 0
    while pending < order.size:
        beta = float(_nrm2(w))
        if beta == 0.0:
            result[order[pending:]] = 0.0
            break
        rem = total - r
        basis.start(w, beta)
        if capacity is None:
            # Try the whole remaining time first (up to a length no basis
            # of this size can reach); the checkpoints stop the basis as
            # soon as it suffices.
            tau = min(rem, longest)
            target = min(16, maxdim)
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
        tau, g = stepper.grow(tau, min(target, maxdim))
        if basis.exact:
            tau = min(rem, longest)
            stepper.evaluate(tau)
        elif g > 1.0 or (basis.dim >= maxdim and tau < rem):
            tau = stepper.search(tau, g, min(rem, longest))
            if tau < rem:
                capacity = (basis.dim, tau, stepper.ritz_rho())
        c_end = stepper.c.copy()
        if basis.window <= basis.maxdim and _SPREAD_LIMIT * np.abs(c_end).sum() * _EPS > tol:
            # The incomplete basis combines its vectors with cancellation:
            # rounding would exceed tol.  This step and all later ones get
            # full orthogonalisation.
            basis.window = basis.maxdim + 1
            continue
        # States at the requested times inside this step, then the step's end.
        end = r + tau if tau < rem else total
        if not np.isfinite(c_end).all():
            raise FloatingPointError(overflow % (end * report_direction,))
        if not end > r:
            raise FloatingPointError("the step length fell below the resolution of t")
        while pending < order.size and radii[order[pending]] < end:
            stepper.evaluate(radii[order[pending]] - r)
            _advance(basis, stepper.c, beta, result[order[pending]])
            pending += 1
        w_next = _advance(basis, c_end, beta, w_next)
        if not np.isfinite(_nrm2(w_next)):
            raise FloatingPointError(overflow % (end * report_direction,))
        while pending < order.size and radii[order[pending]] <= end:
            result[order[pending]] = w_next
            pending += 1
        w, w_next = w_next, (w if w is not w0 else np.empty(n, dtype=np.complex128))
        r = end
        steps += 1
        if callback is not None:
            callback(steps, r * report_direction)
    _give_back(ws)
    return result[0] if scalar else result


class _Stepper(object):
    """Error-controlled step lengths on one Krylov basis.

    evaluate(tau) computes c = exp(tau M) e_1 (kept in self.c) and returns
    g = (estimate / |w|) / (tol * tau / total); a step of length tau is
    accepted for g <= 1.  g grows like tau^q; q is measured between
    evaluations on the same basis and carried over to later steps.
    """

    def __init__(self, basis, pade, direction, anorm, tol, total):
        self.basis = basis
        self.pade = pade
        self.direction = direction
        self.anorm = anorm
        self.tol = tol
        self.total = total
        self.order = 0.75 * basis.maxdim
        self._ritz = (None, None, None)  # (H, (step, size), rho) last computed
        self.size = 0
        self.c = None

    def prepare(self):
        self.size = _fill_augmented(self.pade, self.basis, self.direction, self.anorm)

    def evaluate(self, tau):
        c = self.pade.first_column(self.size, tau)
        self.c = c
        err = _estimate(c, self.basis.dim, self.basis.exact)
        return err / (self.tol * (tau / self.total))

    def ritz_rho(self):
        """For oscillatory steps on a Lanczos basis, the half width of the
        Ritz values (a lower bound of the spectral half width rho); None
        otherwise."""
        basis = self.basis
        if not basis.hermitian or self.direction.real != 0.0 or basis.dim < 2:
            return None
        j = basis.dim
        if self._ritz[0] is basis.H and self._ritz[1] == (basis.steps, j):
            return self._ritz[2]
        ritz, info = _dsterf(basis.H[:j, :j].diagonal().real, basis.H[1:j, :j - 1].diagonal().real)
        rho = 0.5 * (ritz[-1] - ritz[0]) if info == 0 else 0.0
        rho = rho if rho > 0 else None
        self._ritz = (basis.H, (basis.steps, j), rho)
        return rho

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
        basis = self.basis
        previous = None
        while True:
            basis.extend(target)
            self.prepare()
            rho = None if basis.exact else self.ritz_rho()
            if rho is not None and tau > self.reach(basis.dim, rho, 4.0):
                if basis.dim < basis.maxdim:
                    x = tau * rho
                    need = int(math.ceil(x + 8.0 * x ** (1.0 / 3.0)))
                    if need > 0.9 * basis.maxdim:
                        need = basis.maxdim
                    target = min(basis.maxdim, max(need, basis.dim + 4))
                    continue
            if rho is not None and basis.dim >= basis.maxdim:
                tau = min(tau, self.reach(basis.dim, rho, 10.0))
            g = self.evaluate(tau)
            if g <= 1.0 or basis.exact or basis.dim >= basis.maxdim:
                return tau, g
            step = max(4, basis.maxdim // 8)
            if previous is not None:
                step = basis.maxdim  # no progress: the whole basis
                if g > 0 and previous[1] > g:
                    rate = (math.log(previous[1]) - math.log(g)) / (basis.dim - previous[0])
                    step = max(2, int(math.ceil(math.log(g) / rate)) + 1)
                # convergence speeds up as the basis grows: at most +50 %
                step = min(step, max(4, basis.dim // 2))
            previous = (basis.dim, g)
            target = min(basis.maxdim, basis.dim + step)

    def _slope(self, t1, g1, t2, g2):
        if g1 > 0 and g2 > 0 and t1 != t2:
            q = math.log(g2 / g1) / math.log(t2 / t1)
            if q > 0.5:
                self.order = min(q, 2.0 * self.basis.maxdim)
        return self.order

    def search(self, tau, g, rem):
        """The longest step <= rem with g <= 1 on this basis, from g(tau).

        Leaves self.c for the step returned.  Predictions from the observed
        order until a length is accepted and a longer one rejected, then
        interpolation in log g against log tau between the two, until
        they are within _BRACKET of each other.
        """
        lo = (tau, g, self.c.copy()) if g <= 1.0 else None  # longest accepted
        hi = None if g <= 1.0 else (tau, g)                 # shortest rejected
        last = (tau, g)
        for _ in range(_MAX_REJECTIONS):
            if lo is not None and (lo[0] >= rem or (hi is not None and hi[0] <= _BRACKET * lo[0])):
                break
            if lo is not None and hi is not None:
                if lo[1] > 0:
                    q = math.log(hi[1] / lo[1]) / math.log(hi[0] / lo[0])
                    trial = lo[0] * (_SAFETY / lo[1]) ** (1.0 / max(q, 0.5))
                else:
                    trial = math.sqrt(lo[0] * hi[0])
                trial = min(max(trial, 1.01 * lo[0]), 0.99 * hi[0])
            elif lo is not None:
                grow = 4.0 if lo[1] <= 0 else (_SAFETY / lo[1]) ** (1.0 / self.order)
                if grow < _BRACKET:
                    break
                trial = min(lo[0] * min(grow, 4.0), rem)
            else:
                shrink = (_SAFETY / hi[1]) ** (1.0 / self.order)
                trial = hi[0] * min(max(shrink, 0.05), 0.8)
            g2 = self.evaluate(trial)
            self._slope(last[0], last[1], trial, g2)
            last = (trial, g2)
            if g2 <= 1.0:
                if lo is None or trial > lo[0]:
                    lo = (trial, g2, self.c.copy())
            elif hi is None or trial < hi[0]:
                hi = (trial, g2)
        if lo is None:
            raise FloatingPointError("no step length meets the tolerance")
        self.c = lo[2]
        return lo[0]
