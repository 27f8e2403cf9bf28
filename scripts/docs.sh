#!/usr/bin/env bash
# Builds the API reference of tarnex_tools from docs/ and the docstrings
# (Sphinx with numpydoc, every warning an error), runs its examples as
# doctests, and opens the built pages in headless Chromium (tests/docs).
# The pages import the package from this checkout and the compiled modules
# from scripts/setup.sh's build tree; Sphinx runs in a virtual environment
# of its own, made from .venv's interpreter with docs/requirements.txt.
#
#   TARNEX_DOCS_DIR   the environment and the pages (default build-docs):
#                     DIR/venv, DIR/html (open DIR/html/index.html)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
docs="${TARNEX_DOCS_DIR:-$root/build-docs}"

bash "$root/scripts/setup.sh"

if ! command -v chromium >/dev/null 2>&1; then
  say "installing Debian's chromium with apt-get (headless, for the check of the pages)"
  log="$(mktemp /tmp/tarnex-apt.XXXXXX)"
  export DEBIAN_FRONTEND=noninteractive
  if ! { as_root apt-get update -q && as_root apt-get install -y -q --no-install-recommends chromium; } \
      >"$log" 2>&1; then
    tail -30 "$log" >&2
    say "apt-get failed; its output is in $log" >&2
    exit 1
  fi
  rm -f "$log"
fi

if [ ! -x "$docs/venv/bin/python" ]; then
  say "creating the virtual environment $docs/venv"
  "$venv/bin/python" -m venv "$docs/venv"
fi
stamp="$docs/venv/.tarnex-requirements"
if ! cmp -s "$root/docs/requirements.txt" "$stamp"; then
  say "installing docs/requirements.txt into $docs/venv (Sphinx, numpydoc, NumPy, SciPy, pytest)"
  quiet_pip "$docs/venv/bin/python" -m pip install -q -r "$root/docs/requirements.txt"
  cp "$root/docs/requirements.txt" "$stamp"
fi

export TARNEX_BUILD_DIR="$build"
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
# -E: every page read afresh, so that no warning hides in an earlier build
sphinx=("$docs/venv/bin/python" -m sphinx -E -W --keep-going -q -d "$docs/doctrees")
say "sphinx: the pages, warnings as errors, into $docs/html"
"${sphinx[@]}" -b html "$root/docs" "$docs/html"
say "sphinx: the examples of the pages and the docstrings as doctests"
"${sphinx[@]}" -b doctest "$root/docs" "$docs/doctest"
say "pytest: the built pages in headless Chromium (tests/docs)"
TARNEX_DOCS_HTML="$docs/html" "$docs/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/docs"
