"""What the calls of a propagator share beyond the run itself, over every
kind of operand: observables evaluated at the output times, the progress
bar, the reach of |t| ||A||, the tolerance against the rounding floor, and
the merge of the runs' reports."""
import math
import os
import sys
import time as _time
import warnings

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

from . import _krylov
from ._compat import is_number

_EPS = np.finfo(float).eps
# No tol below a few roundings of the state, whatever the run.
TOL_FLOOR = 4.0 * _EPS
# The stderr line is redrawn at most this often (seconds).
_REDRAW = 0.1
_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def caller_stacklevel():
    """The stacklevel with which the function calling this one warns of
    the first frame outside the package: the caller's own line, however
    many of the package's layers lie between."""
    frame = sys._getframe(1)
    level = 1
    while frame is not None and \
            os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE:
        frame = frame.f_back
        level += 1
    return level


class ToleranceWarning(UserWarning):
    """A run could not honour tol: tol is below what rounding allows (the
    run then takes the floor instead), or the error estimate it reached,
    info["error"], exceeds tol."""


# -- the tolerance -------------------------------------------------------

def check_reach(ts, anorm):
    """ValueError when |t| ||A|| is beyond what double precision resolves
    (||A|| the bound, estimate or given norm `anorm`)."""
    largest = float(np.abs(ts).max())
    # (|t| eps) ||A|| overflows only where it exceeds 1 by far
    if largest * float(_EPS) * float(anorm) > 1.0:
        raise ValueError(
            "|t| ||A|| = %s is beyond double precision: rounding errors of A, eps ||A||, "
            "grow by as much as exp(|t| eps ||A||) in exp(t A), which exceeds e" %
            (_product_text(largest, anorm),))


def _product_text(a, b):
    """a b as text (a, b > 0), also where the product overflows."""
    p = a * b
    if p < float("inf"):
        return "%g" % p
    e = math.log10(a) + math.log10(b)
    return "%.3ge%+d" % (10.0 ** (e - math.floor(e)), int(math.floor(e)))


def rounding_tol(tol, ts, anorm):
    """(tol for the run, floor or None): tol raised to the floor rounding
    allows, max(4 eps, 16 eps |t| ||A||) (the steps' floor over the whole
    run), and that floor where tol was below it."""
    largest = float(np.abs(ts).max()) if ts.size else 0.0
    floor = max(TOL_FLOOR, _krylov.ROUNDING * largest * float(anorm))
    if tol < floor:
        return floor, floor
    return tol, None


def warn_tolerance(tol, floor, info):
    """One ToleranceWarning where tol was raised to the floor or the error
    reached exceeds tol.  The texts carry no numbers (info has them:
    "error", "tol"), so that Python's default filter shows each once per
    place of call rather than once per run (the caller's line, outside
    the package)."""
    stacklevel = caller_stacklevel()
    if floor is not None:
        info["tol"] = floor
        warnings.warn("tol is below what rounding allows at this |t| ||A|| (16 eps |t| ||A||, "
                      "at least 4 eps): the run took that floor instead; info['tol'] and "
                      "info['error'] give the figures", ToleranceWarning, stacklevel=stacklevel)
    elif info.get("error") is not None and info["error"] > tol:
        warnings.warn("the error estimate reached exceeds tol: see info['error']",
                      ToleranceWarning, stacklevel=stacklevel)


# -- observables ---------------------------------------------------------

class Observables(object):
    """The observables of a call: operators O (values <psi|O|psi> =
    vdot(psi, O psi)) and callables f(t, psi), evaluated on one state at a
    time into a (times, observables) array."""

    def __init__(self, items, n):
        if isinstance(items, (list, tuple)):
            items = list(items)
        else:
            raise TypeError("observables must be a list of operators or callables, not %s"
                            % type(items).__name__)
        self.items = []
        # real: every value so far is real (Hermitian operators give real
        # expectations; a callable's values count as they come)
        self.real = True
        for k, o in enumerate(items):
            if scipy.sparse.issparse(o) or isinstance(o, np.ndarray):
                if o.ndim != 2 or o.shape != (n, n):
                    raise ValueError("observables[%d] must have shape (%d, %d), not %s"
                                     % (k, n, n, o.shape))
                if np.dtype(o.dtype).kind not in "biufc":
                    raise TypeError("observables[%d] must hold numbers, not %s" % (k, o.dtype))
                m = scipy.sparse.csr_matrix(o) if scipy.sparse.issparse(o) else np.asarray(o)
                hermitian = _is_hermitian(m)
                self.real = self.real and hermitian
                self.items.append(("operator", m, hermitian))
            elif isinstance(o, scipy.sparse.linalg.LinearOperator):
                if tuple(o.shape) != (n, n):
                    raise ValueError("observables[%d] must have shape (%d, %d), not %s"
                                     % (k, n, n, o.shape))
                self.real = False
                self.items.append(("operator", o, False))
            elif callable(o):
                self.items.append(("callable", o, None))
            else:
                raise TypeError("observables[%d] must be a sparse or dense matrix, a "
                                "LinearOperator or a callable f(t, psi), not %s"
                                % (k, type(o).__name__))
        self.values = None

    def __len__(self):
        return len(self.items)

    def allocate(self, count):
        self.values = np.zeros((count, len(self.items)), dtype=np.complex128)

    def evaluate(self, row, t, psi):
        """Row `row` of the values from the state psi at time t (psi is
        passed to callables read-only: it is the run's own vector)."""
        view = psi.view()
        view.flags.writeable = False
        for k, (kind, o, hermitian) in enumerate(self.items):
            if kind == "operator":
                value = np.vdot(view, o.dot(view))
                if hermitian:
                    value = value.real
            else:
                value = o(t, view)
                if np.ndim(value) != 0 or not is_number(np.asarray(value)[()]):
                    raise TypeError("observables[%d] must return a number, not %s"
                                    % (k, type(value).__name__))
                if np.iscomplexobj(value):
                    self.real = False
            self.values[row, k] = value

    def result(self, scalar):
        values = self.values.real.copy() if self.real else self.values
        return values[0] if scalar else values


def _is_hermitian(m):
    if scipy.sparse.issparse(m):
        d = (m - m.getH()).tocsr()
        d.eliminate_zeros()
        return d.nnz == 0
    return bool((m == m.conj().T).all())


class ObservedOutputs(_krylov.Outputs):
    """Outputs that keep no state: each state is handed to the observables
    in the run's own vector, then dropped."""

    def __init__(self, observables, rows, times):
        self.observables = observables
        self.rows = rows      # output number of the ray -> row of the values
        self.times = times    # the times of the call, by row

    def vector(self, i):
        return None

    def written(self, i, y):
        row = int(self.rows[i])
        t = self.times[row]
        self.observables.evaluate(row, t.item() if hasattr(t, "item") else t, y)


def merge_markov(info, part):
    """info of a chain of Markov runs (one per output time) from each run's."""
    if not info:
        info.update(part)
        return
    for key, value in part.items():
        old = info.get(key)
        if key in ("products", "seconds", "error", "accepted", "rejected"):
            info[key] = (old or 0) + value
        elif isinstance(value, (bool, np.bool_)):
            info[key] = bool(old) or bool(value)
        elif is_number(value) and is_number(old) and key != "time":
            info[key] = max(old, value)
        else:
            info[key] = value


# -- progress ------------------------------------------------------------

class Progress(object):
    """A progress bar of the time reached against the time to go: tqdm's
    when it is installed, else one line on stderr redrawn in place.  Made
    lazily at the first update, so that a process whose callback never
    runs (a PETSc rank other than 0) shows nothing."""

    def __init__(self, total, callback=None):
        self.total = float(total) if total > 0 else 1.0
        self.callback = callback
        self.done = 0.0     # the time of the runs completed (rays, columns)
        self.last = 0.0     # the time reached in the current run
        self.direction = None
        self.bar = None
        self.shown = 0.0
        self.drawn = 0.0
        self.started = None

    def __call__(self, step, time):
        if self.callback is not None:
            self.callback(step, time)
        reached = abs(time)
        direction = time / reached if reached > 0 else None
        if reached <= self.last or (direction != self.direction and self.direction is not None):
            # a new run (the next ray or column): the times of a run increase
            self.done += self.last
        self.last = reached
        self.direction = direction
        self.update(min(self.done + reached, self.total))

    def _open(self):
        self.started = _time.time()
        try:
            from tqdm import tqdm
        except ImportError:
            self.bar = False
            return
        self.bar = tqdm(total=self.total, unit="t", desc="exp(tA)v",
                        bar_format="{l_bar}{bar}| t {n:.4g}/{total:.4g} [{elapsed}<{remaining}]")

    def update(self, value):
        if self.bar is None:
            self._open()
        if self.bar is not False:
            self.bar.update(value - self.shown)
            self.shown = value
            return
        self.shown = value
        now = _time.time()
        if now - self.drawn >= _REDRAW:
            self.drawn = now
            self._draw()

    def _draw(self):
        fraction = min(self.shown / self.total, 1.0)
        width = 30
        full = int(round(fraction * width))
        sys.stderr.write("\rexp(tA)v |%s%s| %3d%%  t %.4g/%.4g  %.1f s" % (
            "#" * full, "." * (width - full), int(100 * fraction), self.shown, self.total,
            _time.time() - self.started))
        sys.stderr.flush()

    def finish(self):
        """The run has reached every time: the bar at its end, closed."""
        if self.bar is not None:
            self.update(self.total)
        self.close()

    def close(self):
        if self.bar is None:
            return
        if self.bar is not False:
            self.bar.close()
        else:
            self._draw()
            sys.stderr.write("\n")
            sys.stderr.flush()
        self.bar = None


def progress_total(ts, columns):
    """The time a run covers: per column, the largest |t| of each ray
    (forward and backward for real times of both signs)."""
    if ts.size == 0:
        return 0.0
    if ts.dtype.kind == "f":
        total = float(ts.max()) if (ts >= 0).any() else 0.0
        total = max(total, 0.0) + (float(-ts.min()) if (ts < 0).any() else 0.0)
    else:
        total = float(np.abs(ts).max())
    return total * max(columns, 1)


def merge_runs(info, part):
    """info: the report of several Krylov (or Chebyshev) runs, with `part`,
    one run's, merged in."""
    info["error"] = max(info["error"], part["error"])
    for key in ("products", "accepted", "rejected"):
        info[key] += part[key]
    info["largest_basis"] = max(info["largest_basis"], part["largest_basis"])
    info["breakdown"] = info["breakdown"] or part["breakdown"]
    info["limited_by_rounding"] = info["limited_by_rounding"] or part["limited_by_rounding"]
    methods = [m for m in info["method"].split(" and ") if m]
    if part["method"] not in methods:
        info["method"] = " and ".join(methods + [part["method"]])
