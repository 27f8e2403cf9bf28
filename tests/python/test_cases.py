"""The shared problems of tests/cases.py that are built by bit tricks or
Kronecker identities, checked against their definitions on small sizes."""
import numpy as np
import pytest
import scipy.linalg

from cases import lindblad, spin_chain

PAULI_X = np.array([[0.0, 1.0], [1.0, 0.0]])
PAULI_Y = np.array([[0.0, -1j], [1j, 0.0]])
PAULI_Z = np.diag([1.0, -1.0])
LOWER = np.array([[0.0, 0.0], [1.0, 0.0]])


def on_site(op, k, sites, first_is_low_bit):
    """op on spin k of a chain, the identity elsewhere (dense)."""
    order = range(sites - 1, -1, -1) if first_is_low_bit else range(sites)
    m = np.eye(1)
    for j in order:
        m = np.kron(m, op if j == k else np.eye(2))
    return m


@pytest.mark.parametrize("sites, delta, field", [(2, 0.5, 1.0), (6, 0.5, 1.0), (7, -1.3, 0.0)])
def test_spin_chain_is_the_xxz_hamiltonian(sites, delta, field):
    h = field * (2.0 * np.random.RandomState(3).rand(sites) - 1.0)

    def s(op, k):  # spin k is bit k of the basis state's index
        return on_site(op, k, sites, True)

    want = sum(s(PAULI_X, i).dot(s(PAULI_X, i + 1)) + s(PAULI_Y, i).dot(s(PAULI_Y, i + 1))
               + delta * s(PAULI_Z, i).dot(s(PAULI_Z, i + 1)) for i in range(sites - 1))
    want = want + sum(h[i] * s(PAULI_Z, i) for i in range(sites))
    got = spin_chain(sites, delta=delta, field=field)
    assert got.has_sorted_indices and got.dtype == np.float64
    np.testing.assert_allclose(got.toarray(), want.real, rtol=0, atol=1e-14)


@pytest.mark.parametrize("spins", [1, 3])
def test_lindblad_acts_as_the_master_equation(spins):
    d = 1 << spins
    coupling, field, rate = 0.8, 0.7, 0.3
    h = -field * sum(on_site(PAULI_X, k, spins, False) for k in range(spins))
    for k in range(spins - 1):
        zz = on_site(PAULI_Z, k, spins, False).dot(on_site(PAULI_Z, k + 1, spins, False))
        h = h - coupling * zz
    rng = np.random.RandomState(5)
    rho = rng.randn(d, d) + 1j * rng.randn(d, d)
    want = -1j * (h.dot(rho) - rho.dot(h))
    for k in range(spins):
        s = on_site(LOWER, k, spins, False)
        ss = s.conj().T.dot(s)
        want += rate * (s.dot(rho).dot(s.conj().T) - 0.5 * (ss.dot(rho) + rho.dot(ss)))
    L = lindblad(spins, coupling=coupling, field=field, rate=rate)
    np.testing.assert_allclose(L.dot(rho.ravel()), want.ravel(), rtol=0, atol=1e-13)


def test_lindblad_evolution_is_a_density_matrix():
    # trace, Hermitian symmetry and positivity held, and every spin pumped down
    spins = 3
    d = 1 << spins
    psi = np.random.RandomState(2).randn(d) + 0j
    rho = np.outer(psi, psi.conj()) / psi.dot(psi)
    E = scipy.linalg.expm(100.0 * lindblad(spins, field=0.0, rate=0.5).toarray())
    r = E.dot(rho.ravel()).reshape(d, d)
    assert abs(np.trace(r) - 1) < 1e-12
    np.testing.assert_allclose(r, r.conj().T, atol=1e-12)
    down = np.zeros(d)
    down[-1] = 1.0  # every spin down: the last basis state (up is index 0)
    np.testing.assert_allclose(r, np.outer(down, down), atol=1e-6)
