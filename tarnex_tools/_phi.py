"""w(t) = sum_k t^k phi_k(t A) u_k by the Krylov run of exp(t A) v, over an
augmented space.

For U = [u_0; ...; u_p], powers of two eta and theta, and the operator of
order n + p

    A~ = [[A, eta W], [0, J / theta]],   W = [theta^(p-1) u_p, ..., theta u_2, u_1],

J the p x p shift (ones above the diagonal),

    exp(t A~) [u_0; e_p / eta] = [sum_k t^k phi_k(t A) u_k; exp(t J / theta) e_p / eta]

exactly, for every t: the tail holds (t/theta)^(k-1) / (k-1)! / eta
against u_k, so that the head is driven by sum_k u_k t^(k-1) / (k-1)!,
the ODE whose solution it is.  The Krylov method runs unchanged over
vectors of length n + p whose product is A's own on the head plus one
native update with the rows of U (their weights eta theta^(k-1) in the
coefficients: U is not copied or scaled), and the scaled shift on the
tail; its step control holds the error of the whole augmented state, of
which the head is the result.  theta ~ max|t| keeps the tail within e / eta
(its entries would otherwise grow as t^(p-1), and the small exponentials
of the steps lose digits to that growth); eta keeps the columns of eta W
at most about max(||A||, 1 / theta), so that A~ has about A's norm (no
more steps than A itself needs), and between steps follows the head's
size, so that the tail is about as large as the head (see _Balance): the
error is then relative to the result, also where exp(t A) u_0 decays.
"""
import math

import numpy as np

from . import _arguments, _calls, _krylov
from ._compat import keyword_only, with_signature
from ._space import ArraySpace
from ._threads import one_blas_thread


def scaling(anorm, U, total):
    """(eta, theta): theta a power of two near max|t| (the time scale of
    the tail), eta one such that the columns eta theta^(k-1) u_k of the
    augmented operator are at most about max(||A||, 1 / theta) (both 1
    where there is nothing to balance)."""
    theta = math.ldexp(1.0, int(round(math.log(total, 2)))) if total > 0.0 else 1.0
    norms = [float(np.linalg.norm(U[k])) for k in range(1, U.shape[0])]
    with np.errstate(over="ignore"):
        big = max(u * np.float64(theta) ** k for k, u in enumerate(norms))
        if not big < float("inf"):
            theta = 1.0  # theta^(p-1) overflows: the tail keeps t's scale
            big = max(norms)
    size = max(float(anorm), 1.0 / theta)
    if not (0.0 < big < float("inf") and 0.0 < size / big < float("inf")):
        return 1.0, theta
    return math.ldexp(1.0, int(round(math.log(size / big, 2)))), theta


def _power_of_two(x):
    return math.ldexp(1.0, int(round(math.log(x, 2))))


def augmented_space(base, UT, eta_max, theta):
    """The ArraySpace of A~ over the NumPy space `base` of A: vectors of
    length n + p (UT: the rows of U as the columns of an F-ordered (n,
    p + 1) array of the space's dtype), with `start(w0)` (the first state)
    and `rebalance(x)` (see _Balance)."""
    n, p = base.n, UT.shape[1] - 1
    W = UT[:, 1:]  # u_1..u_p, F-contiguous
    apply_A, maxpy = base.apply, base.vectors.maxpy
    dtype = base.dtype
    powers = theta ** np.arange(p, dtype=np.float64)
    # u_k's coefficient is weights[k - 1] x[n + p - k], weights = eta theta^(k-1)
    weights = eta_max * powers
    shift = 1.0 / theta

    def apply(x, y):
        head = y[:n]
        apply_A(x[:n], head)
        maxpy(head, np.ascontiguousarray(weights * x[:n - 1:-1], dtype=dtype), W, 0, p)
        np.multiply(x[n + 1:], shift, out=y[n:n + p - 1])
        y[n + p - 1] = 0.0

    # a bound for every eta <= eta_max
    columns = math.sqrt(sum((weights[k - 1] * float(np.linalg.norm(UT[:, k]))) ** 2
                            for k in range(1, p + 1)))
    anorm = base.anorm + columns + (shift if p > 1 else 0.0)
    space = ArraySpace(apply, base.vectors, n + p, dtype, anorm, False)
    space.anorm_is_bound = base.anorm_is_bound
    balance = _Balance(base, weights, powers, eta_max)
    space.start, space.rebalance = balance.start, balance.rebalance
    return space


class _Balance(object):
    """eta over the run: the tail, (t/theta)^(k-1) / (k-1)! / eta, as large
    as the head, within eta <= eta_max.

    The step control holds each step's error under tol relative to the
    whole state.  A tail far below the head (a large u_0, a small forcing)
    would take errors large against itself, which the forcing then carries
    into the head for good, also after exp(t A) u_0 has decayed; a tail far
    above it would leave the head the errors of the tail's size.  So
    between steps eta follows the ratio of the two (a power of two: the
    tail is rescaled exactly, and A~ changes by a similarity)."""

    def __init__(self, base, weights, powers, eta_max):
        self.base = base
        self.n = base.n
        self.weights = weights
        self.powers = powers
        self.eta_max = eta_max
        self.eta = eta_max

    def _target(self, head, raw):
        """eta for a head of norm `head` and a tail of norm raw / eta."""
        if not (head > 0.0 and raw > 0.0):
            return self.eta_max
        ratio = raw / head
        if not 0.0 < ratio < float("inf"):
            return self.eta_max
        return min(self.eta_max, _power_of_two(ratio))

    def _set(self, eta):
        self.eta = eta
        np.multiply(self.powers, eta, out=self.weights)

    def start(self, w0):
        """w0 <- [u_0; e_p / eta] (its head set by the caller), eta for u_0."""
        n = self.n
        self._set(self._target(self.base.norm(w0[:n]), 1.0))
        w0[n:] = 0.0
        w0[-1] = 1.0 / self.eta

    def rebalance(self, x):
        """eta for the state x, x's tail rescaled to it; True where x changed."""
        n = self.n
        tail = x[n:]
        eta = self._target(self.base.norm(x[:n]), float(np.linalg.norm(tail)) * self.eta)
        if abs(math.log(eta / self.eta, 2)) < 2.0:
            return False
        tail *= self.eta / eta
        self._set(eta)
        return True


class _Heads(_krylov.Outputs):
    """The heads (first n entries) of the run's states into rows of the
    result."""

    def __init__(self, result, rows, n):
        self.result = result
        self.rows = rows
        self.n = n

    def vector(self, i):
        return None

    def written(self, i, y):
        self.result[self.rows[i]][...] = y[:self.n]


def run(P, U, opts):
    """P.phi(U, t) of a NumPy Propagator P, its keywords checked (`opts`,
    an _arguments.Call)."""
    n = P.shape[0]
    U = _arguments.phi_rows(U, n)
    p = U.shape[0] - 1
    if p == 0 or not U[1:].any():
        # exp(t A) u_0: the propagator's own call
        return P._run(U[0], opts)
    tol, callback = opts["tol"], opts["callback"]
    ts, real_t, scalar = opts["ts"], opts["real"], opts["scalar"]
    real = P.dtype.kind == "f" and U.dtype.kind != "c" and real_t
    dtype = np.dtype(np.float64 if real else np.complex128)
    shape = (n,) if scalar else (ts.size, n)
    result = P._result(opts["out"], shape, dtype)
    if np.may_share_memory(result, U):
        U = U.copy()
    rows = result[np.newaxis] if scalar else result
    if ts.size == 0 or n == 0:
        result[...] = 0.0
        return (result, _krylov.new_info()) if opts["full_output"] else result
    total = float(np.abs(ts).max())
    UT = np.asfortranarray(U.T, dtype=dtype)
    eta, theta = scaling(P.anorm, UT.T, total)
    space = augmented_space(P._space(dtype), UT, eta, theta)
    asked = tol
    tol, floor = _calls.rounding_tol(tol, ts, space.anorm)
    # A Hermitian A's basis has the memory of its Lanczos runs (the
    # augmented operator's Hessenberg matrices are then tridiagonal beyond
    # their first p + 1 columns)
    maxdim = _krylov.basis_size(space.n, space.dtype.itemsize, P.hermitian)
    info = _runs(space, maxdim, UT, ts, real_t, tol, callback, rows)
    if floor is not None:
        info["limited_by_rounding"] = True
    _calls.warn_tolerance(asked, floor, info)
    return (result, info) if opts["full_output"] else result


@one_blas_thread
def _runs(space, maxdim, UT, ts, real_t, tol, callback, rows):
    """One Krylov run over the augmented space for each ray of the times."""
    rays = _arguments.rays(ts, real_t, space.anorm, tol)
    _calls.check_reach(ts, space.anorm)
    n = UT.shape[0]
    ws = _krylov.Workspace(space, maxdim)
    w0 = ws.state  # read before the run writes there
    info = _krylov.new_info()
    info["method"] = ""
    for direction, idx, radii in rays:
        w0[:n] = UT[:, 0]
        space.start(w0)
        part = _krylov.new_info()
        _krylov.propagate(space, w0, radii, direction, tol, _Heads(rows, idx, n),
                          callback=callback, info=part, run=ws)
        _calls.merge_runs(info, part)
    k = int(np.argmax(np.abs(ts)))
    info["time"] = ts[k] if (real_t or ts.dtype.kind == "f") else complex(ts[k])
    info["method"] = info["method"] or "krylov"
    return info


@with_signature(_arguments.signature("A, U, t=%r" % _arguments.T_DEFAULT,
                                    _arguments.PHI_MULTIPLY))
@_arguments.document
def phi_multiply(A, U, t=None, **kwargs):
    """w(t) = sum_{k=0}^{p} t^k phi_k(t A) u_k, from one Krylov run.

    phi_0(z) = exp(z) and phi_{k+1}(z) = (phi_k(z) - 1/k!) / z, so that
    phi_k(0) = 1/k!.  w(t) is the exact solution at t of the linear ODE

        w'(s) = A w(s) + sum_{j>=1} u_j s^(j-1) / (j-1)!,   w(0) = u_0,

    the combination every exponential integrator's stage needs (the
    exponential Euler step of y' = f(y) with Jacobian J, y + h phi_1(h J)
    f(y), is ``phi_multiply(J, [y, f(y) - J @ y], h)``).

    Parameters
    ----------
    A : scipy.sparse matrix or array, 2-D array_like, LinearOperator or Propagator
        The square matrix, as `expm_multiply` takes it.
    U : array_like, shape (p + 1, n)
        The rows u_0, ..., u_p, 0 <= p <= {max_phi_order}.  With p = 0 the
        result is ``expm_multiply(A, U[0], t)``, the same bits.  A U
        without rows is refused (ValueError): there is no u_0.
    t : number or 1-D array_like of numbers, optional
        The time, or times in any order and of both signs (or complex on one
        ray from 0, as for `expm_multiply`), every row from one run per ray.
        Default {default:t}; t = 0 gives u_0.
    tol : float, keyword only
        Tolerance of the error estimate of the whole combination, relative
        to its norm (the step control of `expm_multiply`, over the state of
        the augmented operator, see Notes).  Default {default:tol}.
    hermitian, workers : keyword only
        See `Propagator`.
    out : ndarray, keyword only
        Where the result goes: an array of its shape and dtype.
    callback : callable or None, keyword only
        Called as ``callback(step, time)`` after each accepted step.
    full_output : bool, keyword only
        Also return the dict of `expm_multiply` ("error", "products",
        "accepted", "rejected", "largest_basis", "breakdown", "time",
        "method", "limited_by_rounding").
    method : {"auto", "krylov"}, keyword only
        The method of the run (default {default:method}): Krylov steps.

    Returns
    -------
    w : ndarray
        Shape (n,) for a scalar t, (len(t), n) for a 1-D t, row k the
        combination at t[k].  float64 when A, U and t are real, complex128
        otherwise.
    info : dict
        Only with full_output=True.

    Raises
    ------
    ValueError
        If U is not of shape (p + 1, n) with 0 <= p <= {max_phi_order}, A,
        U or t are not finite, out cannot take the result, or as
        `expm_multiply` raises.
    TypeError
        For arguments of the wrong kind and unknown keywords.

    Notes
    -----
    The run is `expm_multiply`'s, over vectors of length n + p: for
    W = [theta^(p-1) u_p, ..., theta u_2, u_1] and J the p x p shift
    matrix, exp(t [[A, eta W], [0, J / theta]]) [u_0; e_p / eta] holds w(t)
    in its first n entries, for every t, and any eta.  theta, a power of
    two near max|t|, keeps the last p entries within e / eta over the run.
    eta, a power of two, keeps the columns of eta W at most about
    max(||A||, 1 / theta) in norm, so that the augmented operator has about
    A's norm, and between steps follows the size of w (the last p entries
    rescaled exactly), so that the step control, relative to the augmented
    state, is relative to w: also where exp(t A) u_0 decays far below the
    forcing's response.  Where n + p is within one basis (one step), a
    result that decays far below ||u_0|| keeps about eps ||u_0|| / ||w||
    of relative accuracy.  The augmented operator is not
    Hermitian: its steps are Arnoldi's (for a Hermitian A with the basis
    of its Lanczos runs).  A run holds at most 40 vectors of length n + p
    (in memory) beyond A, U and the result, like `expm_multiply`'s.

    Examples
    --------
    The exponential Euler step of y' = A y + b, which is exact for this
    linear problem: y(h) = exp(h A) y0 + h phi_1(h A) b.

    >>> import numpy as np
    >>> import scipy.linalg
    >>> import scipy.sparse as sp
    >>> import tarnex_tools as tt
    >>> n = 50
    >>> A = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1],
    ...              format="csr")
    >>> y0, b = np.ones(n), np.linspace(0, 1, n)
    >>> y = tt.phi_multiply(A, [y0, b], [0.5, 2.0])
    >>> y.shape, y.dtype
    ((2, 50), dtype('float64'))
    >>> Ad = A.toarray()
    >>> exact = scipy.linalg.expm(2 * Ad) @ y0 + np.linalg.solve(Ad, (scipy.linalg.expm(2 * Ad)
    ...                                                          - np.eye(n)) @ b)
    >>> bool(np.linalg.norm(y[1] - exact) < 1e-10 * np.linalg.norm(exact))
    True
    """
    from ._propagator import Propagator
    if isinstance(A, Propagator):
        opts = keyword_only("phi_multiply", kwargs, _arguments.defaults(_arguments.PHI_MULTIPLY))
        prep = dict((k, opts.pop(k)) for k in ("hermitian", "workers"))
        if prep != _arguments.defaults(_arguments.PREPARE[:2]):
            raise TypeError("hermitian and workers belong to the Propagator given as A")
        return A.phi(U, t, **opts)
    opts = keyword_only("phi_multiply", kwargs, _arguments.defaults(_arguments.PHI_MULTIPLY))
    prep = dict((k, opts.pop(k)) for k in ("hermitian", "workers"))
    # the call's arguments are checked before A is prepared
    call = _arguments.phi_options(opts, t, name="phi_multiply")
    P = Propagator(A, **prep)
    return P._backend.phi_run(P, U, call)
