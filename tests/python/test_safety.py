"""Whatever the store holds, a call computes the product or raises tarnex.error
naming the routine, the member, the index and the bad value, and writes nothing."""
import re

import numpy as np
import pytest

from conftest import bits, fill, require_tarnex
from product_model import CAP

tarnex = require_tarnex()  # the module under test: NumPy 1.x only

# (routine, store contents, len(x), len(y), message)
BAD_STORES = [
    ("zgcoov", dict(n=4, nz=0), 3, 3, "tarnex.zgcoov: n = 4 exceeds the length 3 of y"),
    ("zgcoov", dict(n=3, nz=CAP + 1), 3, 3,
     "tarnex.zgcoov: nz = 50001 exceeds the store's capacity of 50000 entries"),
    ("zgcoov", dict(ia=[1, 4], ja=[1, 1], n=3, nz=2), 3, 3,
     "tarnex.zgcoov: ia(2) = 4 lies outside y(1..3)"),
    ("zgcoov", dict(ia=[1, 0], ja=[1, 1], n=0, nz=2), 3, 3,
     "tarnex.zgcoov: ia(2) = 0 lies outside y(1..3)"),
    ("zgcoov", dict(ia=[1], ja=[-2147483648], n=1, nz=1), 3, 3,
     "tarnex.zgcoov: ja(1) = -2147483648 lies outside x(1..3)"),
    ("zgcoov", dict(ia=[1], ja=[3], n=1, nz=1), 2, 3,
     "tarnex.zgcoov: ja(1) = 3 lies outside x(1..2)"),
    ("zgcrsv", dict(n=CAP), 3, CAP,
     "tarnex.zgcrsv: n = 50000 leaves no room for ia(n+1) in the store (n must be at most 49999)"),
    ("zgcrsv", dict(ia=[1, 1, 1, 1, 1], n=4), 3, 3, "tarnex.zgcrsv: n = 4 exceeds the length 3 of y"),
    ("zgcrsv", dict(ia=[0, 2], ja=[1, 1], n=1), 3, 3,
     "tarnex.zgcrsv: ia(1) = 0 starts row 1 outside the store's positions 1..50000"),
    ("zgcrsv", dict(ia=[1, 1, 50002], n=2), 3, 3,
     "tarnex.zgcrsv: ia(3) = 50002 ends row 2 outside the store's positions 1..50000"),
    ("zgcrsv", dict(ia=[-2147483647, 2147483647], n=1), 3, 3,
     "tarnex.zgcrsv: ia(1) = -2147483647 starts row 1 outside the store's positions 1..50000"),
    ("zgcrsv", dict(ia=[1, 3], ja=[1, 9], n=1), 3, 3, "tarnex.zgcrsv: ja(2) = 9 lies outside x(1..3)"),
    ("zgccsv", dict(ja=[1, 1, 1], n=2), 1, 3, "tarnex.zgccsv: n = 2 exceeds the length 1 of x"),
    ("zgccsv", dict(ja=[1, 1, 1], n=2), 3, 1, "tarnex.zgccsv: n = 2 exceeds the length 1 of y"),
    ("zgccsv", dict(n=CAP), CAP, CAP,
     "tarnex.zgccsv: n = 50000 leaves no room for ja(n+1) in the store (n must be at most 49999)"),
    ("zgccsv", dict(ja=[1, 2, 50003], ia=[1], n=2), 3, 3,
     "tarnex.zgccsv: ja(3) = 50003 ends column 2 outside the store's positions 1..50000"),
    ("zgccsv", dict(ja=[1, 3], ia=[1, 5], n=1), 3, 3, "tarnex.zgccsv: ia(2) = 5 lies outside y(1..3)"),
]


@pytest.mark.parametrize("routine, contents, nx, ny, message", BAD_STORES,
                         ids=[case[-1] for case in BAD_STORES])
def test_bad_store_is_refused_and_y_untouched(store, routine, contents, nx, ny, message):
    fill(store, **contents)
    # y and x as views into larger buffers with sentinels around them
    ybuf = np.full(ny + 4, 7 - 7j)
    y = ybuf[2:-2]
    x = np.ones(nx, complex)
    before = bits(ybuf).copy()
    with pytest.raises(Exception, match="^" + re.escape(message) + "$") as e:
        getattr(tarnex, routine)(x, y)
    assert type(e.value).__name__ == "error"
    assert np.array_equal(bits(ybuf), before)


def test_valid_edges_are_computed_unchanged(store):
    # empty rows (columns) whose starts lie anywhere, even far outside the store
    fill(store, a=[2j, 3], ia=[99999, 1, 1, 2, 3, -7], ja=[2, 1], n=5)
    y = np.full(5, 1 + 1j)
    tarnex.zgcrsv(np.array([10, 20j]), y)
    assert np.array_equal(y, [0, 0, -40, 30, 0])
    fill(store, a=[2j, 3], ja=[99999, 1, 1, 2, 3, -7], ia=[2, 1], n=5)
    y = np.full(5, 1 + 1j)
    tarnex.zgccsv(np.array([1, 1, 10, 20j, 0]), y)
    assert np.array_equal(y, [60j, 20j, 0, 0, 0])
    # rows and positions right at the store's last entry, x and y of exact length
    fill(store, ia=[CAP, CAP + 1], n=1)
    store.a[CAP - 1] = 5
    store.ja[CAP - 1] = 2
    y = np.zeros(1, complex)
    tarnex.zgcrsv(np.array([0, 1j]), y)
    assert y[0] == 5j
    # negative n and nz compute nothing, whatever the arrays hold
    fill(store, ia=[-1, 10**9], ja=[10**9], n=-3, nz=-1)
    for f in (tarnex.zgcoov, tarnex.zgcrsv, tarnex.zgccsv):
        y = np.full(2, 4j)
        f(np.zeros(0, complex), y)
        assert np.array_equal(y, [4j, 4j])


def test_copied_y_is_checked_like_the_callers(store):
    # a y that is copied still bounds the indices the product would write
    fill(store, ia=[5], ja=[1], n=1, nz=1)
    with pytest.raises(Exception, match=re.escape("ia(1) = 5 lies outside y(1..3)")):
        tarnex.zgcoov([1], [0, 0, 0])


# Converting x runs the caller's code, which may retype or reshape the y that
# was already handed over; the call must then see y as it is, not as it was.
RETYPE_Y = """
import numpy as np, tarnex
big = np.full(100, 7 + 7j)
y = big[:4]
class X(object):
    def __array__(self, dtype=None):
        y.dtype = np.int8
        return np.zeros(64, complex)
class Elem(object):
    def __complex__(self):
        y.shape = (2, 2)
        y.strides = (16, 16)   # no longer contiguous
        return 1j
c = tarnex.cmat
c.nz[()] = 0
c.n[()] = 64
for x in (X(), [Elem()] + [0j] * 63):
    y.dtype = complex
    y.shape = (4,)
    y.strides = (16,)
    try:
        tarnex.zgcoov(x, y)
    except Exception as e:
        print("%s %s" % (type(e).__name__, e))
    assert np.array_equal(big, np.full(100, 7 + 7j)), big
"""


def test_y_changed_while_x_is_converted_is_refused():
    from conftest import run_python
    done = run_python(RETYPE_Y)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["error tarnex.zgcoov: y changed while x was converted"] * 2


@pytest.mark.parametrize("member", ["a", "ia", "ja"])
def test_y_over_the_store_is_refused(store, member):
    fill(store, a=[1, 2], ia=[1, 2], ja=[1, 1], n=2, nz=2)
    before = [bits(store.a).copy(), store.ia.copy(), store.ja.copy()]
    y = getattr(store, member).view(complex)[:2]
    for routine in ("zgcoov", "zgcrsv", "zgccsv"):
        with pytest.raises(Exception, match="^tarnex.%s: y overlaps the store cmat$" % routine):
            getattr(tarnex, routine)(np.ones(2, complex), y)
    assert np.array_equal(bits(store.a), before[0])
    assert np.array_equal(store.ia, before[1]) and np.array_equal(store.ja, before[2])
    assert (int(store.n), int(store.nz)) == (2, 2)


# Python code can run after y has been re-checked: the copy of an x that
# overlaps y makes an array of x's own subclass (its __array_finalize__ runs)
# and NumPy releases the interpreter lock while it copies; and a y given as
# an object whose __array__ returns an array the caller keeps is not the
# caller's argument, yet the product writes into it.  Whatever happens to y
# meanwhile, nothing beyond its 64 bytes may be written.
Y_CHANGED_LATE = """
import sys, threading, time
import numpy as np, tarnex
c = tarnex.cmat
c.nz[()] = 0
case = sys.argv[1]
if case == "thread":
    import ctypes, mmap
    # y ends right before an inaccessible page
    libc = ctypes.CDLL(None)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    N, page = 1 << 18, mmap.PAGESIZE
    pages = N * 16 // page + 1
    base = libc.mmap(None, pages * page, 3, 0x22, -1, 0)
    libc.mprotect(base + (pages - 1) * page, page, 0)
    y = np.frombuffer((ctypes.c_char * (N * 16)).from_address(base + (pages - 1) * page - N * 16),
                      complex)
    c.n[()] = 16 * N   # fits y only once y is retyped to bytes
    stop = []
    def retype():
        while not stop:
            y.dtype = np.int8
            time.sleep(0)
            y.dtype = complex
            time.sleep(0)
    t = threading.Thread(target=retype)
    t.start()
    end = time.time() + 3
    try:
        while time.time() < end:
            try:
                tarnex.zgcoov(y[:], y)   # x over y: read from a copy
            except Exception as e:
                assert type(e).__name__ == "error", e
    finally:
        stop.append(1)
        t.join()
    print("survived")
    sys.exit(0)
big = np.full(100, 7 + 7j)
y = big[:4]
c.n[()] = 64
retyped = []
def retype_y():
    if not retyped:
        retyped.append(1)
        y.dtype = np.int8
if case == "finalize":
    class Sub(np.ndarray):
        def __array_finalize__(self, obj):
            if armed:
                retype_y()
    armed = False
    x = y.view(Sub)
    armed = True
    args = (x, y)
elif case == "held":
    class Y(object):
        def __array__(self, dtype=None):
            return y
    class X(object):
        def __array__(self, dtype=None):
            retype_y()
            return np.zeros(64, complex)
    args = (X(), Y())
try:
    tarnex.zgcoov(*args)
    print("returned")
except Exception as e:
    print("%s %s" % (type(e).__name__, e))
y.dtype = complex
print(np.array_equal(big[4:], np.full(96, 7 + 7j)))
"""


@pytest.mark.parametrize("case", ["finalize", "held", "thread"])
def test_y_changed_after_its_check_is_never_written_beyond(case):
    from conftest import run_python
    done = run_python(Y_CHANGED_LATE.replace("sys.argv[1]", repr(case)))
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    lines = done.stdout.splitlines()
    if case == "thread":
        assert lines == ["survived"]
    else:
        # refused with the routine's name, or computed into y alone
        assert lines[0] == "returned" or lines[0].startswith("error tarnex.zgcoov: "), lines
        assert lines[1] == "True", lines
