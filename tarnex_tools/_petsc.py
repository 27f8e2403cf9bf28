"""The Krylov method's vector space over PETSc: distributed exp(t A) v.

A petsc4py ``Mat`` (any parallel layout, complex scalars) and ``Vec``s laid
out as its rows.  Every operation is collective over the Mat's
communicator: products are MatMult (its halo exchange), inner products and
norms PETSc's reductions (a block of inner products is merged into one
reduction by VecDotBegin/VecDotEnd), combinations VecMAXPY.  A reduction
hands every rank the same numbers, so the small projected problem solved
from them (the same code and BLAS on every rank) gives every rank the same
step decisions, and the ranks meet in the same collective calls.

The PETSc entry of the operands' backends (tarnex_tools._backends): this
module is imported only when a PETSc object is handed over, and the
package works without petsc4py.
"""
import hashlib
import math

import numpy as np

from . import _arguments, _calls, _krylov
from ._backends import Backend
from ._compat import keyword_only
from ._operators import estimate_norm, probe, scaled_bound
from ._space import Space as _Space

_COMPLEX_BUILD = ("tarnex_tools needs a PETSc built with complex scalars (petsc4py's "
                  "ScalarType is %s here): Debian's python3-petsc4py-complex, or a PETSc "
                  "configured --with-scalar-type=complex")


def _petsc():
    """The petsc4py.PETSc module, when its scalars are complex."""
    from petsc4py import PETSc
    if np.dtype(PETSc.ScalarType).kind != "c":
        raise TypeError(_COMPLEX_BUILD % np.dtype(PETSc.ScalarType).name)
    return PETSc


def _any(comm, flag):
    """flag of any rank, on every rank (a refusal must be taken by all ranks
    together, or the others wait for it in the next reduction)."""
    from mpi4py import MPI
    return bool(comm.allreduce(bool(flag), op=MPI.LOR))


def _fingerprint(parts):
    """A 62-bit number from the exact values of `parts` (arrays by dtype and
    bits, anything else by repr: floats round-trip)."""
    h = hashlib.sha1()
    for p in parts:
        if isinstance(p, np.ndarray):
            h.update(("%s%r|" % (p.dtype.str, p.shape)).encode("ascii"))
            h.update(np.ascontiguousarray(p).tobytes())
        else:
            h.update(("%r|" % (p,)).encode("ascii", "backslashreplace"))
    return int(np.frombuffer(h.digest()[:8], dtype=np.uint64)[0] >> np.uint64(2))


def _agree(comm, fault, key, what):
    """Refuses on every rank together: the exception `fault` that a rank met
    checking its own arguments (that of the lowest such rank, with its
    type and message, on every rank), or ValueError when the ranks' `key`s
    (the arguments the collective calls depend on) differ.  One reduction
    of four integers; a second, a broadcast of the message, on refusal."""
    if comm.size == 1:
        if fault is not None:
            raise fault
        return
    from mpi4py import MPI
    failed = fault is not None
    h = 0 if failed else _fingerprint(key)
    buf = np.array([comm.rank if failed else comm.size, h, -h, int(failed)], dtype=np.int64)
    comm.Allreduce(MPI.IN_PLACE, buf, op=MPI.MIN)
    root = int(buf[0])
    if root < comm.size:
        kind, text = comm.bcast((type(fault).__name__, str(fault)) if comm.rank == root
                                else None, root=root)
        if not buf[3]:  # not every rank refused
            text = ("%s (the arguments of rank %d; the call is collective: every rank "
                    "refuses it)" % (text, root))
        raise (TypeError if kind == "TypeError" else ValueError)(text)
    if buf[1] != -buf[2]:
        raise ValueError("the ranks called with different %s: the call is collective, every "
                         "rank of the Mat's communicator must give the same ones" % what)
def _ownership(comm, local):
    """(lo, hi): the global indices of this rank's `local` entries, from
    the local sizes (MPISELL's getOwnershipRange gives (0, 0) on every
    rank in PETSc 3.18)."""
    lo = comm.exscan(int(local))
    lo = 0 if comm.rank == 0 or lo is None else int(lo)
    return (lo, lo + int(local))


class Space(_Space):
    """Vectors laid out as the rows of a square petsc4py Mat A.

    Space(A, hermitian=None, norm=None)
        A: a square petsc4py.PETSc.Mat whose row and column layouts agree
        (MatMult's result is its next argument); a matrix-free Mat (shell,
        python) needs only MatMult.  hermitian: whether A equals its
        conjugate transpose; None tests it once, exactly (PETSc's own test
        where the type has one, else A^H - A formed and its largest row sum
        compared with 0; a matrix-free Mat needs hermitian given).  norm: a
        bound or estimate of ||A||_2 to use instead of the one below.

    Attributes and operations follow tarnex_tools._space.Space (from it
    the basis, a list of Vecs, and the Lanczos step): n, real (always False:
    the scalars are complex), dtype, anorm (sqrt(||A||_1 ||A||_inf), or
    ||A||_1 for Hermitian A; where PETSc has no norms for A's type, an
    estimate from Arnoldi steps, see _operators.estimate_norm),
    anorm_is_bound (False for an estimate or a given norm: the runs then
    raise it from their Hessenberg matrices), hermitian, callback_rank0
    (True on rank 0 of A's communicator only: callbacks run there), and
    comm, the mpi4py communicator.  Every method is collective.
    """

    def __init__(self, A, hermitian=None, norm=None):
        PETSc = _petsc()
        if not isinstance(A, PETSc.Mat):
            raise TypeError("A must be a petsc4py Mat, not %s" % type(A).__name__)
        if hermitian is not None and not isinstance(hermitian, (bool, np.bool_)):
            raise TypeError("hermitian must be True, False or None, not %s"
                            % type(hermitian).__name__)
        self.PETSc = PETSc
        self.A = A
        self.comm = A.getComm().tompi4py()
        (rows, cols) = A.getSize()
        if rows != cols:
            raise ValueError("A must be square, not %d x %d" % (rows, cols))
        local_rows, local_cols = A.getLocalSize()
        self.range = _ownership(self.comm, local_rows)
        if _any(self.comm, local_rows != local_cols):
            raise ValueError("A's rows and columns are laid out differently over the ranks "
                             "(MatMult's result must be its next argument): create A with "
                             "equal local row and column sizes")
        self.n = int(rows)
        self.real = False
        self.dtype = np.dtype(np.complex128)
        self.callback_rank0 = self.comm.rank == 0
        self._template = A.createVecs("right")
        N = PETSc.NormType
        try:
            fro = A.norm(N.FROBENIUS)
            norm1 = A.norm(N.NORM_1)
        except PETSc.Error:
            # no norms for this type (a matrix-free shell or python Mat,
            # MATSELL): the entries are not seen, ||A|| is estimated
            fro = norm1 = None
        if fro is not None and not np.isfinite(fro) and not self._finite_entries():
            raise ValueError("A has non-finite entries")
        self.hermitian = bool(self._hermitian() if hermitian is None else hermitian)
        self.anorm_is_bound = norm is None and norm1 is not None
        if norm is not None:
            self.anorm = float(norm)
        elif norm1 is not None:
            self.anorm = self._norm_bound(norm1)
        else:
            start = self.vector()
            start.setArray(probe(self.range[0], self.range[1], True))
            try:
                self.anorm = estimate_norm(self, start)
            finally:
                start.destroy()

    def _norm_bound(self, norm1):
        """sqrt(||A||_1 ||A||_inf) (||A||_1 when Hermitian) from MatNorm;
        where a sum overflows, from the norms of a copy of A scaled by
        2^-600 (entries below 2^-474 of the largest vanish there, a
        relative change of the bound below 1e-140)."""
        N = self.PETSc.NormType
        norminf = None if self.hermitian else self.A.norm(N.INFINITY)
        if np.isfinite(norm1) and (norminf is None or np.isfinite(norminf)):
            return scaled_bound(norm1, norminf, 0)
        D = self.A.duplicate(copy=True)
        try:
            D.scale(2.0 ** -600)
            norm1 = D.norm(N.NORM_1)
            norminf = None if self.hermitian else D.norm(N.INFINITY)
        finally:
            D.destroy()
        return scaled_bound(norm1, norminf, 600)

    def _finite_entries(self):
        # The exact test, when the Frobenius norm is not finite (NaN,
        # infinity, or entries beyond 1e154 whose squares overflow).
        try:
            values = self.A.getValuesCSR()[2]
        except self.PETSc.Error:
            return False
        return not _any(self.comm, not np.isfinite(values).all())

    def _hermitian(self):
        A = self.A
        PETSc = self.PETSc
        known, flag = A.isHermitianKnown()
        if known:
            return flag
        try:
            return A.isHermitian(0.0)
        except PETSc.Error:
            pass  # not for every type (MPIAIJ has none)
        try:
            # (into a new Mat: without one, petsc4py transposes A in place)
            D = A.hermitianTranspose(PETSc.Mat())
            D.axpy(-1.0, A)
            exact = D.norm(PETSc.NormType.INFINITY) == 0.0
            D.destroy()
            return exact
        except PETSc.Error:
            raise ValueError("PETSc cannot form the conjugate transpose of a Mat of type %s: "
                             "give hermitian=True or False" % A.getType())

    def destroy(self):
        """Frees the template Vec (and fused's scratch Vec; collective); no
        vector can be made after."""
        self._template.destroy()
        w = getattr(self, "_fused_scratch", None)
        if w is not None:
            w.destroy()
            self._fused_scratch = None

    # ------------------------------------------------------------ vectors
    def check_vector(self, v, name="v", finite=True):
        """ValueError/TypeError unless v is a Vec laid out as A's rows, on
        A's communicator (with finite entries when `finite`)."""
        self.check_vector_kind(v, name)
        self.check_vector_layout(v, name, finite)

    def check_vector_kind(self, v, name="v"):
        """The checks of check_vector that each rank makes alone (no
        communication): a Vec on A's communicator of A's order."""
        from mpi4py import MPI
        if not isinstance(v, self.PETSc.Vec):
            raise TypeError("%s must be a petsc4py Vec with a petsc4py Mat, not %s"
                            % (name, type(v).__name__))
        vcomm = v.getComm().tompi4py()
        if MPI.Comm.Compare(vcomm, self.comm) not in (MPI.IDENT, MPI.CONGRUENT):
            raise ValueError("%s lives on another communicator than A (%d ranks, A's %d)"
                             % (name, vcomm.size, self.comm.size))
        if v.getSize() != self.n:
            raise ValueError("%s must have %d entries, not %d" % (name, self.n, v.getSize()))

    def check_vector_layout(self, v, name="v", finite=True):
        """The collective checks of check_vector, for a v that passed
        check_vector_kind on every rank: its layout and entries."""
        if _any(self.comm, _ownership(self.comm, v.getLocalSize()) != self.range):
            raise ValueError("%s is laid out differently from A's rows over the ranks "
                             "(create it with A.createVecs() or the same local sizes)" % name)
        if finite and _any(self.comm, not np.isfinite(v.getArray(readonly=True)).all()):
            raise ValueError("%s has non-finite entries" % name)

    def vector(self):
        return self._template.duplicate()

    @staticmethod
    def release(B):
        """Frees the Vecs of a basis made by basis() (collective)."""
        for b in B:
            b.destroy()

    # ---------------------------------------------------------- operations
    def apply(self, x, y):
        self.A.mult(x, y)

    @staticmethod
    def dot(x, y):
        # VecDot(y, x) is x^H y
        return complex(y.dot(x))

    def norm(self, x):
        """||x||_2.  PETSc sums the squares unscaled: where the result says
        they may have overflowed or underflowed, the norm of a copy scaled
        by the power of two of the largest modulus."""
        N = self.PETSc.NormType
        r = float(x.norm(N.NORM_2))
        if 1e-150 < r < 1e150:
            return r
        big = float(x.norm(N.INFINITY))
        if not 0.0 < big < float("inf"):
            return big if big > 0.0 else 0.0
        e = math.frexp(big)[1]
        y = x.copy()
        # (the copy carries x's cached norm, which VecScale would scale;
        # a new state drops it)
        y.stateIncrease()
        try:
            while e != 0:  # y <- y / 2^e in factors within the range
                step = max(min(e, 1000), -1000)
                y.scale(math.ldexp(1.0, -step))
                e -= step
            scaled = float(y.norm(N.NORM_2))
        finally:
            y.destroy()
        mantissa, k = math.frexp(scaled)
        k += math.frexp(big)[1]
        return math.ldexp(mantissa, k) if k <= 1024 else float("inf")

    @staticmethod
    def axpy(a, x, y):
        y.axpy(a, x)

    @staticmethod
    def scale(a, x):
        x.scale(a)

    @staticmethod
    def copy(x, y):
        x.copy(y)

    def probe(self, x):
        x.setArray(probe(self.range[0], self.range[1], True))

    def fused(self, alpha, x, beta, y, gamma=0.0, z=None):
        """y <- alpha A x + beta y + gamma z: MatMult into a scratch Vec,
        then one VecAXPBYPCZ (VecAXPBY without z, or where petsc4py lacks
        it VecAXPBY then VecAXPY); with a zero beta the
        product goes into y itself, which is not read."""
        alpha, beta, gamma = (self._term_scalar(a, name) for a, name in
                              ((alpha, "alpha"), (beta, "beta"), (gamma, "gamma")))
        if gamma != 0 and z is None:
            raise ValueError("a nonzero gamma needs z")
        if beta == 0:
            self.A.mult(x, y)
            y.scale(alpha)
            if gamma != 0:
                y.axpy(gamma, z)
            return
        w = getattr(self, "_fused_scratch", None)
        if w is None:
            w = self._fused_scratch = self.vector()
        self.A.mult(x, w)
        if gamma != 0 and hasattr(y, "axpbypcz"):
            y.axpbypcz(alpha, gamma, beta, w, z)  # y = alpha w + gamma z + beta y
            return
        y.axpby(alpha, beta, w)  # y = alpha w + beta y
        if gamma != 0:  # (petsc4py before 3.19 lacks VecAXPBYPCZ)
            y.axpy(gamma, z)

    @staticmethod
    def mdot(B, lo, hi, u):
        """column(B, i)^H u for lo <= i < hi, in one reduction."""
        cols = B[lo:hi]
        for b in cols:
            u.dotBegin(b)
        return np.array([u.dotEnd(b) for b in cols], dtype=np.complex128)

    @staticmethod
    def maxpy(u, c, B, lo, hi):
        if hi > lo:
            u.maxpy(np.asarray(c, dtype=np.complex128)[:hi - lo], B[lo:hi])

    @staticmethod
    def combine(B, k, c, out):
        c = np.asarray(c, dtype=np.complex128)
        if k == 0:
            out.set(0.0)
            return out
        out.axpby(c[0], 0.0, B[0])  # out = c_0 b_0, out not read
        if k > 1:
            out.maxpy(c[1:k], B[1:k])
        return out


# ------------------------------------------------------------ propagator


class _Vecs(_krylov.Outputs):
    """Outputs into the Vecs of the result: the run writes each state
    straight into its Vec."""

    def __init__(self, result, rows):
        self.result = result
        self.rows = rows

    def vector(self, i):
        return self.result[self.rows[i]]


class _SharedCallback(object):
    """The caller's callback run on rank 0, and its outcome on every rank:
    after each call rank 0 broadcasts None, or what the callback raised.
    Rank 0 then raises that exception itself, the others RuntimeError, so
    that no rank waits for the others in the run's next reduction."""

    def __init__(self, callback, comm):
        self.callback = callback
        self.comm = comm

    def __call__(self, step, time):
        if self.comm.rank == 0:
            try:
                self.callback(step, time)
            except BaseException as e:
                self.comm.bcast("%s: %s" % (type(e).__name__, e), root=0)
                raise
            self.comm.bcast(None, root=0)
        else:
            failure = self.comm.bcast(None, root=0)
            if failure is not None:
                raise RuntimeError("the callback raised on rank 0 (%s): the run stops on every "
                                   "rank" % failure)


class PetscPropagator(Backend):
    """The Propagator of a petsc4py Mat (``Propagator(A)`` of a Mat runs
    through this entry of the operands' backends).

    Prepared once over the Mat's communicator: the Hermitian test and the
    norm bound or estimate (see Space; ``norm=`` gives it instead), the
    Krylov workspaces.  ``P(v, t, *, tol=1e-12,
    out=None, callback=None, full_output=False)`` runs on every rank of A's
    communicator, collectively (every rank calls it with its part of v and
    the same t, tol and keywords):

    ::

      v    a Vec laid out as A's rows (ValueError otherwise);
      t    as for arrays: a number, or a 1-D array of real times of either
           sign or of complex times on one ray;
      out  a Vec laid out as v (scalar t), or a list of len(t) such Vecs;
      callback(step, time) runs on rank 0 only; if it raises, rank 0 raises
           that exception and every other rank RuntimeError;
      result: a new Vec laid out as v (or `out`) for a scalar t, a list of
           Vecs in the order of t otherwise; info the same dict on every rank.

    Each rank checks its own arguments, then one reduction compares them:
    a rank's refusal (say a NaN t), or a t, tol, out or keyword that differs
    between the ranks, raises the same error on every rank.  The same holds
    for the keywords of the constructor.  The scalars are complex: real A,
    v and t take complex arithmetic.  ``P.space`` is the propagator's
    `Space`.  P.destroy() frees the workspaces' Vecs at once (collective;
    expm_multiply does so before it returns).
    """

    def prepare(self, P, A, kwargs):
        fault = key = None
        hermitian = norm = None
        try:
            opts = _arguments.prepare_options(kwargs)
            hermitian, norm = opts["hermitian"], opts["norm"]
            if opts["workers"] != 1:
                raise ValueError("workers applies to one process; a PETSc Mat runs on the ranks "
                                 "of its communicator (start more ranks with mpiexec)")
            if opts["markov"]:
                raise ValueError("markov=True needs A as a SciPy sparse matrix, not a PETSc Mat")
            key = (hermitian, norm)
        except (TypeError, ValueError) as e:
            fault = e
        PETSc = _petsc()
        if not isinstance(A, PETSc.Mat):
            raise TypeError("A must be a petsc4py Mat, not %s" % type(A).__name__)
        _agree(A.getComm().tompi4py(), fault, key, "hermitian or norm")
        P.workers = 1
        P.space = Space(A, hermitian, norm)
        P.shape = (P.space.n, P.space.n)
        P.dtype = P.space.dtype
        P.hermitian = P.space.hermitian
        P.anorm = P.space.anorm
        P._spare = {}
        P._destroyed = False

    def call(self, P, v, t, kwargs):
        return self._call(P, v, lambda: _arguments.call_options(kwargs, t))

    def run(self, P, v, call):
        return self._call(P, v, lambda: call)

    def _call(self, P, v, checked):
        """The call P(v, t); `checked()` gives its checked arguments (an
        _arguments.Call), or raises what a rank refuses them for."""
        space = P.space
        fault = key = None
        try:
            if P._destroyed:
                raise ValueError("this Propagator was destroyed")
            opts = checked()
            tol, callback = opts["tol"], opts["callback"]
            if opts["observables"] is not None:
                raise ValueError("observables are not available with a PETSc Mat")
            if opts["method"] not in ("auto", "krylov"):
                raise ValueError("method=%r is not available with a PETSc Mat: its runs take "
                                 "Krylov steps (method='krylov' or 'auto')" % opts["method"])
            ts, real_t, scalar = opts["ts"], opts["real"], opts["scalar"]
            space.check_vector_kind(v)
            outs = self._out_vecs(space, opts["out"], 1 if scalar else ts.size, v)
            key = (ts, scalar, tol, bool(opts["full_output"]), callback is None, outs is None,
                   bool(opts["progress"]))
        except (TypeError, ValueError) as e:
            fault = e
        _agree(space.comm, fault, key, "t, tol, out or keywords (callback, full_output)")
        space.check_vector_layout(v)
        if outs is None:
            result = [space.vector() for _ in range(1 if scalar else ts.size)]
        else:
            for y in outs:
                space.check_vector_layout(y, "out", finite=False)
            result = outs
        progress = None
        if opts["progress"]:
            # drawn where the callback runs: rank 0
            progress = callback = _calls.Progress(_calls.progress_total(ts, 1), callback)
        if callback is not None and space.comm.size > 1:
            callback = _SharedCallback(callback, space.comm)
        info = _krylov.new_info()
        floor = None
        asked = tol
        if ts.size:
            _calls.check_reach(ts, P.anorm)
            tol, floor = _calls.rounding_tol(tol, ts, P.anorm)
            ws = P._take(space)
            try:
                for direction, idx, radii in _arguments.rays(ts, real_t, P.anorm, tol):
                    part = _krylov.new_info()
                    _krylov.propagate(space, v, radii, direction, tol, _Vecs(result, idx),
                                      callback=callback, info=part, run=ws)
                    _calls.merge_runs(info, part)
                if progress is not None:
                    progress.finish()
            finally:
                P._give_back(space, ws)
                if progress is not None:
                    progress.close()
            k = int(np.argmax(np.abs(ts)))
            info["time"] = ts[k] if (real_t or ts.dtype.kind == "f") else complex(ts[k])
            if floor is not None:
                info["limited_by_rounding"] = True
        if space.callback_rank0:
            _calls.warn_tolerance(asked, floor, info)
        y = result[0] if scalar else result
        return (y, info) if opts["full_output"] else y

    @staticmethod
    def _out_vecs(space, out, count, v):
        """out as a list of `count` Vecs (None when not given), with the
        checks each rank makes alone."""
        if out is None:
            return None
        vecs = [out] if isinstance(out, space.PETSc.Vec) else out
        if not isinstance(vecs, (list, tuple)) or len(vecs) != count:
            raise ValueError("out must be a Vec (a scalar t) or a list of %d Vecs (one per time)"
                             % count)
        handles = set()
        for y in vecs:
            space.check_vector_kind(y, "out")
            handles.add(y.handle)
        if v.handle in handles or len(handles) < count:
            raise ValueError("out must be Vecs other than v and each other")
        return list(vecs)

    def destroy(self, P):
        """Frees the Vecs of the propagator's workspaces and its template
        now, collectively (on every rank of A's communicator), rather than
        at PETSc's next garbage collection.  The propagator cannot be
        called afterwards; the Vecs it returned are the caller's."""
        for spares in P._spare.values():
            while spares:
                ws = spares.pop()
                for x in ws.vectors():
                    x.destroy()
        P.space.destroy()
        P._destroyed = True

    def once(self, A, v, t, kwargs, make):
        """expm_multiply of a petsc4py Mat: a propagator (made by `make`, as
        Propagator(A, **keywords)) prepared for one call and destroyed
        before it returns (its workspace is some 39 Vecs)."""
        PETSc = _petsc()
        if not isinstance(A, PETSc.Mat):
            raise TypeError("A must be a petsc4py Mat, not %s" % type(A).__name__)
        fault = None
        try:
            keyword_only("expm_multiply", kwargs,
                         _arguments.defaults(_arguments.EXPM_MULTIPLY))
        except TypeError as e:
            fault = e
        _agree(A.getComm().tompi4py(), fault, (), "keywords")
        prep = dict((k, kwargs.pop(k)) for k in _arguments.PREPARE_NAMES if k in kwargs)
        P = make(A, **prep)
        try:
            return P(v, t, **kwargs)
        finally:
            P.destroy()
