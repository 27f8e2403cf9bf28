"""exp(tA)v by each of tarnex_tools' methods beside SciPy's expm_multiply and
a peer's prepared Taylor operator, side by side in one run.

Candidates, per case:
  ours <method>  tarnex_tools for method = "auto", "krylov", "chebyshev" and
                 "taylor" (a method the installed package refuses, or one
                 that does not apply to the operator, prints "n/a"; when the
                 package takes no `method` at all, its default runs as
                 "default"; a method taken by Propagator() rather than by
                 its call is given there).  Two figures: "first", the first call of
                 expm_multiply (preparing the operator, the Hermitian test,
                 the norm bounds, the workspaces), and "reused", a call of a
                 Propagator that has run once already (median over rounds).
                 Rows for workers = 1 and for every core (-1);
  scipy          scipy.sparse.linalg.expm_multiply on tA (tA formed outside
                 the timing), one BLAS thread; "skipped" where its predicted
                 time (about 1.5 ||tA||_1 products) is above --scipy-limit;
  peer           the prepared Taylor operator of QuSpin
                 (expm_multiply_parallel) in a process of its own, under the
                 Python of --peer-python (default /work/venv-quspin, NumPy 2);
                 it receives tA's CSR arrays and v through a .npz in a
                 temporary folder, prepares the operator outside the timing
                 and runs its dot(v) when told to, so that its rounds
                 interleave with ours.  Rows for OMP_NUM_THREADS=1 and for
                 every core; "absent" when that Python cannot import it, or
                 when one of its runs took more than --peer-limit seconds
                 (the process is killed).  Its team of OpenMP threads
                 waits for its slowest thread at every product: on a machine
                 where other work holds even one core, a team of every core
                 ran 10 s where 8 threads ran 15 ms (n = 10^4), so the row
                 for every core takes --peer-threads (default: every core)
                 and the report says how many.  That Python's environment:
                   python3 -m venv /work/venv-quspin
                   /work/venv-quspin/bin/pip install quspin "numpy>=2" scipy
Every round runs each candidate once, in turn (interleaved), and the figures
are medians over rounds.

Columns: the candidate, workers (threads), the first call (ours) and the
prepared run, in ms; the ratios of the prepared run to SciPy's and to the
peer's of the same thread count; the error relative to the reference's norm,
||y - y_ref|| / ||y_ref||; the products with A (info["products"]); and the
method the run reports (info["method"]).

Cases (tests/cases.py builds every operator; v a random unit vector drawn by
RandomState(0), real or complex):
  convdiff   convection_diffusion(side, peclet) at cell Peclet 5 and 10,
             ||tA||_1 = 200 and 2000, n = 10^4 (and 10^6 with --large), real
             and complex v.  Reference: exact from the Kronecker sum,
             exp(tA) vec(U) = vec(exp(tD) U exp(tD)^T) with scipy.linalg.expm
             of the 1-D operator D.
  lindblad   lindblad(7), n = 4^7, a dissipative transverse-field Ising chain,
             v the vectorised density matrix of a random pure state,
             ||tA||_1 = 200 and 2000.  Reference: a Taylor series of tA/s in
             long double (s steps of ||tA/s||_1 <= 1, terms down to 1e-22).
  lattice    exp(-i t H) v, H = lattice(side) (flux 0.1, disorder 1), n = 10^4
             (and 10^6 with --large) at |t| ||H||_1 = 10^2, 10^4 and 10^6.
  spins      exp(-i t H) v, H = spin_chain(18) (XXZ, n = 2^18), at
             |t| ||H||_1 = 10^2, 10^4 (and 10^6 with --large).
             Hermitian reference: a Chebyshev series over the Gershgorin
             interval (Bessel coefficients down to 1e-18, SciPy's products).
Each case runs in a process of its own (killed after --timeout seconds).

Usage: python bench/bench_methods.py [--quick] [--large] [--rounds 5]
  [--cases convdiff,lindblad,lattice,spins] [--tol 1e-8]
  [--peer-python /work/venv-quspin/bin/python] [--scipy-limit 180]
  [--peer-limit 120] [--peer-threads N] [--timeout 1800]
(the modules from $TARNEX_BUILD_DIR, default build/, and tarnex_tools from
this checkout).  --quick: convection-diffusion at n = 10^4 (Peclet 5 at 200
with real and complex v, Peclet 10 at 2000), the Lindblad chain at 200, the
lattice at n = 10^4 at 10^2 and 10^4, the spin chain at 10^2; 3 rounds.
"""
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import platform  # noqa: E402
import select  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEER_PYTHON = "/work/venv-quspin/bin/python"
METHODS = ("auto", "krylov", "chebyshev", "taylor")


# ---------------------------------------------------------------- the peer
def peer_main(folder):
    """The peer's process: prepares its operator from folder/problem.npz, then
    for each line "run" on stdin runs it once and answers with the time;
    on "save" writes its last result to folder/peer.npy; "quit" ends."""
    import scipy.sparse as sp
    try:
        from quspin.tools.evolution import expm_multiply_parallel
    except Exception as exc:  # reported as "absent"
        print(json.dumps({"absent": "%s: %s" % (type(exc).__name__, exc)}), flush=True)
        return
    data = np.load(os.path.join(folder, "problem.npz"))
    a = sp.csr_matrix((data["data"], data["indices"], data["indptr"]), shape=tuple(data["shape"]))
    v = data["v"]
    t = complex(data["t"]) if np.iscomplexobj(data["t"]) else float(data["t"])
    dtype = np.result_type(a.dtype, v.dtype, np.asarray(t).dtype)
    t0 = time.perf_counter()
    op = expm_multiply_parallel(a, a=t, dtype=dtype)
    prepare = time.perf_counter() - t0
    print(json.dumps({"ready": prepare, "numpy": np.__version__}), flush=True)
    y = None
    for line in sys.stdin:
        word = line.strip()
        if word == "run":
            t0 = time.perf_counter()
            y = op.dot(v)
            print(json.dumps({"time": time.perf_counter() - t0}), flush=True)
        elif word == "save":
            np.save(os.path.join(folder, "peer.npy"), y)
            print(json.dumps({"saved": True}), flush=True)
        else:
            break


class Peer(object):
    """The peer's process, started on a problem and driven round by round."""

    def __init__(self, python, folder, threads, limit):
        self.folder = folder
        self.limit = limit
        self.absent = None
        if not os.path.exists(python):
            self.absent = "no Python at %s" % python
            return
        env = dict(os.environ)
        env["OMP_NUM_THREADS"] = str(threads)
        env["OPENBLAS_NUM_THREADS"] = "1"
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), "--peer", folder],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True, env=env, cwd=folder)
        first = self._answer(self.limit)
        if first is None or "absent" in first:
            self.absent = (first or {}).get("absent", "the peer's process ended")
            self.proc.wait()
        else:
            self.prepare = first["ready"]

    def _answer(self, limit=None):
        """The process's next line, or None when it gave none within `limit`
        seconds (then the process is killed) or ended."""
        if limit is not None:
            ready, _, _ = select.select([self.proc.stdout], [], [], limit)
            if not ready:
                self.proc.kill()
                self.proc.wait()
                return None
        line = self.proc.stdout.readline()
        return json.loads(line) if line else None

    def run(self):
        """The time of one run, or None when it took more than the limit."""
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        answer = self._answer(self.limit)
        if answer is None:
            self.absent = "killed: a run took more than %g s" % self.limit
            return None
        return answer["time"]

    def result(self):
        self.proc.stdin.write("save\n")
        self.proc.stdin.flush()
        self._answer()
        return np.load(os.path.join(self.folder, "peer.npy"))

    def close(self):
        if self.absent is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait()


# ---------------------------------------------------------------- problems
def _imports():
    sys.path.insert(0, ROOT)
    sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
    sys.path.insert(0, os.path.join(ROOT, "tests"))


def unit(rng, n, kind):
    v = rng.randn(n) + (1j * rng.randn(n) if kind == "complex" else 0.0)
    return v / np.linalg.norm(v)


def kronecker_reference(d, t, v):
    import scipy.linalg
    side = d.shape[0]
    e = scipy.linalg.expm(t * d.toarray())
    return (e.dot(v.reshape(side, side)).dot(e.T)).ravel()


def chebyshev_reference(h, v, t):
    """exp(-i t H) v by a Chebyshev series over the Gershgorin interval."""
    import scipy.special
    diag = h.diagonal().real
    radius = np.asarray(abs(h).sum(axis=1)).ravel() - np.abs(diag)
    lo, hi = (diag - radius).min(), (diag + radius).max()
    c, b = 0.5 * (hi + lo), 0.5 * (hi - lo)
    x = t * b
    k = int(x + 40 * x ** (1.0 / 3) + 60)
    coef = scipy.special.jv(np.arange(k), x)
    hs = ((h - c * _identity(h.shape[0])) / b).tocsr()
    prev, cur = v, hs.dot(v)
    acc = coef[0] * prev + 2 * (-1j) * coef[1] * cur
    for j in range(2, k):
        prev, cur = cur, 2 * hs.dot(cur) - prev
        acc += 2 * (-1j) ** j * coef[j] * cur
        if abs(coef[j]) < 1e-18 and j > x:
            break
    return np.exp(-1j * t * c) * acc


def _identity(n):
    import scipy.sparse as sp
    return sp.identity(n, format="csr")


def taylor_reference(a, v, t):
    """exp(tA) v by the Taylor series of tA/s in long double, s steps with
    ||tA/s||_1 <= 1, each summed until a term is below 1e-22 of the sum."""
    from cases import norm1
    s = max(1, int(np.ceil(abs(t) * norm1(a))))
    m = (a * (t / s)).tocsr()
    m.sort_indices()
    starts, empty = m.indptr[:-1], np.diff(m.indptr) == 0
    cols, data = m.indices, m.data.astype(np.clongdouble)

    def mult(x):
        out = np.add.reduceat(data * x[cols], starts)
        out[empty] = 0
        return out

    y = v.astype(np.clongdouble)
    for _ in range(s):
        term, acc, k = y, y.copy(), 1
        while True:
            term = mult(term) / k
            acc += term
            k += 1
            if k > 4 and np.abs(term).max() <= 1e-22 * np.abs(acc).max():
                break
        y = acc
    return y.astype(np.complex128)


def problem(case, n, size, kind):
    """(A, t, v, reference(), ||tA||_1): `size` is ||tA||_1 for the non-normal
    cases and |t| ||H||_1 for the Hermitian ones."""
    import cases
    rng = np.random.RandomState(0)
    if case.startswith("convdiff"):
        peclet = float(case[len("convdiff"):])
        side = int(round(np.sqrt(n)))
        a = cases.convection_diffusion(side, peclet)
        d = cases.convection_diffusion_1d(side, peclet)
        t = size / cases.norm1(a)
        v = unit(rng, side * side, kind)
        return a, t, v, lambda: kronecker_reference(d, t, v)
    if case == "lindblad":
        a = cases.lindblad(7)
        dim = 1 << 7
        psi = rng.randn(dim) + 1j * rng.randn(dim)
        rho = np.outer(psi, psi.conj())
        v = (rho / np.linalg.norm(rho)).ravel()
        t = size / cases.norm1(a)
        return a, t, v, lambda: taylor_reference(a, v, t)
    if case in ("lattice", "spins"):
        h = cases.lattice(int(round(np.sqrt(n)))) if case == "lattice" else cases.spin_chain(18)
        th = size / cases.norm1(h)
        v = unit(rng, h.shape[0], "complex")
        return h, -1j * th, v, lambda: chebyshev_reference(h, v, th)
    raise ValueError(case)


# ---------------------------------------------------------------- one case
class Ours(object):
    """One tarnex_tools method: its first call and a prepared Propagator."""

    def __init__(self, tarnex_tools, a, v, t, method, workers, tol):
        self.name = "ours " + method
        self.workers = workers
        self.v, self.t = v, t
        self.absent = None
        call = {} if method == "default" else {"method": method}
        self.call = dict(call, tol=tol, full_output=True)
        try:
            t0 = time.perf_counter()
            tarnex_tools.expm_multiply(a, v, t, workers=workers, **self.call)
            self.first = time.perf_counter() - t0
            self.P = tarnex_tools.Propagator(a, workers=workers)
            try:
                self.y, self.info = self.P(v, t, **self.call)
            except TypeError as exc:
                if not call or "method" not in str(exc):
                    raise
                # a method chosen when the propagator is made, not per call
                self.P.destroy()
                self.P = tarnex_tools.Propagator(a, workers=workers, **call)
                self.call = dict(tol=tol, full_output=True)
                self.y, self.info = self.P(v, t, **self.call)
        except (TypeError, ValueError, NotImplementedError) as exc:
            self.absent = "%s: %s" % (type(exc).__name__, exc)

    def run(self):
        t0 = time.perf_counter()
        self.y, self.info = self.P(self.v, self.t, **self.call)
        return time.perf_counter() - t0

    def result(self):
        return self.y

    def close(self):
        if self.absent is None:
            self.P.destroy()


class Scipy(object):
    name = "scipy"
    workers = 1

    def __init__(self, a, v, t, limit):
        import scipy.sparse.linalg
        self.expm_multiply = scipy.sparse.linalg.expm_multiply
        self.ta = (t * a).tocsr()
        self.v = v
        self.absent = None
        t0 = time.perf_counter()
        for _ in range(5):
            self.ta.dot(v)
        product = (time.perf_counter() - t0) / 5
        from cases import norm1
        predicted = 1.5 * norm1(self.ta) * product
        if predicted > limit:
            self.absent = "skipped: predicted %.0f s (1.5 ||tA||_1 products of %.2f ms) > %g s" % (
                predicted, 1e3 * product, limit)

    def run(self):
        t0 = time.perf_counter()
        self.y = self.expm_multiply(self.ta, self.v)
        return time.perf_counter() - t0

    def result(self):
        return self.y

    def close(self):
        pass


def median(values):
    return float(np.median(values)) if values else float("nan")


def one(job):
    """Runs one case (a JSON job) and prints its figures as a JSON line."""
    _imports()
    import tarnex_tools
    case, n, size, kind = job["case"], job["n"], job["size"], job["kind"]
    a, t, v, reference = problem(case, n, size, kind)
    folder = tempfile.mkdtemp(prefix="bench-methods-")
    np.savez(os.path.join(folder, "problem.npz"), data=a.data, indices=a.indices,
             indptr=a.indptr, shape=np.array(a.shape), v=v, t=np.asarray(t))
    candidates = []
    methods = METHODS
    probe = Ours(tarnex_tools, a, v, t, "krylov", 1, job["tol"])
    if probe.absent and "method" in probe.absent and "unexpected keyword" in probe.absent:
        methods = ("default",) + METHODS  # the package takes no method= yet
    probe.close()
    for workers in (1, -1):
        for m in methods:
            candidates.append(Ours(tarnex_tools, a, v, t, m, workers, job["tol"]))
    candidates.append(Scipy(a, v, t, job["scipy_limit"]))
    cores = job["peer_threads"] or os.cpu_count() or 1
    for threads in (1, cores):
        p = Peer(job["peer_python"], folder, threads, job["peer_limit"])
        p.name, p.workers = ("peer", 1) if threads == 1 else ("peer %d threads" % threads, -1)
        candidates.append(p)
    live = [c for c in candidates if c.absent is None]
    times = dict((id(c), []) for c in live)
    for _ in range(job["rounds"]):
        for c in live:
            if c.absent is None:
                dt = c.run()
                if dt is not None:
                    times[id(c)].append(dt)
    ref = reference()
    nref = np.linalg.norm(ref)
    rows = []
    for c in candidates:
        row = {"name": c.name, "workers": c.workers, "absent": c.absent}
        if c.absent is None:
            y = c.result()
            row["time"] = median(times[id(c)])
            row["error"] = float(np.linalg.norm(np.asarray(y).ravel() - ref) / nref)
            if isinstance(c, Ours):
                row["first"] = c.first
                row["products"] = c.info.get("products")
                row["method"] = str(c.info.get("method", ""))
                row["reason"] = str(c.info.get("reason", ""))
        rows.append(row)
        c.close()
    shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps({"job": job, "n": a.shape[0], "rows": rows, "norm": float(nref)}))


# ---------------------------------------------------------------- driver
def machine():
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except IOError:
        pass
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    return ("machine: %s, %d cores (os.cpu_count), load average %.1f at the start, "
            "Python %s, NumPy %s" % (model, os.cpu_count() or 0, load,
                                     platform.python_version(), np.__version__))


def runs(args):
    e4, e6 = 10 ** 4, 10 ** 6
    out = []
    if args.quick:
        out += [("convdiff5", e4, 200.0, "real"), ("convdiff5", e4, 200.0, "complex"),
                ("convdiff10", e4, 2000.0, "real"), ("lindblad", 4 ** 7, 200.0, "complex"),
                ("lattice", e4, 1e2, "complex"), ("lattice", e4, 1e4, "complex"),
                ("spins", 1 << 18, 1e2, "complex")]
    else:
        sizes = [e4] + ([e6] if args.large else [])
        for n in sizes:
            for pe in ("5", "10"):
                for norm in (200.0, 2000.0):
                    for kind in ("real", "complex"):
                        out.append(("convdiff" + pe, n, norm, kind))
        out += [("lindblad", 4 ** 7, 200.0, "complex"), ("lindblad", 4 ** 7, 2000.0, "complex")]
        for n in sizes:
            for x in (1e2, 1e4) + ((1e6,) if n == e4 or args.large else ()):
                out.append(("lattice", n, x, "complex"))
        for x in (1e2, 1e4) + ((1e6,) if args.large else ()):
            out.append(("spins", 1 << 18, x, "complex"))
    chosen = args.cases.split(",") if args.cases else None
    return [s for s in out if chosen is None or s[0].rstrip("0123456789") in chosen
            or s[0] in chosen]


def report(r):
    s = r["job"]
    print()
    print("%s, n = %d, %s = %g, %s v (|y| = %.2e)" % (
        s["case"], r["n"], "|t| ||H||_1" if s["case"] in ("lattice", "spins") else "||tA||_1",
        s["size"], s["kind"], r["norm"]))
    print("%-16s %7s %10s %10s %8s %8s %9s %9s  %s" % (
        "candidate", "workers", "first ms", "run ms", "/scipy", "/peer", "error", "products",
        "method"))
    base = dict((row["name"], row) for row in r["rows"] if row["name"] == "scipy")
    peers = dict((row["workers"], row) for row in r["rows"] if row["name"].startswith("peer"))
    scipy_t = base.get("scipy", {}).get("time")
    refused = []  # (workers, reason, name): printed last, one line per reason
    for row in r["rows"]:
        if row["absent"] is not None:
            if row["name"].startswith("ours"):
                refused.append((row["workers"], row["absent"], row["name"][5:]))
                continue
            word = "skipped" if row["absent"].startswith("skipped") else (
                "absent" if row["name"].startswith("peer") else "n/a")
            print("%-16s %7d %10s  (%s)" % (row["name"], row["workers"], word,
                                             row["absent"][:100]))
            continue
        peer_t = peers.get(row["workers"], {}).get("time")
        print("%-16s %7d %10s %10.1f %8s %8s %9.1e %9s  %s" % (
            row["name"], row["workers"],
            "%.1f" % (1e3 * row["first"]) if row.get("first") is not None else "-",
            1e3 * row["time"],
            "%.3f" % (row["time"] / scipy_t) if scipy_t else "-",
            "%.3f" % (row["time"] / peer_t)
            if peer_t and not row["name"].startswith("peer") else "-",
            row["error"], row.get("products") if row.get("products") is not None else "-",
            row.get("method", "") + (": " + row["reason"][:70] if row.get("reason") else "")))
    groups = []
    for workers, reason, name in refused:
        if groups and groups[-1][:2] == [workers, reason]:
            groups[-1][2].append(name)
        else:
            groups.append([workers, reason, [name]])
    for workers, reason, names in groups:
        print("ours %-11s %7d %10s  (%s)" % (",".join(names), workers, "n/a", reason[:100]))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--peer", help=argparse.SUPPRESS)
    p.add_argument("--one", help=argparse.SUPPRESS)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--large", action="store_true")
    p.add_argument("--rounds", type=int)
    p.add_argument("--cases")
    p.add_argument("--tol", type=float, default=1e-8)
    p.add_argument("--peer-python", default=PEER_PYTHON)
    p.add_argument("--scipy-limit", type=float, default=180.0)
    p.add_argument("--peer-limit", type=float, default=120.0)
    p.add_argument("--peer-threads", type=int, default=0,
                   help="the peer's threads on its all-cores row (default: every core)")
    p.add_argument("--timeout", type=float, default=1800.0)
    args = p.parse_args()
    if args.peer:
        return peer_main(args.peer)
    if args.one:
        return one(json.loads(args.one))
    rounds = args.rounds or (3 if args.quick else 5)
    print(machine())
    print("median of %d rounds, candidates interleaved; tol = %g" % (rounds, args.tol))
    sys.stdout.flush()
    for case, n, size, kind in runs(args):
        job = {"case": case, "n": n, "size": size, "kind": kind, "rounds": rounds,
                "tol": args.tol, "peer_python": args.peer_python,
                "scipy_limit": args.scipy_limit, "peer_limit": args.peer_limit,
                "peer_threads": args.peer_threads}
        try:
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--one",
                                   json.dumps(job)], stdout=subprocess.PIPE,
                                  universal_newlines=True, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            print("\n%s, n = %d, %g, %s v: timeout after %g s" % (case, n, size, kind,
                                                                 args.timeout))
            continue
        lines = done.stdout.strip().splitlines()
        if done.returncode != 0 or not lines:
            print("\n%s, n = %d, %g, %s v: failed (exit %d)" % (case, n, size, kind,
                                                               done.returncode))
            continue
        r = json.loads(lines[-1])
        report(r)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
