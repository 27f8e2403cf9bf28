#!/usr/bin/env bash
# Prepares a checkout: system packages, a virtual environment with the
# Python requirements, and a build in build/.  Safe to run again; it only
# redoes what is missing or stale (the build tree is configured again only
# when it is missing or its options differ).  Each step says what it does.
#
#   TARNEX_VENV                 the virtual environment (default .venv)
#   TARNEX_BUILD_DIR            the build directory (default build)
#   TARNEX_SETUP_MODULE_ONLY=1  the modules alone (the demo): only the system
#                               packages it needs, and an existing build tree
#                               of this interpreter as it is (else a new one
#                               without the native tests and benchmarks)
#   TARNEX_SETUP_NO_BUILD=1     the environment only (the other scripts
#                               configure build trees of their own)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
module_only="${TARNEX_SETUP_MODULE_ONLY:-}"

bash "$root/scripts/system-deps.sh" ${module_only:+module}

if [ ! -x "$venv/bin/python" ]; then
  python="${PYTHON:-$(command -v python3.11 || command -v python3)}"
  say "creating the virtual environment $venv ($("$python" --version 2>&1))"
  "$python" -m venv "$venv"
fi
stamp="$venv/.tarnex-requirements"
if ! cmp -s "$root/requirements-dev.txt" "$stamp"; then
  say "upgrading pip in $venv"
  quiet_pip "$venv/bin/python" -m pip install -q --upgrade pip
  say "installing requirements-dev.txt into $venv (NumPy, SciPy, pytest, cmake, ninja; a minute or so)"
  quiet_pip "$venv/bin/python" -m pip install -r "$root/requirements-dev.txt"
  cp "$root/requirements-dev.txt" "$stamp"
  # the NumPy the build tree found may have changed
  export TARNEX_RECONFIGURE=1
fi

[ -n "${TARNEX_SETUP_NO_BUILD:-}" ] && exit 0

use_venv
python_option="-DPython_EXECUTABLE=$venv/bin/python"
if [ -n "$module_only" ]; then
  if [ -z "${TARNEX_RECONFIGURE:-}" ] && configured "$build" "$python_option"; then
    say "$build is configured for this interpreter already: not configuring again"
  else
    configure "$build" "$python_option" -DTARNEX_BUILD_TESTS=OFF -DTARNEX_BUILD_BENCH=OFF
  fi
  say "building $build: the module and tarnex_tools._native (ninja)"
  cmake --build "$build" --target tarnex tarnex_tools_native
else
  configure "$build" "$python_option" -DTARNEX_BUILD_TESTS=ON -DTARNEX_BUILD_BENCH=ON
  say "building $build: the module, the native tests, examples and benchmarks (ninja)"
  cmake --build "$build"
fi
