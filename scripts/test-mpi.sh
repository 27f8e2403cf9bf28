#!/usr/bin/env bash
# Runs the distributed tests (tests/mpi) against the project installed in the
# MPI environment (scripts/setup-mpi.sh, which this runs first), under
# mpiexec with 1, 2 and 4 ranks.  Ranks beyond the machine's cores are
# oversubscribed.  Rank 0's pytest output is shown; another rank's log is
# shown when its run fails.  Each run has 300 s (the suite takes seconds):
# ranks that wait for each other in a collective call fail the run rather
# than hang it.
#
#   TARNEX_MPI_DIR     the environment's folder (default build-mpi)
#   TARNEX_MPI_RANKS   the rank counts (default "1 2 4")
#   extra arguments    passed to pytest (e.g. -k space)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup-mpi.sh"
dir="${TARNEX_MPI_DIR:-$root/build-mpi}"
python="$dir/venv/bin/python"
export TARNEX_TEST_INSTALLED=1
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
# Open MPI refuses to start as root without these (CI runs as root).
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# Shared memory and the loopback interface only, and no warnings about
# missing high-speed networks.
export OMPI_MCA_btl="self,vader,tcp" OMPI_MCA_btl_tcp_if_include=lo OMPI_MCA_btl_base_warn_component_unused=0
# Ranks beyond the cores give their core up while they wait.
export OMPI_MCA_mpi_yield_when_idle=1
export PYTHONDONTWRITEBYTECODE=1

logs="$dir/test-logs"
rm -rf "$logs"
mkdir -p "$logs"
for np in ${TARNEX_MPI_RANKS:-1 2 4}; do
  echo "== tests/mpi under mpiexec -n $np"
  # (from the build folder, so that the installed package is imported and
  # not the source tree's)
  if ! (cd "$dir" && timeout 300 mpiexec -n "$np" --oversubscribe --bind-to none \
          --output-filename "$logs/n$np" \
          "$python" -m pytest -q --color=no -p no:cacheprovider --rootdir "$root/tests/mpi" \
          "$root/tests/mpi" "$@" >/dev/null 2>&1); then
    for f in "$logs/n$np"/1/rank.*/stdout; do
      echo "-- $(basename "$(dirname "$f")")"; tail -40 "$f"
      tail -20 "$(dirname "$f")/stderr" 2>/dev/null || true
    done
    echo "test-mpi: the run with $np ranks failed" >&2
    exit 1
  fi
  cat "$logs/n$np"/1/rank.0/stdout
done
echo "== examples/mpi_propagation.py under mpiexec -n 2"
(cd "$dir" && timeout 300 mpiexec -n 2 --oversubscribe --bind-to none "$python" "$root/examples/mpi_propagation.py" 60)
