"""Python tools over the tarnex module.

Native operators and Krylov propagators over the caller's own matrices, of
any size and on any number of threads; and the layer over the module's
process-wide store (loading a matrix, products, a LinearOperator).

Functions
---------
{signature:expm_multiply}
    exp(t A) v by Krylov steps (Lanczos or Arnoldi) with error control.
{signature:phi_multiply}
    sum_k t^k phi_k(t A) u_k, the phi-functions' combination, by one run.
{signature:Propagator}
    exp(t A) v prepared once for a matrix: P(v, t, ...).
ExpRB32, ExpRB43
    Exponential Rosenbrock methods of orders 3(2) and 4(3), SciPy
    OdeSolver classes for ``solve_ivp(..., method=ExpRB43)``.
ToleranceWarning
    tol below what rounding allows, or an error estimate above tol.
expm(H, t=1.0)
    exp(t H) of a dense square matrix (Pade degree 6, ``zgpadm_``).
aslinearoperator(A=None, *, workers=1)
    A ``scipy.sparse.linalg.LinearOperator`` over a native operator for A,
    or over the matrix loaded into the store.
load(A, layout="csr")
    Put a square sparse or dense matrix into the store ``tarnex.cmat``.
matvec(x, out=None)
    y = A x with the loaded matrix, through the module's product.

The store layer (`load`, `matvec`, `aslinearoperator` without a matrix)
imports the ``tarnex`` module on first use; it binds NumPy 1.x's ABI, so
under NumPy 2 these raise ImportError.  Everything else runs under NumPy
1.16 to 2.x and needs no ``tarnex``.
"""
import os as _os
import sys as _sys


def _extend_path():
    """Adds a build tree's tarnex_tools folder to the package's path when the
    package itself holds no compiled module ``_native`` (a source checkout
    run with PYTHONPATH=build:.): the first folder named tarnex_tools on
    sys.path, other than this one, that holds ``_native`` built for this
    interpreter."""
    if _sys.version_info[0] >= 3:
        import importlib.machinery
        suffixes = importlib.machinery.EXTENSION_SUFFIXES
    else:
        import imp
        suffixes = [s for s, _, kind in imp.get_suffixes() if kind == imp.C_EXTENSION]
    here = _os.path.dirname(_os.path.abspath(__file__))

    def holds_native(folder):
        return any(_os.path.isfile(_os.path.join(folder, "_native" + s)) for s in suffixes)

    if holds_native(here):
        return
    for entry in _sys.path:
        folder = _os.path.join(_os.path.abspath(entry or _os.curdir), "tarnex_tools")
        if folder != here and holds_native(folder):
            __path__.append(folder)
            return


_extend_path()

from ._store import load
from ._products import matvec, aslinearoperator
from ._pade import expm
from ._propagator import Propagator, expm_multiply
from ._phi import phi_multiply
from ._calls import ToleranceWarning
from ._exprb import ExpRB32, ExpRB43
from ._arguments import filled as _filled

__doc__ = _filled(__doc__)

__version__ = "0.1.0"

__all__ = ["load", "matvec", "aslinearoperator", "expm", "expm_multiply", "phi_multiply", "Propagator",
           "ToleranceWarning", "ExpRB32", "ExpRB43", "__version__"]
