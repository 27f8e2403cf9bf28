"""Run times of tarnex_tools on one worker and on every core, with and
without OPENBLAS_NUM_THREADS=1.

Cases:
  xxz       psi(20) = exp(-20 i H) psi(0), H the 16-site XXZ chain
            (Delta = 0.5, open ends; n = 65,536), psi(0) a random unit vector.
  convdiff  u(1) = exp(A) u(0), A the 2-D convection-diffusion operator
            (central differences, 500 x 500 interior points, n = 250,000,
            cell Peclet number 1, ||A||_1 of about 50), u(0) real random.
  tandem    p(20) for two M/M/1 queues in tandem, capacity 316 each
            (n = 100,489), from the empty state (the Markov mode).
Each (environment, case, workers) runs in a process of its own (the BLAS
libraries read OPENBLAS_NUM_THREADS when they load) and reports the median
of `rounds` calls of a prepared Propagator.  The table gives, per case,
workers 1 and -1 side by side for the default environment ("default") and
for OPENBLAS_NUM_THREADS=1 ("1 thread"), and the ratios default / tuned.

Usage: python bench/bench_threads.py [rounds] [case ...]
(the modules from $TARNEX_BUILD_DIR, default build/, and tarnex_tools from
this checkout).
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CASES = ("xxz", "convdiff", "tandem")


def xxz(sites=16, delta=0.5):
    import numpy as np
    import scipy.sparse as sp
    sx = sp.csr_matrix([[0, 0.5], [0.5, 0]])
    sy = sp.csr_matrix([[0, -0.5j], [0.5j, 0]])
    sz = sp.csr_matrix([[0.5, 0], [0, -0.5]])
    n = 2 ** sites
    H = sp.csr_matrix((n, n), dtype=np.complex128)
    for i in range(sites - 1):
        for s, c in ((sx, 1.0), (sy, 1.0), (sz, delta)):
            left = sp.identity(2 ** i, format="csr")
            right = sp.identity(2 ** (sites - i - 2), format="csr")
            H = H + c * sp.kron(sp.kron(left, sp.kron(s, s)), right, format="csr")
    H = H.tocsr()
    H.eliminate_zeros()
    rng = np.random.RandomState(1)
    v = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    return H, v / np.linalg.norm(v), -20j


def convdiff(side=500, peclet=1.0):
    import numpy as np
    import scipy.sparse as sp
    h = 1.0 / (side + 1)
    w = 2.0 * peclet / h  # cell Peclet number w h / 2
    lap = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(side, side)) / h ** 2
    grad = sp.diags([-1.0, 1.0], [-1, 1], shape=(side, side)) / (2 * h)
    d = lap - w * grad
    eye = sp.identity(side)
    A = (sp.kron(eye, d) + sp.kron(d, eye)).tocsr()
    A = A * (50.0 / abs(A).sum(axis=0).max())
    rng = np.random.RandomState(2)
    v = rng.standard_normal(side * side)
    return A, v / np.linalg.norm(v), 1.0


def tandem(capacity=316, lam=1.0, mu1=1.5, mu2=1.2):
    import numpy as np
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from cases import tandem as make
    A = make(capacity, lam, mu1, mu2)
    v = np.zeros(A.shape[0])
    v[0] = 1.0
    return A, v, 20.0


def child(case, workers, rounds):
    import numpy as np
    import tarnex_tools as tt
    A, v, t = globals()[case]()
    P = tt.Propagator(A, workers=workers)
    P(v, t)  # the workspaces
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        P(v, t)
        times.append(time.perf_counter() - start)
    print(json.dumps({"time": float(np.median(times))}))


def measure(case, workers, rounds, tuned):
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    env.pop("OMP_NUM_THREADS", None)
    if tuned:
        env["OPENBLAS_NUM_THREADS"] = "1"
    build = os.path.abspath(env.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
    env["PYTHONPATH"] = os.pathsep.join([ROOT, build])
    out = subprocess.check_output([sys.executable, __file__, "--child", case, str(workers),
                                   str(rounds)], env=env)
    return json.loads(out.decode().strip().splitlines()[-1])["time"]


def main(argv):
    if argv and argv[0] == "--child":
        child(argv[1], int(argv[2]), int(argv[3]))
        return
    rounds = int(argv[0]) if argv and argv[0].isdigit() else 3
    cases = [a for a in argv if a in CASES] or list(CASES)
    print("%-9s %10s %10s %10s %10s   %8s %8s   %8s" % (
        "case", "default 1", "default -1", "1 thr. 1", "1 thr. -1", "ratio 1", "ratio -1",
        "-1 / 1"))
    for case in cases:
        d1, dall = measure(case, 1, rounds, False), measure(case, -1, rounds, False)
        t1, tall = measure(case, 1, rounds, True), measure(case, -1, rounds, True)
        print("%-9s %9.3fs %9.3fs %9.3fs %9.3fs   %8.2f %8.2f   %8.2f" % (
            case, d1, dall, t1, tall, d1 / t1, dall / tall, dall / d1))
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
