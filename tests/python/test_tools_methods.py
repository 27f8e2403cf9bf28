"""method=: the methods asked for by name, and the automatic choice among
them from what the propagator knows of A (kept across calls)."""
import numpy as np
import pytest

scipy_linalg = pytest.importorskip("scipy.linalg")
sp = pytest.importorskip("scipy.sparse")
spla = pytest.importorskip("scipy.sparse.linalg")
import tarnex_tools  # noqa: E402
from tarnex_tools import _dispatch, _learnt  # noqa: E402
from cases import convection_diffusion, lattice, norm1  # noqa: E402
from test_tools_krylov import relative, unit  # noqa: E402

def eig_reference(h, v, t):
    lam, q = np.linalg.eigh(h.toarray())
    return q.dot(np.exp(t * lam) * q.conj().T.dot(v))


def outlier(h, energy):
    """h with the energy of its first site set to `energy`."""
    h = h.tolil()
    h[0, 0] = energy
    return h.tocsr()


H = lattice(10)            # Hermitian, complex, n = 100
A = convection_diffusion(8, peclet=5.0)  # non-normal, real, n = 64


@pytest.mark.parametrize("operand, t, method, expected", [
    ("H", -20j, "krylov", "krylov"),
    ("H", -20j, "chebyshev", "chebyshev"),
    ("H", -0.5, "chebyshev", "chebyshev"),          # real times: the module's own plan
    ("H", (-1 - 2j) * 0.2, "chebyshev", "chebyshev"),  # a complex ray
    ("A", 0.002, "taylor", "taylor"),
    ("H", -20j, "auto", None),
    ("A", 0.002, "krylov", "krylov"),
    ("A", 0.002, "auto", None),
    ("H operator", -20j, "krylov", "krylov"),
])
def test_methods_asked_for_run_and_report_themselves(operand, t, method, expected):
    m = H if operand.startswith("H") else A
    op = spla.aslinearoperator(m) if operand.endswith("operator") else m
    v = unit(m.shape[0], seed=3)
    y, info = tarnex_tools.expm_multiply(op, v, t, method=method, full_output=True,
                                         hermitian=True if operand.endswith("operator") else None)
    ref = (eig_reference(m, v, t) if operand.startswith("H")
           else scipy_linalg.expm(t * m.toarray()).dot(v))
    assert relative(y, ref) < 1e-10
    assert info["method"] == (expected or info["method"]) and info["method"] in _dispatch.METHODS
    assert info["reason"].startswith("asked for" if method != "auto" else "cheapest")


@pytest.mark.parametrize("operand, t, method, error, match", [
    ("A", 0.002, "chebyshev", ValueError, "needs a Hermitian A"),
    ("H operator", -20j, "chebyshev", ValueError, "bounds of the spectrum"),
    ("H", -20j, "lanczos", ValueError, "method must be one of 'auto', 'krylov'"),
    ("H", -20j, 3, TypeError, "method must be a string"),
])
def test_methods_that_do_not_apply_are_refused_saying_why(operand, t, method, error, match):
    m = H if operand.startswith("H") else A
    op = spla.aslinearoperator(m) if operand.endswith("operator") else m
    P = tarnex_tools.Propagator(op, hermitian=True if operand.endswith("operator") else None)
    with pytest.raises(error, match=match):
        P(unit(m.shape[0], seed=3), t, method=method)


@pytest.mark.parametrize("h, t, picked", [
    # long imaginary times: the expansion's |t| rho products against
    # Krylov's some 2.5 |t| rho
    (lattice(12), -1j * 2000.0 / 4.5, "chebyshev"),
    (lattice(12), -1j * 200.0 / 4.5, "chebyshev"),
    # one far eigenvalue stretches the expansion's interval 25-fold; the
    # Krylov basis spends a vector on it and follows the rest (moderate
    # |t| rho of the bulk, some 180)
    (outlier(lattice(12), 200.0), -50j, "krylov"),
    # an order below the basis size: one Krylov basis spans the space
    (lattice(5), -1j * 60.0 / 4.5, "krylov"),
    # real times: no expansion of this kind
    (lattice(12), -20.0 / 4.5, "krylov"),
])
def test_auto_picks_the_method_predicted_cheapest(h, t, picked):
    v = unit(h.shape[0], seed=1)
    y, info = tarnex_tools.expm_multiply(h, v, t, tol=1e-10, full_output=True)
    assert info["method"] == picked, info["reason"]
    assert relative(y, eig_reference(h, v, t)) < 1e-9
    # the reason gives the figures of every method that applies
    assert "Krylov: |t| rho" in info["reason"]
    assert ("Chebyshev" in info["reason"]) == (np.imag(t) != 0)
    if np.imag(t) != 0:
        # and the pick is right: the other takes more products
        other = {"krylov": "chebyshev", "chebyshev": "krylov"}[picked]
        _, alt = tarnex_tools.expm_multiply(h, v, t, tol=1e-10, full_output=True, method=other)
        assert info["products"] < alt["products"]


def test_auto_takes_the_non_normal_method_where_predicted_cheaper():
    a = convection_diffusion(30, peclet=5.0)
    v = unit(a.shape[0], real=True, seed=2)
    t = 200.0 / norm1(a)
    P = tarnex_tools.Propagator(a)
    y, info = P(v, t, full_output=True)
    assert info["method"] == "taylor", info["reason"]
    assert relative(y, scipy_linalg.expm(t * a.toarray()).dot(v)) < 1e-10


def test_a_propagator_keeps_what_it_learnt(monkeypatch):
    taken = []
    spectral = _learnt.Learnt.spectral

    def counted(self, space, ws):
        found = spectral(self, space, ws)
        taken.append(found[1])
        return found
    monkeypatch.setattr(_learnt.Learnt, "spectral", counted)
    h = lattice(12)
    v = unit(h.shape[0], seed=4)
    t = -1j * 500.0 / 4.5
    P = tarnex_tools.Propagator(h)
    first, i1 = P(v, t, tol=1e-10, full_output=True)
    second, i2 = P(v, t, tol=1e-10, full_output=True)
    # the Lanczos steps ran on the first call only, and were counted there
    assert len(taken) == 1 and taken[0] > 0
    assert i1["products"] == i2["products"] + taken[0]
    assert first.tobytes() == second.tobytes()
    assert P._learnt.interval[1] - P._learnt.interval[0] < np.ptp(P._learnt.gershgorin)
    # a Krylov run leaves its rate of products, which the next plan takes
    P(v, t, tol=1e-10, method="krylov")
    _, i3 = P(v, t, tol=1e-10, method="krylov", full_output=True)
    assert "observed" in i3["reason"]
