#!/usr/bin/env bash
# Builds the module and runs the demo: a 2-D lattice Hamiltonian in each of
# the store's three layouts, multiplied from Python and checked against SciPy.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${TARNEX_VENV:-$root/.venv}"
build="${TARNEX_BUILD_DIR:-$root/build}"
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" "$venv/bin/python" "$root/examples/demo.py" "$@"
