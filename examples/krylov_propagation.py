"""Krylov propagation of a wave packet on a disordered 2-D lattice in a magnetic field.

psi(T) = exp(-i T H) psi(0) is computed in steps of dt: each step builds an
Arnoldi basis V_k of the Krylov space {psi, H psi, ..., H^(k-1) psi} and the
projected k x k matrix H_k = V_k^H H V_k, and advances
    psi <- |psi| V_k exp(-i dt H_k) e_1.
The sparse products H v are tarnex.zgcrsv over the store tarnex.cmat, filled
in compressed-row layout; the small exponential is zgpadm_, reached with
ctypes in the module's own shared object.  The result is compared with
scipy.sparse.linalg.expm_multiply.  Exits with status 1 on disagreement.

Usage: PYTHONPATH=<build dir> python examples/krylov_propagation.py
"""

import ctypes
import sys

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

import tarnex


def lattice_hamiltonian(lx, ly, flux=0.1, disorder=1.5, seed=3):
    """Square lattice, hopping -1 with Peierls phases (Landau gauge) and random on-site energies."""
    rng = np.random.default_rng(seed)
    n = lx * ly
    site = np.arange(n).reshape(lx, ly)
    rows, cols, vals = [], [], []
    for x in range(lx):
        for y in range(ly):
            i = site[x, y]
            if x + 1 < lx:
                rows.append(i), cols.append(site[x + 1, y]), vals.append(-1.0)
            if y + 1 < ly:
                rows.append(i), cols.append(site[x, y + 1]), vals.append(-np.exp(2j * np.pi * flux * x))
    up = scipy.sparse.coo_matrix((vals, (rows, cols)), shape=(n, n))
    onsite = scipy.sparse.diags(disorder * (rng.random(n) - 0.5))
    h = (up + up.conj().T + onsite).tocsr().astype(np.complex128)
    h.sort_indices()
    return h


def load_store(h):
    """Write h into tarnex.cmat in compressed-row layout (1-based)."""
    n, nnz = h.shape[0], h.nnz
    cmat = tarnex.cmat
    if n + 1 > cmat.ia.size or nnz > cmat.a.size:
        raise ValueError(f"matrix too large for the store: n={n}, nnz={nnz}")
    cmat.n[()] = n
    cmat.nz[()] = nnz
    cmat.a[:nnz] = h.data
    cmat.ia[:n + 1] = h.indptr + 1
    cmat.ja[:nnz] = h.indices + 1


class Zgpadm:
    """exp(t A) of a small dense matrix through zgpadm_ (Pade degree 6)."""

    def __init__(self, path, degree=6):
        self.fn = ctypes.CDLL(path).zgpadm_
        self.fn.restype = None
        self.degree = degree

    def __call__(self, a, t):
        m = a.shape[0]
        a = np.asfortranarray(a, dtype=np.complex128)
        lwork = 4 * m * m + self.degree + 1
        work = np.empty(lwork, dtype=np.complex128)
        ipiv = np.empty(m, dtype=np.int32)
        c = ctypes.c_int
        expstart, nsquare, info = c(), c(), c()
        ptr = lambda arr: arr.ctypes.data_as(ctypes.c_void_p)
        self.fn(ctypes.byref(c(self.degree)), ctypes.byref(c(m)), ctypes.byref(ctypes.c_double(t)),
                ptr(a), ctypes.byref(c(m)), ptr(work), ctypes.byref(c(lwork)), ptr(ipiv),
                ctypes.byref(expstart), ctypes.byref(nsquare), ctypes.byref(info))
        start = expstart.value - 1
        return work[start:start + m * m].reshape((m, m), order="F")


def matvec(x):
    y = np.empty_like(x)
    tarnex.zgcrsv(x, y)
    return y


def krylov_step(psi, dt, k, expm):
    """psi -> exp(-i dt H) psi with an Arnoldi basis of dimension k."""
    n = psi.size
    beta = np.linalg.norm(psi)
    v = np.zeros((k + 1, n), dtype=np.complex128)  # rows: basis vectors
    hk = np.zeros((k + 1, k), dtype=np.complex128)
    v[0] = psi / beta
    for j in range(k):
        w = matvec(v[j])
        for _ in range(2):  # Gram-Schmidt, repeated once for orthogonality
            coeff = v[:j + 1].conj() @ w
            w -= coeff @ v[:j + 1]
            hk[:j + 1, j] += coeff
        hk[j + 1, j] = np.linalg.norm(w)
        if hk[j + 1, j] < 1e-14 * beta:  # invariant subspace: the step is exact
            k = j + 1
            break
        v[j + 1] = w / hk[j + 1, j]
    small = expm(-1j * hk[:k, :k], dt)
    return beta * (small[:, 0] @ v[:k])


def main():
    lx, ly = 24, 20
    total_time, steps, krylov_dim = 6.0, 12, 24
    h = lattice_hamiltonian(lx, ly)
    n = h.shape[0]
    load_store(h)
    expm = Zgpadm(tarnex.__file__)

    # A Gaussian wave packet with momentum, centred on the lattice.
    xs, ys = np.meshgrid(np.arange(lx), np.arange(ly), indexing="ij")
    packet = np.exp(-((xs - lx / 2) ** 2 + (ys - ly / 2) ** 2) / 8.0 + 1j * 1.2 * xs)
    psi0 = (packet / np.linalg.norm(packet)).ravel().astype(np.complex128)

    probe = matvec(psi0)
    product_err = np.linalg.norm(probe - h @ psi0) / np.linalg.norm(h @ psi0)

    psi = psi0.copy()
    dt = total_time / steps
    for _ in range(steps):
        psi = krylov_step(psi, dt, krylov_dim, expm)

    ref = scipy.sparse.linalg.expm_multiply(-1j * total_time * h, psi0)
    err = np.linalg.norm(psi - ref) / np.linalg.norm(ref)
    print(f"lattice {lx}x{ly}: n = {n}, {h.nnz} stored entries in compressed-row layout")
    print(f"tarnex.zgcrsv against scipy's product: relative difference {product_err:.1e}")
    print(f"{steps} Krylov steps of dt = {dt} (dimension {krylov_dim}), T = {total_time}")
    print(f"norm of psi(T): {np.linalg.norm(psi):.15f}")
    print(f"relative difference to expm_multiply: {err:.2e}")
    ok = product_err < 1e-14 and err < 1e-10
    print("OK" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
