"""Binding NumPy's table at import: each failing check, in a fresh interpreter
that finds a planted numpy.core.multiarray."""
import pytest

from conftest import run_python

# Plants a module whose _ARRAY_API is built by `make_api()` (defined per case).
PLANT = r"""
import ctypes, sys, types
import numpy as np
import numpy.core.multiarray as real

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

# entries of the table up to the newest one the module uses
ENTRIES = 307 if tuple(int(v) for v in np.__version__.split(".")[:2]) >= (1, 20) else 300
table = (ctypes.c_void_p * ENTRIES).from_address(api.PyCapsule_GetPointer(real._ARRAY_API, None))
copy = (ctypes.c_void_p * ENTRIES)(*table)
keep = []

def returning(value, index, ctype):
    f = ctypes.CFUNCTYPE(ctype)(lambda: value)
    keep.append(f)
    copy[index] = ctypes.cast(f, ctypes.c_void_p)

def capsule(name=None):
    return api.PyCapsule_New(ctypes.addressof(copy), name, None)

fake = types.ModuleType("numpy.core.multiarray")
%s
sys.modules["numpy.core.multiarray"] = fake
try:
    import tarnex
except ImportError as e:
    print("ImportError:", e)
else:
    print("imported", sorted(n for n in vars(tarnex) if not n.startswith("__")))
    import numpy
    y = numpy.zeros(1, complex)
    tarnex.cmat.n = 1
    tarnex.zgcoov([1], y)
    print("call ok", int(tarnex.cmat.n))
"""

CASES = [
    ("import fails", "fake = None",
     "ImportError: numpy.core.multiarray failed to import"),
    ("no table", "pass", "AttributeError: _ARRAY_API not found"),
    ("not a capsule", "fake._ARRAY_API = 42", "RuntimeError: _ARRAY_API is not PyCObject object"),
    ("no pointer", "fake._ARRAY_API = capsule(b'other')",
     "RuntimeError: _ARRAY_API is NULL pointer"),
    ("ABI version", "returning(0x2000000, 0, ctypes.c_uint); fake._ARRAY_API = capsule()",
     "RuntimeError: module compiled against ABI version 1000009 but this version of numpy is 2000000"),
    ("feature version 5", "returning(5, 211, ctypes.c_uint); fake._ARRAY_API = capsule()",
     "RuntimeError: module compiled against API version 6 but this version of numpy is 5"),
    ("unknown endian", "returning(0, 210, ctypes.c_int); fake._ARRAY_API = capsule()",
     "RuntimeError: FATAL: module compiled as unknown endian"),
    ("big endian", "returning(2, 210, ctypes.c_int); fake._ARRAY_API = capsule()",
     "RuntimeError: FATAL: module compiled as little endian, but detected different "
     "endianness at runtime"),
]


@pytest.mark.parametrize("name, setup, printed", CASES, ids=[c[0] for c in CASES])
def test_failed_check_prints_its_error_and_fails_the_import(name, setup, printed):
    r = run_python(PLANT % setup)
    assert r.stdout.strip() == "ImportError: numpy.core.multiarray failed to import", r.stderr
    assert printed in r.stderr.splitlines()


@pytest.mark.parametrize("feature", [6, 0x11])
def test_feature_version_six_or_later_imports(feature):
    r = run_python(PLANT % ("returning(%d, 211, ctypes.c_uint); fake._ARRAY_API = capsule()" % feature))
    assert r.stdout.splitlines() == ["imported ['cmat', 'zgccsv', 'zgcoov', 'zgcrsv']", "call ok 1"], r.stderr
    assert r.stderr == ""
