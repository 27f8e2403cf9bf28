"""The exponential Rosenbrock integrators ExpRB32 and ExpRB43 beside
scipy.integrate.solve_ivp's BDF (and Radau), all with the sparse Jacobian.

Cases (tests/cases.py, the unit square, side x side cells):
  allen-cahn    u_t = 0.1 Laplacian(u) + u - u^3, zero flux, T = 0.1;
                n = 256^2 (and 1024^2 with --large)
  brusselator   two species, alpha = 2e-3, zero flux, T = 1; n = 2 * 256^2
  adr           advection-diffusion-reaction, eps = 0.01, velocity -10,
                gamma = 100, zero flux, T = 0.1; n = 256^2
The error is ||y(T) - y_ref(T)|| / ||y_ref(T)||, y_ref a tight-tolerance
reference (rtol 1e-10, atol 1e-12): ExpRB43's when it is there, else
BDF's; --check-reference computes both and prints their distance.  The
references are kept in --cache (default: bench_exprb under the system's
temporary folder) for the next run.  Every run uses atol = 1e-2 rtol.

First table: for each method the rtol that brings the final error to
1e-6 (searched in a few runs on the log-log line of error against rtol:
the loosest found with 0.3e-6 <= error <= 1e-6, or the closest below),
with its time, error, nfev, njev, nlu and accepted steps, and the ratio
of its time to BDF's.  Second table (--table): the work-precision table,
error and time of each method at rtol 1e-3 ... 1e-8.  A method whose run
took longer than --budget seconds is not run at tighter tolerances.

One thread: OPENBLAS_NUM_THREADS=1 is set before NumPy loads, and the
exponential methods run with workers=1.

Usage: python bench/bench_exprb.py [--large] [--table] [--cases allen-cahn,brusselator,adr]
                                   [--side 256] [--table-only] [--no-radau] [--budget 300] [--cache DIR]
                                   [--check-reference]
(the modules from $TARNEX_BUILD_DIR, default build/, and tarnex_tools from
this checkout).
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import tarnex_tools  # noqa: E402
from cases import advection_diffusion_reaction, allen_cahn, brusselator  # noqa: E402

CASES = {"allen-cahn": allen_cahn, "brusselator": brusselator, "adr": advection_diffusion_reaction}
TARGET = 1e-6
REFERENCE_RTOL, REFERENCE_ATOL = 1e-10, 1e-12


def methods(radau=True):
    """(label, solve_ivp method, extra options) of the methods present."""
    out = []
    for name in ("ExpRB32", "ExpRB43"):
        cls = getattr(tarnex_tools, name, None)
        if cls is not None:
            out.append((name, cls, {"workers": 1}))
    out.append(("BDF", "BDF", {}))
    if radau:
        out.append(("Radau", "Radau", {}))
    return out


def run(problem, method, options, rtol, atol=None):
    """One solve_ivp run: (final state or None, seconds, the result)."""
    atol = 1e-2 * rtol if atol is None else atol
    start = time.perf_counter()
    res = solve_ivp(problem.fun, (0.0, problem.T), problem.y0, method=method, jac=problem.jac,
                    rtol=rtol, atol=atol, **options)
    seconds = time.perf_counter() - start
    return (res.y[:, -1] if res.status == 0 else None), seconds, res


def error(y, ref):
    return np.inf if y is None else np.linalg.norm(y - ref) / np.linalg.norm(ref)


def reference(problem, label, method, options, cache):
    path = os.path.join(cache, "%s-%d-%s.npy" % (problem.name, problem.side, label))
    if os.path.exists(path):
        return np.load(path)
    print("  (reference: %s at rtol %g, atol %g ...)" % (label, REFERENCE_RTOL, REFERENCE_ATOL))
    sys.stdout.flush()
    y, seconds, res = run(problem, method, options, REFERENCE_RTOL, REFERENCE_ATOL)
    if y is None:
        raise RuntimeError("the reference run of %s failed: %s" % (label, res.message))
    print("  (reference took %.1f s, %d steps)" % (seconds, res.t.size - 1))
    np.save(path, y)
    return y


def counts(res):
    return "%6d %5d %5s %6d" % (res.nfev, res.njev, getattr(res, "nlu", "-"), res.t.size - 1)


def at_target(problem, method, options, ref, budget):
    """Runs until the final error is within [0.3, 1] x TARGET: (rtol, err,
    seconds, result, runs), the rtol the loosest such (or the closest under
    TARGET found)."""
    tried = []
    rtol, slope = 1e-5, 1.0
    for _ in range(6):
        y, seconds, res = run(problem, method, options, rtol)
        err = error(y, ref)
        tried.append((rtol, err, seconds, res))
        if 0.3 * TARGET <= err <= TARGET or seconds > budget:
            break
        if len(tried) >= 2:
            (r0, e0), (r1, e1) = [(t[0], t[1]) for t in tried[-2:]]
            if np.isfinite(e0) and e0 > 0 and r0 != r1 and e0 != e1:
                slope = min(max(np.log(e1 / e0) / np.log(r1 / r0), 0.3), 3.0)
        if not np.isfinite(err) or err == 0:
            rtol /= 10
        else:
            rtol *= (0.6 * TARGET / err) ** (1.0 / slope)
        rtol = min(rtol, 1e-2)
    under = [t for t in tried if t[1] <= TARGET]
    best = max(under, key=lambda t: t[0]) if under else min(tried, key=lambda t: t[1])
    return best + (len(tried),)


def case_table(problem, ref, radau, budget):
    goal = 0.3 if problem.n >= 1024 ** 2 else 0.5
    print("\n%s, n = %d, T = %g: final relative error %g (target: at most %g of BDF's time)"
          % (problem.name, problem.n, problem.T, TARGET, goal))
    print("%-8s %9s %9s %9s %6s %5s %5s %6s %6s %5s" % ("method", "rtol", "error", "seconds", "nfev",
                                                        "njev", "nlu", "steps", "/BDF", "runs"))
    order = sorted(methods(radau), key=lambda m: m[0] != "BDF")  # BDF first: the ratios' base
    for label, method, options in order:
        rtol, err, seconds, res, tries = at_target(problem, method, options, ref, budget)
        if label == "BDF":
            bdf = seconds
        print("%-8s %9.2e %9.2e %9.2f %s %6.2f %5d" % (label, rtol, err, seconds, counts(res),
                                                       seconds / bdf, tries))
        sys.stdout.flush()
    if not any(m[0].startswith("ExpRB") for m in order):
        print("(tarnex_tools has no ExpRB32 / ExpRB43 here: BDF and Radau alone)")
    sys.stdout.flush()


def work_precision(problem, ref, radau, budget):
    print("\n%s, n = %d: work-precision (error, seconds) at atol = 1e-2 rtol" % (problem.name, problem.n))
    labels = methods(radau)
    print("%-6s" % "rtol" + "".join("%22s" % label for label, _, _ in labels))
    over = set()
    for k in range(3, 9):
        rtol = 10.0 ** -k
        line = "%-6s" % ("1e-%d" % k)
        for label, method, options in labels:
            if label in over:
                line += "%22s" % "(over budget)"
                continue
            y, seconds, res = run(problem, method, options, rtol)
            line += "%13.2e %7.2fs " % (error(y, ref), seconds)
            if seconds > budget:
                over.add(label)
        print(line)
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cases", default="allen-cahn,brusselator,adr")
    parser.add_argument("--side", type=int, default=256)
    parser.add_argument("--large", action="store_true", help="Allen-Cahn at 1024^2 besides")
    parser.add_argument("--table", action="store_true", help="the work-precision table besides")
    parser.add_argument("--table-only", action="store_true", help="the work-precision table alone")
    parser.add_argument("--no-radau", action="store_true")
    parser.add_argument("--budget", type=float, default=300.0)
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "bench_exprb"))
    parser.add_argument("--check-reference", action="store_true")
    args = parser.parse_args()
    if not os.path.isdir(args.cache):
        os.makedirs(args.cache)
    problems = [CASES[name](args.side) for name in args.cases.split(",") if name]
    if args.large:
        problems.append(allen_cahn(1024))
    have = [m for m in methods(False) if m[0] == "ExpRB43"]
    for problem in problems:
        refs = []
        if have:
            refs.append(reference(problem, "ExpRB43", have[0][1], have[0][2], args.cache))
        if args.check_reference or not have:
            refs.append(reference(problem, "BDF", "BDF", {}, args.cache))
        if len(refs) == 2:
            print("%s: the references differ by %.1e (relative)" % (problem.name, error(refs[1], refs[0])))
        if not args.table_only:
            case_table(problem, refs[0], not args.no_radau, args.budget)
        if args.table or args.table_only:
            work_precision(problem, refs[0], not args.no_radau, args.budget)


if __name__ == "__main__":
    main()
