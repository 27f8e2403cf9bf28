"""The Taylor method over the PETSc space: the same states as a dense
reference for every rank count and layout, with the space's own operations
only."""
import numpy as np
import pytest

pytest.importorskip("mpi4py")
pytest.importorskip("petsc4py")
scipy_linalg = pytest.importorskip("scipy.linalg")

from tarnex_tools import _krylov, _petsc, _taylor  # noqa: E402
from cases import convection_diffusion, norm1  # noqa: E402
from distributed import relative_error, same_on_all_ranks, to_petsc, vec_like  # noqa: E402


class _Vecs(_krylov.Outputs):
    def __init__(self, space, count):
        self.rows = [space.vector() for _ in range(count)]

    def vector(self, i):
        return self.rows[i]


@pytest.mark.parametrize("layout", ["even", "uneven", "empty-first"])
def test_states_match_the_dense_exponential(layout):
    m = convection_diffusion(6, 4.0)
    n = m.shape[0]
    space = _petsc.Space(to_petsc(m, layout))
    rng = np.random.RandomState(2)
    v = rng.randn(n) + 1j * rng.randn(n)
    w0 = vec_like(space.A, v)
    top = 20.0 / norm1(m)
    radii = np.array([top, top / 2])
    plan = _taylor.plan(space, None, np.unique(radii), 1.0, 1e-12)
    out = _Vecs(space, 2)
    info = plan.run(w0, radii, 1.0, 1e-12, out)
    for i, r in enumerate(radii):
        ref = scipy_linalg.expm(r * m.toarray()).dot(v)
        assert relative_error(out.rows[i], ref) < 1e-10
    assert info["products"] <= plan.products
    assert same_on_all_ranks(np.array([info["products"], info["error"]]))
