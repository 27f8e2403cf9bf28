"""CMake's configure step refuses an interpreter whose NumPy the module cannot bind."""
import os
import shutil
import subprocess
import sys
import tempfile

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
