"""A long run of the products' random test: the case generator of
tests/python/fuzzcases.py with a seeded random source, for a given number of
cases (default 100,000).  Every case is checked against the model as in the
test suite; the first mismatch stops the run with the case that caused it.
Prints how the calls ended, per routine, and the time taken.

    TARNEX_BUILD_DIR=build python tests/checks/fuzz_products.py [cases] [seed]
"""
from __future__ import division, print_function

import collections
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
if not os.environ.get("TARNEX_TEST_INSTALLED"):
    sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))

import numpy as np  # noqa: E402

import fuzzcases  # noqa: E402
import tarnex  # noqa: E402


def clear(c):
    for name in ("a", "ia", "ja"):
        getattr(c, name)[:] = 0
    c.n[()] = 0
    c.nz[()] = 0


def main():
    cases = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20240601
    # The refusals of empty values write a diagnostic line each on standard
    # error: send them to a file, and count them at the end.
    log = os.path.join(tempfile.gettempdir(), "tarnex-fuzz-stderr-%d.log" % os.getpid())
    print("standard error of the calls goes to %s" % log)
    sys.stdout.flush()
    saved = os.dup(2)
    with open(log, "w") as f:
        os.dup2(f.fileno(), 2)
    c = tarnex.cmat
    clear(c)
    counts = collections.Counter()
    detail = collections.Counter()
    src = fuzzcases.RandomSource(seed)
    start = time.time()
    for i in range(cases):
        case = fuzzcases.make_case(src)
        want = fuzzcases.expected_outcome(case)
        outcome = fuzzcases.run_case(case, c)
        counts[(case.routine, outcome)] += 1
        if want[0] == "computed":
            detail["computed, y received the product" if want[1] is not None
                   else "computed, y was a copy (unchanged)"] += 1
        else:
            detail[{"numpy": "NumPy conversion error", "refused": "tarnex.error: empty value",
                    "store": "tarnex.error: store checks"}[want[0]]] += 1
        if case.aliased:
            detail["x is y"] += 1
        if i % 1000 == 999 and not fuzzcases.store_is_zero(c):
            raise AssertionError("store not zero after case %d" % i)
    elapsed = time.time() - start
    sys.stderr.flush()
    os.dup2(saved, 2)
    with open(log) as f:
        diagnostics = sum(1 for _ in f)
    os.remove(log)

    print("random calls of the products: %d cases, seed %d, NumPy %s, Python %s"
          % (cases, seed, np.__version__, sys.version.split()[0]))
    print("%-8s %10s %10s %10s %10s" % ("routine", "computed", "error", "numpy", "total"))
    for r in fuzzcases.ROUTINES:
        row = [counts[(r, k)] for k in ("computed", "error", "numpy")]
        print("%-8s %10d %10d %10d %10d" % ((r,) + tuple(row) + (sum(row),)))
    print()
    for k in sorted(detail):
        print("  %-40s %8d" % (k, detail[k]))
    print("  %-40s %8d" % ("diagnostic lines on standard error", diagnostics))
    print()
    print("all %d cases as predicted; %.1f s (%.0f cases/s)" % (cases, elapsed, cases / elapsed))


if __name__ == "__main__":
    main()
