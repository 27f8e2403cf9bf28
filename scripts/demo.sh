#!/usr/bin/env bash
# Builds the module and runs the demo: a 2-D lattice Hamiltonian in each of
# the store's three layouts, multiplied from Python and checked against SciPy.
# Only the module is built, with only the system packages it needs (the
# tests and benchmarks are scripts/test.sh's).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TARNEX_SETUP_MODULE_ONLY=1 bash "$root/scripts/setup.sh"
say "running examples/demo.py"
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" "$venv/bin/python" "$root/examples/demo.py" "$@"
