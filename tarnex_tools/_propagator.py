"""Propagator: exp(t A) v prepared once for a matrix, and expm_multiply;
the entry of the operands' backends for NumPy arrays (ArrayBackend)."""
import warnings

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

from . import _arguments, _backends, _calls, _dispatch, _krylov, _phi, _taylor
from ._backends import Backend
from ._compat import keyword_only, with_signature
from ._learnt import Learnt
from ._operators import (estimate_norm, native_operator, norm_bound, is_hermitian, probe,
                         spectral_interval)
from . import _native
from ._space import ArraySpace
from ._threads import one_blas_thread

try:
    from . import _markov
except ImportError:  # the Markov mode is not built into this tree
    _markov = None

_EPS = np.finfo(float).eps
# The automatic choice of the Markov mode (see Propagator._use_markov):
# uniformisation whose predicted work is below this (some seconds on one
# core) is always taken...
_MARKOV_BUDGET = 1e10
# ... and above it where it costs at most this many times the Krylov
# steps' predicted work, or where their rounding floor exceeds
# max(tol, _KRYLOV_FLOOR).
_MARKOV_FACTOR = 4.0
_KRYLOV_FLOOR = 1e-6
# Krylov products per unit of |t| rho on a generator (0.35 to 0.9 on
# chains without fast states).  With rho taken from all but the fastest
# few states the prediction errs towards Krylov steps on stiff chains,
# whose cost is then at most a few times uniformisation's, never the other
# way.
_KRYLOV_RATE = 0.5


def _real_part(x):
    return x.real if x.dtype.kind == "c" else x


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

@with_signature(_arguments.signature("A", _arguments.PREPARE))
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
        Whether A is Hermitian (Lanczos) or not (Arnoldi).
        {default:hermitian} (default) compares A with its conjugate
        transpose, entry by entry (a LinearOperator is taken as not
        Hermitian).
    workers : int, keyword only
        Threads of the products and vector operations: {default:workers}
        (default), k up to {max_workers}, or -1 for every core this process may run
        on (its affinity mask).  The products are the same bits for every
        value, and so are the vector operations (the package's own, in
        fixed blocks), so a propagation gives the same bits for every
        `workers`.
    markov : {None, "columns", "rows", True, False}, keyword only
        The Markov mode (uniformisation): results are probabilities
        accurate entry by entry, whatever the cost.  "columns" (True is its
        synonym): A = Q^T, the transpose of a Markov generator Q
        (non-negative off-diagonal entries, columns summing to zero), and
        a call gives exp(t A) v.  "rows": A = Q as generators are usually
        written (Q[i, j] the rate from state i to j, rows summing to zero),
        and a call gives p(t) with p(t)^T = p(0)^T exp(t Q), that is
        exp(t Q^T) v (Q is transposed once, here).  Either raises
        ValueError if A is not such a matrix, or for t < 0, complex t, a v
        with non-zero imaginary parts, or a column of v with entries of
        both signs.  {default:markov} (default): the mode when A is a transposed
        generator, t is real and >= 0 and each column of v is of one sign,
        unless uniformisation is predicted to cost far more than Krylov
        steps that can be accurate (see Notes); a UserWarning when A is
        not one but A^T is and v >= 0 (a generator passed by rows).
        False: the general method.  A generator is recognised within a
        tolerance relative to each diagonal entry, |column sum| <=
        max(1e-10, 4 k eps_in) |a_jj| (k entries in the column, eps_in
        the spacing of 1.0 in the input's precision: noisy or float32
        rates pass), and every method then uses the diagonal set from the
        rates (info["generator_correction"] says by how much it changed).
    norm : float or None, keyword only
        An upper bound or a good estimate of ||A||_2, for the step control
        and the check of |t| ||A||.  {default:norm} (default): sqrt(||A||_1 ||A||_inf)
        for a matrix (||A||_1 when Hermitian); for a LinearOperator, 16
        Arnoldi steps from a fixed pseudo-random vector at construction
        (16 products), whose ||H_16|| <= ||A||_2 is doubled.  Where ||A||
        is not a bound (a LinearOperator, or a norm given), each run raises
        it whenever a Krylov basis shows more.

    Attributes
    ----------
    hermitian : bool
        Whether the runs take Lanczos steps (A found Hermitian, or given
        with ``hermitian=True``) or Arnoldi steps.
    anorm : float
        The bound of ||A|| that the step control starts from:
        sqrt(||A||_1 ||A||_inf), which is ||A||_1 for a Hermitian A; 0.0
        for a LinearOperator, whose runs estimate it from their first basis.
    shape : tuple of int
        (n, n), the order of A twice.
    dtype : numpy.dtype
        float64 for a real A (real v and t then give real arithmetic and
        a float64 result), complex128 otherwise.
    workers : int
        The threads of the products and vector operations, as given
        (1, k, or -1 for every core).

    Notes
    -----
    Calling ``P(v, t, **options)`` (or with SciPy's start, stop, num,
    endpoint for t) gives exp(t A) v; see `__call__` and `expm_multiply`
    for the arguments.  A Propagator may be called from
    several threads at once: each call takes its own workspace.

    On a generator, ``full_output`` gives info["method"] ("uniformisation",
    "dense uniformisation" or "krylov"), info["reason"], the choice's
    ground with the predicted costs, and info["generator_correction"], the
    largest relative change of a diagonal entry set from the rates.  In
    the Markov mode info["error"] is the truncation's bound plus the
    rounding's likely size (eps sqrt(k) after k products), relative to
    sum|v|, the 1-norm of the result for v of one sign (Krylov's is
    relative to the 2-norm of the state); the callback hears of each
    time's result and of every 4096 products of a long run (each
    squaring of the dense form).  markov=None takes Krylov steps over
    uniformisation when uniformisation's predicted work (about Lambda t
    sparse products, Lambda the largest rate out of a state) is above some
    seconds' worth, above 4 times the Krylov steps' predicted work, and the
    Krylov rounding floor eps |t| ||A|| is within max(tol, 1e-6): a stiff
    chain whose fast states are few.  The result is then accurate relative
    to its norm, not entry by entry, and where that floor exceeds tol the
    reason says so (info["error"] includes it).

    References
    ----------
    .. [1] Y. Saad, "Analysis of some Krylov subspace approximations to the
       matrix exponential operator", SIAM J. Numer. Anal. 29 (1992),
       209-228.
    .. [2] A. Jensen, "Markoff chains as an aid in the study of Markoff
       processes", Skand. Aktuarietidskr. 36 (1953), 87-91.
    .. [3] W. K. Grassmann, "Transient solutions in Markovian queueing
       systems", Comput. Oper. Res. 4 (1977), 47-53.
    .. [4] B. L. Fox and P. W. Glynn, "Computing Poisson probabilities",
       Comm. ACM 31 (1988), 440-445.

    Over PETSc: a petsc4py Mat runs on the ranks of its communicator, see
    `tarnex_tools._petsc.PetscPropagator`.

    Examples
    --------
    A chain of 100 sites, prepared once and called for two starting states:

    >>> import numpy as np
    >>> import scipy.sparse as sp
    >>> import tarnex_tools as tt
    >>> H = sp.diags([np.ones(99), np.ones(99)], [-1, 1], format="csr")
    >>> P = tt.Propagator(H)
    >>> P.shape, P.dtype, P.hermitian, P.anorm, P.workers
    ((100, 100), dtype('float64'), True, 2.0, 1)
    >>> psi = P(np.eye(100)[:, :2], -1j * np.array([0.5, 1.0]))
    >>> psi.shape
    (2, 100, 2)
    >>> print("%.12f" % np.linalg.norm(psi[1, :, 0]))
    1.000000000000

    A Markov generator Q (Q[i, j] the rate from state i to j, rows summing
    to zero) acts on probabilities through its transpose, p(t) =
    exp(t Q^T) p(0); the propagator then takes the Markov mode
    (uniformisation [2]_, [3]_, the Poisson weights after [4]_):

    >>> Q = sp.csr_matrix([[-2.0, 2.0, 0.0], [1.0, -3.0, 2.0], [0.0, 1.0, -1.0]])
    >>> P = tt.Propagator(Q.T)
    >>> p = P(np.array([1.0, 0.0, 0.0]), [0.1, 50.0])
    >>> print(np.round(p[-1] * 7, 9))  # the stationary law (1, 2, 4) / 7
    [1. 2. 4.]
    >>> bool(p.min() >= 0), bool(abs(p[0].sum() - 1) < 1e-15)
    (True, True)

    Q itself, by rows, with ``markov="rows"``: the same probabilities.

    >>> bool(np.array_equal(tt.Propagator(Q, markov="rows")(np.array([1.0, 0.0, 0.0]),
    ...                                                     [0.1, 50.0]), p))
    True
    """

    __doc__ = _arguments.filled(__doc__)

    def __init__(self, A, **kwargs):
        self._backend = _backends.backend(A)
        self._backend.prepare(self, A, kwargs)

    def _prepare(self, A, opts):
        """Prepares a matrix, array_like or LinearOperator A (`opts`: the
        checked keywords, see _arguments.prepare_options)."""
        hermitian, markov, norm = opts["hermitian"], opts["markov"], opts["norm"]
        self.workers = opts["workers"]
        # the count of threads that -1 stands for, resolved once: what the
        # pools get and what the choices by the count read
        self._threads = _arguments.resolved_workers(self.workers)
        self._markov_name = _arguments.markov_name(opts["markov_given"])
        self._spare = {}
        self._spaces = {}
        self._pool = None
        self._uniformisation = None
        # whether self.anorm bounds ||A|| (else the runs raise it, see
        # _basis.Basis.raise_norm)
        self._anorm_is_bound = norm is None
        if isinstance(A, scipy.sparse.linalg.LinearOperator) and not scipy.sparse.issparse(A):
            self._matrix_free(A, hermitian, markov, norm)
        else:
            self._matrix(A, hermitian, markov)
            if norm is not None:
                self.anorm = self._learnt.anorm = norm

    def destroy(self):
        """Frees what the propagator holds now (over PETSc: its Vecs,
        collectively) rather than at garbage collection."""
        self._backend.destroy(self)

    def _matrix_free(self, A, hermitian, markov, norm=None):
        if len(A.shape) != 2 or A.shape[0] != A.shape[1]:
            raise ValueError("A must be square, not %s" % (A.shape,))
        if markov:
            raise ValueError("%s needs A as a sparse matrix, not a LinearOperator"
                             % self._markov_name)
        self.shape = (int(A.shape[0]), int(A.shape[1]))
        self.dtype = np.dtype(np.float64 if np.dtype(A.dtype).kind in "biuf" else np.complex128)
        self.hermitian = bool(hermitian)
        self._markov = False
        self._markov_forced = False
        self._transposed_generator = False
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
        self._learnt = Learnt(self.anorm, self.hermitian)

    def _matrix(self, A, hermitian, markov):
        from ._structure import canonical
        m = canonical(A)
        if not np.isfinite(m.data).all():
            raise ValueError("A has non-finite entries")
        self._markov = False
        self._markov_forced = bool(markov)
        self._transposed_generator = False
        if markov == "rows":
            # A = Q: the runs take exp(t Q^T) v, so Q^T is what is prepared
            m = canonical(m.T)
        if markov is not False and m.dtype.kind == "f":
            m = self._generator(m, markov, A)
        elif markov:
            raise ValueError("A is not a Markov generator: it has complex entries")
        self.shape = m.shape
        self.dtype = m.dtype
        self.hermitian = is_hermitian(m) if hermitian is None else hermitian
        self.anorm = norm_bound(m, self.hermitian)
        # what the methods' plans start from (Gershgorin's interval: the
        # Chebyshev runs' enclosure of the spectrum)
        n = max(m.shape[0], 1)
        with np.errstate(over="ignore"):
            norm1 = float(np.bincount(m.indices, weights=np.abs(m.data),
                                      minlength=m.shape[0]).max()) if m.nnz else 0.0
        self._learnt = Learnt(self.anorm, self.hermitian,
                              spectral_interval(m) if self.hermitian else None,
                              norm1, m.diagonal().sum() / n if m.shape[0] else 0.0)
        self._learnt.entries = m.nnz / float(n)
        if not self.hermitian:
            # ||A - shift I||_1 exactly, for the Taylor method's scaling
            with np.errstate(over="ignore", invalid="ignore"):
                _taylor.learn_matrix(self._learnt, m)
        self._linear_operator = None
        self._operator = native_operator(m, self._threads)
        # The matrix itself is not kept: the operator holds its own copy.
        if self._markov:
            # the generator as tested, and the operator's pool: one pool
            # per propagator, and no second test of the generator
            mr, correction, eps = self._tested
            del self._tested
            self._uniformisation = _markov.Uniformisation(
                mr, workers=self._operator.pool, eps=eps, correction=correction)

    def _generator(self, m, markov, given):
        """m, or m with its diagonal set from the rates where m is a
        transposed generator (within the tolerance of generator_defect):
        the Markov mode prepared; ValueError where markov asks for it and m
        is not one."""
        if _markov is None:
            if markov:
                raise ValueError("the Markov mode is not available in this build")
            return m
        dtype = getattr(given, "dtype", None)
        if dtype is None:
            dtype = np.asarray(given).dtype
        eps = _markov._input_eps(dtype)
        # (m is canonical and finite: checked once, by _matrix)
        why, mr, correction = _markov._defect(m, eps, checked=True)
        if why is not None:
            if markov:
                if markov == "rows":
                    why = why.replace("not a transposed generator", "A.T (markov='rows') is "
                                      "not a transposed generator")
                raise ValueError(why)
            # columns that do not sum to zero: a generator given by rows?
            self._transposed_generator = correction is None and \
                _markov._defect(m.T.tocsr(), eps, checked=True)[0] is None
            return m
        self._markov = True
        self._tested = (mr, correction, eps)  # for the Uniformisation, made in _matrix
        if correction:
            # every method takes the generator with the diagonal set from the rates
            m = mr.copy()
            rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
            on = rows == m.indices
            off_sums = np.bincount(m.indices[~on], weights=m.data[~on], minlength=m.shape[0])
            m.data[on] = -off_sums[m.indices[on]]
        return m

    # -- spaces and workspaces --------------------------------------------
    def _space(self, dtype):
        dtype = np.dtype(dtype)
        space = self._spaces.get(dtype)
        if space is None:
            n = self.shape[0]
            # The pool's vector operations at every count (one worker
            # starts no thread): the same bits for every number of workers.
            if self._operator is not None:
                op = self._operator
                vectors = op.pool

                def apply(x, y, _matvec=op.matvec):
                    _matvec(x, out=y)
            else:
                lin = self._linear_operator
                if self._pool is None:
                    self._pool = _native.Workers(self._threads)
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
            space = ArraySpace(apply, vectors, n, dtype, self.anorm, self.hermitian, fused,
                               operator=self._operator)
            if self._operator is not None:
                # products with A^H, for the norm estimates of A's powers
                def apply_adjoint(x, y, _matvec=self._operator.matvec):
                    _matvec(x, out=y, trans="H")

                space.apply_adjoint = apply_adjoint
            space.anorm_is_bound = self._anorm_is_bound
            self._spaces[dtype] = space
        return space

    def _take(self, space):
        # No lock: list.pop and list.append are single steps under the
        # interpreter lock, so threads share the spares safely, and a signal
        # handler that calls this propagator while the interrupted code is
        # here (or in _give_back) takes a spare or a new workspace and never
        # waits for the code it interrupted.
        spare = self._spare.get(space.dtype)
        if spare:
            try:
                return spare.pop()
            except IndexError:  # taken meanwhile by another thread or a handler
                pass
        return _krylov.Workspace(space)

    def _give_back(self, space, ws):
        self._spare.setdefault(space.dtype, []).append(ws)

    # -- calls ------------------------------------------------------------
    @with_signature(_arguments.signature("self, v, t=%r" % _arguments.T_DEFAULT, _arguments.CALL))
    @_arguments.document
    def __call__(self, v, t=None, **kwargs):
        """exp(t A) v with the prepared matrix (the Propagator call P(v, t)).

        Parameters
        ----------
        v : array_like, shape (n,) or (n, k)
            The vector, or k vectors as columns.
        t : number or 1-D array_like of numbers, optional
            The time or times (default {default:t}); see `expm_multiply`.  Not
            together with start, stop, num or endpoint.
        tol, out, callback, full_output, method : keyword only
            See `expm_multiply`.
        observables : list or None, keyword only
            Operators (sparse or dense matrices, LinearOperators) and
            callables ``f(t, psi)``, evaluated on the state at each time;
            the call then returns their values, shape (len(t),
            len(observables)), instead of the states, and holds one state
            at a time.  See `expm_multiply`.
        progress : bool, keyword only
            Show a progress bar of the time reached (default
            {default:progress}).
        start, stop, num, endpoint, traceA : keyword only
            SciPy's form of the times: ``numpy.linspace(start, stop, num,
            endpoint)``; see `expm_multiply`.

        Returns
        -------
        y : ndarray
            As `expm_multiply` returns it.
        info : dict
            Only with full_output=True.

        Examples
        --------
        >>> import numpy as np
        >>> import scipy.sparse as sp
        >>> import tarnex_tools as tt
        >>> H = sp.diags([np.ones(9), np.ones(9)], [-1, 1], format="csr")
        >>> P = tt.Propagator(H)
        >>> P(np.eye(10)[0], -1j * np.linspace(0, 2, 5)).shape
        (5, 10)
        >>> P(np.eye(10)[0], start=0, stop=-2j, num=5, observables=[H]).shape
        (5, 1)
        """
        return self._backend.call(self, v, t, kwargs)

    @with_signature(_arguments.signature("self, U, t=%r" % _arguments.T_DEFAULT, _arguments.PHI))
    @_arguments.document
    def phi(self, U, t=None, **kwargs):
        """sum_k t^k phi_k(t A) u_k with the prepared matrix.

        Parameters
        ----------
        U : array_like, shape (p + 1, n)
            The rows u_0, ..., u_p (0 <= p <= {max_phi_order}).
        t : number or 1-D array_like of numbers, optional
            The time or times (default {default:t}).
        tol, out, callback, full_output, method : keyword only
            See `phi_multiply`.

        Returns
        -------
        w : ndarray
            As `phi_multiply` returns it.
        info : dict
            Only with full_output=True.

        Examples
        --------
        >>> import numpy as np
        >>> import scipy.sparse as sp
        >>> import tarnex_tools as tt
        >>> P = tt.Propagator(sp.csr_matrix((3, 3)))  # A = 0: phi_k(0) = 1/k!
        >>> print(P.phi([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]], 2.0))
        [1. 2. 2.]
        """
        return self._backend.phi(self, U, t, kwargs)

    def _run(self, v, opts):
        """The call P(v, t) of a matrix, array_like or LinearOperator, its
        arguments checked (`opts`, an _arguments.Call)."""
        tol, callback = opts["tol"], opts["callback"]
        ts, real_t, scalar = opts["ts"], opts["real"], opts["scalar"]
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
        observe = None
        if opts["observables"] is not None:
            observe = _calls.Observables(opts["observables"], n)
            if block:
                raise ValueError("observables need a single vector v of shape (%d,), not %s"
                                 % (n, w.shape))
            if opts["out"] is not None:
                raise ValueError("out cannot be given with observables: the call returns "
                                 "their values, not the states")
            observe.allocate(ts.size)
            result = rows = None
        else:
            shape = w.shape if scalar else (ts.size,) + w.shape
            result = self._result(opts["out"], shape, dtype)
            if np.may_share_memory(result, w):
                w = w.copy()  # the run reads v after it has written rows of out
            rows = result[np.newaxis] if scalar else result
        if ts.size == 0 or n == 0 or w.size == 0:
            if observe is not None:
                for i in range(ts.size):
                    observe.evaluate(i, ts[i].item(), np.zeros(n, dtype))
                result = observe.result(scalar)
            else:
                result[...] = 0.0
            return (result, _krylov.new_info()) if opts["full_output"] else result
        progress = None
        if opts["progress"]:
            progress = callback = _calls.Progress(
                _calls.progress_total(ts, w.shape[1] if block else 1), callback)
        try:
            choice = self._use_markov(real, ts, w, tol)
            floor = None
            if choice is not None and choice["method"] != "krylov":
                if observe is not None:
                    info = self._markov_observed(w, ts, tol, callback, observe)
                else:
                    info = self._markov_run(w, ts, tol, callback, rows)
            else:
                asked = tol
                tol, floor = _calls.rounding_tol(tol, ts, self.anorm)
                # on a generator the Markov mode's choice comes first: its
                # Krylov steps are Krylov steps unless a method is named
                method = opts["method"]
                if choice is not None and method == "auto":
                    method = "krylov"
                info = self._krylov_run(w, ts, real_t, tol, callback, rows, dtype, block,
                                        opts["out"] is None, observe, method)
                if choice is not None:
                    choice["method"] = info["method"]
                tol = asked
                if floor is not None:
                    info["limited_by_rounding"] = True
            if progress is not None:
                progress.finish()
        finally:
            if progress is not None:
                progress.close()
        if choice is not None:
            info.update(choice)
            info["generator_correction"] = self._uniformisation.correction
        _calls.warn_tolerance(tol, floor, info)
        if observe is not None:
            result = observe.result(scalar)
        return (result, info) if opts["full_output"] else result

    def _markov_observed(self, w, ts, tol, callback, observe):
        """The Markov mode with observables: one state at a time, each time's
        from the previous one's (p(t') = exp((t' - t) A) p(t)), each run to
        tol / (number of times) so that their errors sum to tol at most."""
        order = np.argsort(ts, kind="mergesort")
        uniq = np.unique(ts)
        share = tol / max(1, int((uniq > 0).sum()))
        state = np.array(w, dtype=np.float64)
        row = np.empty((1,) + state.shape)
        info = {}
        reached, done = 0.0, 0
        for i in order:
            t = float(ts[i])
            if t > reached:
                def shifted(step, time, _base=reached, _done=done):
                    callback(_done + step, _base + time)
                part = self._markov_run(state, np.array([t - reached]), share,
                                        None if callback is None else shifted, row)
                done += int(part.get("products", 0))
                _calls.merge_markov(info, part)
                state[...] = row[0]
                reached = t
            observe.evaluate(int(i), t, state)
        if not info:
            info = self._markov_run(state, np.array([0.0]), tol, callback, row)
        info["time"] = float(ts.max())
        return info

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

    def _use_markov(self, real, ts, w, tol):
        """None for a matrix that is not a generator (or markov=False); else
        {"method": "uniformisation", "dense uniformisation" or "krylov",
        "reason": why}, the run's method and why it was chosen.

        A complex v whose imaginary parts are all zero is real data (complex
        times are not: they ask for Krylov steps).
        markov="columns" (or True) and "rows" take uniformisation whatever
        it costs (ValueError for complex or negative times, a v with
        non-zero imaginary parts, or a column of v with entries of both
        signs, whose terms would cancel).  markov=None takes it for real
        t >= 0 and each column of v of one sign, unless it is predicted to
        cost far more than Krylov steps that can be accurate: its work
        (about Lambda t products) above _MARKOV_BUDGET, and above
        _MARKOV_FACTOR times the Krylov steps' predicted work, and the Krylov
        steps' rounding floor eps |t| ||A|| within max(tol, 1e-6).  With
        markov=None on a matrix that is not a generator but whose transpose
        is, a v >= 0 brings a UserWarning naming markov="rows".
        """
        real_t = ts.dtype.kind == "f"   # complex times, even on the real axis, are refused
        real_v = w.dtype.kind != "c" or not w.imag.any()
        if not self._markov:
            if self._transposed_generator and real_v and w.size and \
                    bool((_real_part(w) >= 0).all()):
                warnings.warn(
                    "A is not the transpose of a Markov generator (its columns do not sum to "
                    "zero) but A.T is: for a generator Q given by rows (Q[i, j] the rate from "
                    "i to j) and probabilities p(t)^T = p(0)^T exp(t Q), pass markov='rows' "
                    "(or Q.T); this call runs exp(t A) v for A as given",
                    UserWarning, stacklevel=_calls.caller_stacklevel())
            return None
        nonnegative = bool((ts >= 0).all()) if real_t else False
        cols = _real_part(w).reshape(w.shape[0], -1)
        one_sign = real_v and bool(
            np.logical_or((cols >= 0).all(axis=0), (cols <= 0).all(axis=0)).all())
        if self._markov_forced:
            name = self._markov_name
            if not real_t or not nonnegative:
                raise ValueError("%s needs real times t >= 0" % name)
            if not real_v:
                raise ValueError("%s needs a real v: a v with non-zero imaginary parts is not "
                                 "probabilities" % name)
            if not one_sign:
                raise ValueError(
                    "%s needs each column of v of one sign (v >= 0 for "
                    "probabilities): the terms of a v of both signs cancel, leaving errors "
                    "relative to exp(tA)|v| rather than to each entry; propagate its positive "
                    "and negative parts apart, or leave markov=None for Krylov steps" % name)
            return self._markov_plan(ts, tol, cols.shape[1], name)
        if not (real_t and real_v and nonnegative):
            return {"method": "krylov", "reason": "complex or negative times, or a complex v"}
        if not one_sign:
            return {"method": "krylov", "reason": "v has entries of both signs, which would "
                                                  "cancel in uniformisation"}
        return self._markov_plan(ts, tol, cols.shape[1], None)

    def _markov_plan(self, ts, tol, columns, forced):
        """The uniformisation form and the reason, or Krylov steps where
        uniformisation would cost far more (see _use_markov)."""
        plan = self._uniformisation.plan(ts, tol, columns)
        method = "dense uniformisation" if plan["method"] == "dense" else "uniformisation"
        n = self.shape[0]
        tmax = float(ts.max()) if ts.size else 0.0
        if forced:
            reason = forced
            if plan["method"] == "sparse" and plan["dense_bound"] > tol and n <= _markov.DENSE_MAX:
                reason += ("; the dense form's bound, %.2g, would exceed tol"
                           % plan["dense_bound"])
            return {"method": method, "reason": reason}
        # Krylov steps: about _KRYLOV_RATE products per unit of |t| rho,
        # rho = 2 x the rate out of all but the fastest few states (isolated
        # fast states cost the basis a vector or two, not steps); a basis
        # that spans the space takes one step.  Each product carries the
        # orthogonalisation against a few basis vectors (all below 2000).
        basis = _krylov.basis_size(n, 8, False)
        if basis >= n:
            kry = float(n + 1)
        else:
            kry = max(2.0 * basis, _KRYLOV_RATE * tmax * 2.0 * self._uniformisation.slow_rate)
        kry *= columns
        ortho = basis if n < _krylov.FULL_ORTHOGONALISATION_BELOW else _krylov.WINDOW + 1
        kry_work = kry * (2.0 * self._uniformisation.nnz + 4.0 * n * ortho
                          + _markov._PRODUCT_OVERHEAD)
        floor = _EPS * tmax * self.anorm
        if plan["method"] == "dense":
            cost = "dense uniformisation: work %.3g" % plan["work"]
        else:
            cost = "uniformisation: about %.3g products (work %.3g)" % (plan["products"],
                                                                       plan["work"])
        cost += "; Krylov steps: about %.3g products (work %.3g)" % (kry, kry_work)
        if plan["work"] <= _MARKOV_BUDGET:
            return {"method": method, "reason": "uniformisation is cheap: " + cost}
        if plan["work"] <= _MARKOV_FACTOR * kry_work:
            return {"method": method, "reason": "uniformisation costs about as much as "
                                                "Krylov steps: " + cost}
        if floor > max(tol, _KRYLOV_FLOOR):
            return {"method": method, "reason": "Krylov steps cannot be accurate: their "
                    "rounding floor eps |t| ||A|| = %.2g; %s" % (floor, cost)}
        reason = "uniformisation would cost far more: " + cost
        if floor > tol:
            reason += ("; the Krylov steps' rounding floor, eps |t| ||A|| = %.2g, exceeds tol "
                       "(markov='columns' gives every entry to tol)" % floor)
        return {"method": "krylov", "reason": reason}

    @one_blas_thread
    def _markov_run(self, w, ts, tol, callback, rows):
        # the rows of the result are written in place (their real parts in
        # a complex result: v complex with zero imaginary parts)
        if rows.dtype.kind == "c":
            rows.imag[...] = 0.0
            rows = rows.real
        out = rows.reshape((rows.shape[0],) + w.shape)
        # (v, t, tol and callback checked by the call: not again)
        y, info = self._uniformisation.checked_call(_real_part(w), ts, tol, callback, out)
        if not np.shares_memory(y, rows):
            rows[...] = y.reshape(rows.shape)
        info["method"] = "dense uniformisation" if info["method"] == "dense" \
            else "uniformisation"
        return info

    @one_blas_thread
    def _krylov_run(self, w, ts, real_t, tol, callback, rows, dtype, block, own_rows,
                    observe=None, method="auto"):
        rays = _arguments.rays(ts, real_t, self.anorm, tol)
        _calls.check_reach(ts, self.anorm)
        space = self._space(dtype)
        ws = self._take(space)
        info = _krylov.new_info()
        info["method"] = ""  # the methods of the runs, in the order they ran
        try:
            # one plan per ray, for every column (see _dispatch.choose)
            plans, reasons = [], []
            for direction, idx, radii in rays:
                plan, reason = _dispatch.choose(space, self._learnt, np.unique(radii), direction,
                                                tol, method, ws, info)
                if hasattr(plan, "workspace"):
                    plan.workspace = ws
                plans.append(plan)
                if reason not in reasons:
                    reasons.append(reason)
            info["reason"] = "; ".join(reasons)
            columns = range(w.shape[1]) if block else [None]
            # A callback may change v during the run: then every run after
            # the first starts from a copy of v.  In a result of the call's
            # own (no out given), which the callback cannot reach, it is kept
            # in a row of the last ray's outputs, which no run writes before
            # its own start; in the caller's out, which the callback may
            # write, it is a private copy.
            stash = None
            if callback is not None and (block or len(rays) > 1):
                if own_rows and rows is not None:
                    stash = rows[rays[-1][1][0]]
                else:
                    stash = np.empty(w.shape, dtype=dtype)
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
                    if observe is None:
                        outputs = _Rows(space, rows, idx, j)
                    else:
                        outputs = _calls.ObservedOutputs(observe, idx, ts)
                    part = _krylov.new_info()
                    plans[k].run(w0, radii, direction, tol, outputs, callback=callback,
                                 info=part)
                    _calls.merge_runs(info, part)
        finally:
            self._give_back(space, ws)
        k = int(np.argmax(np.abs(ts)))
        info["time"] = ts[k] if (real_t or ts.dtype.kind == "f") else complex(ts[k])
        info["method"] = info["method"] or "krylov"
        return info


@with_signature(_arguments.signature("A, v, t=%r" % _arguments.T_DEFAULT,
                                    _arguments.EXPM_MULTIPLY))
@_arguments.document
def expm_multiply(A, v, t=None, **kwargs):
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
        Default {default:t}; not together with start, stop, num or endpoint
        (TypeError).
    tol : float, keyword only
        Tolerance of the error estimate, relative to the norm of the state:
        each step of length tau keeps its estimate under
        ``tol * |w| * tau / max|t|``, |w| the smaller of the state's norms
        at the step's start and end.  0 < tol < 1; default {default:tol}.  Outside
        the Markov mode a tol below what rounding allows,
        max(4 eps, 16 eps max|t| ||A||), is raised to it with a
        `ToleranceWarning` (info["limited_by_rounding"] is then True); a
        run whose error estimate info["error"] exceeds tol warns too.
    hermitian, workers, markov, norm : keyword only
        See `Propagator`.  norm: an upper bound or good estimate of
        ||A||_2 (a LinearOperator's is otherwise estimated by 16 products).
    out : ndarray, keyword only
        Where the result goes: an array of its shape and dtype.  It may
        overlap v (v is then copied first).
    callback : callable or None, keyword only
        Called as ``callback(step, time)`` after each accepted step, with
        the step count and the time reached (in the Markov mode with the
        products done, after each time's result and every few thousand
        products of a long run).
    full_output : bool, keyword only
        Also return a dict: "error" (the error estimate reached, relative
        to the state, with the rounding errors of non-Hermitian steps),
        "products", "accepted" and "rejected" steps, "largest_basis",
        "breakdown" (an invariant subspace was met) and "time" (the time
        reached, the t of largest modulus); in the Markov mode "error"
        (relative to sum|v|), "products", "time" and its own counters
        ("mass_drift", "bound", ...); "method" (the method that ran) and
        "reason" (why it was chosen, with the predicted costs); on a Markov
        generator also "generator_correction" (see `Propagator`).
    observables : list or None, keyword only
        Values at the output times instead of the states: each item an
        operator O (a sparse or dense (n, n) matrix, or a LinearOperator),
        giving <psi|O|psi> = ``numpy.vdot(psi, O @ psi)``, or a callable
        ``f(t, psi)`` returning a number (psi read-only, valid during the
        call only).  The call returns an array of shape (len(t),
        len(observables)) ((len(observables),) for a scalar t), holding one
        state at a time instead of len(t).  It is float64 when every
        operator is Hermitian (checked once, entry by entry; the real part
        of the expectation is taken) and every callable returned real
        numbers, complex128 otherwise.  v must be a single vector and out
        None.  In the Markov mode the times are run one after the other,
        each from the previous state, to tol / len(t) each.
    progress : bool, keyword only
        True: a progress bar of the time reached against the time to go,
        updated after each step (tqdm's when it is installed, else one
        line on stderr redrawn in place; over PETSc on rank 0 only).
    start, stop, num, endpoint : keyword only
        SciPy's form of the times, as ``scipy.sparse.linalg.expm_multiply``
        takes them: t = ``numpy.linspace(start, stop, num, endpoint)``
        (defaults 0, 1, 50, True where one of them is given), and the
        result has shape (num,) + v.shape, also for num = 1.
    traceA : number or None, keyword only
        Accepted for SciPy's calls and ignored: the steps need no shift.
    method : {"auto", "krylov", "chebyshev", "taylor"}, keyword only
        The method of the run.  {default:method} (default): each method
        that applies predicts its cost from what the propagator knows of A
        (its norm bounds, whether it is Hermitian, its spectral interval
        from a few Lanczos steps taken once, the products its earlier
        Krylov runs took), and the one cheapest in predicted time whose
        rounding allows tol runs; info["method"] names it and
        info["reason"] gives the predicted figures.  "krylov": Krylov
        steps (every A).  "chebyshev": a Chebyshev expansion, for a
        Hermitian matrix (not a LinearOperator) at imaginary times.
        "taylor": the method for non-normal A.  A method that does not
        apply raises ValueError saying why.  On a Markov generator the
        Markov mode's choice comes first (markov=False for the general
        methods).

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
    (real coefficients) reorthogonalises only where the order is at most
    four times the basis (there a basis may span the whole space); Arnoldi uses
    classical Gram-Schmidt with one repetition (n < 2000), or against the
    last three vectors only (incomplete orthogonalisation, larger n; a step
    whose combination of the basis would lose accuracy to cancellation is
    redone with full orthogonalisation).  A run holds at most 40 vectors
    of length n beyond A, v and the result.  At the default tol the result
    is within 1e-10 of exp(t A) v relative to its norm, while the rounding
    errors allow it: for a non-Hermitian A they reach about eps |t| ||A||
    (included in info["error"]), so that a stiff non-normal A at |t| ||A||
    near 1e12 keeps some 4 digits only (a Markov generator keeps its
    accuracy in the Markov mode).  No step chases less than about
    16 eps tau ||A||: where that floor over the run exceeds tol, the run
    keeps it, info["limited_by_rounding"] is True and info["error"]
    reports it.  For Hermitian A given as a matrix and imaginary times,
    a Chebyshev expansion (Tal-Ezer and Kosloff) takes about |t| rho
    products (rho the spectral half width) where a Krylov basis takes
    some 2.5 |t| rho: method="auto" then takes it (info["method"] ==
    "chebyshev").

    References
    ----------
    .. [1] Y. Saad, "Analysis of some Krylov subspace approximations to the
       matrix exponential operator", SIAM J. Numer. Anal. 29 (1992),
       209-228.
    .. [2] M. Hochbruck and C. Lubich, "On Krylov subspace approximations to
       the matrix exponential operator", SIAM J. Numer. Anal. 34 (1997),
       1911-1925.
    .. [3] J. Niesen and W. M. Wright, "Algorithm 919: A Krylov subspace
       algorithm for evaluating the phi-functions appearing in exponential
       integrators", ACM Trans. Math. Software 38 (2012), article 22.

    Examples
    --------
    A wave packet on a ring of 64 sites, exp(-i t H) psi0 at three times
    from one run, against SciPy's dense exponential:

    >>> import numpy as np
    >>> import scipy.linalg
    >>> import scipy.sparse as sp
    >>> import tarnex_tools as tt
    >>> n = 64
    >>> ring = sp.diags([np.ones(n - 1), np.ones(n - 1), [1.0], [1.0]],
    ...                 [-1, 1, n - 1, 1 - n], format="csr")
    >>> x = np.arange(n)
    >>> psi0 = np.exp(-(x - 20.0) ** 2 / 8 + 1j * x)
    >>> psi0 /= np.linalg.norm(psi0)
    >>> times = np.array([0.0, 1.0, 2.0])
    >>> psi, info = tt.expm_multiply(-ring, psi0, -1j * times, full_output=True)
    >>> psi.shape, psi.dtype
    ((3, 64), dtype('complex128'))
    >>> exact = scipy.linalg.expm(2j * ring.toarray()) @ psi0
    >>> bool(np.abs(psi[2] - exact).max() < 1e-10), bool(info["error"] <= 1e-12)
    (True, True)

    SciPy's time keywords and observables, here the position's mean and
    a callable of the state, without storing the states:

    >>> X = sp.diags(x.astype(float))
    >>> means = tt.expm_multiply(1j * ring, psi0, start=0.0, stop=2.0, num=3,
    ...                          observables=[X, lambda t, p: abs(p[20]) ** 2])
    >>> means.shape, means.dtype
    ((3, 2), dtype('float64'))
    >>> bool(np.allclose(means[2, 0], np.vdot(exact, X @ exact).real))
    True

    Real A, v and t give a real result, here heat flow on the same ring:

    >>> u = tt.expm_multiply(ring - 2 * sp.identity(n), np.ones(n), 3.0)
    >>> u.dtype, bool(np.allclose(u, 1.0))
    (dtype('float64'), True)
    """
    if isinstance(A, Propagator):
        opts = keyword_only("expm_multiply", kwargs, _arguments.defaults(_arguments.EXPM_MULTIPLY))
        prep = dict((k, opts.pop(k)) for k in _arguments.PREPARE_NAMES)
        if prep != _arguments.defaults(_arguments.PREPARE):
            raise TypeError("hermitian, workers, markov and norm belong to the Propagator "
                            "given as A")
        return A(v, t, **opts)
    return _backends.backend(A).once(A, v, t, kwargs, Propagator)


class ArrayBackend(Backend):
    """Matrices, array_likes and LinearOperators, with NumPy vectors: the
    space of NumPy vectors (Propagator._space), the rows of a NumPy result
    as the outputs (_Rows), and the Markov mode and Chebyshev runs."""

    def prepare(self, P, A, kwargs):
        P._prepare(A, _arguments.prepare_options(kwargs))

    def call(self, P, v, t, kwargs):
        return P._run(v, _arguments.call_options(kwargs, t))

    def run(self, P, v, call):
        return P._run(v, call)

    def once(self, A, v, t, kwargs, make):
        opts = keyword_only("expm_multiply", kwargs, _arguments.defaults(_arguments.EXPM_MULTIPLY))
        prep = dict((k, opts.pop(k)) for k in _arguments.PREPARE_NAMES)
        # the call's arguments are checked before A is prepared, and once
        call = _arguments.call_options(opts, t, name="expm_multiply")
        return make(A, **prep)._run(v, call)

    def phi_run(self, P, U, call):
        return _phi.run(P, U, call)
