"""Python tools over the tarnex module.

Loading a matrix into the store, products that return their result, a
LinearOperator over the store, the dense exponential through ``zgpadm_`` and
a Krylov exp(tA)v with adaptive time steps.

Functions
---------
load(A, layout="csr")
    Put a square sparse or dense matrix into the store ``tarnex.cmat``.
matvec(x, out=None)
    y = A x with the loaded matrix, through the module's product.
aslinearoperator()
    A ``scipy.sparse.linalg.LinearOperator`` over the loaded matrix.
expm(H, t=1.0)
    exp(t H) of a dense square matrix (Pade degree 6, ``zgpadm_``).
expm_multiply(A, v, t=1.0, *, tol=1e-12, hermitian=None, callback=None)
    exp(t A) v by Krylov steps (Lanczos or Arnoldi) with error control.
"""
from ._store import load
from ._products import matvec, aslinearoperator
from ._pade import expm
from ._krylov import expm_multiply

__all__ = ["load", "matvec", "aslinearoperator", "expm", "expm_multiply"]
