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
#   2. pip install of a fresh clone into a fresh virtual environment (a
#      wheel built by scikit-build-core); the Python test suite runs against
#      the installed module (TARNEX_TEST_INSTALLED=1);
#   3. pip wheel of the clone, installed into another fresh environment, and
#      a product computed there, by the module and by tarnex_tools._native.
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
# The test suite's requirements, as the development environment pins them.
test_reqs=()
while read -r line; do test_reqs+=("$line"); done < <(
  grep -E '^(numpy|scipy|pytest|hypothesis)([<>=!~ ]|$)' "$root/requirements-dev.txt")
pip_quiet() { quiet_pip "$@" -q; }

step "pip install . from a fresh clone into a fresh environment"
git clone -q "$root" "$tmp/clone"
"$base_python" -m venv "$tmp/venv-install"
pip_quiet timeout 1200 "$tmp/venv-install/bin/python" -m pip install "$tmp/clone"
pip_quiet timeout 1200 "$tmp/venv-install/bin/python" -m pip install "${test_reqs[@]}"
(cd "$tmp" && "$tmp/venv-install/bin/python" -c \
  'import tarnex, sys; assert tarnex.__file__.startswith(sys.prefix), tarnex.__file__; print("installed:", tarnex.__file__)')

step "Python test suite against the installed module"
(cd "$tmp" && TARNEX_TEST_INSTALLED=1 timeout 1200 "$tmp/venv-install/bin/python" -m pytest -q \
  -p no:cacheprovider "$tmp/clone/tests/python")

# ---------------------------------------------------------------- 3. pip wheel .
step "pip wheel . and install the wheel into another fresh environment"
pip_quiet timeout 1200 "$tmp/venv-install/bin/python" -m pip wheel --no-deps -w "$tmp/wheels" "$tmp/clone"
wheel="$(ls "$tmp"/wheels/tarnex-*.whl)"
echo "wheel: $(basename "$wheel")"
"$base_python" -m venv "$tmp/venv-wheel"
pip_quiet timeout 1200 "$tmp/venv-wheel/bin/python" -m pip install "$wheel"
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
echo
echo "install-check: all installations passed"
