"""The Python example programs run and agree with SciPy (smoke test)."""
import os
import subprocess
import sys

import pytest

from conftest import MODULE_DIR, ROOT, require_tarnex

require_tarnex()  # the examples run the module: NumPy 1.x only

pytest.importorskip("scipy")
pytestmark = pytest.mark.skipif(sys.version_info[0] < 3, reason="the examples are Python 3 programs")


@pytest.mark.parametrize("script, args", [
    ("demo.py", ["--side", "24"]),
    ("krylov_propagation.py", []),
    ("reaction_diffusion.py", ["--side", "16", "--no-figure"]),
])
def test_example_runs_and_agrees(script, args):
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR + os.pathsep + env.get("PYTHONPATH", "")
    child = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", script)] + args,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = child.communicate()
    assert child.returncode == 0, (out, err)
