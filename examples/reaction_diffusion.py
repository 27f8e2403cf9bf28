"""A 2-D reaction-diffusion system integrated with tarnex_tools.ExpRB43 and
with SciPy's BDF, both through scipy.integrate.solve_ivp with the sparse
Jacobian.

The Brusselator, two species u and v on the unit square with zero flux
through the sides:
    u_t = 1 + u^2 v - 4.4 u + alpha Laplacian(u)
    v_t = 3.4 u - u^2 v + alpha Laplacian(v),        alpha = 2e-3,
from u0 = 22 y (1 - y)^1.5, v0 = 27 x (1 - x)^1.5 to T = 1, on side x side
cells (5-point Laplacian): n = 2 side^2 unknowns, y = [u, v].  Both methods
run at rtol 1e-6; their final errors are measured against BDF at rtol
1e-10, and the times printed beside them.  With matplotlib installed, u and
v at T are written as a PNG (--png); without it the figure is skipped, and
the program says so.  Exits with status 1 if an error is above 1e-4.

Usage: python examples/reaction_diffusion.py [--side 64] [--png reaction_diffusion.png] [--no-figure]
(from a checkout: tarnex_tools from it, the compiled modules from
$TARNEX_BUILD_DIR, default build/).
"""
import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy.integrate import solve_ivp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
import tarnex_tools  # noqa: E402

ALPHA, A, B, T = 2e-3, 1.0, 3.4, 1.0


def laplacian(side):
    """The 5-point Laplacian on side x side cells of width h = 1 / side,
    zero flux through the sides (the end cells' diagonal -1 instead of -2)."""
    d = sp.diags([np.ones(side - 1), -2.0 * np.ones(side), np.ones(side - 1)], [-1, 0, 1]).tolil()
    d[0, 0] = d[side - 1, side - 1] = -1.0
    d = d.tocsr() * float(side) ** 2
    eye = sp.identity(side, format="csr")
    return (sp.kron(d, eye) + sp.kron(eye, d)).tocsr()


def brusselator(side):
    """(fun, jac, y0) of the semi-discrete Brusselator."""
    m = side * side
    lap = ALPHA * laplacian(side)
    c = (np.arange(side) + 0.5) / side
    x, y = np.meshgrid(c, c, indexing="ij")
    y0 = np.concatenate([(22 * y * (1 - y) ** 1.5).ravel(), (27 * x * (1 - x) ** 1.5).ravel()])

    def fun(t, w):
        u, v = w[:m], w[m:]
        uuv = u * u * v
        return np.concatenate([lap.dot(u) + A + uuv - (B + 1) * u, lap.dot(v) + B * u - uuv])

    def jac(t, w):
        # [[alpha L + diag(2uv - B - 1), diag(u^2)], [diag(B - 2uv), alpha L - diag(u^2)]]
        u, v = w[:m], w[m:]
        uu, uv2 = u * u, 2 * u * v
        return sp.bmat([[lap + sp.diags(uv2 - (B + 1)), sp.diags(uu)],
                        [sp.diags(B - uv2), lap - sp.diags(uu)]], format="csr")

    return fun, jac, y0


def integrate(fun, jac, y0, method, rtol, atol):
    start = time.perf_counter()
    res = solve_ivp(fun, (0.0, T), y0, method=method, jac=jac, rtol=rtol, atol=atol)
    seconds = time.perf_counter() - start
    if res.status != 0:
        raise RuntimeError("solve_ivp failed: %s" % res.message)
    return res, seconds


def figure(path, side, w):
    """u and v at T, side by side, written to path; False without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, 2, figsize=(9, 4))
    for ax, part, name in zip(axes, np.split(w, 2), ("u", "v")):
        im = ax.imshow(part.reshape(side, side).T, origin="lower", extent=(0, 1, 0, 1), cmap="viridis")
        ax.set_title("%s(x, y, T = %g)" % (name, T))
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        fig.colorbar(im, ax=ax)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def main():
    parser = argparse.ArgumentParser(description="The 2-D Brusselator with ExpRB43 and with BDF.")
    parser.add_argument("--side", type=int, default=64, help="cells along each side (default 64)")
    parser.add_argument("--png", default="reaction_diffusion.png", help="where the figure goes")
    parser.add_argument("--no-figure", action="store_true", help="do not write the figure")
    args = parser.parse_args()

    fun, jac, y0 = brusselator(args.side)
    print("Brusselator on %d x %d cells: n = %d, T = %g" % (args.side, args.side, y0.size, T))
    ref, seconds = integrate(fun, jac, y0, "BDF", 1e-10, 1e-12)
    ref = ref.y[:, -1]
    print("reference: BDF at rtol 1e-10 (%.2f s)" % seconds)

    rtol, atol = 1e-6, 1e-8
    print("%-8s %12s %9s %7s %6s %6s" % ("method", "error", "seconds", "nfev", "njev", "steps"))
    worst = 0.0
    for name, method in (("ExpRB43", tarnex_tools.ExpRB43), ("BDF", "BDF")):
        res, seconds = integrate(fun, jac, y0, method, rtol, atol)
        err = np.linalg.norm(res.y[:, -1] - ref) / np.linalg.norm(ref)
        worst = max(worst, err)
        print("%-8s %12.2e %9.2f %7d %6d %6d" % (name, err, seconds, res.nfev, res.njev, res.t.size - 1))

    if not args.no_figure:
        if figure(args.png, args.side, ref):
            print("figure: %s" % args.png)
        else:
            print("matplotlib is not installed: no figure")
    if not worst <= 1e-4:
        print("an error is above 1e-4")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
