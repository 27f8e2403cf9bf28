#!/usr/bin/env bash
# Builds the shared object, the native tests and the examples with the
# address and undefined-behaviour sanitizers (cmake/sanitizers.cmake) in a
# build directory of their own, then runs ctest and the Python test suite
# against that build.  Any sanitizer report fails the run.
#
#   TARNEX_SANITIZE_BUILD   the build directory (default build-sanitize)
#   TARNEX_VENV             the virtual environment (default .venv, made by
#                           scripts/setup.sh)
#   extra arguments         passed to pytest (e.g. -k fuzz)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${TARNEX_SANITIZE_BUILD:-$root/build-sanitize}"

# The system packages and the virtual environment, without a build of build/.
TARNEX_VENV="$venv" TARNEX_SETUP_NO_BUILD=1 bash "$root/scripts/setup.sh"
use_venv

# (the option is cmake/sanitizers.cmake's)
configure "$build" -DPython_EXECUTABLE="$venv/bin/python" \
  -DTARNEX_SANITIZE=ON -DTARNEX_BUILD_TESTS=ON -DTARNEX_BUILD_BENCH=OFF
say "building $build (ninja)"
cmake --build "$build"

# Leaks that are not ours: the embedded interpreter's and OpenBLAS's
# allocations at start, which live until the process ends.
supp="$build/lsan.supp"
cat >"$supp" <<'EOF'
leak:libpython
leak:libopenblas
leak:_PyObject_
leak:PyImport_
leak:Py_InitializeFromConfig
EOF
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export OPENBLAS_NUM_THREADS=1

say "ctest (ASan + UBSan, leak detection on)"
(cd "$build" &&
  ASAN_OPTIONS="detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$supp:print_suppressions=0" \
  ctest --output-on-failure -j "$(nproc)")

# The interpreter is not built with the sanitizer, so its runtime must be
# loaded first; the interpreter's own allocations are not tracked for leaks
# (it frees little at exit), but PYTHONMALLOC=malloc puts every object on
# the sanitizer's heap, where an overrun of a NumPy buffer is seen.
asan_runtime="$(c++ -print-file-name=libasan.so)"
say "pytest (ASan + UBSan, $asan_runtime preloaded)"
# --capture=sys: a sanitizer's report goes to the process's standard error
# and ends the process; pytest's capture of that stream would take the
# report with it (the size diagnostics of the module show up here too).
TARNEX_BUILD_DIR="$build" \
  LD_PRELOAD="$asan_runtime" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" \
  PYTHONMALLOC=malloc \
  "$venv/bin/python" -m pytest -q --capture=sys -p no:cacheprovider "$root/tests/python" "$@"
