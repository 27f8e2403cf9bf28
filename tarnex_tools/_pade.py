"""The dense exponential exp(t H) through the library's zgpadm_, reached by
the compiled part tarnex_tools._native."""
import numpy as np

from . import _native
# The degree, and the largest order (4 m^2 + DEGREE + 1 must fit zgpadm_'s
# 32-bit workspace length), as the native code has them.
from ._arguments import PADE_DEGREE as DEGREE, PADE_MAX_ORDER as MAX_ORDER
from ._compat import is_number
# Above this norm the products of zgpadm_'s scaling step (H H) overflow.
_HUGE_NORM = 1e150


def inf_norm(h):
    """Largest row sum of the moduli of a complex array (as zgpadm_ measures)."""
    if h.size == 0:
        return 0.0
    return float(np.abs(h).sum(axis=1).max())


class Pade(object):
    """exp(t H[:m, :m]) for matrices of order up to `maxorder`, written
    into ``self.h`` (Fortran order).  ``first_column(m, t)`` returns
    exp(t H) e_1 and keeps the whole exponential for ``last(m)``.  The
    caller keeps H finite; t ||H||_inf is checked on every call
    (FloatingPointError: zgpadm_ never sees a non-finite or huge norm)."""

    def __init__(self, maxorder):
        self.maxorder = maxorder
        self.h = np.zeros((maxorder, maxorder), dtype=np.complex128, order="F")
        self._last = None

    def first_column(self, m, t):
        h = self.h[:m, :m]
        norm = abs(t) * inf_norm(h)
        if not norm < _HUGE_NORM:
            raise FloatingPointError("t ||H||_inf = %g is out of the exponential's range" % norm)
        self._last = _native.expm(h, t)
        return self._last[:, 0]

    def last(self, m):
        """The m x m exponential of the last call."""
        return self._last[:m, :m]


def expm(H, t=1.0):
    """exp(t H) of a dense square matrix by Pade approximation (degree 6).

    Parameters
    ----------
    H : array_like, shape (m, m)
        The matrix, converted to complex128.
    t : number, optional
        The factor multiplying ``H``; real or complex.

    Returns
    -------
    E : ndarray, shape (m, m)
        A new array holding exp(t H): float64 when H and t are real (the
        complex arithmetic of real data keeps every imaginary part zero),
        complex128 otherwise.  For t = 0, H = 0 or m = 0 it is the identity
        (of order 0 for an empty ``H``).

    Raises
    ------
    TypeError
        If ``H`` does not hold numbers or ``t`` is not a number.
    ValueError
        If ``H`` is not square, is too large for zgpadm_'s 32-bit workspace
        (m > 23170), has non-finite entries, or ``t`` is not finite, or
        |t| ||H||_inf exceeds 1e150.

    Notes
    -----
    The work is ``zgpadm_``'s, reached through the compiled part of the
    package, with the workspace (4 m^2 + 7 elements) sized there; its
    process-ending stops cannot be reached from this function.  ``t`` is
    multiplied into ``H`` first (zgpadm_ then runs with t = 1).  For
    |t| ||H||_inf < 1e-200 the result is I + t H, which is exp(t H) to
    double precision.
    Cost: about 7 + log2(|t| ||H||_inf) products of order m.

    References
    ----------
    .. [1] C. Moler and C. Van Loan, "Nineteen dubious ways to compute the
       exponential of a matrix, twenty-five years later", SIAM Rev. 45
       (2003), 3-49 (the diagonal Pade approximation with scaling and
       squaring).

    Examples
    --------
    >>> import numpy as np
    >>> import tarnex_tools as tt
    >>> E = tt.expm([[0.0, 1.0], [-1.0, 0.0]], np.pi / 2)  # a rotation by pi / 2
    >>> bool(np.allclose(E, [[0.0, 1.0], [-1.0, 0.0]], atol=1e-15))
    True
    >>> E = tt.expm(np.diag([1.0, 2.0]), 1j * np.pi)  # complex t: exp(i pi H)
    >>> bool(np.allclose(np.diag(E), [-1.0, 1.0]))
    True
    >>> tt.expm(np.zeros((0, 0))).shape
    (0, 0)
    """
    if not is_number(t):
        raise TypeError("t must be a real or complex number, not %s" % type(t).__name__)
    h = np.asarray(H)
    if h.dtype.kind not in "biufc":
        raise TypeError("H must hold numbers, not %s" % h.dtype)
    if h.ndim != 2 or h.shape[0] != h.shape[1]:
        raise ValueError("H must be a square 2-D array, not of shape %s" % (h.shape,))
    m = h.shape[0]
    if m > MAX_ORDER:
        raise ValueError("H of order %d is too large: zgpadm_'s workspace holds order %d at most"
                         % (m, MAX_ORDER))
    t = complex(t)
    if not np.isfinite(t):
        raise ValueError("t must be finite, not %r" % (t,))
    real = h.dtype.kind != "c" and t.imag == 0.0
    h = np.asarray(h, dtype=np.complex128)
    if not np.isfinite(h).all():
        raise ValueError("H has non-finite entries")
    if t.imag == 0.0:
        t = t.real
    else:
        h = h * t
        t = 1.0
    norm = abs(t) * inf_norm(h)
    if not norm < _HUGE_NORM:
        raise ValueError("|t| ||H||_inf = %g is too large for the exponential (limit %g)"
                         % (norm, _HUGE_NORM))
    e = _native.expm(h, t)
    return np.array(e.real if real else e, order="C")
