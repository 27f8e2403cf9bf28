"""The kinds of operand a Propagator runs over, one entry each.

An entry (a `Backend`) says whether an operand A is of its kind, and for a
Propagator over such an A makes the space the Krylov method runs in, the
outputs the runs write into and the result of a call.  `Propagator` and
`expm_multiply` check the options (tarnex_tools._arguments), find the entry
for A here and hand it the checked values; they know nothing of the kinds.

Entries, in the order they are asked:

- petsc4py Mats and Vecs (tarnex_tools._petsc, imported only when such an
  operand comes: the package needs no petsc4py);
- NumPy arrays: SciPy sparse matrices, 2-D array_likes and LinearOperators,
  with NumPy vectors (tarnex_tools._propagator); it takes every A the
  others do not, and refuses what is of no kind with TypeError or
  ValueError.

Another vector space (a GPU's arrays, another distributed layout) is one
more entry: its module defines a Backend, and one line below lists it.
"""
import importlib


class Backend(object):
    """What a kind of operand provides (the predicate, whether an operand is
    of the kind, is its line in ENTRIES: answered without importing the
    kind's module).

    prepare(P, A, kwargs)
        Prepares the Propagator P over A: checks the keywords (through
        tarnex_tools._arguments.prepare_options; a distributed kind checks
        them collectively, over the ranks), makes the space and sets P's
        attributes shape, dtype, hermitian, anorm and workers.
    call(P, v, t, kwargs)
        The call P(v, t, **kwargs): checks the arguments (through
        tarnex_tools._arguments.call_options, collectively where the kind
        is distributed) and runs.
    run(P, v, call)
        The call with its arguments already checked (`call`, a
        tarnex_tools._arguments.Call): makes the result and the outputs
        the runs write into, and runs.
    once(A, v, t, kwargs, make)
        expm_multiply(A, v, t, **kwargs): a Propagator (``make(A,
        **keywords)``) prepared for one call.
    destroy(P)
        Frees what P holds now rather than at garbage collection.
    phi(P, U, t, kwargs), phi_run(P, U, call)
        P.phi(U, t, **kwargs), and the same with its arguments checked
        (tarnex_tools._arguments.phi_options); a kind without phi_run
        refuses it.
    """

    def prepare(self, P, A, kwargs):
        raise NotImplementedError

    def call(self, P, v, t, kwargs):
        raise NotImplementedError

    def run(self, P, v, call):
        raise NotImplementedError

    def once(self, A, v, t, kwargs, make):
        raise NotImplementedError

    def destroy(self, P):
        pass

    def phi(self, P, U, t, kwargs):
        from . import _arguments
        return self.phi_run(P, U, _arguments.phi_options(kwargs, t))

    def phi_run(self, P, U, call):
        raise TypeError("phi_multiply does not run over the operands of %s yet"
                        % type(self).__name__)


class _Module(object):
    """A line of ENTRIES: accepts(A), the predicate of the kind, and
    entry(), its Backend, from a module imported on the first operand of
    the kind."""

    def __init__(self, module, name, accepts):
        self.module = module
        self.name = name
        self.accepts = accepts
        self._entry = None

    def entry(self):
        if self._entry is None:
            module = importlib.import_module(self.module, __name__.rpartition(".")[0])
            self._entry = getattr(module, self.name)()
        return self._entry


def _petsc_operand(A):
    return type(A).__module__ == "petsc4py.PETSc"


# The entries, in the order they are asked: the first that accepts A runs it.
ENTRIES = [
    _Module("._petsc", "PetscPropagator", _petsc_operand),
    _Module("._propagator", "ArrayBackend", lambda A: True),
]


def backend(A):
    """The entry for operand A."""
    for e in ENTRIES:
        if e.accepts(A):
            return e.entry()
    raise TypeError("no backend takes A of type %s" % type(A).__name__)
