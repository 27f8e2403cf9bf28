"""expm_multiply and Propagator over a PETSc Mat and Vec: the same states as
the single-process propagator on the gathered problem, for every rank count
and row layout; arrays of times; callbacks; full output; refusals;
arguments that differ between the ranks, callbacks that raise, the memory
of one-shot calls."""
import os

import numpy as np
import pytest

pytest.importorskip("mpi4py")
pytest.importorskip("petsc4py")
from petsc4py import PETSc  # noqa: E402

import tarnex_tools  # noqa: E402
from cases import convection_diffusion, lattice, norm1  # noqa: E402
from distributed import (COMM, SIZE, relative_error, same_on_all_ranks, to_petsc,  # noqa: E402
                         vec_like)

# Agreement with the single-process run of the same method on the same
# problem: the reductions sum in another order, nothing else differs.
AGREEMENT = 1e-12
LAYOUTS = ["even", "uneven", "empty-first"]


def start(n, seed=3):
    rng = np.random.RandomState(seed)
    v = rng.randn(n) + 1j * rng.randn(n)
    return v / np.linalg.norm(v)


def problem(name):
    """(matrix, times): ||t H||_1 = 60 on the lattice (oscillatory, Lanczos),
    ||t A||_1 = 30 on convection-diffusion at n >= 2000 (Arnoldi against a
    short window) and at n < 2000 (full orthogonalisation)."""
    if name == "lattice":
        m = lattice(40)
        return m, -1j * 60.0 / norm1(m)
    side = 48 if name == "convection-diffusion" else 20
    m = convection_diffusion(side)
    return m, 30.0 / norm1(m)


PROBLEMS = ["lattice", "convection-diffusion", "convection-diffusion, small"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", PROBLEMS)
def test_state_equals_single_process(name, layout):
    m, t = problem(name)
    v = start(m.shape[0])
    ref = tarnex_tools.expm_multiply(m, v, t)
    A = to_petsc(m, layout)
    pv = vec_like(A, v)
    y = tarnex_tools.expm_multiply(A, pv, t)
    assert isinstance(y, PETSc.Vec)
    assert y.getOwnershipRange() == pv.getOwnershipRange()
    assert relative_error(y, ref) < AGREEMENT
    # v is left as it was
    assert relative_error(pv, v) == 0.0


@pytest.mark.parametrize("name", ["lattice", "convection-diffusion", "lattice, real t of both signs"])
def test_many_times_in_the_order_given(name):
    m, t = problem(name.split(",")[0])
    v = start(m.shape[0], seed=5)
    times = t * np.array([0.5, 0.0, 1.0, 0.25, 0.75, 0.5])
    if name.endswith("signs"):
        times = np.r_[times, -times].imag * 0.2  # two rays, +1 and -1
    ref = tarnex_tools.expm_multiply(m, v, times)
    A = to_petsc(m, "uneven")
    ys = tarnex_tools.expm_multiply(A, vec_like(A, v), times)
    assert isinstance(ys, list) and len(ys) == len(times)
    errors = [relative_error(y, r) for y, r in zip(ys, ref)]
    assert max(errors) < AGREEMENT, errors
    assert relative_error(ys[1], v) == 0.0  # t = 0: v itself


def test_propagator_reused_with_callback_and_full_output():
    m, t = problem("lattice")
    v = start(m.shape[0], seed=7)
    seen_ref = []
    # the distributed runs take Krylov steps: the same steps in one process
    ref, ref_info = tarnex_tools.Propagator(m)(v, t, full_output=True, method="krylov",
                                               callback=lambda k, s: seen_ref.append((k, s)))
    A = to_petsc(m, "uneven")
    P = tarnex_tools.Propagator(A)
    pv = vec_like(A, v)
    seen = []
    y, info = P(pv, t, full_output=True, callback=lambda k, s: seen.append((k, s)))
    assert relative_error(y, ref) < AGREEMENT
    # callbacks on rank 0 only, the same steps as the single process's
    if COMM.rank == 0:
        ok = ([k for k, _ in seen] == [k for k, _ in seen_ref]
              and np.allclose([s for _, s in seen], [s for _, s in seen_ref], rtol=1e-13, atol=0))
    else:
        ok = seen == []
    assert all(COMM.tompi4py().allgather(ok)), (seen, seen_ref)
    assert info["products"] == ref_info["products"]
    assert info["accepted"] == ref_info["accepted"]
    assert info["time"] == pytest.approx(ref_info["time"], rel=1e-15)
    assert same_on_all_ranks(np.array([info["error"], info["products"]]))
    # a second call of the prepared propagator gives the same state
    again = P(pv, t)
    diff = again.copy()
    diff.axpy(-1.0, y)
    assert diff.norm() == 0.0


def test_zero_vector_and_zero_time():
    m, t = problem("convection-diffusion, small")
    A = to_petsc(m, "empty-first")
    zero = A.createVecs("right")
    zero.set(0.0)
    assert tarnex_tools.expm_multiply(A, zero, t).norm() == 0.0
    v = vec_like(A, start(m.shape[0]))
    assert relative_error(tarnex_tools.expm_multiply(A, v, 0.0), start(m.shape[0])) == 0.0


def test_refusals():
    m, t = problem("convection-diffusion, small")
    n = m.shape[0]
    A = to_petsc(m, "even")
    with pytest.raises(TypeError, match="petsc4py Vec"):
        tarnex_tools.expm_multiply(A, start(n), t)
    with pytest.raises(ValueError, match="must have %d entries" % n):
        tarnex_tools.expm_multiply(A, PETSc.Vec().createMPI(n + 1, comm=COMM), t)
    if SIZE > 1:
        with pytest.raises(ValueError, match="laid out differently"):
            tarnex_tools.expm_multiply(A, vec_like(to_petsc(m, "uneven"), start(n)), t)
    wide = PETSc.Mat().createAIJ(size=(n, n + 2), comm=COMM)
    wide.setUp()
    wide.assemble()
    with pytest.raises(ValueError, match="square"):
        tarnex_tools.expm_multiply(wide, vec_like(A, start(n)), t)
    with pytest.raises(ValueError, match="square"):
        tarnex_tools.Propagator(wide)
    v = vec_like(A, start(n))
    with pytest.raises(ValueError, match="workers"):
        tarnex_tools.expm_multiply(A, v, t, workers=2)
    with pytest.raises(ValueError, match="markov=True"):
        tarnex_tools.Propagator(A, markov=True)
    with pytest.raises(ValueError, match="other than v"):
        tarnex_tools.expm_multiply(A, v, t, out=v)
    with pytest.raises(ValueError, match="list of 2 Vecs"):
        tarnex_tools.expm_multiply(A, v, [t, 2 * t], out=[A.createVecs("right")])


def test_out_receives_the_states():
    m, t = problem("convection-diffusion, small")
    v = start(m.shape[0], seed=11)
    A = to_petsc(m, "uneven")
    pv = vec_like(A, v)
    outs = [A.createVecs("right") for _ in range(2)]
    for y in outs:
        y.set(np.nan)  # never read
    ys = tarnex_tools.expm_multiply(A, pv, [t, 0.5 * t], out=outs)
    assert ys[0] is outs[0] and ys[1] is outs[1]
    ref = tarnex_tools.expm_multiply(m, v, [t, 0.5 * t])
    assert max(relative_error(y, r) for y, r in zip(ys, ref)) < AGREEMENT
    one = A.createVecs("right")
    assert tarnex_tools.expm_multiply(A, pv, t, out=one) is one
    assert relative_error(one, ref[0]) < AGREEMENT


class Stop(Exception):
    pass


def raise_at_step_2(exc):
    def callback(step, time):
        if step == 2:
            raise exc
    return callback


@pytest.mark.parametrize("exc", [Stop("enough"), KeyboardInterrupt()], ids=["Stop", "interrupt"])
def test_callback_raising_stops_every_rank(exc):
    # the callback runs on rank 0: the other ranks learn of its exception
    # after the step, rather than wait in the next reduction
    m, t = problem("lattice")
    v = start(m.shape[0], seed=9)
    A = to_petsc(m, "uneven")
    P = tarnex_tools.Propagator(A)
    pv = vec_like(A, v)
    ref = P(pv, 2 * t)
    seen = []
    for call in (lambda cb: P(pv, [t, 2 * t], callback=cb),
                 lambda cb: tarnex_tools.expm_multiply(A, pv, 2 * t, callback=cb)):
        if COMM.rank == 0:
            with pytest.raises(type(exc)):
                call(raise_at_step_2(exc))
        else:
            with pytest.raises(RuntimeError, match=r"callback raised on rank 0 \(%s"
                               % type(exc).__name__):
                call(raise_at_step_2(exc))
        seen.append(True)
    assert all(COMM.tompi4py().allgather(len(seen) == 2))
    # the propagator runs again as before
    again = P(pv, 2 * t)
    again.axpy(-1.0, ref)
    assert again.norm() == 0.0


RANK_LAST = SIZE - 1


def differing(name, t, n):
    """(constructor keywords, call arguments, call keywords) of this rank for
    the case `name`: every rank alike but one."""
    mine = COMM.rank == RANK_LAST
    kwargs, ctor, times = {}, {}, t
    if name == "t":
        times = t * (1.0 + 1e-3 * COMM.rank)
    elif name == "t, one ulp":
        times = complex(t.real, np.nextafter(t.imag, 0.0)) if mine else t
    elif name == "times, one more":
        times = [t, 2 * t, 3 * t] if mine else [t, 2 * t]
    elif name == "tol":
        kwargs["tol"] = 1e-10 if mine else 1e-12
    elif name == "NaN t on one rank":
        times = complex(np.nan, 1.0) if mine else t
    elif name == "tol out of range on one rank":
        kwargs["tol"] = 2.0 if mine else 1e-12
    elif name == "unknown keyword on one rank":
        if mine:
            kwargs["tolerance"] = 1e-12
    elif name == "callback on one rank":
        if mine:
            kwargs["callback"] = lambda k, s: None
    elif name == "full_output on one rank":
        kwargs["full_output"] = mine
    elif name == "out on one rank":
        if mine:
            kwargs["out"] = "out"
    elif name == "hermitian":
        ctor["hermitian"] = True if mine else None
    elif name == "workers on one rank":
        ctor["workers"] = 2 if mine else 1
    return ctor, times, kwargs


# (case, exception, message): the same on every rank
DIFFERING = [
    ("t", ValueError, "different t, tol"),
    ("t, one ulp", ValueError, "different t, tol"),
    ("times, one more", ValueError, "different t, tol"),
    ("tol", ValueError, "different t, tol"),
    ("callback on one rank", ValueError, "different t, tol"),
    ("full_output on one rank", ValueError, "different t, tol"),
    ("out on one rank", ValueError, "different t, tol"),
    ("hermitian", ValueError, "different hermitian"),
    ("NaN t on one rank", ValueError, "t must be finite"),
    ("tol out of range on one rank", ValueError, r"tol must lie in \(0, 1\)"),
    ("unknown keyword on one rank", TypeError, "unexpected keyword argument 'tolerance'"),
    ("workers on one rank", ValueError, "workers applies to one process"),
]


@pytest.mark.parametrize("name, exc, text", DIFFERING, ids=[c[0] for c in DIFFERING])
@pytest.mark.parametrize("how", ["Propagator", "expm_multiply"])
def test_arguments_that_differ_between_ranks_are_refused_on_every_rank(name, exc, text, how):
    m, t = problem("lattice")
    n = m.shape[0]
    A = to_petsc(m, "uneven")
    pv = vec_like(A, start(n, seed=13))
    ctor, times, kwargs = differing(name, t, n)
    out = A.createVecs("right")  # (collective: made on every rank)
    if kwargs.get("out") == "out":
        kwargs["out"] = out
    refused_by_one = name.endswith("on one rank") and "different" not in text
    if SIZE == 1 and not refused_by_one:
        pytest.skip("one rank: nothing differs")
    with pytest.raises(exc, match=text) as caught:
        if how == "Propagator":
            tarnex_tools.Propagator(A, **ctor)(pv, times, **kwargs)
        else:
            tarnex_tools.expm_multiply(A, pv, times, **dict(ctor, **kwargs))
    message = str(caught.value)
    assert same_on_all_ranks(message), message
    if refused_by_one and SIZE > 1:
        assert "the arguments of rank %d" % RANK_LAST in message, message
    # every rank carries on together
    y = tarnex_tools.expm_multiply(A, pv, t)
    assert relative_error(y, tarnex_tools.expm_multiply(m, start(n, seed=13), t)) < AGREEMENT


def test_one_shot_calls_free_their_workspace():
    # expm_multiply destroys its propagator's Vecs before it returns, rather
    # than leave them to PETSc's garbage (collected only by garbage_cleanup)
    if not os.path.exists("/proc/self/statm"):
        pytest.skip("no /proc/self/statm")
    m = lattice(160)
    n = m.shape[0]
    A = to_petsc(m, "even")
    pv = vec_like(A, start(n, seed=17))
    t = -1j * 2.0 / norm1(m)

    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    tarnex_tools.expm_multiply(A, pv, t).destroy()
    before = mapped()
    for _ in range(5):
        tarnex_tools.expm_multiply(A, pv, t).destroy()
    workspace = 39 * 16 * (pv.getOwnershipRange()[1] - pv.getOwnershipRange()[0])
    grown = mapped() - before
    assert all(COMM.tompi4py().allgather(grown < workspace)), (grown, workspace)
    # a propagator's own destroy(): at once, and no call after it
    P = tarnex_tools.Propagator(A)
    P(pv, t).destroy()
    P.destroy()
    with pytest.raises(ValueError, match="destroyed"):
        P(pv, t)


class _MultOnly(object):
    """The context of a python shell Mat: MatMult only."""

    def __init__(self, A):
        self.A = A

    def mult(self, mat, x, y):
        self.A.mult(x, y)


def mult_only(A):
    S = PETSc.Mat().createPython(A.getSizes(), _MultOnly(A), comm=COMM)
    S.setUp()
    return S


@pytest.mark.parametrize("kind", ["python shell", "sell"])
@pytest.mark.parametrize("layout", ["even", "uneven"])
def test_matrix_free_and_sell_mats_get_a_norm_estimate(kind, layout):
    # PETSc has no norms for these types: ||A|| is estimated from MatMult
    # alone, from a start vector that is the same for every layout and rank
    # count, so the estimate equals the single-process one to rounding.
    from tarnex_tools._operators import estimate_norm, probe
    for name in ("lattice", "convection-diffusion, small"):
        m, t = problem(name)
        hermitian = name == "lattice"
        A = to_petsc(m, layout)
        B = mult_only(A) if kind == "python shell" else A.convert("sell", PETSc.Mat())
        v = start(m.shape[0], seed=7)
        ref = tarnex_tools.expm_multiply(m, v, t)
        P = tarnex_tools.Propagator(B, hermitian=hermitian)
        assert not P.space.anorm_is_bound and same_on_all_ranks(P.anorm)
        alone = tarnex_tools.Propagator(m, hermitian=hermitian)._space(np.complex128)
        assert P.anorm == pytest.approx(estimate_norm(alone, probe(0, m.shape[0], True)),
                                        rel=1e-12)
        assert relative_error(P(vec_like(A, v), t), ref) < 1e-10
        given = tarnex_tools.Propagator(B, hermitian=hermitian, norm=2 * norm1(m))
        assert given.anorm == 2 * norm1(m)
        assert relative_error(given(vec_like(A, v), t), ref) < 1e-10
        with pytest.raises(ValueError, match="beyond double precision"):
            P(vec_like(A, v), 1e17 / norm1(m))
    with pytest.raises(ValueError, match="give hermitian"):
        tarnex_tools.Propagator(mult_only(to_petsc(lattice(4), layout)))


def test_norm_bound_of_entries_near_the_float_range():
    from scipy.linalg import expm
    # ||A||_1 overflows in MatNorm: the bound comes from a scaled copy
    rng = np.random.RandomState(3)
    m = rng.randn(12, 12) + 1j * rng.randn(12, 12)
    m *= 1.4 / np.linalg.norm(m, 2)
    A = to_petsc(m * 1e308, "uneven")
    P = tarnex_tools.Propagator(A, hermitian=False)
    assert 1.4e308 <= P.anorm <= np.finfo(float).max and same_on_all_ranks(P.anorm)
    v = start(12)
    t = 1e-308
    ref = expm(m * (t * 1e308)).dot(v)
    assert relative_error(P(vec_like(A, v), t), ref) < 1e-10
    # and a state whose squares underflow in PETSc's norm is no zero state
    tiny = vec_like(A, v * 1e-300)
    tiny.scale(1e-10)
    y = P(tiny, t)
    y.scale(1e300)
    y.scale(1e10)
    assert relative_error(y, ref) < 1e-10
