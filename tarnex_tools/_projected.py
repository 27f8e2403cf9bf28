"""The small problem of a Krylov step: the projected exponential and its
error estimate.

For a basis (tarnex_tools._basis) with A V_m = V_m H_m + h v_(m+1) e_m^T,
the step's coefficients are c = exp(tau M) e_1 for the augmented matrix
    M = [[d H_m, 0, 0], [d h e_m^T, 0, 0], [0, a, 0]]   (order m + 2, a = ||A||),
d the direction of the times: its first m entries exp(tau d H_m) e_1, and
its two extra entries tau d h e_m^T phi_1(tau d H_m) e_1 and
(tau d)^2 h a e_m^T phi_2(tau d H_m) e_1, the leading terms of the error
series.  Lanczos takes them from the eigendecomposition of the real
tridiagonal H_m, Arnoldi from the Pade approximant of M divided by a power
of two near ||A|| (and tau multiplied by it), which keeps its numbers of
one magnitude whatever the scale of A and t.  Every process of a
distributed space solves it identically from the same reduced numbers.
"""
import math

import numpy as np
from scipy.linalg import eigh_tridiagonal as _eigh_tridiagonal

from ._basis import norm2
from ._pade import Pade


def _power_of_two_near(x):
    """2^e with 2^e <= x < 2^(e+1) (1 for x = 0)."""
    if not x > 0.0:
        return 1.0
    return math.ldexp(1.0, math.frexp(x)[1] - 1)


def _phi1(z, ez):
    """phi_1(z) = (e^z - 1) / z elementwise (ez = e^z); 1 + z/2 where |z|
    is below 1e-8, where that is exact to rounding."""
    tiny = np.abs(z) < 1e-8
    em1 = np.where(np.isfinite(ez), np.expm1(z), ez)
    return np.where(tiny, 1.0 + 0.5 * z, em1 / np.where(tiny, 1.0, z)), em1


def _phi2(z, em1):
    """phi_2(z) = (e^z - 1 - z) / z^2 elementwise (em1 = e^z - 1), by its
    series where |z| < 0.1 (the formula cancels there)."""
    small = np.abs(z) < 0.1
    zs = np.where(small, 1.0, z)
    f2 = (em1 - zs) / (zs * zs)
    if small.any():
        w = z[small]
        s2 = np.ones_like(w)
        for k in range(8, 0, -1):  # Horner: sum_k w^k / (k + 2)!
            s2 = s2 * w / (k + 2) + 1.0
        f2[small] = s2 / 2.0
    return f2


class SmallProblem(object):
    """The projected problem of a basis: project() once the basis is
    built, then any number of exponentials and estimates for step lengths
    tau on it."""

    def __init__(self, basis):
        self.basis = basis
        self.hermitian = basis.hermitian
        self.pade = Pade(basis.maxdim + 2)

    def begin(self, direction):
        """Sets up a run along the direction d of the times (|d| = 1)."""
        self.direction = complex(direction)

    def project(self):
        """Prepares the small problem of the basis.

        Lanczos: the eigendecomposition T_m = Q diag(lambda) Q^T of the real
        tridiagonal matrix, from which every exponential of the step comes.
        Arnoldi: writes [[d H_m, 0, 0], [d h e_m^T, 0, 0], [0, a, 0]] / sigma
        into the exponential's matrix (a = ||A||, sigma a power of two
        near it), so that the last entry of exp(tau M) e_1 is
        tau^2 h ||A|| e_m^T phi_2 e_1."""
        basis = self.basis
        m = basis.dim
        size = m if basis.exact else m + 2
        self.size = size
        self.anorm = basis.anorm
        self.sigma = _power_of_two_near(basis.anorm)
        if self.hermitian:
            d = basis.H[:m, :m].diagonal().real.copy()
            if m > 1:
                lam, Q = _eigh_tridiagonal(d, basis.H[1:m, :m - 1].diagonal().real.copy())
            else:
                lam, Q = d, np.ones((1, 1))
            self._eig = (lam, Q, Q[0].copy(), Q[m - 1].copy())
            return
        h = self.pade.h
        h[:size, :size] = 0.0
        np.multiply(basis.H[:m, :m], self.direction / self.sigma, out=h[:m, :m])
        if not basis.exact:
            h[m, m - 1] = self.direction * (basis.H[m, m - 1] / self.sigma)
            h[m + 1, m] = self.anorm / self.sigma

    def exponential(self, tau, estimate=True):
        """(c, top): c = exp(tau M) e_1 for the augmented M (its last entry
        left 0 unless `estimate`), and an estimate of ||exp(tau d H_m)||
        (None when unknown)."""
        m = self.basis.dim
        if not self.hermitian:
            c = self.pade.first_column(self.size, tau * self.sigma)
            E = self.pade.last(self.size)
            if E is None:
                return c, None
            E = E[:m, :m]
            big = float(np.abs(E).max())
            if not 0.0 < big < float("inf"):
                return c, None
            E = E / big
            return c, float(np.sqrt((E.real ** 2 + E.imag ** 2).sum(axis=0).max())) * big
        lam, Q, first, last = self._eig
        step = tau * self.direction
        z = step * lam
        ez = np.exp(z)
        c = np.empty(self.size, dtype=np.complex128)
        c[:m] = Q.dot(ez * first)
        if not self.basis.exact:
            h = float(self.basis.H[m, m - 1].real)
            f1, em1 = _phi1(z, ez)
            # (tau d h) and (tau d a) are of moderate size whatever the scales
            c[m] = (step * h) * np.dot(last, f1 * first)
            c[m + 1] = 0.0
            if estimate:
                c[m + 1] = (step * h) * (step * self.anorm) * np.dot(last, _phi2(z, em1) * first)
        return c, float(np.abs(ez).max())

    def estimate(self, tau):
        """(c, err, end, amp) for a step of length tau: c = exp(tau M) e_1,
        err the estimate of the step's error relative to the state at its
        start, end = ||exp(tau d H_m) e_1|| (the state's relative norm at
        the end), amp how much the step amplifies perturbations against the
        state (1 for Lanczos: a normal A amplifies an error no faster than
        the modes of the state it lies in).  On an exact basis err is 0,
        and where c is not finite err is infinite; end is None then, and so
        is amp where c is not finite."""
        with np.errstate(over="ignore", invalid="ignore"):
            c, top = self.exponential(tau)
        if self.basis.exact:
            return c, 0.0, None, 1.0
        m = self.basis.dim
        if not np.isfinite(c[:m + 2]).all():
            return c, float("inf"), None, None
        e1 = abs(c[m])
        e2 = abs(c[m + 1])
        # e1 is the first term of the error series, e2 (with
        # ||A v_(m+1)|| <= ||A||) the second: while the series falls fast
        # the second bounds the error of the corrected step.
        err = e2 if e1 > 10.0 * e2 else max(e1, e2)
        end = norm2(c[:m])
        amp = (max(1.0, top / end) if (top is not None and end > 0.0
                                       and not self.hermitian) else 1.0)
        return c, err, end, amp

    def ritz_rho(self):
        """For oscillatory steps on a Lanczos basis, the half width of the
        Ritz values (a lower bound of the spectral half width rho); None
        otherwise."""
        if not self.hermitian or self.direction.real != 0.0 or self.basis.dim < 2:
            return None
        lam = self._eig[0]
        rho = 0.5 * float(lam[-1] - lam[0])
        return rho if rho > 0 else None

    def ritz(self):
        """(lambda, bounds) of a projected Lanczos basis: its Ritz values,
        ascending, and their residual bounds h |e_m^T q_i| (0 on an exact
        basis)."""
        basis = self.basis
        m = basis.dim
        lam, _, _, last = self._eig
        beta = 0.0 if basis.exact else float(basis.H[m, m - 1].real)
        return lam, beta * np.abs(last)
