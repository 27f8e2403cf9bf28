"""Shared fixtures: the module under test (when NumPy is 1.x) and a clean store."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Tests run against the build tree and the source tree's tarnex_tools unless
# TARNEX_TEST_INSTALLED asks for the installed module and package.
INSTALLED = bool(os.environ.get("TARNEX_TEST_INSTALLED"))
if not INSTALLED:
    BUILD_DIR = os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build"))
    sys.path.insert(0, ROOT)
    sys.path.insert(0, BUILD_DIR)
# the test problems shared with tests/mpi and bench/ (tests/cases.py)
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from product_model import fill  # noqa: E402,F401 - the tests' one store filler

# The module binds NumPy 1.x's ABI: under NumPy 2 it is not imported (nor
# built, by a wheel), and the tests of the module and of the store layer
# skip, saying why; the rest of tarnex_tools runs.  Under NumPy 1.x it must
# import.
if int(np.__version__.split(".")[0]) >= 2:
    tarnex = None
    NO_TARNEX = ("the tarnex module binds NumPy 1.x's ABI and does not import under NumPy %s: "
                 "the tests of the module and of the store layer skip" % np.__version__)
else:
    import tarnex  # noqa: E402
    NO_TARNEX = None

if tarnex is not None:
    MODULE_DIR = os.path.dirname(tarnex.__file__)
elif INSTALLED:
    import tarnex_tools  # noqa: E402
    MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(tarnex_tools.__file__)))
else:
    MODULE_DIR = BUILD_DIR

# A test that needs the module (the store fixture skips by itself).
needs_tarnex = pytest.mark.skipif(tarnex is None, reason=NO_TARNEX or "")


def require_tarnex():
    """The module, for a test file that is about it: skips the whole file
    without it (under NumPy 2)."""
    if tarnex is None:
        pytest.skip(NO_TARNEX, allow_module_level=True)
    return tarnex


@pytest.fixture
def store():
    """The store, all zero before and after the test."""
    if tarnex is None:
        pytest.skip(NO_TARNEX)
    c = tarnex.cmat
    for name in ("a", "ia", "ja"):
        getattr(c, name)[:] = 0
    c.n[()] = 0
    c.nz[()] = 0
    yield c
    for name in ("a", "ia", "ja"):
        getattr(c, name)[:] = 0
    c.n[()] = 0
    c.nz[()] = 0


class Completed(object):
    """What a finished child process left: exit status, standard output and error."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter that imports the module under test."""
    prelude = "import sys; sys.path.insert(0, %r)\n" % MODULE_DIR
    full_env = dict(os.environ)
    full_env.update(env or {})
    child = subprocess.Popen(
        [sys.executable, "-c", prelude + code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=full_env,
    )
    # communicate() takes no timeout on 2.7: a timer ends a hung child.
    timer = threading.Timer(timeout, child.kill)
    timer.start()
    try:
        stdout, stderr = child.communicate()
    finally:
        timer.cancel()
    return Completed(child.returncode, stdout, stderr)


def bits(v):
    """The bit patterns of a complex128 array, for exact comparison (NaNs included)."""
    return np.ascontiguousarray(v, dtype=np.complex128).view(np.uint64)
