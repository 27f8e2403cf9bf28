"""What a Propagator knows about its A, kept from call to call.

The methods' plans read it to predict their costs, and fill what they
compute (the spectral interval from a few Lanczos steps, the Krylov
runs' products per unit of |t| rho, ...) so that the next call does not
compute it again.  Everything here is derived from A alone, the same on
every call and every thread: a field set twice gets the same value.
"""
import numpy as np

from ._krylov import new_info

# Lanczos steps from a fixed pseudo-random vector that find the extreme
# eigenvalues for the Chebyshev interval, and its margin beyond them.
RITZ_STEPS = 40
RITZ_MARGIN = 0.01
# Runs shorter than this many units of |t| rho do not set the Krylov rate:
# their fixed part (the first basis) would dominate it.
_RATE_FROM = 50.0
# Pseudo-random numbers drawn at a time for the Lanczos start.
_PIECE = 8192


class Learnt(object):
    """The record of what is known about A.

    Attributes
    ----------
    anorm : float
        A bound or estimate of ||A||_2.
    hermitian : bool
        Whether A is Hermitian.
    gershgorin : tuple of float or None
        (lo, hi) holding the spectrum of a Hermitian matrix (Gershgorin's
        discs): a guaranteed enclosure, None when unknown.
    interval : tuple of float or None
        (lo, hi), the spectral bounds the Chebyshev runs use: the Ritz
        interval with its margin once the Lanczos steps ran (see
        `spectral`), else `gershgorin`.  The runs widen it where it
        misses part of the spectrum, and keep the widened one.
    ritz_rho : float or None
        The half width of the extreme Ritz values (a lower bound of the
        spectral half width), once the Lanczos steps ran.
    bulk_rho : float or None
        The half width of the Ritz values without the few isolated ones
        at either end (each costs a Krylov basis about one vector, not
        steps): what the Krylov steps' cost follows.
    norm1 : float or None
        ||A||_1 (None when unknown: a LinearOperator).
    shift : number or None
        trace(A) / n (None when unknown).
    powers : dict
        p -> an estimate of ||A^p||_1^(1/p), filled by the methods that
        estimate them.
    store : dict
        Where a method keeps what it learnt for the next call.
    lanczos_runs : int
        How often the Lanczos steps of `spectral` ran (once per
        propagator, unless the record is reset).
    """

    def __init__(self, anorm, hermitian, gershgorin=None, norm1=None, shift=None):
        self.anorm = float(anorm)
        self.hermitian = bool(hermitian)
        self.gershgorin = gershgorin
        self.interval = gershgorin
        self.ritz_rho = None
        self.bulk_rho = None
        self.norm1 = norm1
        self.shift = shift
        self.powers = {}
        # stored entries a row of a matrix A (None: a LinearOperator)
        self.entries = None
        self.store = {}
        self.lanczos_runs = 0
        # (hermitian, imaginary direction, refined) -> Krylov products per
        # unit of |t| rho observed on the last long run of that kind (rho
        # as half_width gave it then)
        self._krylov_rates = {}

    # -- the spectrum of a Hermitian A ------------------------------------
    @property
    def refined(self):
        """Whether the Lanczos steps of `spectral` have run."""
        return self.ritz_rho is not None

    def krylov_width(self):
        """The half width the Krylov steps' cost follows: `bulk_rho` once
        known, else `half_width()`."""
        return self.bulk_rho if self.bulk_rho is not None else self.half_width()

    def half_width(self):
        """The best known spectral half width of a Hermitian A: the Ritz
        half width once known, else half Gershgorin's width, else ||A||."""
        if self.ritz_rho is not None:
            return self.ritz_rho
        if self.gershgorin is not None:
            return 0.5 * (self.gershgorin[1] - self.gershgorin[0])
        return self.anorm

    def spectral(self, space, ws):
        """The interval for the Chebyshev runs, from RITZ_STEPS Lanczos
        steps on the workspace `ws` of `space`, whose vectors it
        overwrites (once: later calls return what they found).  The
        extreme Ritz values from a fixed pseudo-random vector widened by
        their residual bounds and a margin (the runs widen it further
        should it miss part of the spectrum), within Gershgorin's
        interval.  Returns (interval, the products taken: 0 when known
        already)."""
        if self.refined or self.gershgorin is None or ws.maxdim < 2:
            return self.interval, 0
        lo, hi = self.gershgorin
        n = space.n
        rng = np.random.RandomState(20261221)
        # the start in the workspace's state at the step's end (free between
        # runs), drawn in pieces: no vector beyond the workspace's
        w = ws.next
        parts = (w,) if space.real else (w.real, w.imag)
        for part in parts:
            for i in range(0, n, _PIECE):
                part[i:i + _PIECE] = rng.standard_normal(min(_PIECE, n - i))
        ws.begin(1j, 1e-12, 1.0, new_info())
        ws.basis.start(w, space.norm(w))
        steps = min(RITZ_STEPS, ws.maxdim)
        ws.basis.extend(steps)
        ws.small.project()  # the Ritz values and vectors, as every Lanczos step has them
        lam, resid = ws.small.ritz()
        width = float(lam[-1] - lam[0])
        margin = RITZ_MARGIN * max(width, abs(float(lam[-1])), abs(float(lam[0])))
        r_lo = max(lo, float(lam[0] - resid[0]) - margin)
        r_hi = min(hi, float(lam[-1] + resid[-1]) + margin)
        if not r_lo < r_hi:
            r_lo, r_hi = lo, hi
        self.lanczos_runs += 1
        self.interval = (r_lo, r_hi)
        self.ritz_rho = 0.5 * width
        self.bulk_rho = 0.5 * _bulk_width(np.asarray(lam, dtype=float))
        return self.interval, steps

    def widened(self, lo, hi):
        """A run found the spectrum beyond `interval`: keep [lo, hi]."""
        if self.interval is None or lo < self.interval[0] or hi > self.interval[1]:
            self.interval = (float(lo), float(hi))

    # -- the Krylov runs ---------------------------------------------------
    def krylov_rate(self, hermitian, imaginary):
        """Products per unit of |t| rho of the last long Krylov run of this
        kind, or None."""
        return self._krylov_rates.get((bool(hermitian), bool(imaginary), self.refined))

    def observe_krylov(self, hermitian, imaginary, products, units):
        """A Krylov run took `products` over `units` of |t| rho."""
        if units >= _RATE_FROM and products > 0:
            self._krylov_rates[(bool(hermitian), bool(imaginary), self.refined)] = \
                float(products) / units


# At most this many isolated Ritz values (at the two ends together) are set
# apart.
_ISOLATED = 3


def _bulk_width(lam):
    """The width of the ascending Ritz values `lam` without the isolated
    ones at either end: a value is isolated when its gap to the next
    exceeds half the width of those that remain.  Copies of one value
    (a Lanczos basis without reorthogonalisation repeats the converged
    ones) count once."""
    if lam.size:
        keep = np.r_[True, np.diff(lam) > 1e-8 * max(float(lam[-1] - lam[0]), 1e-300)]
        lam = lam[keep]
    lo, hi = 0, lam.size - 1
    for _ in range(_ISOLATED):
        if hi - lo < 2:
            break
        if lam[hi] - lam[hi - 1] > 0.5 * (lam[hi - 1] - lam[lo]):
            hi -= 1
        elif lam[lo + 1] - lam[lo] > 0.5 * (lam[hi] - lam[lo + 1]):
            lo += 1
        else:
            break
    return float(lam[hi] - lam[lo]) if hi > lo else 0.0
