"""Random calls of the products: store contents, x and y in every form a
caller may pass, and a model that predicts what each call must do.

A case is drawn from a *source* of choices, so the same generator serves the
hypothesis test (tests/python/test_fuzz.py, where hypothesis draws and
shrinks) and the long run of tests/checks/fuzz_products.py (a seeded random.Random).

The model (product_model.py) runs the layout's loop in plain Python floats,
with the same operations in the same order as the products, and follows
every access the product would make: a call whose loop would step outside
the store, x or y must raise tarnex.error, any other call must compute, bit
for bit.
"""
from __future__ import division, print_function

import random

import numpy as np

import tarnex

from product_model import CAP, OutOfBounds, Store, model_product  # noqa: F401 - used by the checks
INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1
ROUTINES = ("zgcoov", "zgcrsv", "zgccsv")

# Values that sit at the limits the checks must get right.
ODD_SCALARS = [0, 1, 2, 3, -1, -2, 5, 8, CAP - 2, CAP - 1, CAP, CAP + 1, CAP + 2, 2 * CAP,
               INT_MAX, INT_MAX - 1, INT_MIN, INT_MIN + 1, -CAP]
SPECIAL_REALS = [0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 1e300, -1e300, 5e-324, 1e-310,
                 float("inf"), float("-inf"), float("nan")]
SENTINEL = complex(-77.25, 1234.5)


# ---------------------------------------------------------------- sources

class RandomSource(object):
    """Choices from a seeded random.Random."""

    def __init__(self, seed):
        self.r = random.Random(seed)

    def int(self, lo, hi):
        return self.r.randint(lo, hi)

    def pick(self, seq):
        return seq[self.r.randrange(len(seq))]

    def chance(self, percent):
        return self.r.randrange(100) < percent

    def real(self):
        return self.r.uniform(-8.0, 8.0)


class HypothesisSource(object):
    """Choices drawn through hypothesis's data object; every choice shrinks
    towards its first or smallest option."""

    def __init__(self, data, st):
        self.data = data
        self.st = st

    def int(self, lo, hi):
        return self.data.draw(self.st.integers(lo, hi))

    def pick(self, seq):
        return self.data.draw(self.st.sampled_from(seq))

    def chance(self, percent):
        return self.data.draw(self.st.integers(0, 99)) >= 100 - percent

    def real(self):
        return self.data.draw(self.st.floats(-8.0, 8.0))


# ---------------------------------------------------------------- store contents

def store_is_zero(c):
    return not (c.a.any() or c.ia.any() or c.ja.any() or int(c.n) or int(c.nz))


def store_matches(c, s):
    """True when the store holds exactly `s` (checks the written positions
    and n, nz; the rest is checked by store_is_zero after clear)."""
    return (all(c.a[p - 1] == v or (v != v and c.a[p - 1] != c.a[p - 1])
                for p, v in s.a.items())
            and all(int(c.ia[p - 1]) == v for p, v in s.ia.items())
            and all(int(c.ja[p - 1]) == v for p, v in s.ja.items())
            and int(c.n) == s.n and int(c.nz) == s.nz)


def real_value(src):
    if src.chance(25):
        return src.pick(SPECIAL_REALS)
    return src.real()


def complex_value(src):
    return complex(real_value(src), real_value(src))


def index_value(src, length):
    """An index into a vector of `length`: mostly in range, else at or far
    beyond either end."""
    if length >= 1 and not src.chance(15):
        return src.int(1, length)
    return src.pick([0, -1, length + 1, length + 2, CAP, CAP + 1, INT_MAX, INT_MIN, -CAP])


def position(src, top):
    """A position in the store: near the start or near its capacity."""
    if src.chance(15):
        return src.int(CAP - 3, CAP)
    return src.int(1, min(max(top, 1), CAP))


def structured_store(src, routine):
    """A store consistent with the layout (before mutations).  Returns the
    store and the lengths of x and y it needs."""
    s = Store()
    n = src.int(0, 8)
    if routine == "zgcoov":
        nrows = n + src.int(0, 2)
        ncols = src.int(1, 8)
        m = src.int(0, 10)
        for k in range(1, m + 1):
            s.a[k] = complex_value(src)
            s.ia[k] = src.int(1, max(nrows, 1))
            s.ja[k] = src.int(1, ncols)
        s.n, s.nz = n, m
        if src.chance(10):
            s.n = src.pick([-1, INT_MIN, 0])
        return s, ncols, max([n] + list(s.ia.values()))
    # compressed: `starts` gets n+1 start positions, `inner` the entries' indices
    lengths = [src.int(0, 3) for _ in range(n)]
    total = sum(lengths)
    where = src.pick(["start", "shifted", "end"])
    first = {"start": 1, "shifted": src.int(2, 30), "end": CAP + 1 - total}[where]
    starts, inner = (s.ia, s.ja) if routine == "zgcrsv" else (s.ja, s.ia)
    inner_len = src.int(1, 8)
    p = first
    for i in range(1, n + 1):
        starts[i] = p
        for _ in range(lengths[i - 1]):
            s.a[p] = complex_value(src)
            inner[p] = src.int(1, inner_len)
            p += 1
    if n > 0:
        starts[n + 1] = p
    s.n = n
    s.nz = src.pick([0, total, -5, INT_MAX])  # not read by these layouts
    if routine == "zgcrsv":
        return s, inner_len, n
    return s, n, max([n] + list(s.ia.values()))


def mutate(src, s, xlen, ylen):
    """One change somewhere in the store, to a value at or beyond a limit."""
    target = src.pick(["ia", "ja", "a", "n", "nz"])
    used = [p for p in list(s.a) + list(s.ia) + list(s.ja) if p < 1000]
    top = max([1] + used) + 2
    if target in ("n", "nz"):
        setattr(s, target, src.pick(ODD_SCALARS + [min(getattr(s, target) + 1, INT_MAX)]))
    elif target == "a":
        s.a[position(src, top)] = complex_value(src)
    else:
        getattr(s, target)[position(src, top)] = index_value(src, max(xlen, ylen))


def random_store(src):
    """Contents with no regard to any layout."""
    s = Store()
    s.n = src.pick(ODD_SCALARS) if src.chance(50) else src.int(-2, 10)
    s.nz = src.pick(ODD_SCALARS) if src.chance(50) else src.int(-2, 10)
    for _ in range(src.int(0, 12)):
        p = position(src, 12)
        s.a[p] = complex_value(src)
        s.ia[p] = index_value(src, 8)
        s.ja[p] = index_value(src, 8)
    return s, src.int(0, 10), src.int(0, 10)


# ---------------------------------------------------------------- x and y

DTYPES = ["complex128", "complex128", ">c16", "complex64", "float64", "float32", "int32",
          "int64", "bool", "clongdouble", "object"]
LAYOUTS = ["1d", "2d-F", "2d-C", "3d-F", "0d", "strided", "reversed", "empty", "unaligned"]


class Sub(np.ndarray):
    """A subclass: handed over like the base class."""


class Arg(object):
    """One argument of a call: the object passed, the buffer it lives in (whose
    every byte outside the object itself must stay as it was) and a snapshot."""

    def __init__(self, obj, base=None):
        self.obj = obj
        self.base = base if base is not None else obj
        self.before = snapshot(self.base)


def snapshot(thing):
    if isinstance(thing, np.ndarray):
        if thing.dtype.hasobject:
            return [id(o) for o in thing.ravel()]
        return thing.tobytes()
    if isinstance(thing, list):
        return [snapshot(v) if isinstance(v, list) else (id(v), repr(v)) for v in thing]
    return (id(thing), repr(thing))


def unchanged(arg):
    return snapshot(arg.base) == arg.before


def element(src, kind):
    if kind == "c":
        return complex_value(src)
    if kind == "f":
        return real_value(src)
    if kind in "iu":
        return src.pick([0, 1, -1, 7, -5, 2 ** 31 - 1, -2 ** 31])
    if kind == "b":
        return src.pick([False, True])
    return src.pick([1, 2.5, 3j, -4 - 0.5j, 0])  # object: Python numbers


def split(src, length):
    """A 2-d shape (r, c) with r*c == length."""
    divisors = [d for d in range(1, length + 1) if length % d == 0] or [1]
    r = src.pick(divisors)
    return r, length // r


def make_array(src, length, dtype_name, layouts=LAYOUTS, odd=True):
    """An array of `length` elements, in a buffer with sentinels on both sides
    (`odd`: sometimes read-only or of a subclass)."""
    layout = src.pick(layouts)
    if layout == "0d" and length != 1:
        layout = "1d"
    if layout == "unaligned" and dtype_name not in ("complex128", ">c16"):
        layout = "1d"
    dtype = np.dtype(dtype_name)
    pad = src.int(1, 3)
    vals = [element(src, dtype.kind) for _ in range(length)]
    if dtype.hasobject and length > 0 and src.chance(15):
        vals[src.int(0, length - 1)] = src.pick(["not a number", None, object()])
    with np.errstate(all="ignore"):
        if layout == "unaligned":
            base = np.zeros(16 * (length + 2 * pad) + 1, np.uint8) + 0xA5
            view = base[1 + 16 * pad: 1 + 16 * (pad + length)].view(dtype)
        else:
            span = 2 * length if layout == "strided" else length
            base = np.empty(span + 2 * pad, dtype)
            base[...] = SENTINEL if dtype.kind in "cO" else (7 if dtype.kind != "b" else True)
            if dtype.kind == "f":
                base[...] = -77.25
            mid = base[pad: pad + span]
            if layout == "strided":
                view = mid[::2]
            elif layout == "reversed":
                view = mid[::-1]
            elif layout == "2d-F":
                view = mid.reshape(split(src, length), order="F")
            elif layout == "2d-C":
                view = mid.reshape(split(src, length))
            elif layout == "3d-F":
                r, c = split(src, length)
                view = mid.reshape((r, 1, c), order="F")
            elif layout == "0d":
                view = mid.reshape(())
            elif layout == "empty":
                view = base[pad:pad].reshape(src.pick([(0, 3), (2, 0), (0,), (1, 0, 2)]))
                vals = []
            else:
                view = mid
        if vals:
            filler = np.empty(len(vals), object)
            filler[:] = vals
            if dtype.hasobject:
                view[...] = filler.reshape(view.shape)
            else:
                try:
                    view[...] = filler.astype(dtype).reshape(view.shape)
                except (TypeError, ValueError, OverflowError):
                    view[...] = 0
    if odd and src.chance(10):
        view = view.view(Sub)
    if odd and src.chance(15):
        view.flags.writeable = False
    return Arg(view, base)


def make_arg(src, length):
    """x or y in one of the forms a caller may pass; half of them complex128
    arrays that are handed over."""
    if src.chance(50):
        return make_array(src, length, "complex128", ["1d", "1d", "2d-F", "0d", "3d-F"], False)
    form = src.pick(["array", "array", "array", "list", "nested", "tuple", "scalar"])
    if src.chance(8):
        form = "bad"
    if form == "array":
        return make_array(src, length, src.pick(DTYPES))
    if form == "list":
        return Arg([complex_value(src) if src.chance(50) else src.int(-3, 3)
                    for _ in range(length)])
    if form == "nested":
        r, c = split(src, length) if length else (src.int(0, 2), 0)
        return Arg([[complex_value(src) for _ in range(c)] for _ in range(r)])
    if form == "tuple":
        return Arg(tuple(complex_value(src) for _ in range(length)))
    if form == "scalar":
        return Arg(src.pick([complex_value(src), 2, 0.5, True]))
    return Arg(src.pick(["not a number", object(), ["1", "x"], [1j, None, "z"]]))


def handed_over(obj):
    """True when the wrapper passes the caller's own storage."""
    return (isinstance(obj, np.ndarray) and obj.dtype.kind == "c" and obj.dtype.itemsize == 16
            and obj.dtype.byteorder != ">" and obj.flags.f_contiguous and obj.flags.aligned
            and obj.flags.writeable and not (obj.ndim >= 2 and obj.size == 0))


# ---------------------------------------------------------------- cases

class Case(object):
    def __init__(self, routine, store, x, y, aliased, call_form):
        self.routine = routine
        self.store = store
        self.x = x
        self.y = y
        self.aliased = aliased  # x is y
        self.call_form = call_form

    def __repr__(self):
        s = self.store
        return ("Case(%s, n=%r, nz=%r, a=%r, ia=%r, ja=%r, x=%r, y=%r, aliased=%r, form=%r)"
                % (self.routine, s.n, s.nz, sorted(s.a.items()), sorted(s.ia.items()),
                   sorted(s.ja.items()), self.x.obj, self.y.obj, self.aliased, self.call_form))


def make_case(src):
    routine = src.pick(ROUTINES)
    if src.chance(80):
        store, xlen, ylen = structured_store(src, routine)
        for _ in range(src.pick([0, 0, 1, 1, 2, 3])):
            mutate(src, store, xlen, ylen)
    else:
        store, xlen, ylen = random_store(src)
    xlen = max(0, xlen + src.pick([0, 0, 1, 3, -1]))
    ylen = max(0, ylen + src.pick([0, 0, 1, 3, -1]))
    y = make_arg(src, ylen)
    aliased = src.chance(8)
    x = y if aliased else make_arg(src, xlen)
    return Case(routine, store, x, y, aliased, src.pick(["positional", "keywords", "reversed"]))


# ---------------------------------------------------------------- what a call must do

class Conversion(object):
    """What the wrapper's conversion makes of an argument: the vector, or the
    failure (NumPy's exception class, or a refusal of an empty value)."""

    def __init__(self, obj):
        self.vector = None
        self.numpy_error = None
        self.refused = False
        try:
            with np.errstate(all="ignore"):
                arr = np.array(obj, dtype=np.complex128, order="F")
        except (TypeError, ValueError) as e:
            self.numpy_error = type(e)
            return
        if arr.ndim >= 2 and arr.size == 0:
            self.refused = True
            return
        self.vector = [[float(v.real), float(v.imag)] for v in arr.reshape(-1, order="F")]


def expected_outcome(case):
    """('numpy', class), ('refused', message), ('store', prefix) or
    ('computed', y or None): what the call must do."""
    name = "tarnex." + case.routine
    cy = Conversion(case.y.obj)
    if cy.numpy_error is not None:
        return ("numpy", cy.numpy_error)
    if cy.refused:
        return ("refused", "failed in converting 2nd argument `y' of %s to C/Fortran array" % name)
    cx = Conversion(case.x.obj)
    if cx.numpy_error is not None:
        return ("numpy", cx.numpy_error)
    if cx.refused:
        return ("refused", "failed in converting 1st argument `x' of %s to C/Fortran array" % name)
    y = cy.vector
    # x is read as given, even when it is y itself (the product reads a copy)
    x = cx.vector
    try:
        model_product(case.routine, case.store, x, y)
    except OutOfBounds:
        return ("store", name + ": ")
    return ("computed", y if handed_over(case.y.obj) else None)


# ---------------------------------------------------------------- running a case

def call(case):
    f = getattr(tarnex, case.routine)
    x, y = case.x.obj, case.y.obj
    if case.call_form == "keywords":
        return f(x=x, y=y)
    if case.call_form == "reversed":
        return f(y=y, x=x)
    return f(x, y)


def same_bits(got, want):
    """Bit-for-bit equality of float64 arrays; any NaN matches any NaN (the
    payload a NaN carries depends on operand order, which is not fixed)."""
    g = np.asarray(got, np.float64).ravel()
    w = np.asarray(want, np.float64).ravel()
    if g.shape != w.shape:
        return False
    return bool(np.all((g.view(np.uint64) == w.view(np.uint64)) | (np.isnan(g) & np.isnan(w))))


def run_case(case, c):
    """Writes the store, calls the product and checks the outcome against the
    model.  Returns the outcome's kind; raises AssertionError on a mismatch.
    Leaves the store zero."""
    want = expected_outcome(case)
    case.store.write(c)
    try:
        try:
            result = call(case)
            got = ("computed", result)
        except Exception as e:  # noqa: BLE001 - classified below
            if type(e).__name__ == "error" and type(e).__module__ == "tarnex":
                got = ("error", str(e))
            else:
                got = ("other", e)
        assert store_matches(c, case.store), "the call changed the store: %r" % (case,)
    finally:
        case.store.clear(c)
    kind = want[0]
    if kind == "numpy":
        assert got[0] == "other" and type(got[1]) is want[1], (case, got, want)
    elif kind == "refused":
        assert got == ("error", want[1]), (case, got, want)
    elif kind == "store":
        assert got[0] == "error" and got[1].startswith(want[1]), (case, got, want)
    else:
        assert got == ("computed", None), (case, got)
    args = [case.y] if case.aliased else [case.x, case.y]
    if kind == "computed" and want[1] is not None:
        # y got the product; everything around it, and x, stayed as it was
        y = np.asarray(case.y.obj).reshape(-1, order="F")
        assert same_bits(y.view(np.float64), want[1]), (case, y, want[1])
        assert sentinels_intact(case.y), case
        args = [] if case.aliased else [case.x]
    for arg in args:
        assert unchanged(arg), ("argument changed", case)
    return "computed" if kind == "computed" else ("error" if kind != "numpy" else "numpy")


def sentinels_intact(arg):
    """True when no byte of the buffer outside the handed-over array changed."""
    base, view = arg.base, np.asarray(arg.obj)
    raw = np.frombuffer(arg.before, np.uint8).copy()
    now = base.view(np.uint8).reshape(-1) if base.dtype == np.uint8 else \
        np.frombuffer(base.tobytes(), np.uint8)
    start = (view.__array_interface__["data"][0] - base.__array_interface__["data"][0])
    end = start + view.nbytes
    return (np.array_equal(raw[:start], now[:start]) and np.array_equal(raw[end:], now[end:])
            and len(raw) == len(now))
