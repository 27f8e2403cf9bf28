#!/usr/bin/env bash
# Installs the package the ways its users do, and uses each installation:
#   1. cmake --install into a temporary prefix; then, against that prefix
#      only, the consumer project examples/consumer (find_package(tarnex):
#      a C program and the Fortran example, run in its build tree and
#      installed) and the same two programs built with pkg-config alone
#      (examples/consumer/Makefile); all of them run with LD_LIBRARY_PATH
#      unset, finding the library and libpython by their run paths; and a
#      program linked with both -ltarnex and -lopenblas, in either order,
#      gets the drivers of the library named first (checked by its answer
#      to zsysv_'s workspace query);
#   2. pip install --no-build-isolation of a fresh clone into a fresh
#      virtual environment that has NumPy 1.x (the build's NumPy is then the
#      environment's, so the wheel scikit-build-core builds has the module
#      `tarnex` too); pip keeps that NumPy, and the Python test suite runs
#      against the installed module (TARNEX_TEST_INSTALLED=1);
#   3. pip wheel of the clone, the same way, installed into another fresh
#      environment with NumPy 1.x, and a product computed there, by the
#      module and by tarnex_tools._native;
#   4. pip wheel of the clone as a user runs it (an isolated build, with
#      NumPy 2: tarnex_tools._native alone), installed into that environment
#      in place of the other: _native runs under NumPy 1.x, and the store
#      layer says that the module is missing.
# (scripts/test-numpy2.sh installs the same way into an environment with NumPy 2.)
# The clone is of the committed HEAD: work not yet committed is not in it.
#
#   TARNEX_VENV          the development environment (default .venv; gives cmake)
#   TARNEX_INSTALL_TMP   where everything goes (default: a new temporary folder,
#                        removed at the end unless TARNEX_KEEP_TMP=1)
#   TARNEX_SKIP_PIP=1    step 1 only
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TARNEX_VENV="$venv" TARNEX_SETUP_NO_BUILD=1 bash "$root/scripts/setup.sh"
use_venv
export OPENBLAS_NUM_THREADS=1
# Installed programs must find their libraries without help.
unset LD_LIBRARY_PATH

tmp="${TARNEX_INSTALL_TMP:-$(mktemp -d /tmp/tarnex-install-check.XXXXXX)}"
mkdir -p "$tmp"
cleanup() { [ -n "${TARNEX_KEEP_TMP:-}" ] || rm -rf "$tmp"; }
trap cleanup EXIT
step() { echo; echo "== $*"; }

# ---------------------------------------------------------------- 1. cmake --install
step "cmake --install into $tmp/prefix"
configure "$tmp/build" -DPython_EXECUTABLE="$venv/bin/python" \
  -DTARNEX_BUILD_TESTS=OFF -DTARNEX_BUILD_BENCH=OFF
cmake --build "$tmp/build"
cmake --install "$tmp/build" --prefix "$tmp/prefix"
for f in include/tarnex.h include/tarnex/sparse.h lib/libtarnex.so lib/pkgconfig/tarnex.pc \
         lib/cmake/tarnex/tarnexConfig.cmake lib/cmake/tarnex/tarnexConfigVersion.cmake; do
  [ -e "$tmp/prefix/$f" ] || { echo "install-check: $f was not installed" >&2; exit 1; }
done

step "consumer project with find_package(tarnex)"
cmake -S "$root/examples/consumer" -B "$tmp/consumer-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer-cmake"
(cd "$tmp/consumer-cmake" && ctest --output-on-failure)
cmake --install "$tmp/consumer-cmake" --prefix "$tmp/consumer-installed" >/dev/null
for p in consumer_c consumer_fortran; do
  echo "installed $p:"
  "$tmp/consumer-installed/bin/$p"
done

step "consumer programs built with pkg-config"
mkdir -p "$tmp/consumer-pc"
PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" make -s -C "$root/examples/consumer" \
  OUT="$tmp/consumer-pc" check

step "link order: -ltarnex and -lopenblas in one program, both orders"
PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" make -s -C "$root/examples/consumer" \
  OUT="$tmp/consumer-pc" link-order

[ -n "${TARNEX_SKIP_PIP:-}" ] && { echo; echo "install-check: cmake install passed (pip skipped)"; exit 0; }

# ---------------------------------------------------------------- 2. pip install .
base_python="$("$venv/bin/python" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')"
# The test suite's requirements, and the build's (for builds without
# isolation), as the development environment pins them.
test_reqs=()
while read -r line; do test_reqs+=("$line"); done < <(
  grep -E '^(numpy|scipy|pytest|hypothesis)([<>=!~ ]|$)' "$root/requirements-dev.txt")
build_reqs=()
while read -r line; do build_reqs+=("$line"); done < <(
  grep -E '^(scikit-build-core|cmake|ninja)([<>=!~ ]|$)' "$root/requirements-dev.txt")
numpy_req="$(grep -E '^numpy([<>=!~ ]|$)' "$root/requirements-dev.txt")"
scipy_req="$(grep -E '^scipy([<>=!~ ]|$)' "$root/requirements-dev.txt")"
pip_quiet() { quiet_pip "$@" -q; }
numpy_of() { (cd "$tmp" && "$1" -c 'import numpy; print(numpy.__version__)'); }

step "pip install --no-build-isolation . from a fresh clone into a fresh environment with NumPy 1.x"
git clone -q "$root" "$tmp/clone"
"$base_python" -m venv "$tmp/venv-install"
pip_quiet timeout 1200 "$tmp/venv-install/bin/python" -m pip install "${test_reqs[@]}" "${build_reqs[@]}"
numpy_before="$(numpy_of "$tmp/venv-install/bin/python")"
pip_quiet timeout 1200 "$tmp/venv-install/bin/python" -m pip install --no-build-isolation "$tmp/clone"
numpy_after="$(numpy_of "$tmp/venv-install/bin/python")"
[ "$numpy_after" = "$numpy_before" ] || {
  echo "install-check: pip install replaced NumPy $numpy_before with $numpy_after" >&2; exit 1; }
echo "NumPy kept at $numpy_after"
(cd "$tmp" && "$tmp/venv-install/bin/python" -c \
  'import tarnex, sys; assert tarnex.__file__.startswith(sys.prefix), tarnex.__file__; print("installed:", tarnex.__file__)')

step "Python test suite against the installed module"
(cd "$tmp" && TARNEX_TEST_INSTALLED=1 timeout 1200 "$tmp/venv-install/bin/python" -m pytest -q \
  -p no:cacheprovider "$tmp/clone/tests/python")

# ---------------------------------------------------------------- 3. pip wheel .
step "pip wheel --no-build-isolation . and install the wheel into another fresh environment with NumPy 1.x"
pip_quiet timeout 1200 "$tmp/venv-install/bin/python" -m pip wheel --no-deps --no-build-isolation \
  -w "$tmp/wheels" "$tmp/clone"
wheel="$(ls "$tmp"/wheels/tarnex-*.whl)"
echo "wheel: $(basename "$wheel")"
"$base_python" -m venv "$tmp/venv-wheel"
pip_quiet timeout 1200 "$tmp/venv-wheel/bin/python" -m pip install "$numpy_req" "$scipy_req" "$wheel"
(cd "$tmp" && "$tmp/venv-wheel/bin/python" - <<'EOF'
import sys
import numpy as np
import tarnex
assert tarnex.__file__.startswith(sys.prefix), tarnex.__file__
c = tarnex.cmat
c.a[:5] = [1 + 1j, 2, 3j, -1, 4 - 2j]
c.ia[:4] = [1, 3, 4, 6]
c.ja[:5] = [1, 3, 2, 1, 3]
c.n[()] = 3
y = np.zeros(3, complex)
tarnex.zgcrsv(np.array([1, 1j, 1 + 1j]), y)
assert np.array_equal(y, [3 + 3j, -3, 5 + 2j]), y
print("wheel install: zgcrsv gives", y, "from", tarnex.__file__)
from tarnex_tools import _native
assert _native.__file__.startswith(sys.prefix), _native.__file__
op = _native.Operator(c.ia[:4] - 1, c.ja[:5] - 1, c.a[:5].copy(), (3, 3), workers=2)
assert np.array_equal(op.matvec(np.array([1, 1j, 1 + 1j])), y)
print("wheel install: tarnex_tools._native.Operator gives the same, from", _native.__file__)
EOF
)

# ---------------------------------------------------------------- 4. the default wheel
step "pip wheel . (isolated build: NumPy 2, _native alone), installed where NumPy is 1.x"
pip_quiet timeout 1200 "$tmp/venv-install/bin/python" -m pip wheel --no-deps -w "$tmp/wheels-default" \
  "$tmp/clone"
wheel="$(ls "$tmp"/wheels-default/tarnex-*.whl)"
pip_quiet timeout 1200 "$tmp/venv-wheel/bin/python" -m pip uninstall -y tarnex
pip_quiet timeout 1200 "$tmp/venv-wheel/bin/python" -m pip install "$wheel"
(cd "$tmp" && "$tmp/venv-wheel/bin/python" - <<'EOF'
import sys
import numpy as np
import scipy.sparse as sp
assert np.__version__.startswith("1."), np.__version__
from tarnex_tools import _native
import tarnex_tools as tt
assert _native.__file__.startswith(sys.prefix), _native.__file__
a = sp.csr_matrix(np.array([[1 + 1j, 0, 2], [0, 3j, 0], [-1, 0, 4 - 2j]]))
x = np.array([1, 1j, 1 + 1j])
assert np.array_equal(tt.aslinearoperator(a).matvec(x), a.dot(x))
try:
    import tarnex  # noqa: F401
except ImportError:
    pass
else:
    raise AssertionError("the wheel of an isolated build holds tarnex")
try:
    tt.load(a)
except ImportError as e:
    assert "needs the tarnex module, which cannot be imported" in str(e), e
else:
    raise AssertionError("tarnex_tools.load ran without tarnex")
print("default wheel under NumPy %s: _native from %s; the store layer raises ImportError" % (
    np.__version__, _native.__file__))
EOF
)
echo
echo "install-check: all installations passed"
