"""Binding NumPy's table at import: each failing check, in a fresh interpreter
that finds a planted numpy.core.multiarray."""
import sys

import pytest

from conftest import require_tarnex, run_python

require_tarnex()  # the module under test: NumPy 1.x only

PY2 = sys.version_info[0] == 2

# Plants a module whose _ARRAY_API is built by the case's setup line.  The
# table wrapper is a CObject on CPython 2.7 and a capsule on 3: `table()`
# makes this generation's wrapper over the copy of the table, `null_table()`
# one that yields no pointer.
PLANT = r"""
import ctypes, os, re, sys, types
import numpy as np
import numpy.core.multiarray as real

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

def capsule(pointer, name=None):
    return api.PyCapsule_New(pointer, name, None)

if sys.version_info[0] == 2:
    api.PyCObject_AsVoidPtr.restype = ctypes.c_void_p
    api.PyCObject_AsVoidPtr.argtypes = [ctypes.py_object]
    api.PyCObject_FromVoidPtr.restype = ctypes.py_object
    api.PyCObject_FromVoidPtr.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    address = api.PyCObject_AsVoidPtr
    wrap = lambda pointer: api.PyCObject_FromVoidPtr(pointer, None)
    null_table = lambda: api.PyCObject_FromVoidPtr(None, None)
else:
    address = lambda wrapper: api.PyCapsule_GetPointer(wrapper, None)
    wrap = capsule
    # a capsule cannot hold null; one under another name yields none
    null_table = lambda: capsule(ctypes.addressof(copy), b"other")

# every entry of the table this NumPy publishes, as its header lists them
header = os.path.join(np.get_include(), "numpy", "__multiarray_api.h")
with open(header) as f:
    ENTRIES = 1 + max(int(i) for i in re.findall(r"PyArray_API\[(\d+)\]", f.read()))
table_address = address(real._ARRAY_API)
assert table_address
copy = (ctypes.c_void_p * ENTRIES)(*(ctypes.c_void_p * ENTRIES).from_address(table_address))
keep = []

def returning(value, index, ctype):
    f = ctypes.CFUNCTYPE(ctype)(lambda: value)
    keep.append(f)
    copy[index] = ctypes.cast(f, ctypes.c_void_p)

def table():
    return wrap(ctypes.addressof(copy))

fake = types.ModuleType("numpy.core.multiarray")
%s
sys.modules["numpy.core.multiarray"] = fake
try:
    import tarnex
except ImportError as e:
    sys.stdout.write("ImportError: %%s\n" %% e)
else:
    sys.stdout.write("imported %%s\n" %% sorted(n for n in vars(tarnex) if not n.startswith("__")))
    import numpy
    y = numpy.zeros(1, complex)
    tarnex.cmat.n = 1
    tarnex.zgcoov([1], y)
    sys.stdout.write("call ok %%d\n" %% int(tarnex.cmat.n))
"""

NOT_WRAPPER = "RuntimeError: _ARRAY_API is not PyCObject object"
CASES = [
    ("import fails", "fake = None",
     "ImportError: numpy.core.multiarray failed to import"),
    ("no table", "pass", "AttributeError: _ARRAY_API not found"),
    ("not a wrapper", "fake._ARRAY_API = 42", NOT_WRAPPER),
    pytest.param("capsule on 2.7", "fake._ARRAY_API = capsule(ctypes.addressof(copy))",
                 NOT_WRAPPER,
                 marks=pytest.mark.skipif(not PY2, reason="the capsule is CPython 3's wrapper")),
    ("no pointer", "fake._ARRAY_API = null_table()", "RuntimeError: _ARRAY_API is NULL pointer"),
    ("ABI version", "returning(0x2000000, 0, ctypes.c_uint); fake._ARRAY_API = table()",
     "RuntimeError: module compiled against ABI version 1000009 but this version of numpy is 2000000"),
    ("feature version 5", "returning(5, 211, ctypes.c_uint); fake._ARRAY_API = table()",
     "RuntimeError: module compiled against API version 6 but this version of numpy is 5"),
    ("unknown endian", "returning(0, 210, ctypes.c_int); fake._ARRAY_API = table()",
     "RuntimeError: FATAL: module compiled as unknown endian"),
    ("big endian", "returning(2, 210, ctypes.c_int); fake._ARRAY_API = table()",
     "RuntimeError: FATAL: module compiled as little endian, but detected different "
     "endianness at runtime"),
]


def case_id(case):
    return (case.values if hasattr(case, "values") else case)[0]


@pytest.mark.parametrize("name, setup, printed", CASES, ids=[case_id(c) for c in CASES])
def test_failed_check_prints_its_error_and_fails_the_import(name, setup, printed):
    r = run_python(PLANT % setup)
    assert r.stdout.strip() == "ImportError: numpy.core.multiarray failed to import", r.stderr
    assert printed in r.stderr.splitlines()


@pytest.mark.parametrize("feature", [6, 0x11])
def test_feature_version_six_or_later_imports(feature):
    r = run_python(PLANT % ("returning(%d, 211, ctypes.c_uint); fake._ARRAY_API = table()" % feature))
    assert r.stdout.splitlines() == ["imported ['cmat', 'zgccsv', 'zgcoov', 'zgcrsv']", "call ok 1"], r.stderr
    assert r.stderr == ""
