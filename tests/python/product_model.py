"""The store's capacity, filling it, and the model of the three products.

The model runs each layout's loop in plain Python floats, with the same
operations in the same order as the products (the plain complex formula,
every operation rounded, contributions in increasing storage order), and
follows every access the product would make: a call whose loop would step
outside the store, x or y raises OutOfBounds.  The tests, the fuzz checks
and bench/bench_sparse.py all compare with it; the C++ loops of
tests/reference stay a separate, independent oracle.
"""
from __future__ import division

try:  # the model's loops may run over spans of 2**31 positions (to the first bad one)
    range = xrange  # noqa: A001,F821 - CPython 2.7
except NameError:
    pass

CAP = 50000  # entries the store holds


def fill(c, a=(), ia=(), ja=(), n=0, nz=0, clear=False):
    """Writes a matrix into the store `c` through the member arrays, from
    position 1; with `clear`, every other element of a, ia and ja is zeroed
    first."""
    for name, v in (("a", a), ("ia", ia), ("ja", ja)):
        m = getattr(c, name)
        if clear:
            m[:] = 0
        m[: len(v)] = v
    c.n[()] = n
    c.nz[()] = nz


class Store(object):
    """Store contents: sparse maps position -> value for a, ia and ja (every
    other element zero), and n, nz."""

    def __init__(self):
        self.a = {}
        self.ia = {}
        self.ja = {}
        self.n = 0
        self.nz = 0

    def write(self, c):
        for p, v in self.a.items():
            c.a[p - 1] = v
        for p, v in self.ia.items():
            c.ia[p - 1] = v
        for p, v in self.ja.items():
            c.ja[p - 1] = v
        c.n[()] = self.n
        c.nz[()] = self.nz

    def clear(self, c):
        """Zeroes what write() set, leaving the whole store zero again."""
        for p in self.a:
            c.a[p - 1] = 0
        for p in self.ia:
            c.ia[p - 1] = 0
        for p in self.ja:
            c.ja[p - 1] = 0
        c.n[()] = 0
        c.nz[()] = 0


class OutOfBounds(Exception):
    pass


def madd(y, a, x):
    """y <- y + a*x, the plain formula, as the products compute it."""
    xr, xi = x[0], x[1]
    pr = a.real * xr - a.imag * xi
    pi = a.real * xi + a.imag * xr
    y[0] = y[0] + pr
    y[1] = y[1] + pi


def model_product(routine, s, x, y):
    """Runs the product on the model: `x`, `y` are lists of [re, im].  Raises
    OutOfBounds at the first access outside the store, x or y."""
    def at(member, p):
        if not 1 <= p <= CAP:
            raise OutOfBounds(member, p)
        return getattr(s, member).get(p, 0 if member != "a" else 0j)

    def el(vec, i):
        if not 1 <= i <= len(vec):
            raise OutOfBounds(i)
        return vec[i - 1]

    n = s.n
    if routine == "zgcoov":
        if n > len(y):
            raise OutOfBounds("n")
        for i in range(max(n, 0)):
            y[i] = [0.0, 0.0]
        if s.nz > CAP:
            raise OutOfBounds("nz")
        for k in range(1, s.nz + 1):
            madd(el(y, at("ia", k)), at("a", k), el(x, at("ja", k)))
        return
    if n <= 0:
        return
    if n + 1 > CAP:
        raise OutOfBounds("n")  # the n+1 start positions do not fit
    if n > len(y) or (routine == "zgccsv" and n > len(x)):
        raise OutOfBounds("n")
    if routine == "zgcrsv":
        for i in range(1, n + 1):
            total = [0.0, 0.0]
            for k in range(at("ia", i), at("ia", i + 1)):
                madd(total, at("a", k), el(x, at("ja", k)))
            y[i - 1] = total
        return
    for i in range(n):
        y[i] = [0.0, 0.0]
    for j in range(1, n + 1):
        xj = list(x[j - 1])
        for k in range(at("ja", j), at("ja", j + 1)):
            madd(el(y, at("ia", k)), at("a", k), xj)


def model_arrays(routine, a, ia, ja, n, nz, x, y):
    """The y that routine(x, y) must leave when the store holds a, ia, ja
    (from position 1, zero elsewhere), n and nz; x and y are sequences of
    complex.  Returns a list of complex; raises OutOfBounds as
    model_product does."""
    s = Store()
    s.a = dict((p + 1, complex(v)) for p, v in enumerate(a))
    s.ia = dict((p + 1, int(v)) for p, v in enumerate(ia))
    s.ja = dict((p + 1, int(v)) for p, v in enumerate(ja))
    s.n, s.nz = int(n), int(nz)
    xs = [[float(v.real), float(v.imag)] for v in (complex(e) for e in x)]
    ys = [[float(v.real), float(v.imag)] for v in (complex(e) for e in y)]
    model_product(routine, s, xs, ys)
    return [complex(re, im) for re, im in ys]
