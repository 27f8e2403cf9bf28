"""The PETSc vector space of the Krylov method: its operations against
NumPy on the gathered vectors, for every layout, and its refusals."""
import glob
import os
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("mpi4py")
pytest.importorskip("petsc4py")
from petsc4py import PETSc  # noqa: E402

from cases import convection_diffusion, lattice, norm1  # noqa: E402
from distributed import (COMM, SIZE, gathered, local_sizes, same_on_all_ranks,  # noqa: E402
                         to_petsc, vec_like)
from tarnex_tools import _petsc  # noqa: E402

LAYOUTS = ["even", "uneven", "empty-first"]


def random_vector(n, seed):
    rng = np.random.RandomState(seed)
    return rng.randn(n) + 1j * rng.randn(n)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_operations_match_numpy(layout):
    m = convection_diffusion(9)
    n = m.shape[0]
    A = to_petsc(m, layout)
    space = _petsc.Space(A)
    assert space.n == n and not space.real and space.dtype == np.complex128
    assert not space.hermitian
    assert space.anorm == pytest.approx(np.sqrt(norm1(m) * norm1(m.T)), rel=1e-14)
    assert space.callback_rank0 == (COMM.rank == 0)

    values = [random_vector(n, s) for s in range(5)]
    B = space.basis(5)
    for b, x in zip(B, values):
        b.getArray()[:] = vec_like(A, x).getArray()
    assert all(space.column(B, j) is B[j] for j in range(5))
    u = space.vector()
    space.apply(B[0], u)
    assert np.allclose(gathered(u), m @ values[0], rtol=0, atol=1e-12 * np.abs(m @ values[0]).max())

    # Reductions: x^H y, the norm, a block of inner products; the same
    # numbers on every rank.
    d = space.dot(B[1], B[2])
    assert d == pytest.approx(np.vdot(values[1], values[2]), rel=1e-13)
    nrm = space.norm(B[3])
    assert nrm == pytest.approx(np.linalg.norm(values[3]), rel=1e-14)
    h = space.mdot(B, 1, 4, B[0])
    assert h.shape == (3,)
    assert np.allclose(h, [np.vdot(values[i], values[0]) for i in range(1, 4)], rtol=1e-13, atol=0)
    assert same_on_all_ranks(np.array([d, nrm])) and same_on_all_ranks(h)

    # Updates in place.
    c = np.array([0.5 - 1j, 2.0, -1j])
    w = space.vector()
    space.copy(B[0], w)
    space.maxpy(w, c, B, 2, 5)
    assert np.allclose(gathered(w), values[0] + c @ np.array(values[2:5]), rtol=0, atol=1e-13)
    space.axpy(1j, B[1], w)
    space.scale(-2.0, w)
    expect = -2.0 * (values[0] + c @ np.array(values[2:5]) + 1j * values[1])
    assert np.allclose(gathered(w), expect, rtol=0, atol=1e-12)
    out = space.vector()
    out.set(np.nan)  # combine writes out without reading it
    space.combine(B, 4, np.array([1.0, 2j, -3.0, 0.25, 99.0]), out)
    assert np.allclose(gathered(out), np.array([1.0, 2j, -3.0, 0.25]) @ np.array(values[:4]),
                       rtol=0, atol=1e-12)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_fused_product_matches_numpy(layout):
    # y <- alpha A x + beta y + gamma z; a zero beta does not read y (NaN
    # there), and z may be x itself.
    m = convection_diffusion(9)
    n = m.shape[0]
    A = to_petsc(m, layout)
    space = _petsc.Space(A)
    x, y0, z = (random_vector(n, s) for s in (1, 2, 3))
    cases = [(2.0 - 1j, 0.5, -1.5j, z), (1.5, -2.0, 0.0, None), (0.5j, 0.0, 2.0, z),
             (1.0, 0.0, 3.0, x)]
    for alpha, beta, gamma, zz in cases:
        X = vec_like(A, x)
        Y = vec_like(A, np.full(n, np.nan + 0j) if beta == 0 else y0)
        Z = None if zz is None else (X if zz is x else vec_like(A, zz))
        space.fused(alpha, X, beta, Y, gamma, Z)
        expect = alpha * (m @ x) + (beta * y0 if beta != 0 else 0) + (gamma * zz if gamma != 0 else 0)
        assert np.allclose(gathered(Y), expect, rtol=0, atol=1e-12 * np.abs(expect).max())
    with pytest.raises(ValueError, match="gamma needs z"):
        space.fused(1.0, X, 1.0, Y, 2.0, None)
    space.destroy()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_hermitian_found_exactly(layout):
    m = lattice(7)
    assert _petsc.Space(to_petsc(m, layout)).hermitian
    assert _petsc.Space(to_petsc(m, layout)).anorm == pytest.approx(norm1(m), rel=1e-14)
    # one entry changed by an ulp: not Hermitian
    bent = m.copy().tolil()
    bent[3, 4] = bent[3, 4] * (1 + 2.0 ** -52)
    assert not _petsc.Space(to_petsc(bent.tocsr(), layout)).hermitian
    # the caller's word is taken
    assert not _petsc.Space(to_petsc(m, layout), hermitian=False).hermitian


def test_refuses_non_square_matrix():
    A = PETSc.Mat().createAIJ(size=(6, 8), comm=COMM)
    A.setUp()
    A.assemble()
    with pytest.raises(ValueError, match="square, not 6 x 8"):
        _petsc.Space(A)


def test_refuses_rows_and_columns_laid_out_apart():
    if SIZE == 1:
        pytest.skip("one rank: rows and columns have one layout")
    n = 12
    rows = local_sizes(n, "uneven")
    cols = local_sizes(n, "even")
    A = PETSc.Mat().createAIJ(size=((rows[COMM.rank], n), (cols[COMM.rank], n)), comm=COMM)
    A.setUp()
    A.assemble()
    with pytest.raises(ValueError, match="rows and columns are laid out differently"):
        _petsc.Space(A)


def test_refuses_vectors_of_another_layout_size_or_kind():
    m = lattice(6)
    space = _petsc.Space(to_petsc(m, "even"))
    v = vec_like(to_petsc(m, "even"), np.ones(36))
    space.check_vector(v)  # laid out as A: accepted
    with pytest.raises(ValueError, match="must have 36 entries, not 35"):
        space.check_vector(PETSc.Vec().createMPI(35, comm=COMM))
    if SIZE > 1:
        other = vec_like(to_petsc(m, "uneven"), np.ones(36))
        with pytest.raises(ValueError, match="laid out differently from A's rows"):
            space.check_vector(other)
        alone = PETSc.Vec().createSeq(36, comm=PETSc.COMM_SELF)
        with pytest.raises(ValueError, match="another communicator"):
            space.check_vector(alone)
    with pytest.raises(TypeError, match="petsc4py Vec"):
        space.check_vector(np.ones(36))
    bad = vec_like(to_petsc(m, "even"), np.r_[np.ones(35), np.nan])
    with pytest.raises(ValueError, match="non-finite"):
        space.check_vector(bad)


def test_refuses_non_finite_matrix():
    m = lattice(5).tolil()
    m[24, 24] = np.inf
    with pytest.raises(ValueError, match="non-finite"):
        _petsc.Space(to_petsc(m.tocsr()))
    huge = lattice(5) * 1e200  # finite, its Frobenius norm overflows
    assert _petsc.Space(to_petsc(huge)).hermitian


# Debian's real-scalar petsc4py, where the machine has it (setup-mpi.sh does
# not install it: its library would become the system's libpetsc).
REAL_BUILDS = sorted(glob.glob("/usr/lib/petscdir/petsc3.*/*-real/lib/python3/dist-packages"))
# A stand-in for a petsc4py built with real scalars: the refusal depends only
# on PETSc.ScalarType and on the objects' module.
STUB = """
import numpy
ScalarType = numpy.float64


class Mat(object):
    pass


class Vec(object):
    pass
"""
REFUSE_REAL = """
import sys
sys.path.insert(0, sys.argv[1])
from petsc4py import PETSc
import tarnex_tools
assert PETSc.ScalarType is not getattr(PETSc, "ComplexType", None)
if hasattr(PETSc, "COMM_SELF"):
    A = PETSc.Mat().createAIJ(size=(4, 4), comm=PETSc.COMM_SELF)
    A.setUp()
    for i in range(4):
        A[i, i] = 1.0
    A.assemble()
    v = A.createVecs("right")
    v.set(1.0)
else:
    A, v = PETSc.Mat(), PETSc.Vec()
for call in (lambda: tarnex_tools.expm_multiply(A, v, 1.0), lambda: tarnex_tools.Propagator(A)):
    try:
        call()
    except TypeError as e:
        print(e)
    else:
        raise SystemExit("accepted")
"""


@pytest.mark.parametrize("build", ["stand-in", "Debian's real build"])
def test_refuses_real_scalar_build(build, tmp_path):
    if build != "stand-in" and not REAL_BUILDS:
        pytest.skip("no real-scalar petsc4py on this machine")
    if COMM.rank != 0:
        return
    if build == "stand-in":
        site = tmp_path / "site"
        (site / "petsc4py").mkdir(parents=True)
        (site / "petsc4py" / "__init__.py").write_text(u"")
        (site / "petsc4py" / "PETSc.py").write_text(STUB)
        site = str(site)
    else:
        site = REAL_BUILDS[-1]
    # A fresh interpreter with that petsc4py first on its path, outside this
    # MPI job.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_"))}
    r = subprocess.run([sys.executable, "-c", REFUSE_REAL, site], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and all("complex scalars" in ln and "float64" in ln for ln in lines), lines
