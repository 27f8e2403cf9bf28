#!/usr/bin/env bash
# Builds the module and runs the demo: a 2-D lattice Hamiltonian in each of
# the store's three layouts, multiplied from Python and checked against SciPy.
# Only the module is built (the tests and benchmarks are scripts/test.sh's).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARNEX_SETUP_TARGET=tarnex bash "$root/scripts/setup.sh"
venv="${TARNEX_VENV:-$root/.venv}"
build="${TARNEX_BUILD_DIR:-$root/build}"
echo "demo: running examples/demo.py"
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" "$venv/bin/python" "$root/examples/demo.py" "$@"
