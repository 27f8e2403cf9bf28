"""The space protocol: a new vector space needs only the operations that
tarnex_tools._space.Space leaves unimplemented."""
import numpy as np
import pytest

scipy_linalg = pytest.importorskip("scipy.linalg")
sp = pytest.importorskip("scipy.sparse")
from tarnex_tools import _krylov  # noqa: E402
from tarnex_tools._space import Space  # noqa: E402
from test_tools_krylov import (ACCURACY, convection_diffusion_1d, gaussian, lattice,  # noqa: E402
                               norm1, relative, unit)


class Box(object):
    """A vector that is not an array: the space's operations must not
    treat it as one."""

    def __init__(self, n, dtype):
        self.a = np.zeros(n, dtype=dtype)


class MinimalSpace(Space):
    """Only the required operations; every product and vector operation
    counted, so that the test sees the run used this space's."""

    def __init__(self, a, hermitian, dtype):
        Space.__init__(self, a.shape[0], dtype, norm1(a), hermitian)
        self.anorm_is_bound = True
        self.a = a
        self.calls = 0

    def apply(self, x, y):
        self.calls += 1
        y.a[...] = self.a.dot(x.a)

    def vector(self):
        return Box(self.n, self.dtype)

    def copy(self, x, y):
        y.a[...] = x.a

    def dot(self, x, y):
        return np.vdot(x.a, y.a)

    def norm(self, x):
        return float(np.linalg.norm(x.a))

    def axpy(self, a, x, y):
        y.a += a * x.a

    def scale(self, a, x):
        x.a *= a


class Into(_krylov.Outputs):
    """The states into Boxes of their own, or offered as one block."""

    def __init__(self, space, count, block):
        self.rows = [space.vector() for _ in range(count)]
        self.offer = block

    def vector(self, i):
        return self.rows[i]

    def block(self, indices):
        if self.offer and list(indices) == list(range(indices[0], indices[-1] + 1)):
            return self.rows[indices[0]:indices[-1] + 1]
        return None


CASES = [
    # n beyond four bases: Lanczos without reorthogonalisation
    ("Lanczos, complex, -i t", lambda: lattice(20), True, complex, -1j, 12.0),
    ("Lanczos, real, decaying", lambda: -lattice(20, flux=0.0).real, True, float, 1.0, 3.0),
    ("Arnoldi, complex", lambda: gaussian(60, 1), False, complex, 1.0, 4.0),
    ("Arnoldi, real, non-normal", lambda: convection_diffusion_1d(80, 20.0) * 1e-3, False,
     float, 1.0, 2.0),
]


@pytest.mark.parametrize("block", [False, True], ids=["each", "block"])
@pytest.mark.parametrize("name, make, hermitian, dtype, direction, total", CASES,
                         ids=[c[0] for c in CASES])
def test_a_space_of_only_the_required_operations_propagates(name, make, hermitian, dtype,
                                                            direction, total, block):
    a = make().astype(dtype)
    space = MinimalSpace(a, hermitian, dtype)
    n = a.shape[0]
    v = space.vector()
    v.a[...] = unit(n, seed=7, real=dtype is float)
    radii = np.array([0.0, 0.3, 0.35, 0.4, 0.5 * total, total])
    outputs = Into(space, radii.size, block)
    info = _krylov.propagate(space, v, radii, complex(direction), 1e-12, outputs)
    assert info["accepted"] >= 1 and space.calls == info["products"] > 0
    dense = a.toarray()
    for r, y in zip(radii, outputs.rows):
        assert y.a.dtype == np.dtype(dtype)
        ref = scipy_linalg.expm(r * direction * dense).dot(v.a)
        assert relative(y.a, ref) < ACCURACY
