# What the scripts share; each one sources this file first:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# It sets
#   root     the checkout
#   venv     the virtual environment: TARNEX_VENV, default .venv
#   build    the build directory: TARNEX_BUILD_DIR, default build
# and defines
#   say          a line on standard output, prefixed with the script's name
#   as_root      a command run as root (through sudo unless root already)
#   quiet_pip    a pip command without the warnings about index folders that a
#                pip configuration names and this machine lacks
#   configured   whether a build tree is configured with the given options
#   configure    cmake's configure step, run only when it is needed
#   use_venv     puts the cmake and ninja of $venv first on PATH
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${TARNEX_VENV:-$root/.venv}"
build="${TARNEX_BUILD_DIR:-$root/build}"
tarnex_script="$(basename "${BASH_SOURCE[1]:-$0}" .sh)"

say() { echo "$tarnex_script: $*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

quiet_pip() {
  "$@" --disable-pip-version-check 2>&1 | { grep -v "is ignored: it is neither" || true; }
  return "${PIPESTATUS[0]}"
}

use_venv() { export PATH="$venv/bin:$PATH"; }

# configured DIR -DNAME=VALUE...: true when DIR holds a Ninja build tree whose
# CMake cache has each NAME set to VALUE.
configured() {
  local dir=$1 arg name value
  shift
  [ -f "$dir/CMakeCache.txt" ] && [ -f "$dir/build.ninja" ] || return 1
  grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt" || return 1
  for arg in "$@"; do
    case "$arg" in -D?*=*) ;; *) return 1 ;; esac
    name="${arg#-D}"
    value="${name#*=}"
    name="${name%%=*}"
    name="${name%%:*}"
    awk -v name="$name" -v value="$value" '
      /^[A-Za-z_][A-Za-z0-9_.+-]*:[A-Z]+=/ {
        split($0, key, ":")
        if (key[1] == name) { sub(/^[^=]*=/, ""); found = ($0 == value) }
      }
      END { exit !found }' "$dir/CMakeCache.txt" || return 1
  done
}

# configure DIR -DNAME=VALUE...: cmake -S $root -B DIR -G Ninja with those
# options, unless DIR is configured with them already (TARNEX_RECONFIGURE=1
# forces it).  A later build still re-runs cmake by itself when a CMake file
# has changed.
configure() {
  local dir=$1
  shift
  if [ -z "${TARNEX_RECONFIGURE:-}" ] && configured "$dir" "$@"; then
    say "$dir is configured with these options already: not configuring again"
    return 0
  fi
  say "configuring $dir (cmake; some 15 s for a new tree)"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}
