"""exp(-i t H) v over PETSc and MPI beside the single-process propagator.

H is the square-lattice Hamiltonian of bench_krylov.py (hopping -1, flux 0.1
per plaquette, on-site disorder in [-0.5, 0.5]) on a side x side grid, its
rows split over the ranks in contiguous blocks (PETSc's default layout), and
v a fixed unit vector; t = 5 (||t H||_1 about 22) unless --t says otherwise.
Every rank builds only its own rows.

Printed, each from its own mpiexec launch (median of --repeat runs each):
  bandwidth  a streaming sum (NumPy's sum of a 256 MB array per process,
             best of 7) on 1 and on 4 processes at once, first and last:
             the speed-up from 1 to 4 cores that memory bandwidth allows;
  strong     n = 10^6 and 4 * 10^6 on 1, 2, 4 and 8 ranks, against
             tarnex_tools.Propagator on one process with workers = ranks:
             time of a prepared propagator's call, speed-up over 1 rank,
             relative difference from the single-process state;
  beside     ours beside SLEPc's MFN solver of Krylov type (ncv 30 and 60,
             the same tol; SLEPc with complex scalars, python3-slepc4py-complex)
             at n = --compare-size (default 10^6) on 1, 2, 4 and 8 ranks:
             the lattice at t = 5 and t = 50 and convection-diffusion
             (tests/cases.py, cell Peclet 5) at ||tA||_1 = 200.  Ours for
             each method of --methods ("default": no method= given; a method
             the installed package refuses prints "n/a").  Columns: time of
             a prepared call (slowest rank, median of --repeat, the
             candidates interleaved), its ratio to SLEPc's at ncv 30 and 60,
             products with A (SLEPc's counted once on a shell Mat around A),
             the error relative to ours at tol 1e-13, and the method run;
  weak       10^6 rows per rank on 1, 2, 4 and 8 ranks, for the default
             method and for method="chebyshev" (efficiency: time per product
             on 1 rank over that on r ranks);
  per step   what a Krylov step communicates: the halo of one product
             (ghost entries and neighbour messages per rank), the reductions
             (counted), and on this machine the time of one product and of
             one reduction, from which the README's projection to clusters
             is made.

Usage (the MPI environment of scripts/setup-mpi.sh, project installed):
  build-mpi/venv/bin/python bench/bench_mpi.py [--sizes 1000000,4000000]
      [--ranks 1,2,4,8] [--weak 1000000] [--t 5] [--repeat 3] [--tol 1e-8]
      [--compare lattice:5,lattice:50,convdiff:200] [--compare-size 1000000]
      [--ncv 30,60] [--methods default,auto,krylov,chebyshev,taylor] [--quick]
--quick: no strong scaling, ranks 1, 2 and 4, the comparison at n = 10^5 and
weak scaling at 10^5 rows per rank.
The launches use the mpiexec on PATH; each rank runs one BLAS thread.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from cases import lattice_rows  # noqa: E402 - the lattice of bench_krylov.py, by rows

MPI_ENV = {
    "OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    "OMPI_MCA_btl": "self,vader,tcp", "OMPI_MCA_btl_tcp_if_include": "lo",
    "OMPI_MCA_btl_base_warn_component_unused": "0",
}
STREAM_WORDS = 1 << 25  # 256 MB of float64 per process


# ---------------------------------------------------------------- problem
def start_vector(lo, hi, n):
    """A fixed vector of norm about 1: entry i from i alone."""
    i = np.arange(lo, hi, dtype=np.float64)
    return (np.cos(0.7 * i) + 1j * np.sin(1.3 * i) + 0.1) / np.sqrt(1.01 * n)


# ---------------------------------------------------------------- workers
def emit(comm, payload):
    if comm.rank == 0:
        print("RESULT " + json.dumps(payload), flush=True)


def timed(comm, fn, repeat):
    """Median over repeats of the slowest rank's time of fn()."""
    from mpi4py import MPI
    times = []
    out = None
    for _ in range(repeat):
        comm.Barrier()
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        times.append(comm.allreduce(dt, op=MPI.MAX))
    return float(np.median(times)), out


def worker_stream(args):
    from mpi4py import MPI
    comm = MPI.COMM_WORLD
    a = np.ones(STREAM_WORDS)
    a.sum()  # pages touched
    # the best of 7: what the memory allows, less what other work took
    best = min(timed(comm, a.sum, 1)[0] for _ in range(7))
    emit(comm, {"part": "stream", "procs": comm.size,
                "gbs": comm.size * a.nbytes / best / 1e9})


def build(comm, side):
    from petsc4py import PETSc
    n = side * side
    nloc = n // comm.size + (comm.rank < n % comm.size)
    lo = comm.exscan(nloc) or 0
    hi = lo + nloc
    indptr, indices, data = lattice_rows(side, lo, hi)
    ghosts = np.unique(indices[(indices < lo) | (indices >= hi)])
    bounds = np.array(comm.allgather(hi))
    neighbours = np.unique(np.searchsorted(bounds, ghosts, side="right")).size
    pcomm = PETSc.Comm(comm)
    A = PETSc.Mat().createAIJ(size=((nloc, n), (nloc, n)), comm=pcomm,
                              csr=(indptr.astype(PETSc.IntType), indices.astype(PETSc.IntType), data))
    A.assemble()
    v = A.createVecs("right")
    v.getArray()[:] = start_vector(lo, hi, n)
    return A, v, (lo, hi), (ghosts.size, neighbours)


class Counts(object):
    """Reductions of the PETSc space, counted on every rank."""

    def __init__(self, space_class):
        self.calls = {"dot": 0, "norm": 0, "mdot": 0, "mdot_width": 0, "apply": 0}
        calls = self.calls
        orig = {name: getattr(space_class, name) for name in ("dot", "norm", "mdot", "apply")}

        def dot(x, y):
            calls["dot"] += 1
            return orig["dot"](x, y)

        def mdot(B, lo, hi, u):
            calls["mdot"] += 1
            calls["mdot_width"] += hi - lo
            return orig["mdot"](B, lo, hi, u)

        def norm(self_, x):
            calls["norm"] += 1
            return orig["norm"](self_, x)

        def apply(self_, x, y):
            calls["apply"] += 1
            return orig["apply"](self_, x, y)

        space_class.dot = staticmethod(dot)
        space_class.mdot = staticmethod(mdot)
        space_class.norm = norm
        space_class.apply = apply


def worker_propagate(args):
    from mpi4py import MPI
    from petsc4py import PETSc
    import tarnex_tools
    from tarnex_tools import _petsc
    comm = MPI.COMM_WORLD
    side = args.side
    n = side * side
    A, v, (lo, hi), (ghosts, neighbours) = build(comm, side)
    # one product and one reduction, alone
    y = v.duplicate()
    t_mult, _ = timed(comm, lambda: A.mult(v, y), 20)
    # a reduction alone: the dot product of Vecs with one entry per rank
    tiny = PETSc.Vec().createMPI((1, comm.size), comm=PETSc.Comm(comm))
    tiny.set(1.0)
    t_red, _ = timed(comm, lambda: [tiny.dot(tiny) for _ in range(1000)], 5)
    t_red /= 1000
    t0 = time.perf_counter()
    P = tarnex_tools.Propagator(A, hermitian=True)
    t_prepare = comm.allreduce(time.perf_counter() - t0, op=MPI.MAX)
    call = dict(full_output=True)
    if args.method != "default":
        call["method"] = args.method
    try:
        try:
            P(v, -1j * args.t, **call)
        except TypeError as exc:
            if "method" not in call or "method" not in str(exc):
                raise
            # a method chosen when the propagator is made, not per call
            P = tarnex_tools.Propagator(A, hermitian=True, method=call.pop("method"))
            P(v, -1j * args.t, **call)
    except (TypeError, ValueError, NotImplementedError) as exc:
        emit(comm, {"part": "propagate", "absent": "%s: %s" % (type(exc).__name__, exc)})
        return
    counts = Counts(_petsc.Space)
    dt, (state, info) = timed(comm, lambda: P(v, -1j * args.t, **call), args.repeat)
    calls = {k: c // args.repeat for k, c in counts.calls.items()}
    err = None
    if args.reference:
        ref = np.load(args.reference, mmap_mode="r")
        local = state.getArray(readonly=True)
        num = comm.allreduce(float(np.sum(np.abs(local - ref[lo:hi]) ** 2)), op=MPI.SUM)
        den = comm.allreduce(float(np.sum(np.abs(ref[lo:hi]) ** 2)), op=MPI.SUM)
        err = float(np.sqrt(num / den))
    emit(comm, {
        "part": "propagate", "ranks": comm.size, "n": n, "time": dt, "prepare": t_prepare,
        "error": err, "steps": info.get("accepted"), "products": info.get("products"),
        "method": str(info.get("method", "")),
        "calls": calls, "mult": t_mult, "reduction": t_red,
        "ghosts_max": comm.allreduce(ghosts, op=MPI.MAX), "neighbours_max":
        comm.allreduce(neighbours, op=MPI.MAX), "nnz": A.getInfo()["nz_used"],
    })
    del PETSc


def build_convdiff(comm, side, peclet):
    """The rows of convection_diffusion(side, peclet) this rank owns, as a
    PETSc Mat (built whole on every rank and cut: n = 10^6 is 5 * 10^6
    entries), and the start vector."""
    from petsc4py import PETSc
    from cases import convection_diffusion, norm1
    n = side * side
    nloc = n // comm.size + (comm.rank < n % comm.size)
    lo = comm.exscan(nloc) or 0
    hi = lo + nloc
    whole = convection_diffusion(side, peclet)
    rows = whole[lo:hi].tocsr()
    rows.sort_indices()
    A = PETSc.Mat().createAIJ(size=((nloc, n), (nloc, n)), comm=PETSc.Comm(comm),
                              csr=(rows.indptr.astype(PETSc.IntType),
                                   rows.indices.astype(PETSc.IntType),
                                   rows.data.astype(np.complex128)))
    A.assemble()
    v = A.createVecs("right")
    v.getArray()[:] = start_vector(lo, hi, n)
    return A, v, norm1(whole)


class Counted(object):
    """A Python-shell PETSc Mat's context: A's product, counted."""

    def __init__(self, A):
        self.A, self.count = A, 0

    def mult(self, mat, x, y):
        self.count += 1
        self.A.mult(x, y)


def slepc_solver(A, t, ncv, tol):
    """SLEPc's MFN of Krylov type for exp(t A) v, ncv basis vectors."""
    from slepc4py import SLEPc
    mfn = SLEPc.MFN().create(comm=A.getComm())
    mfn.setOperator(A)
    mfn.setType(SLEPc.MFN.Type.KRYLOV)
    fn = mfn.getFN()
    fn.setType(SLEPc.FN.Type.EXP)
    fn.setScale(t)
    mfn.setDimensions(ncv)
    mfn.setTolerances(tol=tol, max_it=100000)
    mfn.setUp()
    return mfn


def worker_compare(args):
    """Ours (each method) beside SLEPc's MFN Krylov solver on one operator."""
    from mpi4py import MPI
    from petsc4py import PETSc
    import tarnex_tools
    comm = MPI.COMM_WORLD
    if args.operator == "lattice":
        A, v, _, _ = build(comm, args.side)
        t, hermitian = -1j * args.t, True
    else:
        A, v, norm = build_convdiff(comm, args.side, 5.0)
        t, hermitian = args.t / norm, False  # --t is ||tA||_1
    P = tarnex_tools.Propagator(A, hermitian=hermitian)
    # reference: ours at a tolerance far below the one compared
    ref, _ = P(v, t, tol=min(1e-13, args.tol * 1e-4), full_output=True)
    nref = ref.norm()
    runs = []
    for m in args.methods.split(","):
        call = dict(tol=args.tol, full_output=True)
        if m != "default":
            call["method"] = m
        own = P
        try:
            try:
                own(v, t, **call)
            except TypeError as exc:
                if m == "default" or "method" not in str(exc):
                    raise
                # a method chosen when the propagator is made, not per call
                own = tarnex_tools.Propagator(A, hermitian=hermitian, method=m)
                call.pop("method")
                own(v, t, **call)
        except (TypeError, ValueError, NotImplementedError) as exc:
            runs.append({"name": "ours " + m, "absent": "%s: %s" % (type(exc).__name__, exc)})
            continue
        runs.append({"name": "ours " + m, "fn": (lambda c=call, own=own: own(v, t, **c)),
                     "kind": "ours"})
    for ncv in [int(k) for k in args.ncv.split(",")]:
        y = v.duplicate()
        mfn = slepc_solver(A, t, ncv, args.tol)
        # products counted once, on a shell around A
        ctx = Counted(A)
        shell = PETSc.Mat().createPython(A.getSizes(), context=ctx, comm=A.getComm())
        shell.setUp()
        counted = slepc_solver(shell, t, ncv, args.tol)
        try:
            counted.solve(v, y)
            products = ctx.count
        except Exception:  # noqa: BLE001 - a shell the solver refuses: iterations only
            products = None
        runs.append({"name": "slepc ncv %d" % ncv, "kind": "slepc", "mfn": mfn, "y": y,
                     "products": products,
                     "fn": (lambda mfn=mfn, y=y: (mfn.solve(v, y), y)[1])})
    times = dict((r["name"], []) for r in runs if "fn" in r)
    last = {}
    for _ in range(args.repeat):
        for r in runs:
            if "fn" in r:
                comm.Barrier()
                t0 = time.perf_counter()
                out = r["fn"]()
                times[r["name"]].append(comm.allreduce(time.perf_counter() - t0, op=MPI.MAX))
                last[r["name"]] = out
    rows = []
    for r in runs:
        row = {"name": r["name"], "absent": r.get("absent")}
        if "fn" in r:
            out = last[r["name"]]
            if r["kind"] == "ours":
                y, info = out
                row["products"] = info.get("products")
                row["method"] = str(info.get("method", ""))
            else:
                y = out
                row["products"] = r["products"]
                row["iterations"] = r["mfn"].getIterationNumber()
                row["method"] = "MFN krylov"
            d = y.copy()
            d.axpy(-1.0, ref)
            row["error"] = d.norm() / nref
            row["time"] = float(np.median(times[r["name"]]))
        rows.append(row)
    emit(comm, {"part": "compare", "ranks": comm.size, "n": A.getSize()[0], "rows": rows})


# ---------------------------------------------------------------- driver
def launch(ranks, argv):
    env = dict(os.environ, **MPI_ENV)
    cmd = ["mpiexec", "-n", str(ranks), "--oversubscribe", "--bind-to", "core" if ranks <= 8 else "none",
           sys.executable, os.path.abspath(__file__)] + argv
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True, timeout=3600)
    if out.returncode != 0:
        sys.stderr.write(out.stdout + out.stderr)
        raise SystemExit("bench_mpi: %s failed" % " ".join(cmd))
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise SystemExit("bench_mpi: no result from %s" % " ".join(cmd))


def single_process(side, t, workers, repeat):
    """The single-process propagator on the whole matrix: (time, state)."""
    import scipy.sparse as sp
    import tarnex_tools
    n = side * side
    indptr, indices, data = lattice_rows(side, 0, n)
    H = sp.csr_matrix((data, indices, indptr), shape=(n, n))
    v = start_vector(0, n, n)
    times = []
    P = tarnex_tools.Propagator(H, hermitian=True, workers=workers)
    for _ in range(repeat):
        t0 = time.perf_counter()
        y = P(v, -1j * t)
        times.append(time.perf_counter() - t0)
    return float(np.median(times)), y


def compare(args, ranks, common):
    """Ours beside SLEPc's MFN Krylov solver: one table per operator and t."""
    side = int(round(np.sqrt(args.compare_size)))
    for item in args.compare.split(","):
        operator, t = item.split(":")
        print()
        print("beside SLEPc's MFN (Krylov type), %s, n = %d, %s = %s, tol = %g (error "
              "against ours at tol 1e-13)" % (operator, side * side,
                                              "t" if operator == "lattice" else "||tA||_1",
                                              t, args.tol))
        print("%6s %-16s %10s %9s %8s %10s %9s  %s" % ("ranks", "candidate", "time s", "/slepc30",
              "/slepc60", "products", "error", "method"))
        for r in ranks:
            res = launch(r, ["--worker", "compare", "--operator", operator, "--side", str(side),
                             "--t", t, "--tol", repr(args.tol), "--repeat", str(args.repeat),
                             "--ncv", args.ncv, "--methods", args.methods])
            ref = dict((row["name"], row.get("time")) for row in res["rows"])
            refused = {}  # reason -> methods, printed last on one line each
            for row in res["rows"]:
                if row["absent"] is not None:
                    refused.setdefault(row["absent"], []).append(row["name"].replace("ours ", ""))
                    continue
                ratio = ["%.3f" % (row["time"] / ref[k]) if ref.get(k) else "-"
                         for k in ("slepc ncv 30", "slepc ncv 60")]
                print("%6d %-16s %10.3f %9s %8s %10s %9.1e  %s" % (
                    r, row["name"], row["time"], ratio[0], ratio[1],
                    row["products"] if row.get("products") is not None else "-",
                    row["error"], row["method"]))
            for reason, names in sorted(refused.items()):
                print("%6d ours %-11s %10s  (%s)" % (r, ",".join(names), "n/a", reason[:90]))
            sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--worker", choices=["stream", "propagate", "compare"])
    p.add_argument("--operator", choices=["lattice", "convdiff"], default="lattice")
    p.add_argument("--method", default="default")
    p.add_argument("--methods", default="default,auto,krylov,chebyshev,taylor")
    p.add_argument("--ncv", default="30,60")
    p.add_argument("--tol", type=float, default=1e-8)
    p.add_argument("--compare", default="lattice:5,lattice:50,convdiff:200",
                   help="operator:t of the SLEPc comparison ('' for none; convdiff's t is "
                        "||tA||_1)")
    p.add_argument("--compare-size", type=int, default=1000000)
    p.add_argument("--quick", action="store_true",
                   help="n = 10^5, ranks 1,2,4, the comparison and weak scaling only")
    p.add_argument("--side", type=int)
    p.add_argument("--reference")
    p.add_argument("--sizes", default="1000000,4000000")
    p.add_argument("--ranks", default="1,2,4,8")
    p.add_argument("--weak", type=int, default=1000000, help="rows per rank (0: none)")
    p.add_argument("--t", type=float, default=5.0)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    if args.worker == "stream":
        return worker_stream(args)
    if args.worker == "propagate":
        return worker_propagate(args)
    if args.worker == "compare":
        return worker_compare(args)
    if args.quick:
        args.sizes, args.ranks, args.compare_size, args.weak = "", "1,2,4", 100000, 100000

    ranks = [int(r) for r in args.ranks.split(",")]
    common = ["--t", repr(args.t), "--repeat", str(args.repeat)]
    def bandwidth(when):
        s1 = launch(1, ["--worker", "stream"] + common)
        s4 = launch(4, ["--worker", "stream"] + common)
        allowed = s4["gbs"] / s1["gbs"]
        print("bandwidth (streaming sum, %s): 1 process %.1f GB/s, 4 processes %.1f GB/s: "
              "speed-up allowed from 1 to 4 cores %.2f" % (when, s1["gbs"], s4["gbs"], allowed))
        return s1, s4

    s1, s4 = bandwidth("first")
    tmp = tempfile.mkdtemp(prefix="bench-mpi-")
    per_step = []
    for n in [int(s) for s in args.sizes.split(",") if s]:
        side = int(round(np.sqrt(n)))
        print()
        print("strong scaling, n = %d (%d x %d lattice), t = %g" % (side * side, side, side, args.t))
        print("%6s %10s %9s %10s %9s %11s %9s %12s" % ("ranks", "PETSc s", "speed-up", "single s",
              "speed-up", "PETSc/single", "products", "rel. diff"))
        ref_path = os.path.join(tmp, "ref-%d.npy" % side)
        base = single = None
        for r in ranks:
            t_single, y = single_process(side, args.t, r, args.repeat)
            if r == ranks[0]:
                np.save(ref_path, y)
                single = t_single
            del y
            res = launch(r, ["--worker", "propagate", "--side", str(side), "--reference", ref_path] + common)
            base = base or res["time"]
            print("%6d %10.3f %9.2f %10.3f %9.2f %11.2f %9s %12.1e" % (
                r, res["time"], base / res["time"], t_single, single / t_single,
                res["time"] / t_single, res["products"], res["error"]))
            per_step.append(res)
        os.remove(ref_path)
    if args.compare:
        compare(args, ranks, common)
    if args.weak:
        side0 = int(round(np.sqrt(args.weak)))
        for method in ("default", "chebyshev"):
            print()
            print("weak scaling, about %d rows per rank, t = %g, method %s"
                  % (side0 * side0, args.t, method))
            print("%6s %10s %10s %9s %10s %10s" % ("ranks", "n", "PETSc s", "products",
                                                   "s/product", "efficiency"))
            first = None
            for r in ranks:
                side = int(round(np.sqrt(args.weak * r)))
                res = launch(r, ["--worker", "propagate", "--side", str(side),
                                 "--method", method] + common)
                if "absent" in res:
                    print("%6d %10d %10s  (%s)" % (r, side * side, "n/a", res["absent"][:100]))
                    continue
                per = res["time"] / res["products"]
                first = first or per
                print("%6d %10d %10.3f %9d %10.4f %10.2f" % (r, res["n"], res["time"],
                                                             res["products"], per, first / per))
    print()
    e1, e4 = bandwidth("last")
    allowed = max(s4["gbs"] / s1["gbs"], e4["gbs"] / e1["gbs"])
    print("target: 4 ranks at 4*10^6 at least 0.8 * %.2f = %.2f times 1 rank (the larger "
          "speed-up allowed)" % (allowed, 0.8 * allowed))
    print()
    # What a step costs beside its products and vector operations: the
    # small problem (solved on every rank alike) and the Python calls, per
    # product, from a run on 1 rank at n = 10^4 where the vectors are small.
    if not per_step:
        return
    small = launch(1, ["--worker", "propagate", "--side", "100"] + common)
    print("per product: communication and its cost on this machine (largest rank)")
    print("%6s %10s %6s %9s %10s %11s %11s %11s %11s %11s" % (
        "ranks", "n", "steps", "products", "halo KB", "neighbours", "reductions",
        "ms/product", "MatMult ms", "reduce us"))
    for res in per_step:
        c = res["calls"]
        reductions = (c["dot"] + c["norm"] + c["mdot"]) / float(res["products"])
        print("%6d %10d %6s %9s %10.1f %11d %11.2f %11.3f %11.3f %11.1f" % (
            res["ranks"], res["n"], res["steps"], res["products"], res["ghosts_max"] * 16 / 1024.0,
            res["neighbours_max"], reductions, 1e3 * res["time"] / res["products"],
            1e3 * res["mult"], 1e6 * res["reduction"]))
    print("fixed cost per product (the small problem, Python), n = 10^4 on 1 rank: %.3f ms "
          "(%d products in %.3f s)" % (1e3 * small["time"] / small["products"], small["products"],
                                        small["time"]))
    per_step.append(small)
    print()
    print(json.dumps({"stream": [s1, s4, e1, e4], "runs": per_step}))


if __name__ == "__main__":
    main()
