"""How the wrappers take x and y: hand-over, copies, refusals, errors."""
import ctypes

import numpy as np
import pytest

from conftest import fill, require_tarnex

tarnex = require_tarnex()  # the module under test: NumPy 1.x only

X = np.array([1, 1j, 1 + 1j])
EXPECTED = np.array([3 + 3j, -3, 5 + 2j])


@pytest.fixture
def example(store):
    fill(store, [1 + 1j, 2, 3j, -1, 4 - 2j], [1, 1, 2, 3, 3], [1, 3, 2, 1, 3], n=3, nz=5)
    return store


def readonly(a):
    a.flags.writeable = False
    return a


class Sub(np.ndarray):
    pass


# y as given -> does the caller's y receive the result?
Y_CASES = [
    ("complex128", lambda: np.zeros(3, complex), True),
    ("subclass", lambda: np.zeros(3, complex).view(Sub), True),
    ("column (3, 1) F", lambda: np.zeros((3, 1), complex, order="F"), True),
    ("list", lambda: [0j, 0j, 0j], False),
    ("real", lambda: np.zeros(3), False),
    ("complex64", lambda: np.zeros(3, np.complex64), False),
    ("strided", lambda: np.zeros(6, complex)[::2], False),
    ("read-only", lambda: readonly(np.zeros(3, complex)), False),
    ("big-endian", lambda: np.zeros(3, ">c16"), False),
]


@pytest.mark.parametrize("name, make, receives", Y_CASES, ids=[c[0] for c in Y_CASES])
def test_y_receives_result_only_when_handed_over(example, name, make, receives):
    y = make()
    before = np.array(y, copy=True)
    assert tarnex.zgcoov(X, y) is None
    got = np.asarray(y).reshape(-1, order="F")
    if receives:
        assert np.array_equal(got, EXPECTED)
    else:
        assert np.array_equal(np.asarray(y), before)


@pytest.mark.parametrize(
    "x",
    [[1, 1j, 1 + 1j], (1, 1j, 1 + 1j), np.array([1, 1j, 1 + 1j], np.complex64),
     np.array([[1], [1j], [1 + 1j]]), np.array([1, 0, 1j, 0, 1 + 1j, 0])[::2]],
)
def test_x_in_any_convertible_form(example, x):
    y = np.zeros(3, complex)
    tarnex.zgcoov(x, y)
    assert np.array_equal(y, EXPECTED)
    # a real x gives the same as the complex array of the same values
    tarnex.zgcoov(np.array([1.0, 2.0, 3.0]), y)
    y2 = np.zeros(3, complex)
    tarnex.zgcoov(np.array([1, 2, 3], complex), y2)
    assert np.array_equal(y, y2)


def test_two_dimensional_y_in_column_major_order(store):
    rng = np.random.RandomState(1)
    dense = rng.standard_normal((6, 6)) + 1j * rng.standard_normal((6, 6))
    rows, cols = np.nonzero(dense)
    fill(store, dense[rows, cols], rows + 1, cols + 1, n=6, nz=36)
    x = rng.standard_normal(6) + 0j
    ref = np.zeros(6, complex)
    tarnex.zgcoov(x, ref)
    yf = np.zeros((2, 3), complex, order="F")
    tarnex.zgcoov(x, yf)
    assert np.array_equal(yf.reshape(-1, order="F"), ref)
    yc = np.zeros((2, 3), complex)
    tarnex.zgcoov(x, yc)
    assert not yc.any()


def test_scalar_arguments_are_vectors_of_one(store):
    fill(store, [2j], [1], [1], n=1, nz=1)
    y = np.zeros((), complex)
    tarnex.zgcoov(3, y)
    assert y[()] == 6j


def numpy_error(convert):
    """The class and text of the exception that `convert()` raises."""
    try:
        convert()
    except Exception as e:  # noqa: BLE001 - any class NumPy picks
        assert type(e) in (TypeError, ValueError)
        return type(e), str(e)
    raise AssertionError("NumPy converted the value")


@pytest.mark.parametrize("routine", ["zgcoov", "zgcrsv", "zgccsv"])
def test_refusals_and_errors(example, routine, capfd):
    f = getattr(tarnex, routine)
    y_msg = "failed in converting 2nd argument `y' of tarnex.%s to C/Fortran array" % routine
    x_msg = "failed in converting 1st argument `x' of tarnex.%s to C/Fortran array" % routine
    y = np.full(3, 1j)
    with pytest.raises(TypeError):
        f(X)
    with pytest.raises(TypeError):
        f(X, y, y)
    with pytest.raises(TypeError):
        f(X, y=y, z=1)
    with pytest.raises(TypeError):
        f(X, x=X)

    with pytest.raises(Exception) as e:
        f(X, np.zeros((0, 3), complex))
    assert type(e.value).__name__ == "error" and str(e.value) == y_msg
    assert capfd.readouterr().err.count("\n") == 1
    with pytest.raises(Exception) as e:
        f(np.zeros((2, 0)), y)
    assert type(e.value).__name__ == "error" and str(e.value) == x_msg
    # both bad: y is reported, x never looked at
    with pytest.raises(Exception) as e:
        f(np.zeros((0, 2)), np.zeros((3, 0)))
    assert str(e.value) == y_msg
    capfd.readouterr()

    # NumPy's own conversion errors pass through unchanged: the class and
    # text NumPy itself gives for the same cast (which differ across releases)
    for bad in ("not a number", np.array([object(), object()], dtype=object)):
        expected = numpy_error(lambda: np.array(bad, dtype=complex, order="F"))
        with pytest.raises(Exception) as e:
            f(bad, y)
        assert (type(e.value), str(e.value)) == expected
    assert np.array_equal(y, np.full(3, 1j))


@pytest.mark.parametrize("layout", ["zgcoov", "zgcrsv", "zgccsv"])
def test_x_sharing_memory_with_y_is_read_as_given(store, layout):
    # A = [[0, 1, 0], [1, 0, 0], [0, 1, 1]]: each row reads an element of x
    # that an earlier row (or the clearing of y) overwrites in place.
    rows, cols = [1, 2, 3, 3], [2, 1, 2, 3]
    if layout == "zgcoov":
        fill(store, [1] * 4, rows, cols, n=3, nz=4)
    elif layout == "zgcrsv":
        fill(store, [1] * 4, [1, 2, 3, 5], cols, n=3)
    else:
        fill(store, [1] * 4, [2, 1, 3, 3], [1, 2, 4, 5], n=3)
    f = getattr(tarnex, layout)
    buf = np.array([5, 7, 11, 13, 17], complex)
    for x_at, y_at in ((slice(0, 3), slice(0, 3)), (slice(1, 4), slice(0, 3)),
                       (slice(0, 3), slice(2, 5))):
        v = buf.copy()
        x = v[x_at]
        expected = np.array([x[1], x[0], x[1] + x[2]])
        f(x, v[y_at])
        assert np.array_equal(v[y_at], expected), (x_at, y_at)


def test_f2py_size(capfd):
    lib = ctypes.PyDLL(tarnex.__file__)
    lib.f2py_size.argtypes = [ctypes.py_object, ctypes.c_int]
    lib.f2py_size.restype = ctypes.c_int
    a = np.zeros((2, 5))
    assert [lib.f2py_size(a, d) for d in (-1, 1, 2)] == [10, 2, 5]
    assert capfd.readouterr().err == ""
    assert lib.f2py_size(a, 3) == 0
    assert capfd.readouterr().err == (
        "f2py_size: 2nd argument value=3 fails to satisfy 1<=value<=2. Result will be 0.\n"
    )
