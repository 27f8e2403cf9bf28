#!/usr/bin/env bash
# Prepares a checkout: system packages, a virtual environment with the
# Python requirements, and a build in build/.  Safe to run again; it only
# redoes what is missing or stale.  Each long step says what it is doing.
#
#   TARNEX_VENV             the virtual environment (default .venv)
#   TARNEX_BUILD_DIR        the build directory (default build)
#   TARNEX_SETUP_TARGET     the build target (default: everything, the tests
#                           and benchmarks included; the demo asks for tarnex)
#   TARNEX_SETUP_NO_BUILD=1 the environment only (the 2.7 setup uses its cmake)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${TARNEX_VENV:-$root/.venv}"
build="${TARNEX_BUILD_DIR:-$root/build}"
say() { echo "setup: $*"; }
# pip's own lines, less its warnings about index folders that a pip
# configuration names and this machine lacks
pip_run() {
  "$venv/bin/python" -m pip "$@" --disable-pip-version-check 2>&1 | { grep -v "is ignored: it is neither" || true; }
  return "${PIPESTATUS[0]}"
}

bash "$root/scripts/system-deps.sh"

if [ ! -x "$venv/bin/python" ]; then
  python="${PYTHON:-$(command -v python3.11 || command -v python3)}"
  say "creating the virtual environment $venv ($("$python" --version 2>&1))"
  "$python" -m venv "$venv"
fi
stamp="$venv/.tarnex-requirements"
if ! cmp -s "$root/requirements-dev.txt" "$stamp"; then
  say "upgrading pip in $venv"
  pip_run install -q --upgrade pip
  say "installing requirements-dev.txt into $venv (NumPy, SciPy, pytest, cmake, ninja; a minute or so)"
  pip_run install -r "$root/requirements-dev.txt"
  cp "$root/requirements-dev.txt" "$stamp"
fi

[ -n "${TARNEX_SETUP_NO_BUILD:-}" ] && exit 0

export PATH="$venv/bin:$PATH"
say "configuring $build (cmake)"
cmake -S "$root" -B "$build" -G Ninja -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
target="${TARNEX_SETUP_TARGET:-all}"
if [ "$target" = all ]; then
  say "building $build: the module, the native tests, examples and benchmarks"
else
  say "building $build: $target"
fi
cmake --build "$build" --target "$target"
