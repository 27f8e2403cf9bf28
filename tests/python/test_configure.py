"""CMake's configure step refuses an interpreter whose NumPy the module cannot bind,
and leaves the module out where it is asked to (-DTARNEX_BUILD_MODULE)."""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy
import pytest

from conftest import ROOT


def find_cmake():
    here = os.path.dirname(sys.executable)
    for d in [here] + os.environ.get("PATH", "").split(os.pathsep) + [os.path.join(ROOT, ".venv", "bin")]:
        path = os.path.join(d, "cmake")
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


CMAKE = find_cmake()
REAL_NUMPY_INCLUDE = numpy.get_include()


@pytest.mark.skipif(CMAKE is None, reason="no cmake")
@pytest.mark.parametrize("numpy_init, found", [
    ("__version__ = '2.1.0'\n", "has NumPy 2.1.0."),
    ("__version__ = '1.15.4'\n", "has NumPy 1.15.4."),
    ("raise ImportError('this NumPy is broken')\n", "cannot import it (ImportError: this NumPy is broken)."),
])
def test_configure_stops_on_a_numpy_it_cannot_use(numpy_init, found):
    tmp = tempfile.mkdtemp()
    try:
        os.mkdir(os.path.join(tmp, "numpy"))
        with open(os.path.join(tmp, "numpy", "__init__.py"), "w") as f:
            f.write(numpy_init)
        env = dict(os.environ, PYTHONPATH=tmp, PYTHONDONTWRITEBYTECODE="1")
        child = subprocess.Popen(
            [CMAKE, "-S", ROOT, "-B", os.path.join(tmp, "build"),
             "-DPython_EXECUTABLE=" + sys.executable,
             "-DTARNEX_PYTHON_VERSION=%d%s" % (sys.version_info[0], ".7" if sys.version_info[0] == 2 else "")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env)
        out, err = child.communicate()
    finally:
        shutil.rmtree(tmp)
    assert child.returncode != 0
    message = " ".join(err.split())  # cmake wraps its messages
    assert "tarnex needs NumPy 1.16 to 1.x, but %s %s" % (sys.executable, found) in message, err
    assert "-m pip install 'numpy<2'" in message and "-DPython_EXECUTABLE=" in message, err
    # it stops there: nothing after the check ran
    assert "BLAS" not in out + err


def configure_with_numpy(tmp, numpy_version, *options):
    """cmake's configure step with a planted NumPy of that version (its
    headers and f2py folder the real ones, or none); returns (status, output)."""
    package = os.path.join(tmp, "numpy")
    os.makedirs(os.path.join(package, "f2py"))
    with open(os.path.join(package, "__init__.py"), "w") as f:
        f.write("__version__ = %r\ndef get_include():\n    return %r\n"
                % (numpy_version, REAL_NUMPY_INCLUDE))
    with open(os.path.join(package, "f2py", "__init__.py"), "w") as f:
        f.write("def get_include():\n    return %r\n" % os.path.join(tmp, "no-f2py"))
    env = dict(os.environ, PYTHONPATH=tmp, PYTHONDONTWRITEBYTECODE="1",
               PATH=os.path.dirname(CMAKE) + os.pathsep + os.environ.get("PATH", ""))
    child = subprocess.Popen(
        [CMAKE, "-S", ROOT, "-B", os.path.join(tmp, "build"), "-G", "Ninja",
         "-DPython_EXECUTABLE=" + sys.executable,
         "-DTARNEX_PYTHON_VERSION=%d%s" % (sys.version_info[0], ".7" if sys.version_info[0] == 2 else "")]
        + list(options),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env)
    out, err = child.communicate()
    return child.returncode, " ".join((out + err).split())


NINJA = CMAKE and os.path.isfile(os.path.join(os.path.dirname(CMAKE), "ninja"))


@pytest.mark.skipif(not NINJA, reason="no cmake and ninja side by side")
@pytest.mark.parametrize("numpy_version, option", [("2.1.0", "AUTO"), ("1.26.4", "OFF")])
def test_configure_without_the_module_builds_native_alone(numpy_version, option):
    # AUTO is the wheel's setting: under NumPy 2 the module is left out, not an error.
    tmp = tempfile.mkdtemp()
    try:
        status, output = configure_with_numpy(tmp, numpy_version, "-DTARNEX_BUILD_MODULE=" + option)
        assert status == 0, output
        assert "tarnex: not built" in output and "No tarnex" in output, output
        with open(os.path.join(tmp, "build", "build.ninja")) as f:
            ninja = f.read()
    finally:
        shutil.rmtree(tmp)
    assert "_native" in ninja
    assert "build tarnex:" not in ninja and "libtarnex.so" not in ninja


@pytest.mark.skipif(CMAKE is None, reason="no cmake")
@pytest.mark.parametrize("option", ["AUTO", "OFF"])
def test_configure_without_the_module_still_stops_on_an_old_numpy(option):
    tmp = tempfile.mkdtemp()
    try:
        status, output = configure_with_numpy(tmp, "1.15.4", "-DTARNEX_BUILD_MODULE=" + option)
    finally:
        shutil.rmtree(tmp)
    assert status != 0
    assert ("tarnex_tools needs NumPy 1.16 or later, but %s has NumPy 1.15.4." % sys.executable
            in output), output
    assert "BLAS" not in output
