#!/usr/bin/env bash
# Prepares the CPython 2.7 build: the Debian packages and the cmake/ninja of
# the CPython 3 environment (scripts/setup.sh makes them), a 2.7 virtual
# environment in build-py27/venv with the packages of requirements-py27.txt,
# and the module built against its NumPy in build-py27/.  Safe to run again;
# it only redoes what is missing or stale.
#
#   TARNEX_PYTHON27     the 2.7 interpreter (default: python2.7 on PATH, else
#                       the newest 2.7 of pyenv)
#   TARNEX_PY27_BUILD   the build directory (default build-py27)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${TARNEX_PY27_BUILD:-$root/build-py27}"
venv27="$build/venv"

# The first candidate that runs as 2.7 (a pyenv shim on PATH may not).
is_27() { [ -x "$1" ] && "$1" -c 'import sys; assert sys.version_info[:2] == (2, 7)' 2>/dev/null; }
python27=""
if [ -n "${TARNEX_PYTHON27:-}" ]; then
  is_27 "$TARNEX_PYTHON27" && python27="$TARNEX_PYTHON27"
else
  for p in "$(command -v python2.7 || true)" \
           $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/2.7*/bin/python2.7 2>/dev/null | sort -rV); do
    if [ -n "$p" ] && is_27 "$p"; then python27="$p"; break; fi
  done
fi
if [ -z "$python27" ]; then
  say "no working CPython 2.7 interpreter found (set TARNEX_PYTHON27)" >&2
  exit 1
fi

# cmake, ninja and the system packages come with the CPython 3 setup.
if [ ! -x "$venv/bin/cmake" ] || [ ! -x "$venv/bin/ninja" ]; then
  TARNEX_SETUP_NO_BUILD=1 bash "$root/scripts/setup.sh"
fi
bash "$root/scripts/system-deps.sh" module

# pip 19 and 20 warn about 2.7's end of life on every call.
quiet_pip27() {
  "$@" 2>&1 | { grep -v -e "DEPRECATION: Python 2.7" -e "is ignored: it is neither" || true; }
  return "${PIPESTATUS[0]}"
}

# 2.7 ships no venv module: the last virtualenv that runs on 2.7, installed
# beside the build, makes the environment.
if [ ! -x "$venv27/bin/python" ]; then
  tool="$build/virtualenv-tool"
  say "creating the 2.7 virtual environment $venv27 (virtualenv, with $python27)"
  quiet_pip27 "$python27" -m pip install -q --disable-pip-version-check --no-warn-script-location \
    --target "$tool" "virtualenv==20.15.1"
  PYTHONPATH="$tool" "$python27" -m virtualenv -q --no-periodic-update \
    --app-data "$build/virtualenv-data" "$venv27"
fi
stamp="$venv27/.tarnex-requirements"
if ! cmp -s "$root/requirements-py27.txt" "$stamp"; then
  say "installing requirements-py27.txt into $venv27 (NumPy 1.16.6, SciPy 1.2.3, pytest 4.6; a minute or so)"
  quiet_pip27 "$venv27/bin/python" -m pip install -q --disable-pip-version-check \
    -r "$root/requirements-py27.txt"
  cp "$root/requirements-py27.txt" "$stamp"
  # the NumPy the build tree found may have changed
  export TARNEX_RECONFIGURE=1
fi

use_venv
configure "$build" -DTARNEX_PYTHON_VERSION=2.7 -DPython_EXECUTABLE="$venv27/bin/python"
say "building $build: the module (ninja)"
cmake --build "$build"
