#!/usr/bin/env bash
# Builds everything and runs the Python and the native test suites.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${TARNEX_VENV:-$root/.venv}"
build="${TARNEX_BUILD_DIR:-$root/build}"
export TARNEX_BUILD_DIR="$build"
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
"$venv/bin/python" -m pytest -q "$root/tests/python"
(cd "$build" && "$venv/bin/ctest" --output-on-failure -j "$(nproc)")
