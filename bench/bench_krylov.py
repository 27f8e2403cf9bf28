"""tarnex_tools.expm_multiply and Propagator beside scipy.sparse.linalg.expm_multiply.

Cases, at n = 10^4, 10^5 and 10^6 (and the Hermitian lattice at 10^7 with
--huge, ours only: SciPy's expm_multiply grew past the 23 GB of the machine
it was tried on; some minutes):
  hermitian  psi(t) = exp(-i t H) psi(0), H the square-lattice Hamiltonian
             (side sqrt(n)) with hopping -1, a magnetic flux of 0.1 quantum
             per plaquette (Peierls phases, Landau gauge) and on-site
             disorder in [-0.5, 0.5]; ||t H||_1 = 100.  Reference: a
             Chebyshev series (Bessel coefficients down to 1e-18) over the
             Gershgorin interval, with SciPy's products.
  convdiff   u(t) = exp(t A) u(0), A the convection-diffusion operator
             Laplacian - w . grad on the unit square (Dirichlet), central
             differences, cell Peclet number 1; ||t A||_1 = 50.  Exact
             reference from the Kronecker sum A = I (x) D + D (x) I:
             exp(t A) u = exp(t D) U exp(t D)^T (scipy.linalg.expm of D).
  markov     p(t) = exp(t Q^T) p(0) for a birth-death chain of n states
             (birth 1, death 1.1) from state 0, t = 100 (the Markov mode:
             uniformisation).  Reference: uniformisation in long double
             (bench/markov_cases.py).
  decaying   (n = 10^4 only) convection-diffusion at cell Peclet 10 with
             ||t A||_1 = 500: the state decays to a norm of about 1e-22.
All start from the same random unit vector (real for the real operators).

Columns: the first call of expm_multiply (preparing the operator, the
Hermitian test, the norm bound, the workspaces), a reused Propagator (the
median over rounds), expm_multiply of SciPy on t A (t A formed outside the
timing), the ratios of ours to SciPy's, and both errors relative to the
reference.  Rows for workers = 1 and for every core (-1); SciPy runs on one
thread (OPENBLAS_NUM_THREADS=1 is set before NumPy loads).  For the
Hermitian lattice on every core, "gain" is the propagation's speed-up over
one worker divided by the speed-up of the products alone.  Each (case, n)
runs in a process of its own; its line "peak" gives the peak resident
memory during our runs beyond what the process held before (the matrix,
v and the result), in vectors of length n of the state's type.

A last table gives 40 output times beside one (the same largest time, a
reused propagator).

Usage: python bench/bench_krylov.py [rounds] [--sizes 4,5,6] [--huge] [krylov|markov]
(both sections by default; the modules from $TARNEX_BUILD_DIR, default
build/, and tarnex_tools from this checkout).  Then the Markov chains of
bench/markov_cases.py (uniformisation beside expm_multiply: times,
negative entries, mass and the largest relative error by band).
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import json  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg  # noqa: E402
import scipy.special  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
import tarnex_tools  # noqa: E402
from cases import birth_death, convection_diffusion_1d, lattice, norm1  # noqa: E402


def chebyshev_reference(h, v, t):
    """exp(-i t H) v by a Chebyshev series over [-b, b], b = ||H||_1."""
    b = norm1(h)
    x = t * b
    k = int(x + 40 * x ** (1.0 / 3) + 60)
    coef = scipy.special.jv(np.arange(k), x)
    hs = (h / b).tocsr()
    prev, cur = v, hs @ v
    acc = coef[0] * prev + 2 * (-1j) * coef[1] * cur
    for j in range(2, k):
        prev, cur = cur, 2 * (hs @ cur) - prev
        acc += 2 * (-1j) ** j * coef[j] * cur
        if abs(coef[j]) < 1e-18 and j > x:
            break
    return acc


def kronecker(d):
    side = d.shape[0]
    eye = sp.identity(side, format="csr")
    return (sp.kron(eye, d) + sp.kron(d, eye)).tocsr()


def kronecker_reference(d, t, v):
    side = d.shape[0]
    e = scipy.linalg.expm(t * d.toarray())
    return (e @ v.reshape(side, side) @ e.T).ravel()


def problem(case, n):
    """(matrix, t, v, reference()): the reference is computed on demand."""
    rng = np.random.RandomState(0)
    side = int(round(np.sqrt(n)))
    if case == "hermitian":
        v = rng.randn(side * side) + 1j * rng.randn(side * side)
        v /= np.linalg.norm(v)
        h = lattice(side)
        th = 100.0 / norm1(h)
        return h, -1j * th, v, lambda: chebyshev_reference(h, v, th)
    if case in ("convdiff", "decaying"):
        v = rng.randn(side * side)
        v /= np.linalg.norm(v)
        peclet, target = (1.0, 50.0) if case == "convdiff" else (10.0, 500.0)
        d = convection_diffusion_1d(side, peclet)
        a = kronecker(d)
        ta = target / norm1(a)
        return a, ta, v, lambda: kronecker_reference(d, ta, v)
    if case == "markov":
        import markov_cases
        a = birth_death(n)
        v = np.zeros(n)
        v[0] = 1.0
        return a, 100.0, v, lambda: markov_cases.reference(a, v, np.array([100.0]))[0]
    raise ValueError(case)


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Sets the process's peak resident memory (VmHWM) to its current size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def median_time(func, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        func()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def product_time(a, v, workers, rounds=20):
    op = tarnex_tools._native.Operator(a.indptr, a.indices, a.data, a.shape, workers=workers)
    y = np.empty(a.shape[0], dtype=np.result_type(a.dtype, v.dtype))
    op.matvec(v, out=y)
    return median_time(lambda: op.matvec(v, out=y), rounds)


def one(case, n, rounds):
    """Runs one (case, n) and prints its figures as a JSON line."""
    a, t, v, reference = problem(case, n)
    n = a.shape[0]
    out = {"case": case, "n": n, "rows": []}
    for workers in (1, -1):
        t0 = time.perf_counter()
        y = tarnex_tools.expm_multiply(a, v, t, workers=workers)
        first = time.perf_counter() - t0
        P = tarnex_tools.Propagator(a, workers=workers)
        if workers == 1:
            # what one run holds beyond the prepared operator, v and the result
            y[...] = 0.0
            reset_peak()
            base = status_kb("VmRSS")
            P(v, t, out=y)
            out["peak_kb"] = status_kb("VmHWM") - base
        P(v, t, out=y)
        reused = median_time(lambda: P(v, t, out=y), rounds)
        out["rows"].append({"workers": workers, "first": first, "reused": reused})
        del P
    out["vector_kb"] = n * y.itemsize / 1024.0
    if case == "hermitian":
        out["product"] = [product_time(a, v, 1), product_time(a, v, -1)]
    ref = reference()
    nref = np.linalg.norm(ref)
    out["err"] = float(np.linalg.norm(y - ref) / nref)
    if n > 10 ** 6:
        # SciPy's run at this size took more than the machine's 23 GB
        out["scipy"] = out["err_scipy"] = float("nan")
    else:
        ta = (t * a).tocsr()
        scipy_rounds = max(1, min(rounds, 3 if n <= 10 ** 5 else 1))
        z = scipy.sparse.linalg.expm_multiply(ta, v)
        out["scipy"] = median_time(lambda: scipy.sparse.linalg.expm_multiply(ta, v),
                                   scipy_rounds)
        out["err_scipy"] = float(np.linalg.norm(z - ref) / nref)
    print(json.dumps(out))


def many_times(rounds):
    """One output time beside 40 (the same largest time), reused propagators."""
    a, t, v, _ = problem("hermitian", 10 ** 4)
    P = tarnex_tools.Propagator(a)
    times = t * np.linspace(0.0, 1.0, 40)
    P(v, times)
    single = median_time(lambda: P(v, t), rounds)
    forty = median_time(lambda: P(v, times), rounds)
    print(json.dumps({"single": single, "forty": forty}))


def child(args):
    done = subprocess.run([sys.executable, os.path.abspath(__file__)] + args,
                          stdout=subprocess.PIPE, universal_newlines=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def krylov(rounds, sizes):
    print("Krylov propagation, median of %d rounds (SciPy: of up to 3, one at n >= 10^6)" % rounds)
    head = "%-10s %9s %7s %10s %10s %10s %7s %7s %9s %9s %6s" % (
        "case", "n", "workers", "first ms", "reused ms", "scipy ms", "first/s", "reuse/s",
        "err ours", "err scipy", "gain")
    print(head)
    for exponent in sizes:
        cases = ["hermitian", "convdiff", "markov"] + (["decaying"] if exponent == 4 else [])
        if exponent >= 7:
            cases = ["hermitian"]  # the memory target; the others take too long here
        for case in cases:
            r = child(["--one", case, str(10 ** exponent), str(rounds)])
            for row in r["rows"]:
                gain = ""
                if case == "hermitian" and row["workers"] != 1:
                    prop = r["rows"][0]["reused"] / row["reused"]
                    prod = r["product"][0] / r["product"][1]
                    gain = "%.2f" % (prop / prod)
                print("%-10s %9d %7d %10.1f %10.1f %10.1f %7.3f %7.3f %9.1e %9.1e %6s" % (
                    case, r["n"], row["workers"], 1e3 * row["first"], 1e3 * row["reused"],
                    1e3 * r["scipy"], row["first"] / r["scipy"], row["reused"] / r["scipy"],
                    r["err"], r["err_scipy"], gain))
            extra = r["peak_kb"] / r["vector_kb"]
            line = ("  peak of a run (workers = 1): %.0f MB beyond the prepared operator, v and "
                    "the result = %.1f vectors of n" % (r["peak_kb"] / 1024.0, extra))
            if "product" in r:
                line += "; products %.2f ms on 1 worker, %.2f ms on every core" % (
                    1e3 * r["product"][0], 1e3 * r["product"][1])
            print(line)
    m = child(["--times", str(rounds)])
    print("40 output times beside one (hermitian, n = 10^4, reused): %.1f ms / %.1f ms = %.2f"
          % (1e3 * m["forty"], 1e3 * m["single"], m["forty"] / m["single"]))


def markov(rounds):
    import markov_cases
    markov_cases.run(rounds)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--one":
        one(args[1], int(args[2]), int(args[3]))
        sys.exit(0)
    if args and args[0] == "--times":
        many_times(int(args[1]))
        sys.exit(0)
    sizes = [4, 5, 6]
    if "--sizes" in args:
        sizes = [int(s) for s in args[args.index("--sizes") + 1].split(",")]
    if "--huge" in args:
        sizes.append(7)
    which = [a for a in args if a in ("krylov", "markov")] or ["krylov", "markov"]
    numbers = [int(a) for i, a in enumerate(args)
               if a.isdigit() and (i == 0 or args[i - 1] != "--sizes")]
    if "krylov" in which:
        krylov(numbers[0] if numbers else 5, sizes)
    if "markov" in which:
        markov(numbers[0] if numbers else 3)
