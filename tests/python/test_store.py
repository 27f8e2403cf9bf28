"""The module's namespace and the store's attribute object `tarnex.cmat`."""
import numpy as np
import pytest

from conftest import fill, run_python, require_tarnex

tarnex = require_tarnex()  # the module under test: NumPy 1.x only

MODULE_DOC = (
    "This module 'tarnex' is auto-generated with f2py (version:2).\nFunctions:\n"
    "  zgcoov(x,y)\n  zgcrsv(x,y)\n  zgccsv(x,y)\nCOMMON blocks:\n"
    "  /cmat/ a(50000),ia(50000),ja(50000),nz,n\n."
)
CMAT_DOC = (
    "a - 'D'-array(50000)\nia - 'i'-array(50000)\nja - 'i'-array(50000)\n"
    "nz - 'i'-scalar\nn - 'i'-scalar\n"
)


def routine_doc(name):
    return (
        "%s - Function signature:\n  %s(x,y)\nRequired arguments:\n"
        "  x : input rank-1 array('D') with bounds (*)\n"
        "  y : input rank-1 array('D') with bounds (*)\n" % (name, name)
    )


def test_namespace_and_texts():
    assert tarnex.__doc__ == MODULE_DOC
    assert tarnex.__version__ == "$Revision: $"
    public = sorted(n for n in vars(tarnex) if not n.startswith("__"))
    assert public == ["cmat", "zgccsv", "zgcoov", "zgcrsv"]
    assert not hasattr(tarnex, "error")
    for name in ("zgcoov", "zgcrsv", "zgccsv"):
        routine = getattr(tarnex, name)
        assert routine.__doc__ == routine_doc(name)
        assert len(routine.__doc__) == len(name) + 3 + 145 + 1
        assert repr(routine) == "<fortran object>"
    assert tarnex.cmat.__doc__ == CMAT_DOC
    assert repr(tarnex.cmat) == "<fortran object>"
    with pytest.raises(TypeError, match="^this fortran object is not callable$"):
        tarnex.cmat()


def test_exception_class():
    try:
        tarnex.zgcoov([1], np.zeros((0, 2), complex))
    except Exception as e:  # noqa: BLE001 - the class is only reachable this way
        cls = type(e)
    assert cls.__name__ == "error" and cls.__module__ == "tarnex"
    assert cls.__bases__ == (Exception,)


def test_store_right_after_import():
    r = run_python(
        "import tarnex, numpy as np\n"
        "c = tarnex.cmat\n"
        "assert int(c.nz) == 0 and int(c.n) == 0\n"
        "assert c.a.dtype == np.complex128 and c.a.shape == (50000,) and not c.a.any()\n"
        "assert c.ia.dtype == np.int32 and c.ja.dtype == np.int32\n"
        "assert c.nz.shape == () and c.n.shape == ()\n"
        "print('ok')\n"
    )
    assert r.stdout.strip() == "ok", r.stderr
    # and the interpreter releases the module's objects cleanly at exit
    assert r.returncode == 0 and r.stderr == "", r.stderr


def test_member_arrays_are_views_over_the_store(store):
    c = tarnex.cmat
    assert c.a is c.a and c.ia is c.ia and c.nz is c.nz
    for name in ("a", "ia", "ja", "nz", "n"):
        arr = getattr(c, name)
        assert arr.flags.writeable and arr.flags.aligned and arr.flags.f_contiguous
        assert not arr.flags.owndata
    c.a[4] = 2j
    assert c.a[4] == 2j
    # the products see that element as a(5)
    fill(c, ia=[1], ja=[1], n=1, nz=1)
    c.a[0] = 0
    c.ia[:2] = [1, 6]
    c.ja[:5] = 1
    y = np.zeros(1, complex)
    tarnex.zgcrsv(np.array([1 + 0j]), y)
    assert y[0] == 2j


def test_member_assignment(store):
    c = tarnex.cmat
    c.nz = 7
    assert int(c.nz) == 7
    c.nz = [8]
    assert int(c.nz) == 8
    earlier = c.ia
    c.ia = range(1, 50001)
    assert earlier[0] == 1 and earlier[-1] == 50000 and earlier.dtype == np.int32
    c.a = list(range(50000))
    assert c.a[3] == 3 + 0j and c.a.dtype == np.complex128
    c.a = np.arange(50000, dtype=np.float32)
    assert c.a[49999] == 49999


def test_member_assignment_of_wrong_size_is_refused(store, capfd):
    c = tarnex.cmat
    c.a[:3] = [5, 6, 7]
    with pytest.raises(ValueError):
        c.a = [1, 2, 3]
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "cmat.a" in err
    assert list(c.a[:3]) == [5, 6, 7]
    with pytest.raises(ValueError):
        c.n = [1, 2]
    assert int(c.n) == 0


@pytest.mark.parametrize("name, value, expected", [
    ("a", np.arange(50000.0).reshape(50000, 1), np.arange(50000.0)),
    ("a", np.arange(50000.0).reshape(1, 50000, 1), np.arange(50000.0)),
    ("ia", np.arange(50000, dtype=np.int32).reshape(1, 50000), np.arange(50000)),
    ("ja", [[v] for v in range(50000)], np.arange(50000)),
    ("n", [[5]], 5),
    ("nz", ((7,),), 7),
    ("n", np.full((1, 1, 1), 9.0), 9),
])
def test_member_assignment_of_other_rank(store, capfd, name, value, expected):
    # a value with the member's element count along one axis is copied as the
    # flat value is
    setattr(store, name, value)
    assert np.array_equal(getattr(store, name), expected)
    assert capfd.readouterr().err == ""


def test_member_assignment_of_other_layout_is_refused(store, capfd):
    for name, value in [("a", np.ones((2, 25000))), ("ia", np.ones((100, 500), np.int32)),
                        ("n", [[1, 2]]), ("nz", np.ones((1, 0)))]:
        with pytest.raises(ValueError):
            setattr(store, name, value)
        err = capfd.readouterr().err
        assert err.count("\n") == 1 and ("cmat.%s" % name) in err, err
        assert not getattr(store, name).any()


def test_member_assignment_over_the_store_itself(store):
    c = store
    c.ia[:] = np.arange(1, 50001)
    c.ja[0] = -1
    c.ia = c.ia
    assert np.array_equal(c.ia, np.arange(1, 50001))
    # a value over ia shifted by one element (its last one is ja(1))
    shifted = np.lib.stride_tricks.as_strided(c.ia[1:], shape=(50000,))
    c.ia = shifted
    assert np.array_equal(c.ia[:-1], np.arange(2, 50001)) and c.ia[-1] == -1


def test_member_read_after_the_dictionary_is_cleared():
    r = run_python(
        "import tarnex\n"
        "c = tarnex.cmat\n"
        "c.__dict__.clear()\n"
        "for name in ('a', 'ia', 'ja', 'nz', 'n', 'other'):\n"
        "    try:\n"
        "        getattr(c, name)\n"
        "    except AttributeError as e:\n"
        "        print('%s %s' % (name, e))\n"
        "c.n = 3\n"
    )
    assert r.returncode == 0 and r.stderr == "", r.stderr
    lines = r.stdout.splitlines()
    assert [l.split()[0] for l in lines] == ["a", "ia", "ja", "nz", "n", "other"], r.stdout
    assert "the array of the store member nz was removed from __dict__" in lines[3]


def test_member_assignment_conversion_errors_pass_through(store, capfd):
    with pytest.raises(ValueError):
        tarnex.cmat.nz = "seven"
    assert capfd.readouterr().err == ""
    with pytest.raises(AttributeError):
        del tarnex.cmat.a
    assert tarnex.cmat.a.shape == (50000,)
