"""tarnex_tools.phi_multiply beside SciPy's expm_multiply on the augmented
matrix, as users build it by hand.

w = sum_{k=0}^{p} t^k phi_k(t A) u_k for p = 1, 2, 4, from random u_k
(RandomState(0), real), on one thread, at n = 10^5 (and 10^6 with --large):
  convdiff   the convection-diffusion operator of tests/cases.py (unit
             square, Dirichlet, cell Peclet 1);
  heat       the same at Peclet 0 (the Laplacian, Hermitian);
  lattice    the square-lattice Hamiltonian H of tests/cases.py, A = -i H;
each at ||t A||_1 = 50 and 1000 (a stiff integrator's step; our tol,
1e-12, is then raised to the rounding floor, 16 eps |t| ||A~||).
SciPy's form: M = [[A, W], [0, J]] (scipy.sparse.bmat, W = [u_p, ..., u_1]
as a sparse block, J the p x p shift), expm_multiply(t M, [u_0; e_p]) at
its default (full double) tolerance, t M formed outside the timing.

Columns: ours (the median over rounds of a prepared Propagator's phi, and
of phi_multiply with the preparation), SciPy's time, the ratio of ours
(prepared) to SciPy's, the difference of the two results relative to
SciPy's, our error estimate, and the products of phi against those of
expm_multiply(A, u_0, t) (same A and t).

Usage: python bench/bench_phi.py [rounds] [--large]  (the modules from
$TARNEX_BUILD_DIR, default build/, and tarnex_tools from this checkout).
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import tarnex_tools as tt  # noqa: E402
from cases import convection_diffusion, lattice, norm1  # noqa: E402


def augmented(A, U):
    """SciPy's form: [[A, W], [0, J]] and [u_0; e_p]."""
    n, p = A.shape[0], U.shape[0] - 1
    W = sp.csr_matrix(np.column_stack([U[k] for k in range(p, 0, -1)]))
    J = sp.diags([np.ones(p - 1)], [1], shape=(p, p))
    M = sp.bmat([[A, W], [None, J]], format="csr")
    v = np.zeros(n + p, dtype=np.result_type(A.dtype, U.dtype))
    v[:n] = U[0]
    v[-1] = 1.0
    return M, v


def case(name, side):
    """(A, ||A||_1)."""
    if name == "lattice":
        H = lattice(side)
        return -1j * H, norm1(H)
    A = convection_diffusion(side, 1.0 if name == "convdiff" else 0.0)
    return A, norm1(A)


def median_time(f, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rounds = int(args[0]) if args else 3
    sides = [316] + ([1000] if "--large" in sys.argv else [])
    warnings.simplefilter("ignore", tt.ToleranceWarning)
    print("%-9s %5s %8s %2s %9s %9s %9s %6s %9s %8s %14s"
          % ("case", "|tA|", "n", "p", "ours[s]", "once[s]", "scipy[s]", "ratio", "diff", "error",
             "products"))
    for side in sides:
        for name, size in [(c, s) for s in (50.0, 1000.0) for c in ("convdiff", "heat",
                                                                       "lattice")]:
            A, anorm = case(name, side)
            t = size / anorm
            n = A.shape[0]
            P = tt.Propagator(A)
            rng = np.random.RandomState(0)
            U4 = rng.standard_normal((5, n))
            _, ref_info = P(U4[0], t, full_output=True)
            for p in (1, 2, 4):
                U = U4[:p + 1]
                ours, (w, info) = median_time(
                    lambda: P.phi(U, t, full_output=True), rounds)
                once, _ = median_time(lambda: tt.phi_multiply(A, U, t), 1)
                M, v = augmented(A, U)
                tM = (t * M).tocsr()
                theirs, y = median_time(lambda: spla.expm_multiply(tM, v), 1)
                y = y[:n]
                diff = np.linalg.norm(w - y) / np.linalg.norm(y)
                print("%-9s %5g %8d %2d %9.3f %9.3f %9.3f %6.3f %9.1e %8.1e %6d/%-6d %.2f"
                      % (name, size, n, p, ours, once, theirs, ours / theirs, diff, info["error"],
                         info["products"], ref_info["products"],
                         info["products"] / float(ref_info["products"])))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
