"""The stiff test problems of tests/cases.py: each Jacobian is the
derivative of its right-hand side, and the zero-flux operators conserve."""
import numpy as np
import pytest

from cases import STIFF_PROBLEMS, laplacian_2d


@pytest.mark.parametrize("name", sorted(STIFF_PROBLEMS))
def test_jacobian_is_the_derivative(name):
    p = STIFF_PROBLEMS[name](6)
    y = p.y0 + 0.3 * np.random.RandomState(2).rand(p.n)
    J = p.jac(0.0, y)
    assert J.shape == (p.n, p.n) and J.format == "csr"
    h = 1e-6
    cols = [(p.fun(0.0, y + h * e) - p.fun(0.0, y - h * e)) / (2 * h) for e in np.eye(p.n)]
    assert np.allclose(J.toarray(), np.array(cols).T, rtol=1e-6, atol=1e-6 * abs(J).max())
    # the pattern is refilled, not rebuilt: a second state leaves the first matrix alone
    before = J.toarray()
    p.jac(0.0, 2 * y)
    assert np.array_equal(J.toarray(), before)


@pytest.mark.parametrize("boundary", ["neumann", "periodic"])
def test_laplacian_conserves_and_is_symmetric(boundary):
    L = laplacian_2d(5, boundary)
    dense = L.toarray()
    assert np.allclose(dense.sum(axis=0), 0) and np.array_equal(dense, dense.T)
    assert dense[0, 0] == -(2 if boundary == "neumann" else 4) * 25.0
    with pytest.raises(ValueError, match="boundary"):
        laplacian_2d(5, "dirichlet")
