"""The options of Propagator, its call and expm_multiply: one table of
(name, default, check), read by the signatures, the docstrings and the
checks at the API entry.

Python checks only what the native code never sees (the times and their
rays, tol, the kinds of the keywords); the values checked here are handed
down and not checked again.  The limits of the native code (the largest
number of workers, the Pade degree and largest order) are read from
``_native``, the one place that keeps them.
"""
import collections
import math
import numbers
import os

import numpy as np

from . import _native
from ._compat import is_number, keyword_only, string_types

_EPS = np.finfo(float).eps

# -- the native code's limits --------------------------------------------
MAX_WORKERS = _native.MAX_WORKERS
PADE_DEGREE = _native.PADE_DEGREE
PADE_MAX_ORDER = _native.PADE_MAX_ORDER

# How far apart (|d_1 - d_2|) the directions of two times on one ray may
# come out by the rounding of the times and of the directions alone.
RAY_ROUNDING = 16 * _EPS


# -- checks --------------------------------------------------------------

def hermitian_flag(hermitian):
    if hermitian is not None and not isinstance(hermitian, (bool, np.bool_)):
        raise TypeError("hermitian must be True, False or None, not %s"
                        % type(hermitian).__name__)
    return None if hermitian is None else bool(hermitian)


def workers_count(workers):
    """The `workers` keyword as given: k from 1 to MAX_WORKERS, or -1 (every
    core).  The native pools refuse the same values with the same texts."""
    if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, (numbers.Integral,
                                                                          np.integer)):
        raise TypeError("workers must be an integer, not %s" % type(workers).__name__)
    workers = int(workers)
    if workers == 0 or workers < -1:
        raise ValueError("workers must be a positive number of threads or -1 (every core), "
                         "not %d" % workers)
    if workers > MAX_WORKERS:
        raise ValueError("workers must be at most %d threads or -1 (every core), not %d"
                         % (MAX_WORKERS, workers))
    return workers


def cores():
    """The cores this process may run on (its affinity mask where the
    system has one, else every core)."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    try:
        import multiprocessing
        return max(1, multiprocessing.cpu_count())
    except NotImplementedError:
        return 1


def resolved_workers(workers):
    """The number of threads a checked `workers` stands for: -1 resolved to
    the cores of this process (at most MAX_WORKERS).  Everything that
    chooses by the thread count, and the native pool, take this count."""
    return min(cores(), MAX_WORKERS) if workers == -1 else workers


def markov_flag(markov):
    """The `markov` keyword: None, False, "columns" (A = Q^T; True is its
    synonym) or "rows" (A = Q)."""
    if markov is None:
        return None
    if isinstance(markov, (bool, np.bool_)):
        return "columns" if markov else False
    if markov in ("rows", "columns"):
        return str(markov)
    raise TypeError("markov must be None, True, False, 'rows' or 'columns', not %r" % (markov,))


def markov_name(markov):
    """The `markov` keyword as the caller wrote it, for messages."""
    return "markov=True" if markov is True else "markov=%r" % (markov,)


def norm_value(norm):
    """The `norm` keyword: None, or a bound or estimate of ||A||_2."""
    if norm is None:
        return None
    if not is_number(norm) or isinstance(norm, complex) or np.iscomplexobj(norm):
        raise TypeError("norm must be a real number (a bound or estimate of ||A||_2), not %s"
                        % type(norm).__name__)
    value = float(norm)
    if not 0.0 <= value < float("inf"):
        raise ValueError("norm must be a finite number >= 0 (a bound or estimate of ||A||_2), "
                         "not %r" % (norm,))
    return value


def tol_value(tol):
    if not is_number(tol) or isinstance(tol, complex) or np.iscomplexobj(tol):
        raise TypeError("tol must be a real number, not %s" % type(tol).__name__)
    if not 0.0 < tol < 1.0:
        raise ValueError("tol must lie in (0, 1), not %r" % (tol,))
    return float(tol)


def callback_value(callback):
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable, not %s" % type(callback).__name__)
    return callback


def progress_flag(progress):
    if not isinstance(progress, (bool, np.bool_)):
        raise TypeError("progress must be True or False, not %s" % type(progress).__name__)
    return bool(progress)


def traceA_value(traceA):
    if traceA is not None and not is_number(traceA):
        raise TypeError("traceA must be a number or None, not %s" % type(traceA).__name__)
    return traceA


def times(t):
    """(values, real, scalar): t as a 1-D float64 array (real times) or
    complex128 array (complex ones), whether it was real, whether scalar."""
    scalar = np.ndim(t) == 0
    if scalar and not (is_number(t) or isinstance(t, np.ndarray)):
        raise TypeError("t must be a number or a 1-D array of numbers, not %s" % type(t).__name__)
    ts = np.asarray(t)
    if ts.dtype.kind not in "biufc":
        raise TypeError("t must hold numbers, not %s" % ts.dtype)
    if ts.ndim > 1:
        raise ValueError("t must be a number or a 1-D array, not %d-D" % ts.ndim)
    real = ts.dtype.kind != "c"
    ts = ts.astype(np.float64 if real else np.complex128).reshape(-1)
    if not np.isfinite(ts).all():
        raise ValueError("t must be finite")
    return ts, real, scalar


def _direction(z):
    """z / |z| for a complex z != 0 of any size (no overflow or underflow)."""
    scale = max(abs(z.real), abs(z.imag))
    e = math.frexp(scale)[1]
    w = complex(math.ldexp(z.real, -e), math.ldexp(z.imag, -e))
    return w / abs(w)


def rays(ts, real, anorm=None, tol=None):
    """[(direction, indices, radii)]: the times grouped by the ray from 0
    they lie on.  Real times: the non-negative ones along +1, the negative
    ones along -1.  Complex times: all real, then as real times, or all on
    the ray d of the time of largest modulus, each run as r_k d with
    r_k = |t_k|.  A time off that ray is accepted when the result still
    honours tol, |t_k - r_k d| ||A|| <= tol / 10 (`anorm` a bound or
    estimate of ||A||), or when it is off by the rounding of t_k and d
    alone; otherwise ValueError names the angle."""
    if not real and (ts.imag == 0.0).all():
        ts, real = ts.real.copy(), True
    if real:
        found = []
        forward = np.flatnonzero(ts >= 0.0)
        backward = np.flatnonzero(ts < 0.0)
        if forward.size:
            found.append((1.0 + 0j, forward, ts[forward]))
        if backward.size:
            found.append((-1.0 + 0j, backward, -ts[backward]))
        return found
    radii = np.abs(ts)
    nonzero = np.flatnonzero(radii > 0)
    k = int(np.argmax(radii))
    direction = _direction(complex(ts[k]))
    for i in nonzero:
        # |t_i - r_i d| / r_i, from the directions (no overflow for huge t)
        off = abs(_direction(complex(ts[i])) - direction)
        if off <= RAY_ROUNDING:
            continue
        if anorm is not None and tol is not None and off * float(radii[i]) * anorm <= 0.1 * tol:
            continue
        w = _direction(complex(ts[i])) * direction.conjugate()
        allowed = ""
        if anorm is not None and tol is not None and anorm > 0.0:
            allowed = (" (allowed at tol = %g: %.3g radians, where |t_k - r_k d| ||A|| stays "
                       "below tol / 10)" % (tol, max(0.1 * tol / (float(radii[i]) * anorm),
                                                     RAY_ROUNDING)))
        raise ValueError("complex times must lie on one ray from 0 (all t_k = r_k * d with "
                         "r_k >= 0 and one direction d): t[%d] = %r is %.3g radians off the ray "
                         "of t[%d] = %r%s" % (i, complex(ts[i]), abs(math.atan2(w.imag, w.real)),
                                              k, complex(ts[k]), allowed))
    return [(direction, np.arange(ts.size), radii)]


# -- the table -----------------------------------------------------------

Option = collections.namedtuple("Option", "name default check")

# The keywords of Propagator(A, ...), each checked once, here.
PREPARE = (
    Option("hermitian", None, hermitian_flag),
    Option("workers", 1, workers_count),
    Option("markov", None, markov_flag),
    Option("norm", None, norm_value),
)
# The keywords of a call P(v, t, ...).  out and observables are checked
# against v and the result by the operands' backend; full_output is taken
# for its truth.  start, stop, num and endpoint are SciPy's form of t (see
# call_times); traceA is accepted and ignored.
CALL = (
    Option("tol", 1e-12, tol_value),
    Option("out", None, None),
    Option("callback", None, callback_value),
    Option("full_output", False, None),
    Option("observables", None, None),
    Option("progress", False, progress_flag),
    Option("start", None, None),
    Option("stop", None, None),
    Option("num", None, None),
    Option("endpoint", None, None),
    Option("traceA", None, traceA_value),
)
# t, the positional time, and its default where neither t nor SciPy's
# keywords are given.
T_DEFAULT = 1.0
# The order in which expm_multiply lists its keywords.
EXPM_MULTIPLY = CALL[:1] + PREPARE + CALL[1:]

PREPARE_NAMES = tuple(o.name for o in PREPARE)

# The largest order p of phi_multiply (U of p + 1 rows): each order adds a
# dimension to the space of the run and a column to its operator.
PHI_MAX_ORDER = 32
# The methods phi_multiply runs on.
PHI_METHODS = ("auto", "krylov")


def method_name(method):
    if not isinstance(method, string_types):
        raise TypeError("method must be a string, not %s" % type(method).__name__)
    if method not in PHI_METHODS:
        raise ValueError("method must be one of %s, not %r"
                         % (", ".join(repr(m) for m in PHI_METHODS), method))
    return str(method)


# The keywords of Propagator.phi(U, t, ...) and phi_multiply(A, U, t, ...).
PHI = (
    Option("tol", 1e-12, tol_value),
    Option("out", None, None),
    Option("callback", None, callback_value),
    Option("full_output", False, None),
    Option("method", "auto", method_name),
)
PHI_MULTIPLY = PHI[:1] + PREPARE[:2] + PHI[1:]


def phi_rows(U, n):
    """U as an array of p + 1 rows u_0..u_p of length n, checked: numbers,
    shape (p + 1, n) with 0 <= p <= PHI_MAX_ORDER, finite."""
    U = np.asarray(U)
    if U.dtype.kind not in "biufc":
        raise TypeError("U must hold numbers, not %s" % U.dtype)
    if U.ndim != 2 or U.shape[1] != n:
        raise ValueError("U must have shape (p + 1, %d), its rows u_0, ..., u_p, not %s"
                         % (n, U.shape))
    if U.shape[0] == 0:
        raise ValueError("U must have at least one row (u_0): its shape is %s" % (U.shape,))
    if U.shape[0] - 1 > PHI_MAX_ORDER:
        raise ValueError("U has %d rows: p = %d exceeds the largest order, %d"
                         % (U.shape[0], U.shape[0] - 1, PHI_MAX_ORDER))
    if not np.isfinite(U).all():
        raise ValueError("U has non-finite entries")
    return U


def phi_options(kwargs, t=None, name="Propagator.phi()"):
    """The keywords of a phi call checked: a Call with the CALL options a
    run reads (observables, progress and SciPy's times at their defaults)."""
    opts = keyword_only(name, kwargs, defaults(PHI))
    call = Call(defaults(CALL))
    for o in PHI:
        call[o.name] = o.check(opts[o.name]) if o.check is not None else opts[o.name]
    call["t"] = T_DEFAULT if t is None else t
    call["ts"], call["real"], call["scalar"] = times(call["t"])
    return call


def defaults(table):
    return dict((o.name, o.default) for o in table)


def signature(positional, table):
    """The signature text of a function taking `positional` and the
    keyword-only options of `table`, say "(A, *, hermitian=None, ...)"."""
    return "(%s, *, %s)" % (positional, ", ".join("%s=%r" % (o.name, o.default) for o in table))


def filled(doc):
    """doc with the table's values where it says so: ``{default:name}``
    the default of an option (``{default:t}`` that of the time),
    ``{signature:name}`` the signature of Propagator or expm_multiply,
    ``{max_workers}`` the largest workers."""
    if not doc:
        return doc
    values = defaults(CALL + PREPARE + PHI[-1:])
    values["t"] = T_DEFAULT
    for name, value in values.items():
        doc = doc.replace("{default:%s}" % name, repr(value))
    t = "t=%r" % T_DEFAULT
    for token, text in (("{signature:Propagator}", "Propagator" + signature("A", PREPARE)),
                        ("{signature:expm_multiply}",
                         "expm_multiply" + signature("A, v, " + t, EXPM_MULTIPLY)),
                        ("{signature:phi_multiply}",
                         "phi_multiply" + signature("A, U, " + t, PHI_MULTIPLY)),
                        ("{max_workers}", "%d" % MAX_WORKERS),
                        ("{max_phi_order}", "%d" % PHI_MAX_ORDER)):
        if token in doc:
            doc = doc.replace(token, _wrapped(text) if token.startswith("{signature") else text)
    return doc


def _wrapped(text):
    """A signature over lines of at most 90 characters, continued under
    its first argument."""
    import textwrap
    indent = " " * (text.index("(") + 1)
    return "\n".join(textwrap.wrap(text, 90, subsequent_indent=indent,
                                   break_long_words=False, break_on_hyphens=False))


def document(func):
    """Decorator: func's docstring filled (see `filled`)."""
    func.__doc__ = filled(func.__doc__)
    return func


def prepare_options(kwargs, name="Propagator"):
    """The checked keywords of Propagator(A, ...) as a dict; "given" holds
    the markov keyword as written (for messages)."""
    opts = keyword_only(name, kwargs, defaults(PREPARE))
    checked = dict((o.name, o.check(opts[o.name])) for o in PREPARE)
    checked["markov_given"] = opts["markov"]
    return checked


def call_times(t, opts):
    """The times of a call, t itself or SciPy's linspace(start, stop, num,
    endpoint) when one of those is given (then always an array, also for
    num = 1); T_DEFAULT when neither is given."""
    scipy_given = [k for k in ("start", "stop", "num", "endpoint") if opts.get(k) is not None]
    if not scipy_given:
        return T_DEFAULT if t is None else t
    if t is not None:
        raise TypeError("give the times either as t or as start, stop, num, endpoint "
                        "(SciPy's form), not both: t and %s were given" % ", ".join(scipy_given))
    start = 0.0 if opts.get("start") is None else opts["start"]
    stop = 1.0 if opts.get("stop") is None else opts["stop"]
    for name, value in (("start", start), ("stop", stop)):
        if not is_number(value) and not (isinstance(value, np.ndarray) and value.ndim == 0):
            raise TypeError("%s must be a number, not %s" % (name, type(value).__name__))
    num = 50 if opts.get("num") is None else opts["num"]
    if isinstance(num, (bool, np.bool_)) or not isinstance(num, (int, np.integer)):
        raise TypeError("num must be an integer, not %s" % type(num).__name__)
    if num < 0:
        raise ValueError("num must be >= 0, not %d" % num)
    endpoint = True if opts.get("endpoint") is None else opts["endpoint"]
    if not isinstance(endpoint, (bool, np.bool_)):
        raise TypeError("endpoint must be True or False, not %s" % type(endpoint).__name__)
    return np.linspace(start, stop, int(num), endpoint=bool(endpoint))


class Call(dict):
    """The checked arguments of a call: the options of CALL by name, and
    "t" (the times as given or made from SciPy's keywords), "ts", "real"
    and "scalar" (see `times`).  Made once, at the API entry, and handed
    down."""


def call_options(kwargs, t=None, name="the Propagator call P(v, t)"):
    """The keywords of a call checked: a Call."""
    opts = keyword_only(name, kwargs, defaults(CALL))
    call = Call(opts)
    for o in CALL:
        if o.check is not None:
            call[o.name] = o.check(opts[o.name])
    call["t"] = call_times(t, opts)
    call["ts"], call["real"], call["scalar"] = times(call["t"])
    return call
