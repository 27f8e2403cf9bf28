"""The Krylov method's vector space over PETSc: distributed exp(t A) v.

A petsc4py ``Mat`` (any parallel layout, complex scalars) and ``Vec``s laid
out as its rows.  Every operation is collective over the Mat's
communicator: products are MatMult (its halo exchange), inner products and
norms PETSc's reductions (a block of inner products is merged into one
reduction by VecDotBegin/VecDotEnd), combinations VecMAXPY.  A reduction
hands every rank the same numbers, so the small projected problem solved
from them (the same code and BLAS on every rank) gives every rank the same
step decisions, and the ranks meet in the same collective calls.

This module is imported only when a PETSc object is handed over
(Propagator.__new__): the package works without petsc4py.
"""
import threading

import numpy as np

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


class Space(object):
    """Vectors laid out as the rows of a square petsc4py Mat A.

    Space(A, hermitian=None)
        A: a square petsc4py.PETSc.Mat whose row and column layouts agree
        (MatMult's result is its next argument).  hermitian: whether A equals
        its conjugate transpose; None tests it once, exactly (PETSc's own
        test where the type has one, else A^H - A formed and its largest row
        sum compared with 0; a matrix-free Mat needs hermitian given).

    Attributes follow the Krylov method's protocol: n, real (always False:
    the scalars are complex), dtype, anorm (sqrt(||A||_1 ||A||_inf), or
    ||A||_1 for Hermitian A), hermitian, callback_rank0 (True on rank 0 of
    A's communicator only: callbacks run there), and comm, the mpi4py
    communicator.  Every method is collective.
    """

    def __init__(self, A, hermitian=None):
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
        self.range = A.getOwnershipRange()
        if _any(self.comm, self.range != A.getOwnershipRangeColumn()):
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
            raise ValueError("PETSc cannot give the norms of a Mat of type %s" % A.getType())
        if not np.isfinite(fro) and not self._finite_entries():
            raise ValueError("A has non-finite entries")
        self.hermitian = bool(self._hermitian() if hermitian is None else hermitian)
        if self.hermitian:
            self.anorm = float(norm1)
        else:
            self.anorm = float(np.sqrt(norm1) * np.sqrt(A.norm(N.INFINITY)))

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

    # ------------------------------------------------------------ vectors
    def check_vector(self, v, name="v", finite=True):
        """ValueError/TypeError unless v is a Vec laid out as A's rows, on
        A's communicator (with finite entries when `finite`)."""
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
        if _any(self.comm, v.getOwnershipRange() != self.range):
            raise ValueError("%s is laid out differently from A's rows over the ranks "
                             "(create it with A.createVecs() or the same local sizes)" % name)
        if finite and _any(self.comm, not np.isfinite(v.getArray(readonly=True)).all()):
            raise ValueError("%s has non-finite entries" % name)

    def vector(self):
        return self._template.duplicate()

    def basis(self, k):
        return [self._template.duplicate() for _ in range(k)]

    @staticmethod
    def column(B, j):
        return B[j]

    # ---------------------------------------------------------- operations
    def apply(self, x, y):
        self.A.mult(x, y)

    @staticmethod
    def dot(x, y):
        # VecDot(y, x) is x^H y
        return complex(y.dot(x))

    def norm(self, x):
        return float(x.norm(self.PETSc.NormType.NORM_2))

    @staticmethod
    def axpy(a, x, y):
        y.axpy(a, x)

    @staticmethod
    def scale(a, x):
        x.scale(a)

    @staticmethod
    def copy(x, y):
        x.copy(y)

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
from . import _krylov  # noqa: E402
from ._compat import keyword_only  # noqa: E402
from ._propagator import (Propagator, _hermitian_flag, _markov_flag, _merge, _rays,  # noqa: E402
                          _times, _workers)


class _Vecs(_krylov.Outputs):
    """Outputs into the Vecs of the result: the run writes each state
    straight into its Vec."""

    def __init__(self, result, rows):
        self.result = result
        self.rows = rows

    def vector(self, i):
        return self.result[self.rows[i]]


class PetscPropagator(Propagator):
    """The Propagator of a petsc4py Mat (``Propagator(A)`` makes one).

    Prepared once over the Mat's communicator: the Hermitian test and the
    norm bound (see Space), the Krylov workspaces.  ``P(v, t, *, tol=1e-12,
    out=None, callback=None, full_output=False)`` runs on every rank of A's
    communicator, collectively (every rank calls it with its part of v and
    the same t, tol and full_output):

    ::

      v    a Vec laid out as A's rows (ValueError otherwise);
      t    as for arrays: a number, or a 1-D array of real times of either
           sign or of complex times on one ray;
      out  a Vec laid out as v (scalar t), or a list of len(t) such Vecs;
      callback(step, time) runs on rank 0 only;
      result: a new Vec laid out as v (or `out`) for a scalar t, a list of
           Vecs in the order of t otherwise; info the same dict on every rank.

    The scalars are complex: real A, v and t take complex arithmetic.
    """

    def __init__(self, A, **kwargs):
        opts = keyword_only("Propagator", kwargs, {"hermitian": None, "workers": 1, "markov": None})
        hermitian = _hermitian_flag(opts["hermitian"])
        if _workers(opts["workers"]) != 1:
            raise ValueError("workers applies to one process; a PETSc Mat runs on the ranks of "
                             "its communicator (start more ranks with mpiexec)")
        if _markov_flag(opts["markov"]):
            raise ValueError("markov=True needs A as a SciPy sparse matrix, not a PETSc Mat")
        self.workers = 1
        self.space = Space(A, hermitian)
        self.shape = (self.space.n, self.space.n)
        self.dtype = self.space.dtype
        self.hermitian = self.space.hermitian
        self.anorm = self.space.anorm
        self._lock = threading.Lock()
        self._spare = {}

    def __call__(self, v, t=1.0, **kwargs):
        opts, tol, callback = self._call_options(kwargs)
        ts, real_t, scalar = _times(t)
        space = self.space
        space.check_vector(v)
        result = self._result_vecs(opts["out"], 1 if scalar else ts.size, v)
        info = _krylov.new_info()
        if ts.size:
            self._check_reach(ts)
            ws = self._take(space)
            try:
                for direction, idx, radii in _rays(ts, real_t):
                    part = _krylov.new_info()
                    _krylov.propagate(space, v, radii, direction, tol, _Vecs(result, idx),
                                      callback=callback, info=part, run=ws)
                    _merge(info, part)
            finally:
                self._give_back(space, ws)
            k = int(np.argmax(np.abs(ts)))
            info["time"] = ts[k] if (real_t or ts.dtype.kind == "f") else complex(ts[k])
        y = result[0] if scalar else result
        return (y, info) if opts["full_output"] else y

    def _result_vecs(self, out, count, v):
        if out is None:
            return [self.space.vector() for _ in range(count)]
        vecs = [out] if isinstance(out, self.space.PETSc.Vec) else out
        if not isinstance(vecs, (list, tuple)) or len(vecs) != count:
            raise ValueError("out must be a Vec (a scalar t) or a list of %d Vecs (one per time)"
                             % count)
        handles = set()
        for y in vecs:
            self.space.check_vector(y, "out", finite=False)
            handles.add(y.handle)
        if v.handle in handles or len(handles) < count:
            raise ValueError("out must be Vecs other than v and each other")
        return list(vecs)
