#!/usr/bin/env bash
# Prepares a checkout: system packages, a virtual environment with the
# Python requirements, and a build of the shared object and native tests in
# build/.  Safe to run again; it only redoes what is missing or stale.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${TARNEX_VENV:-$root/.venv}"
build="${TARNEX_BUILD_DIR:-$root/build}"

bash "$root/scripts/system-deps.sh"

if [ ! -x "$venv/bin/python" ]; then
  python="${PYTHON:-$(command -v python3.11 || command -v python3)}"
  "$python" -m venv "$venv"
fi
stamp="$venv/.tarnex-requirements"
if ! cmp -s "$root/requirements-dev.txt" "$stamp"; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$root/requirements-dev.txt"
  cp "$root/requirements-dev.txt" "$stamp"
fi

# TARNEX_SETUP_NO_BUILD=1: the environment only (the 2.7 setup uses its cmake)
[ -n "${TARNEX_SETUP_NO_BUILD:-}" ] && exit 0

export PATH="$venv/bin:$PATH"
cmake -S "$root" -B "$build" -G Ninja -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build "$build"
