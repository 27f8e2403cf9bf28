#!/usr/bin/env bash
# Builds everything and runs the Python and the native test suites, saying
# before each step what it does.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$root/scripts/setup.sh"
export TARNEX_BUILD_DIR="$build"
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
say "pytest: the Python suite, tests/python (two to three minutes)"
"$venv/bin/python" -m pytest -q "$root/tests/python"
say "ctest: the native tests and examples in $build"
(cd "$build" && "$venv/bin/ctest" --output-on-failure -j "$(nproc)")
