#!/usr/bin/env bash
# Builds the CPython 2.7 module (scripts/setup-py27.sh) and runs the Python
# test suite under 2.7 against it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$root/scripts/setup-py27.sh"
build="${TARNEX_PY27_BUILD:-$root/build-py27}"
export TARNEX_BUILD_DIR="$build"
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
# 2.7 would leave .pyc files beside the tests, and pytest's cache is the
# CPython 3 suite's
export PYTHONDONTWRITEBYTECODE=1
say "pytest under CPython 2.7: tests/python against $build"
"$build/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python"
