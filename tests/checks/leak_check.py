"""Leak check: every conversion path, every error path and the store's
attribute object (the paths of tests/python/leakpaths.py), called 100,000
times each, with the growth of the process's resident size, live objects,
allocated memory blocks and (on debug interpreters) total references over
those calls.  A path whose growth passes the limits below is marked GROWS,
and the script then exits with status 1.

    TARNEX_BUILD_DIR=build python tests/checks/leak_check.py [calls] [--trace]

--trace adds memory tracing (the traced bytes column; slower).
"""
from __future__ import division, print_function

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
if not os.environ.get("TARNEX_TEST_INSTALLED"):
    sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))

import leakpaths  # noqa: E402

# A leak of one object, block or reference per call grows by the number of
# calls; one small buffer per call by tens of bytes a call.
MAX_RSS = 4 * 1024 * 1024
MAX_PER_CALL = {"objects": 0.001, "blocks": 0.001, "refs": 0.001, "traced": 1.0}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    calls = int(args[0]) if args else 100000
    trace = "--trace" in sys.argv and leakpaths.tracemalloc is not None
    if trace:
        leakpaths.tracemalloc.start()
    columns = ["rss KiB", "objects", "blocks", "refs", "traced B"]
    keys = ["rss", "objects", "blocks", "refs", "traced"]
    print("growth over %d calls per path (after %d warm-up calls), Python %s, NumPy %s"
          % (calls, calls // 10, sys.version.split()[0], leakpaths.np.__version__))
    print("%-28s" % "path" + "".join("%12s" % c for c in columns) + "%9s  %s" % ("s", "verdict"))
    sanitized = leakpaths.sanitized()
    if sanitized:
        print("(address sanitizer loaded: its quarantine keeps freed memory, so the resident "
              "size is shown but not judged)")
    grows = 0
    total = time.time()
    for name, setup, run, raises in leakpaths.PATHS:
        start = time.time()
        growth = leakpaths.measure(setup, run, raises, calls)
        elapsed = time.time() - start
        bad = (growth["rss"] > MAX_RSS and not sanitized) or any(
            growth.get(k, 0) > MAX_PER_CALL[k] * calls + 16 for k in MAX_PER_CALL)
        grows += bad
        cells = []
        for k in keys:
            if k not in growth:
                cells.append("%12s" % "-")
            elif k == "rss":
                cells.append("%12d" % (growth[k] // 1024))
            else:
                cells.append("%12d" % growth[k])
        print("%-28s" % name + "".join(cells) + "%9.2f  %s" % (elapsed, "GROWS" if bad else "flat"))
        sys.stdout.flush()
    print()
    print("%d paths, %d calls each, %.0f s: %s" % (
        len(leakpaths.PATHS), calls, time.time() - total,
        "%d grow" % grows if grows else "all flat"))
    return 1 if grows else 0


if __name__ == "__main__":
    sys.exit(main())
