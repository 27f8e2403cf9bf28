"""Shared fixtures: the module under test and a clean store."""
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

import tarnex  # noqa: E402
from product_model import fill  # noqa: E402,F401 - the tests' one store filler

MODULE_DIR = os.path.dirname(tarnex.__file__)


@pytest.fixture
def store():
    """The store, all zero before and after the test."""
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
