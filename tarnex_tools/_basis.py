"""The Krylov basis of a step: its vectors, their Hessenberg matrix and ||A||.

Basis builds V_m of {w, A w, ..., A^(m-1) w} for the state w of a step in
a space (see tarnex_tools._space), with the relation
A V_m = V_m H_m + h v_(m+1) e_m^T: Lanczos for Hermitian A (unnormalised
columns, no reorthogonalisation unless the basis may span the space),
Arnoldi otherwise (classical Gram-Schmidt, incomplete for large orders),
and combines its vectors into the next state.  It also keeps ||A|| (a
bound, or an estimate the Hessenberg matrices raise), which the small
problem and the step control read.
"""
import math

import numpy as np
from scipy.linalg.blas import dznrm2 as _dznrm2

from ._operators import ESTIMATE_MARGIN, hessenberg_norm

# Memory of a run beyond the matrix, v and the result: at most 40 complex
# vectors of length n (640 n bytes).  The run holds maxdim + 1 basis
# vectors, the next state and the current one: a basis of 37 complex
# vectors, or of 77 real ones for real symmetric A.  (Arnoldi keeps 37 in
# real arithmetic too: on strongly non-normal operators its longer steps
# lose the accuracy of decaying states.)  Smaller orders get bases of
# their own order.
MEMORY_VECTORS = 40
MAXDIM = MEMORY_VECTORS - 3
# Arnoldi orthogonalises each new vector against the last WINDOW basis
# vectors only when the order is large (incomplete orthogonalisation: the
# Arnoldi relation, and with it the error estimate, still holds); smaller
# problems get full orthogonalisation with one repetition.
WINDOW = 3
FULL_ORTHOGONALISATION_BELOW = 2000
# A new basis vector shorter than _TINY ||A|| marks an invariant subspace.
_TINY = 1e-15
# Unnormalised Lanczos columns keep their norms within (1/R, R).
_SCALE_RANGE = 1e50
_EPS = np.finfo(float).eps
_HUGE = float(np.finfo(float).max)


def basis_size(n, itemsize=16, hermitian=False):
    """Largest basis of a run on vectors of length n whose elements take
    `itemsize` bytes (16 complex, 8 real)."""
    held = MEMORY_VECTORS * 16 // itemsize if hermitian else MEMORY_VECTORS
    return max(1, min(n, held - 3))


def norm2(c):
    """||c||_2 of a small complex array, without overflow or underflow."""
    return float(_dznrm2(c)) if c.size else 0.0


class Basis(object):
    """The basis vectors of a step and their Hessenberg matrix.

    Attributes read by the other parts: `V` (the space's basis of
    maxdim + 1 vectors) and `cols` (its columns), `H` (the Hessenberg, or
    for Lanczos the symmetric tridiagonal, matrix of the first dim + 1
    columns), `colscale` (Lanczos: column j holds colscale[j] v_j), `dim`
    (m), `exact` (an invariant subspace, or the whole space: the
    projection is exact and there is no v_(m+1)), `anorm` (||A||), `full`
    (Arnoldi orthogonalises against the whole basis).
    """

    def __init__(self, space, maxdim):
        self.space = space
        self.maxdim = maxdim
        self.hermitian = space.hermitian
        # Lanczos without reorthogonalisation loses orthogonality as Ritz
        # values converge; while the basis may span the whole space (n at
        # most the basis size) a basis of order n would be taken as exact.
        # There each new vector is orthogonalised again against the whole
        # basis (twice: classical Gram-Schmidt with one repetition), so that
        # the projection of the whole space is exact to rounding.
        self.reorthogonalise = self.hermitian and space.n <= 4 * maxdim
        self.V = space.basis(maxdim + 1)
        self.cols = [space.column(self.V, j) for j in range(maxdim + 1)]
        self.H = np.zeros((maxdim + 1, maxdim + 1), dtype=np.complex128, order="F")
        self.colscale = np.ones(maxdim + 1)

    def begin(self, info):
        """Sets up a run that counts into `info` (products, breakdown,
        largest_basis), with ||A|| the space's anorm."""
        self.info = info
        self.window = (self.maxdim + 1
                       if (self.hermitian or self.space.n < FULL_ORTHOGONALISATION_BELOW)
                       else WINDOW)
        self.full = self.window > self.maxdim
        self.set_norm(self.space.anorm)
        self.dim = 0
        self.exact = False

    def orthogonalise_fully(self):
        """Arnoldi against the whole basis from the next start on."""
        self.window = self.maxdim + 1
        self.full = True

    @property
    def size(self):
        """The number of vectors a combination uses: V_m and v_(m+1)
        unless exact."""
        return self.dim if self.exact else self.dim + 1

    # -- ||A|| ---------------------------------------------------------
    def set_norm(self, anorm):
        """||A|| (bound or estimate) and the breakdown threshold."""
        self.anorm = anorm
        self.tiny = anorm * _TINY

    def _first_norm(self, alpha, beta):
        """For an operator without any norm (0), ||A|| taken from the first
        column of the first basis until raise_norm finds more."""
        if self.anorm == 0.0 and (alpha != 0.0 or beta != 0.0):
            self.set_norm(abs(alpha) + beta)

    def raise_norm(self):
        """Where ||A|| is an estimate (the space's anorm_is_bound false, or
        its anorm 0), raises it to ESTIMATE_MARGIN ||H_j||_2 when the
        Hessenberg matrix of the basis shows more than the estimate:
        ||H_j|| <= ||A|| for every basis, so a short estimate is caught as
        soon as a basis reaches the larger part of A."""
        j = self.dim
        if j == 0 or (self.space.anorm_is_bound and self.space.anorm > 0.0):
            return
        shown = hessenberg_norm(self.H[:j + 1, :j])
        if shown > self.anorm:
            self.set_norm(min(ESTIMATE_MARGIN * shown, _HUGE))

    # -- building ------------------------------------------------------
    def _normalise(self, u, s):
        """u <- u / s for a norm s > 0 of any size."""
        inv = 1.0 / s
        if inv == float("inf"):
            self.space.scale(2.0 ** 600, u)
            inv = 1.0 / (s * 2.0 ** 600)
        self.space.scale(inv, u)

    def start(self, w, beta):
        """Column 0 of the basis from the state w of norm beta."""
        space = self.space
        space.copy(w, self.cols[0])
        if (self.hermitian and 1.0 / _SCALE_RANGE < beta < _SCALE_RANGE
                and beta * self.anorm < 1e300):  # (A w must not overflow)
            self.colscale[0] = beta  # Lanczos keeps its columns unnormalised
        else:
            self._normalise(self.cols[0], beta)
            self.colscale[...] = 1.0
        self.H[...] = 0.0
        self.dim = 0
        self.exact = False

    def extend(self, upto):
        """Grows the basis to `upto` vectors (fewer on an invariant subspace)."""
        if self.hermitian:
            self.lanczos(upto)
        else:
            self.arnoldi(upto)
        j = self.dim
        if not np.isfinite(self.H[:j + 1, :j + 1]).all():
            raise FloatingPointError("the Krylov basis overflowed (non-finite Hessenberg entries)")
        self.raise_norm()
        self.info["largest_basis"] = max(self.info["largest_basis"], j)

    def lanczos(self, upto):
        """Lanczos, no reorthogonalisation, on unnormalised columns
        u_j = s_j v_j: with u = A u_j, alpha_j = u_j^H u / s_j^2 (real) and
        u - (s_j beta_j / s_(j-1)) u_(j-1) - alpha_j u_j = s_j beta_(j+1) v_(j+1).
        The scale s_(j+1) is the norm of that vector while it lies within
        _SCALE_RANGE; outside, the vector is normalised."""
        space, cols, H, scale = self.space, self.cols, self.H, self.colscale
        low, high = 1.0 / _SCALE_RANGE, _SCALE_RANGE
        j = self.dim
        s_j = float(scale[j])
        s_prev = float(scale[j - 1]) if j > 0 else 1.0
        beta_j = float(H[j, j - 1].real) if j > 0 else 0.0
        products = 0
        while j < upto:
            u = cols[j + 1]
            products += 1
            c_prev = -(s_j * beta_j / s_prev) if j > 0 else 0.0
            alpha, norm = space.lanczos_step(self.V, j, u, c_prev, s_j)
            if self.reorthogonalise:
                # columns s_i v_i: u <- u - sum_i (s_i v_i)^H u / s_i^2 (s_i v_i)
                s2 = scale[:j + 1] ** 2
                for _ in range(2):
                    h = space.mdot(self.V, 0, j + 1, u)
                    space.maxpy(u, -h / s2, self.V, 0, j + 1)
                norm = space.norm(u)
            H[j, j] = alpha
            beta = norm / s_j
            if j == 0:
                self._first_norm(alpha, beta)
            j += 1
            if not beta > self.tiny or j == space.n:
                # Invariant subspace (or the whole space): the projection is exact.
                self.exact = True
                self.info["breakdown"] = self.info["breakdown"] or j < space.n
                break
            H[j, j - 1] = beta
            H[j - 1, j] = beta
            if not low < norm < high:
                self._normalise(u, norm)
                norm = 1.0
            scale[j] = norm
            s_prev, s_j, beta_j = s_j, norm, beta
        self.info["products"] += products
        self.dim = j

    def arnoldi(self, upto):
        """Arnoldi on normalised columns, classical Gram-Schmidt against the
        last `window` of them (repeated once when the window is the whole
        basis)."""
        space, cols, H, V = self.space, self.cols, self.H, self.V
        j = self.dim
        products = 0
        while j < upto:
            u = cols[j + 1]
            space.apply(cols[j], u)
            products += 1
            lo = max(0, j + 1 - self.window)
            h = space.mdot(V, lo, j + 1, u)
            space.maxpy(u, -h, V, lo, j + 1)
            if self.full:
                h2 = space.mdot(V, lo, j + 1, u)
                space.maxpy(u, -h2, V, lo, j + 1)
                h = h + h2
            H[lo:j + 1, j] = h
            s = space.norm(u)
            if j == 0:
                self._first_norm(abs(h[0]), s)
            j += 1
            if not s > self.tiny or (j == space.n and self.full):
                # Invariant subspace: the projection is exact.
                self.exact = True
                self.info["breakdown"] = self.info["breakdown"] or j < space.n
                break
            H[j, j - 1] = s
            self._normalise(u, s)
        self.info["products"] += products
        self.dim = j

    # -- combining -----------------------------------------------------
    def combine(self, c, beta, out):
        """out <- beta * (V_m c[:m] + c[m] v_(m+1)) (the latter unless exact).

        The combination of the columns (which hold s_j v_j) is formed with
        coefficients of order one and the result scaled after, by a power
        of two, so that neither the coefficients nor the partial sums of a
        state near overflow (or underflow) leave the range."""
        k = self.size
        base = c[:k] / self.colscale[:k]
        if self.space.real:
            base = base.real
        big = float(np.abs(base).max()) if k else 0.0
        if not 0.0 < big < float("inf"):
            self.space.combine(self.V, k, base * beta, out)
            return out
        e = math.frexp(big)[1] + math.frexp(beta)[1]
        if -900 < e < 900:
            self.space.combine(self.V, k, base * beta, out)
        else:
            # beta * base = 2^e * coef with |coef| < 4
            coef = base * math.ldexp(1.0, -math.frexp(big)[1])
            coef *= math.ldexp(beta, -math.frexp(beta)[1])
            self.space.combine(self.V, k, coef, out)
            while e > 0:
                step = min(e, 1000)
                self.space.scale(math.ldexp(1.0, step), out)
                e -= step
            while e < 0:
                step = max(e, -1000)
                self.space.scale(math.ldexp(1.0, step), out)
                e -= step
        return out

    def combine_rows(self, coefs, beta, rows):
        """rows[j] <- beta * (V_m coefs[j][:m] + ...) for every j, in one
        pass over the basis (rows: a block of the space's rows, see
        Outputs.block).  False, and nothing written, when the coefficients
        lie too far out of range for that pass (combine each then)."""
        space = self.space
        k = self.size
        C = np.empty((k, len(coefs)), dtype=np.complex128)
        for j, c in enumerate(coefs):
            C[:, j] = c / self.colscale[:k]
        C *= beta
        if space.real:
            C = C.real
        scale = float(np.abs(C).max()) if C.size else 0.0
        if not (1e-250 < scale < 1e250 or scale == 0.0):
            return False
        space.combine_rows(self.V, k, C, rows)
        return True

    def spread(self, c):
        """Relative rounding of the combination with coefficients c on unit
        vectors that need not be orthogonal: sum |c_i| eps / |c|."""
        k = self.size
        size = norm2(c[:k])
        return np.abs(c[:k]).sum() * _EPS / size if size > 0 else 0.0
