"""Propagator: exp(t A) v prepared once for a matrix, and expm_multiply."""
import math
import numbers
import threading

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

from . import _krylov
from ._compat import is_number, keyword_only, with_signature
from ._operators import estimate_norm, native_operator, norm_bound, is_hermitian, probe
from . import _native
from ._space import ArraySpace
from ._vectors import BlasVectors

try:
    from . import _markov
except ImportError:  # the Markov mode is not built into this tree
    _markov = None

_EPS = np.finfo(float).eps
# How far apart (|d_1 - d_2|) the directions of two times on one ray may
# come out by the rounding of the times and of the directions alone.
_RAY_ROUNDING = 16 * _EPS


# -- arguments ---------------------------------------------------------

def _times(t):
    """(values, real, scalar): t as a 1-D float64 array (real times) or
    complex128 array (complex ones), whether it was real, whether scalar."""
    scalar = np.ndim(t) == 0
    if scalar and not (is_number(t) or isinstance(t, np.ndarray)):
        raise TypeError("t must be a number or a 1-D array of numbers, not %s" % type(t).__name__)
    ts = np.asarray(t)
    if ts.dtype.kind not in "biufc":
        raise TypeError("t must hold numbers, not %s" % ts.dtype)
    if ts.ndim > 1:
        raise ValueError("t must be a number or a 1-D array, not %d-D" % ts.ndim)
    real = ts.dtype.kind != "c"
    ts = ts.astype(np.float64 if real else np.complex128).reshape(-1)
    if not np.isfinite(ts).all():
        raise ValueError("t must be finite")
    return ts, real, scalar


def _direction(z):
    """z / |z| for a complex z != 0 of any size (no overflow or underflow)."""
    scale = max(abs(z.real), abs(z.imag))
    e = math.frexp(scale)[1]
    w = complex(math.ldexp(z.real, -e), math.ldexp(z.imag, -e))
    return w / abs(w)


def _rays(ts, real, anorm=None, tol=None):
    """[(direction, indices, radii)]: the times grouped by the ray from 0
    they lie on.  Real times: the non-negative ones along +1, the negative
    ones along -1.  Complex times: all real, then as real times, or all on
    the ray d of the time of largest modulus, each run as r_k d with
    r_k = |t_k|.  A time off that ray is accepted when the result still
    honours tol, |t_k - r_k d| ||A|| <= tol / 10 (`anorm` a bound or
    estimate of ||A||), or when it is off by the rounding of t_k and d
    alone; otherwise ValueError names the angle."""
    if not real and (ts.imag == 0.0).all():
        ts, real = ts.real.copy(), True
    if real:
        rays = []
        forward = np.flatnonzero(ts >= 0.0)
        backward = np.flatnonzero(ts < 0.0)
        if forward.size:
            rays.append((1.0 + 0j, forward, ts[forward]))
        if backward.size:
            rays.append((-1.0 + 0j, backward, -ts[backward]))
        return rays
    radii = np.abs(ts)
    nonzero = np.flatnonzero(radii > 0)
    k = int(np.argmax(radii))
    direction = _direction(complex(ts[k]))
    for i in nonzero:
        # |t_i - r_i d| / r_i, from the directions (no overflow for huge t)
        off = abs(_direction(complex(ts[i])) - direction)
        if off <= _RAY_ROUNDING:
            continue
        if anorm is not None and tol is not None and off * float(radii[i]) * anorm <= 0.1 * tol:
            continue
        w = _direction(complex(ts[i])) * direction.conjugate()
        allowed = ""
        if anorm is not None and tol is not None and anorm > 0.0:
            allowed = (" (allowed at tol = %g: %.3g radians, where |t_k - r_k d| ||A|| stays "
                       "below tol / 10)" % (tol, max(0.1 * tol / (float(radii[i]) * anorm),
                                                     _RAY_ROUNDING)))
        raise ValueError("complex times must lie on one ray from 0 (all t_k = r_k * d with "
                         "r_k >= 0 and one direction d): t[%d] = %r is %.3g radians off the ray "
                         "of t[%d] = %r%s" % (i, complex(ts[i]), abs(math.atan2(w.imag, w.real)),
                                              k, complex(ts[k]), allowed))
    return [(direction, np.arange(ts.size), radii)]


def _norm_value(norm):
    """The `norm` keyword: None, or a bound or estimate of ||A||_2."""
    if norm is None:
        return None
    if not is_number(norm) or isinstance(norm, complex) or np.iscomplexobj(norm):
        raise TypeError("norm must be a real number (a bound or estimate of ||A||_2), not %s"
                        % type(norm).__name__)
    value = float(norm)
    if not 0.0 <= value < float("inf"):
        raise ValueError("norm must be a finite number >= 0 (a bound or estimate of ||A||_2), "
                         "not %r" % (norm,))
    return value


def _tol(tol):
    if not is_number(tol) or isinstance(tol, complex) or np.iscomplexobj(tol):
        raise TypeError("tol must be a real number, not %s" % type(tol).__name__)
    if not 0.0 < tol < 1.0:
        raise ValueError("tol must lie in (0, 1), not %r" % (tol,))
    return float(tol)


def _hermitian_flag(hermitian):
    if hermitian is not None and not isinstance(hermitian, (bool, np.bool_)):
        raise TypeError("hermitian must be True, False or None, not %s"
                        % type(hermitian).__name__)
    return None if hermitian is None else bool(hermitian)


def _markov_flag(markov):
    if markov is not None and not isinstance(markov, (bool, np.bool_)):
        raise TypeError("markov must be True, False or None, not %s" % type(markov).__name__)
    return None if markov is None else bool(markov)


def _workers(workers):
    if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, (numbers.Integral,
                                                                          np.integer)):
        raise TypeError("workers must be an integer, not %s" % type(workers).__name__)
    workers = int(workers)
    if workers == 0 or workers < -1:
        raise ValueError("workers must be a positive number of threads or -1 (every core), "
                         "not %d" % workers)
    return workers


class _Rows(_krylov.Outputs):
    """Outputs into rows of the result: result[i] (1-D v) or result[i, :, j]
    (column j of a block v); no vector when a row is not a contiguous
    vector of the space (the run's own vector is then copied there)."""

    def __init__(self, space, result, rows, column):
        self.space = space
        self.result = result
        self.rows = rows  # output number of the ray -> row of the result
        self.column = column

    def _target(self, i):
        row = self.result[self.rows[i]]
        return row if self.column is None else row[:, self.column]

    def vector(self, i):
        target = self._target(i)
        if target.flags.c_contiguous and target.dtype == self.space.dtype:
            return target
        return None

    def block(self, indices):
        """The rows for the outputs `indices` as one C-ordered (q, n) array
        when they lie one after the other in the result, else None."""
        if self.column is not None or not self.result.flags.c_contiguous:
            return None
        rows = self.rows[indices]
        if rows.size < 2 or not (np.diff(rows) == 1).all():
            return None
        block = self.result[rows[0]:rows[-1] + 1]
        return block if block.dtype == self.space.dtype else None

    def written(self, i, y):
        target = self._target(i)
        if y.ctypes.data != target.ctypes.data or y.strides != target.strides:
            target[...] = y.real if target.dtype.kind == "f" else y


# -- the propagator ----------------------------------------------------

@with_signature("(A, *, hermitian=None, workers=1, markov=None, norm=None)")
class Propagator(object):
    """exp(t A) v for one matrix A and any v and t, prepared once.

    Parameters
    ----------
    A : scipy.sparse matrix or array, 2-D array_like, or LinearOperator
        The square matrix, real (float64 arithmetic) or complex.  Its
        structure is checked, duplicates are summed, and a native operator
        holds a private copy.  A ``scipy.sparse.linalg.LinearOperator`` is
        used matrix-free through its ``matvec``.
    hermitian : bool or None, keyword only
        Whether A is Hermitian (Lanczos) or not (Arnoldi).  None (default)
        compares A with its conjugate transpose, entry by entry (a
        LinearOperator is taken as not Hermitian).
    workers : int, keyword only
        Threads of the products and vector operations: 1 (default), k, or
        -1 for every core.  The products are the same bits for every
        value; one worker does the vector operations with BLAS, more with
        the package's deterministic pool (the same bits for every k > 1),
        so results of one worker and of several agree to rounding.
    markov : bool or None, keyword only
        True: A is the transpose of a Markov generator (non-negative
        off-diagonal entries, columns summing to zero), and results are
        probabilities accurate entry by entry (ValueError if A is not one).
        None (default): that mode whenever A is such a matrix and v and t
        are real with t >= 0.  False: the general method.
    norm : float or None, keyword only
        An upper bound or a good estimate of ||A||_2, for the step control
        and the check of |t| ||A||.  None (default): sqrt(||A||_1 ||A||_inf)
        for a matrix (||A||_1 when Hermitian); for a LinearOperator, 16
        Arnoldi steps from a fixed pseudo-random vector at construction
        (16 products), whose ||H_16|| <= ||A||_2 is doubled.  Where ||A||
        is not a bound (a LinearOperator, or a norm given), each run raises
        it whenever a Krylov basis shows more.

    Calling ``P(v, t, *, tol=1e-12, out=None, callback=None,
    full_output=False)`` gives exp(t A) v; see `expm_multiply` for the
    arguments.  A Propagator may be called from several threads at once:
    each call takes its own workspace.
    """

    def __new__(cls, A=None, **kwargs):
        # A petsc4py Mat: the distributed propagator (tarnex_tools._petsc)
        if cls is Propagator and type(A).__module__ == "petsc4py.PETSc":
            from ._petsc import PetscPropagator
            cls = PetscPropagator
        return object.__new__(cls)

    def __init__(self, A, **kwargs):
        opts = keyword_only("Propagator", kwargs,
                            {"hermitian": None, "workers": 1, "markov": None, "norm": None})
        hermitian = _hermitian_flag(opts["hermitian"])
        self.workers = _workers(opts["workers"])
        markov = _markov_flag(opts["markov"])
        norm = _norm_value(opts["norm"])
        self._lock = threading.Lock()
        self._spare = {}
        self._spaces = {}
        self._pool = None
        self._uniformisation = None
        self._markov_defect = "not checked"
        # whether self.anorm bounds ||A|| (else the runs raise it, see
        # _krylov.Workspace.raise_norm)
        self._anorm_is_bound = norm is None
        if isinstance(A, scipy.sparse.linalg.LinearOperator) and not scipy.sparse.issparse(A):
            self._matrix_free(A, hermitian, markov, norm)
        else:
            self._matrix(A, hermitian, markov)
            if norm is not None:
                self.anorm = norm

    def _matrix_free(self, A, hermitian, markov, norm=None):
        if len(A.shape) != 2 or A.shape[0] != A.shape[1]:
            raise ValueError("A must be square, not %s" % (A.shape,))
        if markov:
            raise ValueError("markov=True needs A as a sparse matrix, not a LinearOperator")
        self.shape = (int(A.shape[0]), int(A.shape[1]))
        self.dtype = np.dtype(np.float64 if np.dtype(A.dtype).kind in "biuf" else np.complex128)
        self.hermitian = bool(hermitian)
        self._markov = False
        self._markov_forced = False
        self._linear_operator = A
        self._operator = None
        self._anorm_is_bound = False
        if norm is not None:
            self.anorm = norm
        else:
            # Estimated once, from a vector that is the same on every run.
            self.anorm = 0.0
            space = self._space(self.dtype)
            self.anorm = estimate_norm(space, probe(0, self.shape[0], self.dtype.kind == "c"))
            space.anorm = self.anorm

    def _matrix(self, A, hermitian, markov):
        from ._structure import canonical
        m = canonical(A)
        if not np.isfinite(m.data).all():
            raise ValueError("A has non-finite entries")
        self.shape = m.shape
        self.dtype = m.dtype
        self.hermitian = is_hermitian(m) if hermitian is None else hermitian
        self.anorm = norm_bound(m, self.hermitian)
        self._linear_operator = None
        self._operator = native_operator(m, self.workers)
        self._markov = False
        if markov is not False and m.dtype.kind == "f":
            if _markov is None:
                if markov:
                    raise ValueError("the Markov mode is not available in this build")
            else:
                defect = _markov.generator_defect(m)
                if markov and defect is not None:
                    raise ValueError(defect)
                self._markov = defect is None
                if self._markov:
                    self._uniformisation = _markov.Uniformisation(m, workers=self.workers)
        elif markov:
            raise ValueError("A is not a Markov generator: it has complex entries")
        self._markov_forced = bool(markov)
        # The matrix itself is not kept: the operator holds its own copy.

    # -- spaces and workspaces --------------------------------------------
    def _space(self, dtype):
        dtype = np.dtype(dtype)
        space = self._spaces.get(dtype)
        if space is None:
            n = self.shape[0]
            # One worker: BLAS's vector operations (some 10 % faster there
            # than the pool's); several: the pool's, the same bits for
            # every number of threads.
            single = self.workers == 1
            if self._operator is not None:
                op = self._operator
                vectors = BlasVectors(dtype) if single else op.pool

                def apply(x, y, _matvec=op.matvec):
                    _matvec(x, out=y)
            else:
                lin = self._linear_operator
                if single:
                    vectors = BlasVectors(dtype)
                else:
                    if self._pool is None:
                        self._pool = _native.Workers(self.workers)
                    vectors = self._pool

                def apply(x, y, _matvec=lin.matvec, _n=n):
                    r = np.asarray(_matvec(x))
                    if r.shape not in ((_n,), (_n, 1)):
                        raise ValueError("the LinearOperator's matvec returned shape %s, not (%d,)"
                                         % (r.shape, _n))
                    if r.dtype.kind == "c" and y.dtype.kind == "f":
                        raise ValueError("the LinearOperator's matvec returned complex values "
                                         "for a real vector: give the operator a complex dtype")
                    y[...] = r.reshape(_n)
            fused = None
            if self._operator is not None and self.hermitian:
                fused = self._operator.lanczos_step
            space = ArraySpace(apply, vectors, n, dtype, self.anorm, self.hermitian, fused)
            space.anorm_is_bound = self._anorm_is_bound
            self._spaces[dtype] = space
        return space

    def _take(self, space):
        with self._lock:
            spare = self._spare.get(space.dtype)
            if spare:
                return spare.pop()
        return _krylov.Workspace(space)

    def _give_back(self, space, ws):
        with self._lock:
            self._spare.setdefault(space.dtype, []).append(ws)

    # -- calls ------------------------------------------------------------
    @staticmethod
    def _call_options(kwargs):
        """The keyword arguments of a call: (options, tol, callback), checked."""
        opts = keyword_only("Propagator", kwargs, {"tol": 1e-12, "out": None, "callback": None,
                                                   "full_output": False})
        callback = opts["callback"]
        if callback is not None and not callable(callback):
            raise TypeError("callback must be callable, not %s" % type(callback).__name__)
        return opts, _tol(opts["tol"]), callback

    def _check_reach(self, ts):
        """ValueError when |t| ||A|| is beyond what double precision resolves
        (||A|| the bound, estimate or given norm)."""
        largest = float(np.abs(ts).max())
        # (|t| eps) ||A|| overflows only where it exceeds 1 by far
        if largest * float(_EPS) * float(self.anorm) > 1.0:
            raise ValueError(
                "|t| ||A|| = %s is beyond double precision: rounding errors of A, eps ||A||, "
                "grow by as much as exp(|t| eps ||A||) in exp(t A), which exceeds e" %
                (_product_text(largest, self.anorm),))

    def __call__(self, v, t=1.0, **kwargs):
        opts, tol, callback = self._call_options(kwargs)
        ts, real_t, scalar = _times(t)
        n = self.shape[0]
        w = np.asarray(v)
        if w.dtype.kind not in "biufc":
            raise TypeError("v must hold numbers, not %s" % w.dtype)
        if w.ndim not in (1, 2) or w.shape[0] != n:
            raise ValueError("v must have shape (%d,) or (%d, k), not %s" % (n, n, w.shape))
        if not np.isfinite(w).all():
            raise ValueError("v has non-finite entries")
        block = w.ndim == 2
        real = self.dtype.kind == "f" and w.dtype.kind != "c" and real_t
        dtype = np.dtype(np.float64 if real else np.complex128)
        shape = w.shape if scalar else (ts.size,) + w.shape
        result = self._result(opts["out"], shape, dtype)
        if np.may_share_memory(result, w):
            w = w.copy()  # the run reads v after it has written rows of out
        rows = result[np.newaxis] if scalar else result
        if ts.size == 0 or n == 0 or w.size == 0:
            result[...] = 0.0
            return (result, _krylov.new_info()) if opts["full_output"] else result
        if self._use_markov(real, ts):
            info = self._markov_run(w, ts, tol, callback, rows)
        else:
            info = self._krylov_run(w, ts, real_t, tol, callback, rows, dtype, block)
        return (result, info) if opts["full_output"] else result

    def _result(self, out, shape, dtype):
        if out is None:
            return np.empty(shape, dtype=dtype)
        if not isinstance(out, np.ndarray):
            raise ValueError("out must be a numpy.ndarray, not %s" % type(out).__name__)
        if out.dtype != dtype or out.shape != shape:
            raise ValueError("out must be a %s array of shape %s, not %s of shape %s"
                             % (dtype.name, shape, out.dtype.name, out.shape))
        if not out.flags.writeable:
            raise ValueError("out must be writeable")
        return out

    def _use_markov(self, real, ts):
        if not self._markov:
            return False
        nonnegative = bool((ts >= 0).all()) if ts.dtype.kind == "f" else False
        if self._markov_forced:
            if ts.dtype.kind != "f" or not nonnegative:
                raise ValueError("markov=True needs real times t >= 0")
            if not real:
                raise ValueError("markov=True needs a real v")
            return True
        return real and nonnegative

    def _markov_run(self, w, ts, tol, callback, rows):
        y, info = self._uniformisation(w, ts, tol=tol, callback=callback)
        rows[...] = y.reshape(rows.shape)
        return info

    def _krylov_run(self, w, ts, real_t, tol, callback, rows, dtype, block):
        rays = _rays(ts, real_t, self.anorm, tol)
        self._check_reach(ts)
        space = self._space(dtype)
        ws = self._take(space)
        info = _krylov.new_info()
        try:
            columns = range(w.shape[1]) if block else [None]
            # A callback may change v during the run: then every run after
            # the first starts from a copy of v kept in a row of the last
            # ray's outputs, which no run writes before its own start.
            stash = None
            if callback is not None and (block or len(rays) > 1):
                stash = rows[rays[-1][1][0]]
                stash[...] = w
            for j in columns:
                col = w if j is None else w[:, j]
                for k, (direction, idx, radii) in enumerate(rays):
                    source = col if stash is None else (stash if j is None else stash[:, j])
                    if source is col and col.dtype == space.dtype and col.flags.c_contiguous:
                        w0 = col  # read only: the run never writes into it
                    else:
                        w0 = ws.state  # read before the run writes there
                        w0[...] = source
                    outputs = _Rows(space, rows, idx, j)
                    part = _krylov.new_info()
                    _krylov.propagate(space, w0, radii, direction, tol, outputs,
                                      callback=callback, info=part, run=ws)
                    _merge(info, part)
        finally:
            self._give_back(space, ws)
        k = int(np.argmax(np.abs(ts)))
        info["time"] = ts[k] if (real_t or ts.dtype.kind == "f") else complex(ts[k])
        return info


def _product_text(a, b):
    """a b as text (a, b > 0), also where the product overflows."""
    p = a * b
    if p < float("inf"):
        return "%g" % p
    e = math.log10(a) + math.log10(b)
    return "%.3ge%+d" % (10.0 ** (e - math.floor(e)), int(math.floor(e)))


def _merge(info, part):
    info["error"] = max(info["error"], part["error"])
    for key in ("products", "accepted", "rejected"):
        info[key] += part[key]
    info["largest_basis"] = max(info["largest_basis"], part["largest_basis"])
    info["breakdown"] = info["breakdown"] or part["breakdown"]


@with_signature("(A, v, t=1.0, *, tol=1e-12, hermitian=None, workers=1, markov=None, "
                "norm=None, out=None, callback=None, full_output=False)")
def expm_multiply(A, v, t=1.0, **kwargs):
    """exp(t A) v by Krylov steps with adaptive step sizes.

    Parameters
    ----------
    A : scipy.sparse matrix or array, 2-D array_like, LinearOperator or Propagator
        The square matrix.  A Propagator is used as prepared (hermitian,
        workers, markov and norm must then be left at their defaults);
        anything else is prepared for this call (see `Propagator`).
    v : array_like, shape (n,) or (n, k)
        The vector, or k vectors as columns.
    t : number or 1-D array_like of numbers, optional
        The time: exp(-i H t) v is ``expm_multiply(H, v, -1j * t)``.  An
        array gives the states at all its times from one run per ray: real
        times in any order and of both signs (t = 0 included), or complex
        times on one ray from 0 (t_k = r_k d with r_k >= 0; a time off the
        ray of the largest is refused unless |t_k - |t_k| d| ||A|| <= tol / 10).
    tol : float, keyword only
        Tolerance of the error estimate, relative to the norm of the state:
        each step of length tau keeps its estimate under
        ``tol * |w| * tau / max|t|``, |w| the smaller of the state's norms
        at the step's start and end.  0 < tol < 1; default 1e-12.
    hermitian, workers, markov, norm : keyword only
        See `Propagator`.  norm: an upper bound or good estimate of
        ||A||_2 (a LinearOperator's is otherwise estimated by 16 products).
    out : ndarray, keyword only
        Where the result goes: an array of its shape and dtype.  It may
        overlap v (v is then copied first).
    callback : callable or None, keyword only
        Called as ``callback(step, time)`` after each accepted step, with
        the step count and the time reached.
    full_output : bool, keyword only
        Also return a dict: "error" (the error estimate reached, relative
        to the state, with the rounding errors of non-Hermitian steps),
        "products", "accepted" and "rejected" steps, "largest_basis",
        "breakdown" (an invariant subspace was met) and "time" (the time
        reached, the t of largest modulus); in the Markov mode its own
        counters ("mass_drift", "bound", ...).

    Returns
    -------
    y : ndarray
        exp(t A) v: shape v.shape for a scalar t, else (len(t),) + v.shape
        with row k equal to exp(t[k] A) v.  float64 when A, v and t are
        real (computed in real arithmetic), complex128 otherwise.
    info : dict
        Only with full_output=True.

    Raises
    ------
    TypeError
        For arguments of the wrong kind and unknown keywords.
    ValueError
        If A is not square or has a bad structure, v has the wrong shape,
        A, v or t are not finite, complex times do not lie on one ray (the
        message gives the angle), tol is not in (0, 1), norm is negative,
        out cannot take the result, or |t| ||A|| exceeds 1 / eps (where
        rounding errors of A decide the result; ||A|| the bound, estimate
        or given norm).
    FloatingPointError
        If the state overflows, or the Krylov basis does, or no step
        length meets tol.  A run reaches every time asked for or raises.

    Notes
    -----
    Saad's Krylov approximation with the corrected step, a Hochbruck-Lubich
    style error estimate from the phi_1 and phi_2 terms of the augmented
    exponential, and step-size control after Niesen and Wright.  Lanczos
    (real coefficients) does no reorthogonalisation; Arnoldi uses
    classical Gram-Schmidt with one repetition (n < 2000), or against the
    last three vectors only (incomplete orthogonalisation, larger n; a step
    whose combination of the basis would lose accuracy to cancellation is
    redone with full orthogonalisation).  A run holds at most 40 vectors
    of length n beyond A, v and the result.  At the default tol the result
    is within 1e-10 of exp(t A) v relative to its norm, while the rounding
    errors allow it: for a non-Hermitian A they reach about eps |t| ||A||
    (included in info["error"]), so that a stiff non-normal A at |t| ||A||
    near 1e12 keeps some 4 digits only (a Markov generator keeps its
    accuracy in the Markov mode).
    """
    opts = keyword_only("expm_multiply", kwargs,
                        {"tol": 1e-12, "hermitian": None, "workers": 1, "markov": None,
                         "norm": None, "out": None, "callback": None, "full_output": False})
    prep = {k: opts.pop(k) for k in ("hermitian", "workers", "markov", "norm")}
    if isinstance(A, Propagator):
        if prep != {"hermitian": None, "workers": 1, "markov": None, "norm": None}:
            raise TypeError("hermitian, workers, markov and norm belong to the Propagator "
                            "given as A")
        return A(v, t, **opts)
    _tol(opts["tol"])
    _times(t)
    return Propagator(A, **prep)(v, t, **opts)
