#!/usr/bin/env bash
# Prepares the distributed (MPI) environment:
#   1. Debian's packages: PETSc with complex scalars and its Python binding
#      (python3-petsc4py-complex: PETSc 3.18), SLEPc's binding for the same
#      scalars (python3-slepc4py-complex: bench/bench_mpi.py's MFN solver),
#      mpi4py, Open MPI, and Debian's
#      NumPy 1.24 and SciPy for Debian's CPython (/usr/bin/python3), with its
#      headers and venv module; nothing is installed when all are present.
#      Not the real-scalar petsc4py: its library would take over the
#      system's choice of PETSc (/etc/alternatives/libpetsc.so.3.*) for
#      every program on the machine;
#   2. a virtual environment from /usr/bin/python3 with the system site
#      packages (so it sees Debian's petsc4py, mpi4py, NumPy and SciPy), with
#      cmake, ninja and scikit-build-core from PyPI;
#   3. the project installed into it with `pip install --no-build-isolation .`:
#      the build runs in that environment, so the module is compiled against
#      the environment's NumPy, Debian's 1.24 (an isolated build would fetch
#      another NumPy from PyPI to build with).
# Safe to run again; the install is redone when the working tree (commit,
# changes, new files) differs from the one installed last.
#
#   TARNEX_MPI_DIR   where the environment goes (default build-mpi; the
#                    environment is <dir>/venv)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${TARNEX_MPI_DIR:-$root/build-mpi}"
venv="$dir/venv"
python=/usr/bin/python3
say() { echo "setup-mpi: $*"; }

packages=(build-essential pkg-config gfortran libopenblas-dev openmpi-bin libopenmpi-dev
          python3-dev python3-venv python3-numpy python3-scipy python3-pytest
          python3-mpi4py python3-petsc4py-complex python3-slepc4py-complex)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  say "installing Debian packages with apt-get (a minute or so): ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

pip_run() {
  "$venv/bin/python" -m pip "$@" --disable-pip-version-check 2>&1 | { grep -v "is ignored: it is neither" || true; }
  return "${PIPESTATUS[0]}"
}

if [ ! -x "$venv/bin/python" ]; then
  say "creating the virtual environment $venv ($("$python" --version 2>&1), system site packages)"
  mkdir -p "$dir"
  "$python" -m venv --system-site-packages "$venv"
fi
if [ ! -x "$venv/bin/cmake" ] || [ ! -x "$venv/bin/ninja" ] \
   || ! "$venv/bin/python" -c "import scikit_build_core" 2>/dev/null; then
  say "installing cmake, ninja and scikit-build-core from PyPI into $venv"
  pip_run install -q "cmake>=3.18" ninja "scikit-build-core>=0.8"
fi

# Debian's complex petsc4py lives under its PETSc build, not on the default
# path (python3-petsc4py, which would add a chooser, pulls in the real build
# too): a .pth file of the environment puts it on the path.
complex_site="$(ls -d /usr/lib/petscdir/petsc3.*/*-complex/lib/python3/dist-packages 2>/dev/null | sort -V | tail -1)"
if [ -z "$complex_site" ]; then
  echo "setup-mpi: no complex petsc4py under /usr/lib/petscdir (python3-petsc4py-complex)" >&2
  exit 1
fi
site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
echo "$complex_site" >"$site/petsc4py-complex.pth"
slepc_site="$(ls -d /usr/lib/slepcdir/slepc3.*/*-complex/lib/python3/dist-packages 2>/dev/null | sort -V | tail -1)"
if [ -n "$slepc_site" ]; then
  echo "$slepc_site" >"$site/slepc4py-complex.pth"
fi

# The NumPy the module is built for and run with: Debian's, 1.x.
"$venv/bin/python" - <<'EOF'
import numpy, petsc4py, mpi4py, sys
assert numpy.__version__.startswith("1."), numpy.__version__
from petsc4py import PETSc
assert PETSc.ScalarType().dtype.kind == "c", "petsc4py was built with real scalars"
print("setup-mpi: Python %s, NumPy %s, petsc4py %s (PETSc %s, %s scalars), mpi4py %s"
      % (sys.version.split()[0], numpy.__version__, petsc4py.__version__,
         ".".join(map(str, PETSc.Sys.getVersion())), PETSc.ScalarType.__name__, mpi4py.__version__))
EOF

# What is installed: the commit and the state of the working tree.
state="$(cd "$root" && { git rev-parse HEAD; git diff HEAD;
  git ls-files -o --exclude-standard -z | sort -z | xargs -0r sha1sum; } | sha1sum)"
stamp="$venv/.tarnex-installed"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$state" ]; then
  say "building and installing the project into $venv (pip install --no-build-isolation, its NumPy; a minute or two)"
  PATH="$venv/bin:$PATH" pip_run install -q --no-build-isolation --no-deps \
    --config-settings=build-dir="$dir/wheel-build" "$root"
  echo "$state" >"$stamp"
fi
(cd "$dir" && "$venv/bin/python" -c \
  'import tarnex, tarnex_tools, sys; assert tarnex.__file__.startswith(sys.prefix); print("setup-mpi: installed", tarnex.__file__)')
