#!/usr/bin/env bash
# Runs the native tests and the native examples under valgrind's memcheck:
# no invalid read or write, no use of an undefined value, no definite leak
# in our code.  What is not ours (the interpreter library, OpenBLAS, the C++
# and Fortran runtimes at start-up) is suppressed.  Death tests run too:
# their forked children are not reported on (--child-silent-after-fork).
#
#   TARNEX_VALGRIND_BUILD   the build directory (default build-valgrind)
#   TARNEX_VENV             the virtual environment (default .venv)
#   TARNEX_VALGRIND_ONLY    names of the programs to run (default: all of
#                           tests/test_* and examples/example_*)
#   extra arguments         passed to every test program (e.g. --gtest_filter=Lu*)
# The long bit-for-bit tests of the vectorised kernels take ten minutes and
# more each under memcheck.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${TARNEX_VALGRIND_BUILD:-$root/build-valgrind}"

TARNEX_VENV="$venv" TARNEX_SETUP_NO_BUILD=1 bash "$root/scripts/setup.sh"
if ! command -v valgrind >/dev/null; then
  say "installing valgrind with apt-get"
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q valgrind >/dev/null
fi
use_venv

# Optimised as shipped (Release), with line numbers for the reports.
configure "$build" -DPython_EXECUTABLE="$venv/bin/python" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g -DCMAKE_Fortran_FLAGS=-g \
  -DTARNEX_BUILD_TESTS=ON -DTARNEX_BUILD_BENCH=OFF
say "building $build (ninja)"
cmake --build "$build"

supp="$build/valgrind.supp"
cat >"$supp" <<'EOF'
{
   interpreter library
   Memcheck:Leak
   ...
   obj:*libpython*
}
{
   interpreter library, conditional jumps of its allocator
   Memcheck:Cond
   obj:*libpython*
}
{
   interpreter library, values of its allocator
   Memcheck:Value8
   obj:*libpython*
}
{
   OpenBLAS start-up
   Memcheck:Leak
   ...
   obj:*libopenblas*
}
{
   thread-local storage and start-up of the runtimes
   Memcheck:Leak
   match-leak-kinds: possible
   ...
   fun:_dl_allocate_tls
}
{
   dynamic loader
   Memcheck:Leak
   ...
   fun:_dl_open
}
EOF

export OPENBLAS_NUM_THREADS=1
programs=()
for p in "$build"/tests/test_* "$build"/examples/example_*; do
  [ -x "$p" ] && [ -f "$p" ] || continue
  if [ -n "${TARNEX_VALGRIND_ONLY:-}" ] && [[ " $TARNEX_VALGRIND_ONLY " != *" $(basename "$p") "* ]]; then
    continue
  fi
  programs+=("$p")
done
failed=()
for p in "${programs[@]}"; do
  name="$(basename "$p")"
  log="$build/valgrind-$name.log"
  args=()
  case "$name" in test_*) args=(--gtest_brief=1 "$@") ;; esac
  echo "== valgrind $name"
  if valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
       --errors-for-leak-kinds=definite --show-leak-kinds=definite \
       --child-silent-after-fork=yes --track-origins=yes \
       --suppressions="$supp" --log-file="$log" \
       "$p" "${args[@]}" >"$build/valgrind-$name.out" 2>&1; then
    echo "   clean: $(grep -m1 'ERROR SUMMARY' "$log" | sed 's/^==[0-9]*== //')"
  else
    rc=$?
    echo "   FAILED (exit $rc); report in $log"
    { grep -E 'ERROR SUMMARY|definitely lost|Invalid|uninitialised|^==[0-9]+== +at ' "$log" \
        | head -8 | sed 's/^/   /'; } || true
    tail -3 "$build/valgrind-$name.out" | sed 's/^/   /' || true
    failed+=("$name")
  fi
done
echo
if [ ${#failed[@]} -ne 0 ]; then
  echo "valgrind: ${#failed[@]} of ${#programs[@]} programs failed: ${failed[*]}"
  exit 1
fi
echo "valgrind: ${#programs[@]} programs, no errors"
