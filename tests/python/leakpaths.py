"""Every way a call into the module can go, each as a repeatable call, and a
meter of what the process holds (resident memory, live objects, allocated
blocks, references) before and after many repetitions.  Used by
test_resources.py (a few thousand calls each) and tests/checks/leak_check.py
(100,000 each)."""
from __future__ import division, print_function

import functools
import gc
import os
import sys

import numpy as np

import product_model
import tarnex
from product_model import CAP

try:  # a list of the loop's counts would itself be what the meter sees
    range = xrange  # noqa: A001,F821 - CPython 2.7
except NameError:
    pass

try:
    import tracemalloc
except ImportError:  # CPython 2.7
    tracemalloc = None

PAGE = os.sysconf("SC_PAGE_SIZE")


# The paths' store holds exactly the matrix they give (every other element zero).
fill = functools.partial(product_model.fill, tarnex.cmat, clear=True)


def coordinate():
    fill([1 + 1j, 2, 3j, -1, 4 - 2j], [1, 1, 2, 3, 3], [1, 3, 2, 1, 3], n=3, nz=5)


def compressed_row():
    fill([1 + 1j, 2, 3j, -1, 4 - 2j], [1, 3, 4, 6], [1, 3, 2, 1, 3], n=3)


def compressed_column():
    fill([1 + 1j, -1, 3j, 2, 4 - 2j], [1, 3, 2, 1, 3], [1, 3, 4, 6], n=3)


class Sub(np.ndarray):
    pass


def readonly(a):
    a.flags.writeable = False
    return a


def unaligned(n):
    return np.zeros(16 * n + 1, np.uint8)[1:].view(np.complex128)


X = np.array([1, 1j, 1 + 1j])
Y = np.zeros(3, complex)
SIZE_REFUSAL_Y = np.zeros((0, 3), complex)
SIZE_REFUSAL_X = np.zeros((2, 0))
OBJECTS = np.array([object(), object(), object()], dtype=object)
FULL_A = np.arange(CAP, dtype=np.float64)
FULL_IA = np.arange(1, CAP + 1, dtype=np.int32)


def call(routine, x, y):
    return lambda: getattr(tarnex, routine)(x, y)


def setattr_cmat(name, value):
    return lambda: setattr(tarnex.cmat, name, value)


def delattr_cmat(name):
    return lambda: delattr(tarnex.cmat, name)


# NumPy's conversion errors: which of the two a cast raises differs across
# releases (a string that is no number is a TypeError on 1.16).
NUMPY_ERROR = (TypeError, ValueError)

# (name, store setup, call, what the call must raise: None, "error" for
# tarnex.error, or an exception class or tuple of classes)
PATHS = [
    # conversions that compute
    ("hand-over zgcoov", coordinate, call("zgcoov", X, Y), None),
    ("hand-over zgcrsv", compressed_row, call("zgcrsv", X, Y), None),
    ("hand-over zgccsv", compressed_column, call("zgccsv", X, Y), None),
    ("hand-over keywords", coordinate, lambda: tarnex.zgcoov(y=Y, x=X), None),
    ("hand-over subclass", coordinate, call("zgcoov", X.view(Sub), Y.view(Sub)), None),
    ("hand-over 2-d F", coordinate, call("zgcoov", X, np.zeros((3, 1), complex, order="F")), None),
    ("copy y float64", coordinate, call("zgcoov", X, np.zeros(3)), None),
    ("copy y complex64", coordinate, call("zgcoov", X, np.zeros(3, np.complex64)), None),
    ("copy y strided", coordinate, call("zgcoov", X, np.zeros(6, complex)[::2]), None),
    ("copy y read-only", coordinate, call("zgcoov", X, readonly(np.zeros(3, complex))), None),
    ("copy y big-endian", coordinate, call("zgcoov", X, np.zeros(3, ">c16")), None),
    ("copy y unaligned", coordinate, call("zgcoov", X, unaligned(3)), None),
    ("copy y 2-d C", coordinate, call("zgcoov", X, np.zeros((3, 2), complex)), None),
    ("copy x int32", coordinate, call("zgcoov", np.arange(3, dtype=np.int32), Y), None),
    ("copy x clongdouble", coordinate, call("zgcoov", X.astype(np.clongdouble), Y), None),
    ("copy x object numbers", coordinate, call("zgcoov", np.array([1, 2j, 3.5], object), Y), None),
    ("list x", coordinate, call("zgcoov", [1, 1j, 1 + 1j], Y), None),
    ("list y", coordinate, call("zgcoov", X, [0j, 0j, 0j]), None),
    ("tuple x", coordinate, call("zgcoov", (1, 1j, 1 + 1j), Y), None),
    ("scalar x and y", lambda: fill([2j], [1], [1], n=1, nz=1), call("zgcoov", 3, 0j), None),
    ("0-d y", lambda: fill([2j], [1], [1], n=1, nz=1), call("zgcoov", 3, np.zeros((), complex)),
     None),
    # size refusals
    ("refused empty y", coordinate, call("zgcoov", X, SIZE_REFUSAL_Y), "error"),
    ("refused empty x", coordinate, call("zgcoov", SIZE_REFUSAL_X, Y), "error"),
    ("refused empty y, list", coordinate, call("zgcoov", X, [[], []]), "error"),
    # each kind of store-check message
    ("store: n exceeds y", lambda: fill(n=4), call("zgcoov", X, Y), "error"),
    ("store: nz over capacity", lambda: fill(n=3, nz=CAP + 1), call("zgcoov", X, Y), "error"),
    ("store: ia outside y", lambda: fill(ia=[1, 4], ja=[1, 1], n=3, nz=2), call("zgcoov", X, Y),
     "error"),
    ("store: ja outside x", lambda: fill(ia=[1], ja=[9], n=1, nz=1), call("zgcoov", X, Y),
     "error"),
    ("store: no room for n+1", lambda: fill(n=CAP), call("zgcrsv", X, np.zeros(CAP, complex)),
     "error"),
    ("store: n exceeds x", lambda: fill(ja=[1, 1, 1, 1, 1], n=4),
     call("zgccsv", X, np.zeros(4, complex)), "error"),
    ("store: start outside", lambda: fill(ia=[0, 2], ja=[1, 1], n=1), call("zgcrsv", X, Y),
     "error"),
    ("store: end outside", lambda: fill(ia=[1, 1, CAP + 2], n=2), call("zgcrsv", X, Y), "error"),
    ("store: inner index", lambda: fill(ja=[1, 3], ia=[1, 5], n=1), call("zgccsv", X, Y),
     "error"),
    # NumPy's conversion errors
    ("numpy: x string", coordinate, call("zgcoov", "not a number", Y), NUMPY_ERROR),
    ("numpy: x objects", coordinate, call("zgcoov", OBJECTS, Y), NUMPY_ERROR),
    ("numpy: y list of strings", coordinate, call("zgcoov", X, ["a", "b", "c"]), NUMPY_ERROR),
    ("numpy: y object in list", coordinate, call("zgcoov", X, [1, object(), 2]), NUMPY_ERROR),
    # the argument parser
    ("parser: one argument", coordinate, lambda: tarnex.zgcoov(X), TypeError),
    ("parser: three arguments", coordinate, lambda: tarnex.zgcoov(X, Y, Y), TypeError),
    ("parser: unknown keyword", coordinate, lambda: tarnex.zgcoov(X, y=Y, z=1), TypeError),
    ("parser: x given twice", coordinate, lambda: tarnex.zgcoov(X, x=X), TypeError),
    ("cmat not callable", coordinate, lambda: tarnex.cmat(), TypeError),
    # the store's attribute object
    ("cmat read members", coordinate, lambda: (tarnex.cmat.a, tarnex.cmat.nz, tarnex.cmat.__doc__,
                                               tarnex.zgcoov.__doc__), None),
    ("cmat assign nz", coordinate, setattr_cmat("nz", 5), None),
    ("cmat assign a (cast)", coordinate, setattr_cmat("a", FULL_A), None),
    ("cmat assign ia", coordinate, setattr_cmat("ia", FULL_IA), None),
    ("cmat refuse size", coordinate, setattr_cmat("a", [1, 2, 3]), ValueError),
    ("cmat refuse rank", coordinate, setattr_cmat("n", [1, 2]), ValueError),
    ("cmat refuse value", coordinate, setattr_cmat("nz", "abc"), ValueError),
    ("cmat refuse None", coordinate, setattr_cmat("ja", None), TypeError),
    ("cmat refuse delete", coordinate, delattr_cmat("a"), AttributeError),
]


def expect(run, raises):
    """Runs `run` once; raises AssertionError if it does not end as `raises` says."""
    try:
        run()
    except Exception as e:  # noqa: BLE001 - compared below
        if raises == "error":
            ok = type(e).__name__ == "error" and type(e).__module__ == "tarnex"
        else:
            ok = raises is not None and type(e) in (raises if isinstance(raises, tuple)
                                                    else (raises,))
        if not ok:
            raise AssertionError("unexpected %s: %s" % (type(e).__name__, e))
        return
    if raises is not None:
        raise AssertionError("no exception, expected %r" % (raises,))


def repeat(run, raises, count):
    if raises is None:
        for _ in range(count):
            run()
        return
    for _ in range(count):
        try:
            run()
        except Exception:  # noqa: BLE001 - the class was checked by expect()
            pass


# ---------------------------------------------------------------- the meter

def sanitized():
    """True when the address sanitizer's runtime is loaded: its quarantine
    holds freed memory back, so the resident size grows with every call."""
    with open("/proc/self/maps") as f:
        return any("libasan" in line for line in f)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def reading():
    """What the process holds now, after a full collection."""
    gc.collect()
    r = {"rss": resident_bytes(), "objects": len(gc.get_objects())}
    # (always 0 when the interpreter's own allocator is off, PYTHONMALLOC=malloc)
    if hasattr(sys, "getallocatedblocks") and sys.getallocatedblocks() > 0:
        r["blocks"] = sys.getallocatedblocks()
    if hasattr(sys, "gettotalrefcount"):
        r["refs"] = sys.gettotalrefcount()
    if tracemalloc is not None and tracemalloc.is_tracing():
        r["traced"] = tracemalloc.get_traced_memory()[0]
    return r


class quiet_stderr(object):
    """Sends the process's standard error to /dev/null (the size refusals
    write one diagnostic line per call)."""

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        os.close(null)
        return self

    def __exit__(self, *exc):
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        os.close(self.saved)
        return False


def measure(setup, run, raises, count, warmup=None):
    """Runs `run` `warmup` times, then `count` times, and returns the growth
    of each reading over the counted calls."""
    setup()
    with quiet_stderr():
        expect(run, raises)
        repeat(run, raises, warmup if warmup is not None else max(count // 10, 200))
        before = reading()
        repeat(run, raises, count)
        after = reading()
    fill()
    return dict((k, after[k] - before[k]) for k in before)
