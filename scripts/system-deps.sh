#!/usr/bin/env bash
# Installs the Debian packages a build needs, when any is missing, saying
# which; apt's own output goes to a log that is shown only if it fails.
#
#   system-deps.sh          everything: the module, the native tests
#                           (GoogleTest), the Fortran example, pkg-config
#   system-deps.sh module   what the module alone needs (the demo)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
packages=(build-essential libopenblas-dev)
[ "${1:-all}" = module ] || packages+=(pkg-config gfortran libgtest-dev googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
say "installing system packages with apt-get: ${missing[*]} (a minute or so)"
log="$(mktemp /tmp/tarnex-apt.XXXXXX)"
export DEBIAN_FRONTEND=noninteractive
if ! { as_root apt-get update -q && as_root apt-get install -y -q "${missing[@]}"; } >"$log" 2>&1; then
  tail -30 "$log" >&2
  say "apt-get failed; its output is in $log" >&2
  exit 1
fi
rm -f "$log"
