#!/usr/bin/env bash
# The package under NumPy 2, as a user installs it: a fresh virtual
# environment with NumPy 2 and SciPy from PyPI (requirements-numpy2.txt),
# `pip install .` of the checkout into it (the default, isolated build: its
# NumPy 2 builds tarnex_tools._native and leaves the module `tarnex` out),
# a check that pip kept the environment's NumPy, and the Python suite
# against the installation: the tests of the module and of the store layer
# skip (tarnex binds NumPy 1.x's ABI), the rest of tarnex_tools runs.
#
#   TARNEX_VENV            the development environment (default .venv; gives
#                          cmake and ninja, and the interpreter)
#   TARNEX_NUMPY2_TMP      where the environment goes (default: a new temporary
#                          folder, removed at the end unless TARNEX_KEEP_TMP=1)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TARNEX_VENV="$venv" TARNEX_SETUP_NO_BUILD=1 bash "$root/scripts/setup.sh"
use_venv
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"

tmp="${TARNEX_NUMPY2_TMP:-$(mktemp -d /tmp/tarnex-numpy2.XXXXXX)}"
mkdir -p "$tmp"
cleanup() { [ -n "${TARNEX_KEEP_TMP:-}" ] || rm -rf "$tmp"; }
trap cleanup EXIT
base_python="$("$venv/bin/python" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')"
python="$tmp/venv/bin/python"
numpy_version() { (cd "$tmp" && "$python" -c 'import numpy; print(numpy.__version__)'); }

say "creating $tmp/venv with NumPy 2 and SciPy (requirements-numpy2.txt)"
"$base_python" -m venv "$tmp/venv"
quiet_pip timeout 1200 "$python" -m pip install -q -r "$root/requirements-numpy2.txt"
before="$(numpy_version)"
case "$before" in 2.*) ;; *) say "expected NumPy 2.x in $tmp/venv, found $before" >&2; exit 1 ;; esac

say "pip install $root (NumPy $before; builds tarnex_tools._native, a minute or so)"
quiet_pip timeout 1200 "$python" -m pip install -q "$root"
after="$(numpy_version)"
if [ "$after" != "$before" ]; then
  say "pip install replaced NumPy $before with $after" >&2
  exit 1
fi
say "NumPy kept at $after"

(cd "$tmp" && "$python" - <<'PY'
import sys
import numpy as np
import tarnex_tools as tt
from tarnex_tools import _native
assert _native.__file__.startswith(sys.prefix), _native.__file__
y = tt.expm_multiply(np.diag([1.0, -1.0]), np.ones(2), 0.5)
assert np.allclose(y, np.exp([0.5, -0.5])), y
try:
    tt.load(np.eye(2))
except ImportError as e:
    assert "needs the tarnex module, which binds NumPy 1.x's ABI" in str(e), e
    print("the store layer under NumPy %s: ImportError: %s" % (np.__version__, e))
else:
    raise AssertionError("tarnex_tools.load ran under NumPy %s" % np.__version__)
assert "tarnex" not in sys.modules
PY
)

say "pytest: tests/python against the installation (the module's and the store layer's tests skip)"
(cd "$tmp" && TARNEX_TEST_INSTALLED=1 timeout 1200 "$python" -m pytest -q -p no:cacheprovider \
  "$root/tests/python")
