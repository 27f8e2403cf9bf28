"""The cost of one product of each method of exp(tA)v, for the automatic
choice's weights (tarnex_tools._krylov.KRYLOV_COST_*): the time of a run
over its products, for Krylov steps (Lanczos on a lattice with flux,
Arnoldi on convection-diffusion) and the polynomial methods, at two sizes.

    OPENBLAS_NUM_THREADS=1 python bench/bench_method_costs.py [side ...]
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import cases  # noqa: E402

import tarnex_tools  # noqa: E402


def per_product(P, v, t, method, repeat=3):
    best = None
    for _ in range(repeat):
        start = time.perf_counter() if hasattr(time, "perf_counter") else time.time()
        _, info = P(v, t, method=method, full_output=True)
        took = (time.perf_counter() if hasattr(time, "perf_counter") else time.time()) - start
        best = took if best is None else min(best, took)
    return best / max(info["products"], 1), info["products"], best


def recurrence_step(P, dtype, steps=200):
    """The time of one step of a three-term recurrence on P's space (a
    product, a scaling and two updates, as a Chebyshev or Taylor step
    without the fused product), the best of three."""
    space = P._space(dtype)
    x, y, z = space.vector(), space.vector(), space.vector()
    x[...] = 1.0 / np.sqrt(space.n)
    z[...] = 0.0
    best = None
    for _ in range(3):
        start = time.time()
        for _ in range(steps):
            space.apply(x, y)
            space.scale(-1.0, z)
            space.axpy(0.5, y, z)
            space.axpy(0.1, x, z)
        took = (time.time() - start) / steps
        best = took if best is None else min(best, took)
    return best


def main(sides):
    for side in sides:
        h = cases.lattice(side)
        n = h.shape[0]
        P = tarnex_tools.Propagator(h)
        v = np.random.RandomState(1).standard_normal(n) + 0j
        v /= np.linalg.norm(v)
        t = -1j * 300.0 / P.anorm
        k, kp, kt = per_product(P, v, t, "krylov")
        c, cp, ct = per_product(P, v, t, "chebyshev")
        print("lattice n=%d |t|||H||=300: krylov %d products %.3f s (%.3g ms each); "
              "chebyshev %d products %.3f s (%.3g ms each); ratio %.2f"
              % (n, kp, kt, 1e3 * k, cp, ct, 1e3 * c, k / c))
        a = cases.convection_diffusion(side, peclet=5.0)
        P = tarnex_tools.Propagator(a)
        v = np.random.RandomState(1).standard_normal(n)
        t = 200.0 / cases.norm1(a)
        k, kp, kt = per_product(P, v, t, "krylov")
        line = "convection-diffusion n=%d ||tA||_1=200: krylov %d products %.3f s (%.3g ms each)" \
            % (n, kp, kt, 1e3 * k)
        try:
            c, cp, ct = per_product(P, v, t, "taylor")
            line += "; taylor %d products %.3f s (%.3g ms each); ratio %.2f" % (cp, ct, 1e3 * c,
                                                                                 k / c)
        except ValueError as e:
            line += "; taylor: %s" % e
        r = recurrence_step(P, np.float64)
        line += "; recurrence step %.3g ms; ratio %.2f" % (1e3 * r, k / r)
        print(line)


if __name__ == "__main__":
    main([int(s) for s in sys.argv[1:]] or [100, 1000])
