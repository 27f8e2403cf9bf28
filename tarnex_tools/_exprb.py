"""Adaptive exponential Rosenbrock integrators as SciPy OdeSolver classes.

Each step linearises y' = F(t, y) at (t_n, y_n): J = dF/dy, v = dF/dt, and
the remainder g(t, y) = F(t, y) - J y - v t, whose derivative vanishes at
(t_n, y_n).  The stages differ from the linearised flow only by
D_i = g(t_n + c_i h, U_i) - g(t_n, y_n) = O(h^2), weighted by phi-functions
of h J: every phi-function product of a stage is one `phi_multiply` run
with the stage's vectors stacked as the rows of U.
"""
from __future__ import division

import warnings

import numpy as np
import scipy.sparse
import scipy.sparse.linalg
from scipy.integrate import DenseOutput, OdeSolver

from ._calls import ToleranceWarning

EPS = np.finfo(float).eps
SAFETY = 0.9
MIN_FACTOR = 0.2
MAX_FACTOR = 10.0
# relative accuracy asked of the run that gives only the error estimate:
# the step control needs its leading digits, not its last ones
ERROR_RUN_TOL = 1e-3


def _rms(x):
    return np.linalg.norm(x) / x.size ** 0.5


class _Runner(object):
    """The phi-function runs over one Jacobian, w(t) = sum_k t^k phi_k(t J) u_k,
    from a Propagator prepared once for it."""

    def __init__(self, J, hermitian, workers, norm=None):
        from ._propagator import Propagator
        self._P = Propagator(J, hermitian=hermitian, workers=workers, markov=False, norm=norm)
        self.anorm = self._P.anorm

    def __call__(self, U, t, tol):
        # A tol below the run's rounding floor is raised to it with a
        # warning, which would come at every step: the step control judges
        # the result instead
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ToleranceWarning)
            return self._P.phi(U, t, tol=tol)


def _jacobian_operator(J, n, what):
    """J as an operator phi_multiply takes and a product J @ x: a CSR
    matrix, a 2-D array or a LinearOperator, checked for its shape and,
    when it has entries, that they are finite."""
    if isinstance(J, scipy.sparse.linalg.LinearOperator) and not scipy.sparse.issparse(J):
        if J.shape != (n, n):
            raise ValueError("%s has shape %s, not (%d, %d)" % (what, J.shape, n, n))
        return J, J.matvec, True
    if scipy.sparse.issparse(J):
        J = scipy.sparse.csr_matrix(J)
        data = J.data
    else:
        given = type(J).__name__
        J = np.asarray(J)
        if J.dtype.kind not in "biufc":
            raise ValueError("%s must be a sparse matrix, a 2-D array or a LinearOperator, "
                             "not %s" % (what, given))
        J = J.astype(np.complex128 if J.dtype.kind == "c" else np.float64)
        data = J
    if J.shape != (n, n):
        raise ValueError("%s has shape %s, not (%d, %d)" % (what, J.shape, n, n))
    return J, J.dot, bool(np.isfinite(data).all())


class _DifferenceJacobian(scipy.sparse.linalg.LinearOperator):
    """J x by a forward difference of F at (t, y), matrix-free: each
    product is one evaluation of F, with the step sqrt(eps) (1 + ||y||) / ||x||."""

    def __init__(self, fun, t, y, f):
        self._fun, self._t, self._y, self._f = fun, t, y, f
        self._ynorm = np.linalg.norm(y)
        super(_DifferenceJacobian, self).__init__(y.dtype, (y.size, y.size))

    def _matvec(self, x):
        x = np.asarray(x).reshape(-1)
        xnorm = np.linalg.norm(x)
        if xnorm == 0:
            return np.zeros(self.shape[0], dtype=np.result_type(self.dtype, x.dtype))
        delta = EPS ** 0.5 * (1.0 + self._ynorm) / xnorm
        return (self._fun(self._t, self._y + delta * x) - self._f) / delta


def _is_function(jac):
    """Whether jac is jac(t, y) rather than a constant (a LinearOperator is
    callable too: it is a constant)."""
    return callable(jac) and not isinstance(jac, scipy.sparse.linalg.LinearOperator)


def _initial_step(fun, t0, y0, f0, t_bound, max_step, direction, order, rtol, atol):
    """A first step from the sizes of y0, f0 and a difference of f
    (E. Hairer, S. P. Norsett, G. Wanner, Solving Ordinary Differential
    Equations I, Sec. II.4), within the interval and max_step."""
    interval = abs(t_bound - t0)
    if interval == 0 or y0.size == 0:
        return interval
    scale = atol + np.abs(y0) * rtol
    d0, d1 = _rms(y0 / scale), _rms(f0 / scale)
    if not (np.isfinite(d0) and np.isfinite(d1)):
        return min(1e-6, interval, max_step)
    h0 = 1e-6 if d0 < 1e-5 or d1 < 1e-5 else 0.01 * d0 / d1
    h0 = min(h0, interval, max_step)
    f1 = fun(t0 + direction * h0, y0 + direction * h0 * f0)
    d2 = _rms((f1 - f0) / scale) / h0
    if not np.isfinite(d2):
        return h0
    if d1 <= 1e-15 and d2 <= 1e-15:
        h1 = max(1e-6, h0 * 1e-3)
    else:
        h1 = (0.01 / max(d1, d2)) ** (1.0 / (order + 1))
    return min(100 * h0, h1, interval, max_step)


class _ExpRB(OdeSolver):
    __doc__ = None
    order = None
    error_estimator_order = None

    def __init__(self, fun, t0, y0, t_bound, max_step=np.inf, rtol=1e-3, atol=1e-6,
                 jac=None, first_step=None, vectorized=False, workers=1, phi_tol=None,
                 **extraneous):
        if extraneous:
            warnings.warn("The following arguments have no effect for a chosen solver: %s."
                          % ", ".join("`%s`" % x for x in sorted(extraneous)), stacklevel=3)
        super(_ExpRB, self).__init__(fun, t0, y0, t_bound, vectorized, support_complex=True)
        self.y_old = None
        if not max_step > 0:
            raise ValueError("`max_step` must be positive.")
        self.max_step = max_step
        rtol = np.asarray(rtol, dtype=float)
        if np.any(rtol < 100 * EPS):
            warnings.warn("At least one element of `rtol` is too small. Setting "
                          "`rtol = np.maximum(rtol, %r)`." % (100 * EPS), stacklevel=3)
            rtol = np.maximum(rtol, 100 * EPS)
        atol = np.asarray(atol, dtype=float)
        if atol.ndim > 0 and atol.shape != (self.n,):
            raise ValueError("`atol` has wrong shape.")
        if np.any(atol < 0):
            raise ValueError("`atol` must be positive.")
        self.rtol, self.atol = rtol, atol
        if phi_tol is None:
            phi_tol = float(min(1e-6, max(1e-12, 1e-2 * np.min(rtol))))
        elif not 0 < phi_tol < 1:
            raise ValueError("`phi_tol` must be in (0, 1), not %r" % (phi_tol,))
        self.phi_tol = phi_tol
        self.workers = workers
        self.nrejected = 0
        self._jac_source = jac
        self._runner = None
        self._constant_runner = None
        self._difference_norm = None
        self.f = self.fun(self.t, self.y)
        if jac is not None and not _is_function(jac):
            # a constant Jacobian: checked, and prepared once for every step
            J, product, finite = _jacobian_operator(jac, self.n, "jac")
            if not finite:
                raise ValueError("jac has non-finite entries")
            self._J, self._Jv = J, product
        if first_step is None:
            self.h_abs = _initial_step(self.fun, self.t, self.y, self.f, self.t_bound,
                                       self.max_step, self.direction,
                                       self.error_estimator_order, self.rtol, self.atol)
        else:
            if not first_step > 0:
                raise ValueError("`first_step` must be positive.")
            if first_step > abs(t_bound - t0):
                raise ValueError("`first_step` exceeds bounds.")
            self.h_abs = first_step

    def _linearise(self):
        """J, J @ x, the runner of the phi-functions, and dF/dt at (t, y).
        Returns a message when jac gives non-finite entries, else None."""
        t, y, f = self.t, self.y, self.f
        jac = self._jac_source
        if jac is None:
            J = _DifferenceJacobian(self.fun, t, y, f)
            self._Jv = J.matvec
            # ||J|| estimated by products (evaluations of fun) at the first
            # step only; later steps start from it, and the runs raise it
            # where their bases show more
            self._runner = _Runner(J, False, self.workers, norm=self._difference_norm)
            self._difference_norm = self._runner.anorm
        elif _is_function(jac):
            self.njev += 1
            J, self._Jv, finite = _jacobian_operator(jac(t, y), self.n, "jac(t, y)")
            if not finite:
                return "jac(t, y) returned non-finite entries at t = %r." % (t,)
            self._runner = _Runner(J, None, self.workers)
        else:
            if self._constant_runner is None:
                self._constant_runner = _Runner(self._J, None, self.workers)
            self._runner = self._constant_runner
        # dF/dt by a difference within the interval: exactly zero when F
        # does not depend on t
        delta = EPS ** 0.5 * max(1.0, abs(t))
        if self.direction * (t + self.direction * delta - self.t_bound) > 0:
            delta = -delta
        td = t + self.direction * delta
        self._dfdt = (self.fun(td, y) - f) / (td - t)
        return None

    def _step_impl(self):
        t, y, f = self.t, self.y, self.f
        min_step = 10 * abs(np.nextafter(t, self.direction * np.inf) - t)
        h_abs = min(max(self.h_abs, min_step), self.max_step)
        message = self._linearise()
        if message is not None:
            return False, message
        exponent = -1.0 / (self.error_estimator_order + 1)
        rejected = False
        nonfinite = False
        while True:
            if h_abs < min_step:
                message = self.TOO_SMALL_STEP
                if nonfinite:
                    message += (" The step met non-finite values of fun (or of the stages) "
                                "at t = %r." % (t,))
                return False, message
            h = h_abs * self.direction
            t_new = t + h
            if self.direction * (t_new - self.t_bound) > 0:
                t_new = self.t_bound
            h = t_new - t
            h_abs = abs(h)
            y_new, err = self._attempt(t, y, f, h)
            error_norm = np.inf
            if y_new is not None:
                scale = self.atol + np.maximum(np.abs(y), np.abs(y_new)) * self.rtol
                error_norm = _rms(err / scale)
            if error_norm < 1:
                f_new = self.fun(t_new, y_new)
                if np.isfinite(f_new).all():
                    break
                error_norm = np.nan
            if not error_norm < np.inf:
                nonfinite = True
                h_abs *= MIN_FACTOR
            else:
                h_abs *= max(MIN_FACTOR, SAFETY * error_norm ** exponent)
            rejected = True
            self.nrejected += 1
        if error_norm == 0:
            factor = MAX_FACTOR
        else:
            factor = min(MAX_FACTOR, SAFETY * error_norm ** exponent)
        if rejected:
            factor = min(1.0, factor)
        self.h_abs = h_abs * factor
        self.y_old, self.f_old = y, f
        self.t, self.y, self.f = t_new, y_new, f_new
        return True, None

    def _phi(self, rows, t, tol=None):
        """sum_k t^k phi_k(t J) u_k of the rows u_k, or None when a row is
        not finite (phi_multiply refuses those) or the result is not."""
        U = np.array(rows)
        if not np.isfinite(U).all():
            return None
        w = self._runner(U, t, self.phi_tol if tol is None else tol)
        return w if np.isfinite(w).all() else None

    def _remainder(self, t, y, f, c, h, step):
        """D = F(t + c h, y + step) - F(t, y) - J step - c h dF/dt, or None."""
        if not np.isfinite(step).all():
            return None
        Fc = self.fun(t + c * h, y + step)
        return Fc - f - self._Jv(step) - (c * h) * self._dfdt

    def _dense_output_impl(self):
        return HermiteDenseOutput(self.t_old, self.t, self.y_old, self.y, self.f_old, self.f)


def _zeros(y, k):
    return [np.zeros_like(y)] * k


class ExpRB32(_ExpRB):
    """Exponential Rosenbrock method of order 3 with an embedded order 2.

    A `scipy.integrate.OdeSolver` for
    ``solve_ivp(fun, t_span, y0, method=ExpRB32, ...)``, for stiff problems
    whose stiffness lies in the Jacobian: each step takes phi-functions of
    h J by `phi_multiply` and needs no linear solves.  The scheme (Hochbruck,
    Ostermann and Schweitzer [1]_) is, with F_n = F(t_n, y_n), J and
    v = dF/dt at (t_n, y_n) and z = h J,

    U_2 = y_n + h phi_1(z) F_n + h^2 phi_2(z) v,

    y_{n+1} = U_2 + 2 h phi_3(z) D_2,
    D_2 = F(t_n + h, U_2) - F_n - J (U_2 - y_n) - h v,

    and the second-order U_2 (exponential Rosenbrock-Euler) is the
    embedded solution: the error estimate is 2 h phi_3(z) D_2 itself.  A
    step makes two runs of `phi_multiply` (with the rows F_n, v, and then
    the row 2 D_2 / h^2), two evaluations of F and one of dF/dt (a forward
    difference in t: exactly zero when F does not depend on t), and one
    product J x.  The method is exact for y' = A y + b, with A and b
    constant.

    Parameters
    ----------
    fun : callable
        ``fun(t, y)``, the right-hand side, as for SciPy's solvers.
    t0 : float
        The initial time.
    y0 : array_like, shape (n,)
        The initial state, real or complex.
    t_bound : float
        The boundary time: the integration stops there.
    max_step : float, optional
        The largest step (default: unbounded).
    rtol, atol : float and float or array_like, optional
        The relative and absolute tolerances of the local error, as for
        SciPy's solvers (defaults 1e-3 and 1e-6): a step is accepted when
        the RMS norm of err / (atol + max(|y_n|, |y_{n+1}|) rtol) is below 1.
    jac : sparse matrix, 2-D array, LinearOperator, callable or None, optional
        The Jacobian dF/dy: a constant matrix or LinearOperator (prepared
        once for every step), or ``jac(t, y)`` returning one of these (once
        per step, counted by ``njev``).  None (default): the products J x
        by a forward difference of `fun`, matrix-free, each an evaluation
        of `fun` (counted by ``nfev``; ``njev`` stays 0).
    first_step : float or None, optional
        The first step to try; None (default): chosen from y0, F(t0, y0)
        and one more evaluation of F.
    vectorized : bool, optional
        As for SciPy's solvers: `fun` is called with one state at a time.
    workers : int, optional
        The threads of the phi-function runs, passed on to `phi_multiply`
        (default 1).
    phi_tol : float or None, optional
        The tolerance of the phi-function runs, relative to each result's
        norm; None (default): min(1e-6, max(1e-12, rtol / 100)).

    Attributes
    ----------
    nrejected : int
        The steps rejected so far (by the error test, or for non-finite
        values of `fun`).

    Notes
    -----
    The step control is that of SciPy's embedded Runge-Kutta methods:
    safety factor 0.9, step changes within [0.2, 10] (no increase right
    after a rejection), the exponent -1 / (q + 1) of the estimate's order
    q; a first step as for those.  A step whose stages or result are not
    finite is retried with a fifth of it; when the step falls below the
    spacing of the numbers at t, the solver fails (``status = -1`` in
    `solve_ivp`) with a message that says so.  An exception that `fun` or
    `jac` raises propagates, as with SciPy's own solvers.  The dense
    output is the cubic Hermite interpolant of y and F at both ends of
    each step, of order 3.

    References
    ----------
    .. [1] M. Hochbruck, A. Ostermann and J. Schweitzer, "Exponential
       Rosenbrock-type methods", SIAM J. Numer. Anal. 47 (2009), 786-803.

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.sparse as sp
    >>> from scipy.integrate import solve_ivp
    >>> import tarnex_tools as tt
    >>> n = 50
    >>> L = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1],
    ...              format="csr") * (n + 1) ** 2
    >>> x = np.arange(1, n + 1) / (n + 1.0)
    >>> sol = solve_ivp(lambda t, y: L @ y + np.sin(y), (0, 1), np.sin(np.pi * x),
    ...                 method=tt.ExpRB32, jac=lambda t, y: L + sp.diags(np.cos(y)))
    >>> sol.status, sol.y.shape[0]
    (0, 50)
    """
    order = 3
    error_estimator_order = 2

    def _attempt(self, t, y, f, h):
        v = self._dfdt
        k = self._phi([np.zeros_like(y), f, v], h)
        if k is None:
            return None, None
        D2 = self._remainder(t, y, f, 1.0, h, k)
        if D2 is None:
            return None, None
        e = self._phi(_zeros(y, 3) + [2.0 * D2 / h ** 2], h)
        if e is None:
            return None, None
        return y + k + e, e


class ExpRB43(_ExpRB):
    """Exponential Rosenbrock method of order 4 with an embedded order 3.

    A `scipy.integrate.OdeSolver` for
    ``solve_ivp(fun, t_span, y0, method=ExpRB43, ...)``; the parameters,
    the step control and the outputs are those of `ExpRB32`.  The scheme
    (Hochbruck, Ostermann and Schweitzer [1]_), with F_n, J, v = dF/dt at
    (t_n, y_n), z = h J and D_i = F(t_n + c_i h, U_i) - F_n - J (U_i - y_n)
    - c_i h v, c_2 = 1/2, c_3 = 1:

    U_2 = y_n + (h/2) phi_1(z/2) F_n + (h/2)^2 phi_2(z/2) v,

    U_3 = y_n + h phi_1(z) F_n + h^2 phi_2(z) v + h phi_1(z) D_2,

    y_{n+1} = y_n + h phi_1(z) F_n + h^2 phi_2(z) v
    + h (16 phi_3(z) - 48 phi_4(z)) D_2 + h (12 phi_4(z) - 2 phi_3(z)) D_3.

    The embedded solution of order 3 drops the phi_4 terms; the error
    estimate is their sum, 12 h phi_4(z) (D_3 - 4 D_2).  A step makes four
    runs of `phi_multiply`: one for both times h/2 and h of the first
    stage, one for phi_1(z) D_2, one for the combination of y_{n+1}, and
    one for the estimate (a phi_4 product of another vector than those of
    y_{n+1}, at the tolerance 1e-3, which the step control needs), three
    evaluations of F, one of dF/dt, and two products J x.

    References
    ----------
    .. [1] M. Hochbruck, A. Ostermann and J. Schweitzer, "Exponential
       Rosenbrock-type methods", SIAM J. Numer. Anal. 47 (2009), 786-803.

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.sparse as sp
    >>> from scipy.integrate import solve_ivp
    >>> import tarnex_tools as tt
    >>> n = 50
    >>> L = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1],
    ...              format="csr") * (n + 1) ** 2
    >>> x = np.arange(1, n + 1) / (n + 1.0)
    >>> sol = solve_ivp(lambda t, y: L @ y - y ** 3, (0, 1), np.sin(np.pi * x),
    ...                 method=tt.ExpRB43, jac=lambda t, y: L - sp.diags(3 * y ** 2),
    ...                 rtol=1e-6, atol=1e-9, dense_output=True)
    >>> sol.status, sol.sol(0.5).shape
    (0, (50,))
    """
    order = 4
    error_estimator_order = 3

    def _attempt(self, t, y, f, h):
        zero = np.zeros_like(y)
        v = self._dfdt
        K = self._phi([zero, f, v], np.array([h / 2.0, h]))
        if K is None:
            return None, None
        k_half, k1 = K[0], K[1]
        D2 = self._remainder(t, y, f, 0.5, h, k_half)
        if D2 is None:
            return None, None
        k2 = self._phi([zero, D2], h)
        if k2 is None:
            return None, None
        D3 = self._remainder(t, y, f, 1.0, h, k1 + k2)
        if D3 is None:
            return None, None
        u4 = (12.0 * D3 - 48.0 * D2) / h ** 3
        w = self._phi([zero, zero, zero, (16.0 * D2 - 2.0 * D3) / h ** 2, u4], h)
        if w is None:
            return None, None
        e = self._phi([zero, zero, zero, zero, u4], h, tol=max(self.phi_tol, ERROR_RUN_TOL))
        if e is None:
            return None, None
        return y + k1 + w, e


class HermiteDenseOutput(DenseOutput):
    """The cubic Hermite interpolant of y and y' = F at both ends of a
    step, of order 3 (its error is O(h^4))."""

    def __init__(self, t_old, t, y_old, y, f_old, f):
        super(HermiteDenseOutput, self).__init__(t_old, t)
        self.h = t - t_old
        self.y_old, self.y_new = y_old, y
        self.f_old, self.f_new = f_old, f

    def _call_impl(self, t):
        x = (np.asarray(t, dtype=float) - self.t_old) / self.h
        if x.ndim == 1:
            x = x[np.newaxis, :]
            y0, y1 = self.y_old[:, None], self.y_new[:, None]
            f0, f1 = self.f_old[:, None], self.f_new[:, None]
        else:
            y0, y1, f0, f1 = self.y_old, self.y_new, self.f_old, self.f_new
        x2 = x * x
        x3 = x2 * x
        h = self.h
        return ((2 * x3 - 3 * x2 + 1) * y0 + (-2 * x3 + 3 * x2) * y1
                + h * ((x3 - 2 * x2 + x) * f0 + (x3 - x2) * f1))
