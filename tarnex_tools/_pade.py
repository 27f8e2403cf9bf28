"""The dense exponential exp(t H) through the module's zgpadm_ (ctypes)."""
import ctypes

import numpy as np

import tarnex

from ._compat import is_number

DEGREE = 6
# 4 m^2 + DEGREE + 1 must fit zgpadm_'s 32-bit workspace length.
MAX_ORDER = 23170
# Below this norm of t H, exp(t H) is I + t H to double precision (the
# quadratic term underflows) and zgpadm_'s zero-norm stop is kept far away.
_TINY_NORM = 1e-200
# Above this norm the products of zgpadm_'s scaling step (H H) overflow.
_HUGE_NORM = 1e150

_c_int = ctypes.c_int
_c_double = ctypes.c_double
_ptr = ctypes.c_void_p


def _routine():
    fn = ctypes.CDLL(tarnex.__file__).zgpadm_
    fn.restype = None
    fn.argtypes = [ctypes.POINTER(_c_int), ctypes.POINTER(_c_int), ctypes.POINTER(_c_double),
                   _ptr, ctypes.POINTER(_c_int), _ptr, ctypes.POINTER(_c_int), _ptr,
                   ctypes.POINTER(_c_int), ctypes.POINTER(_c_int), ctypes.POINTER(_c_int)]
    return fn


_zgpadm = _routine()


def inf_norm(h):
    """Largest row sum of the moduli of a complex array (as zgpadm_ measures)."""
    if h.size == 0:
        return 0.0
    return float(np.abs(h).sum(axis=1).max())


class Pade(object):
    """Prepared zgpadm_ calls for matrices of order up to `maxorder`.

    The matrix is written into ``self.h`` (Fortran order, leading dimension
    maxorder) and ``first_column(m, t)`` returns exp(t H[:m, :m]) e_1 as a
    view into the workspace, valid until the next call.  The workspace, the
    pivots and the ctypes arguments are made once.  zgpadm_ receives t H
    (in a second array) and t = 1: it squares its scale factor, which must
    neither overflow nor underflow whatever t is.  The caller keeps H
    finite; t ||H||_inf is checked on every call.
    """

    def __init__(self, maxorder):
        self.maxorder = maxorder
        self.h = np.zeros((maxorder, maxorder), dtype=np.complex128, order="F")
        self._th = np.zeros((maxorder, maxorder), dtype=np.complex128, order="F")
        lwork = 4 * maxorder * maxorder + DEGREE + 1
        self.work = np.empty(lwork, dtype=np.complex128)
        self.ipiv = np.empty(max(maxorder, 1), dtype=np.int32)
        self._m = _c_int(0)
        self._t = _c_double(0.0)
        self._expstart = _c_int(0)
        self._nsquare = _c_int(0)
        self._info = _c_int(0)
        self._last = None
        self._args = (ctypes.byref(_c_int(DEGREE)), ctypes.byref(self._m),
                      ctypes.byref(self._t), self._th.ctypes.data_as(_ptr),
                      ctypes.byref(_c_int(maxorder)), self.work.ctypes.data_as(_ptr),
                      ctypes.byref(_c_int(lwork)), self.ipiv.ctypes.data_as(_ptr),
                      ctypes.byref(self._expstart), ctypes.byref(self._nsquare),
                      ctypes.byref(self._info))

    def _run(self, m, t):
        """Calls zgpadm_ for exp(t H[:m, :m]) and returns the 0-based start
        of the result in the workspace; None when t ||H||_inf is below
        _TINY_NORM, where the result is I + t H (and zgpadm_ would stop
        on a zero norm).  Never lets zgpadm_ see a non-finite or huge
        norm: FloatingPointError instead."""
        norm = abs(t) * inf_norm(self.h[:m, :m])
        if not norm < _HUGE_NORM:
            raise FloatingPointError("t ||H||_inf = %g is out of the exponential's range" % norm)
        if norm < _TINY_NORM:
            return None
        np.multiply(self.h[:m, :m], t, out=self._th[:m, :m])
        self._m.value = m
        self._t.value = 1.0
        _zgpadm(*self._args)
        return self._expstart.value - 1

    def full(self, m, t):
        """exp(t H[:m, :m]) as an m x m array (Fortran order): a view into
        the workspace, valid until the next call."""
        start = self._run(m, t)
        if start is None:
            e = self.h[:m, :m] * t
            e[np.diag_indices(m)] += 1.0
            return e
        return self.work[start:start + m * m].reshape((m, m), order="F")

    def last(self, m):
        """The m x m exponential of the last call (a view), None when it
        was I + t H."""
        start = self._last
        if start is None:
            return None
        return self.work[start:start + m * m].reshape((m, m), order="F")

    def first_column(self, m, t):
        """exp(t H[:m, :m]) e_1: a view into the workspace, valid until the
        next call."""
        start = self._run(m, t)
        self._last = start
        if start is None:
            e = self.h[:m, 0] * t
            if m:
                e[0] += 1.0
            return e
        return self.work[start:start + m]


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
    E : ndarray, shape (m, m), complex128
        A new array holding exp(t H).  For t = 0, H = 0 or m = 0 it is the
        identity (of order 0 for an empty ``H``).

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
    The work is ``zgpadm_``'s, reached through ctypes in the module's own
    shared object, with the workspace (4 m^2 + 7 elements) sized here; its
    process-ending stops cannot be reached from this function.  ``t`` is
    multiplied into ``H`` first (zgpadm_ then runs with t = 1).  For
    |t| ||H||_inf < 1e-200 the result is I + t H, which is exp(t H) to
    double precision.
    Cost: about 7 + log2(|t| ||H||_inf) products of order m.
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
    h = np.asarray(h, dtype=np.complex128)
    if not np.isfinite(h).all():
        raise ValueError("H has non-finite entries")
    pade = Pade(m)
    pade.h[...] = h
    if t.imag == 0.0:
        t = t.real
    else:
        pade.h *= t
        t = 1.0
    norm = abs(t) * inf_norm(pade.h)
    if not norm < _HUGE_NORM:
        raise ValueError("|t| ||H||_inf = %g is too large for the exponential (limit %g)"
                         % (norm, _HUGE_NORM))
    return np.array(pade.full(m, t))
