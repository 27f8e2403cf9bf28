"""Test problems shared by the Python tests (tests/python), the distributed
tests (tests/mpi) and the benchmarks (bench/): each is built here once, so
that a test and the benchmark that measures the same case use the same
matrix, to the bit.

tests/python/conftest.py and tests/mpi/conftest.py put this folder on
sys.path; a benchmark puts it there itself (it runs as a script from any
working folder).  CPython 2.7 and 3, NumPy 1.16 onwards.
"""
import numpy as np
import scipy.sparse as sp


# ---------------------------------------------------------------- Hermitian
def lattice(side, flux=0.1, disorder=1.0, seed=1):
    """The square-lattice Hamiltonian, side x side sites (n = side^2, site
    (x, y) at row x side + y, open ends): hopping -1, a magnetic flux of
    `flux` quanta per plaquette (Peierls phases exp(2 pi i flux x) on the
    bonds along y, Landau gauge) and on-site energies uniform in
    disorder * [-0.5, 0.5) drawn by RandomState(seed).  Hermitian, complex,
    CSR with sorted indices."""
    rng = np.random.RandomState(seed)
    n = side * side
    site = np.arange(n).reshape(side, side)
    x = np.repeat(np.arange(side), side).reshape(side, side)
    rows = np.r_[site[:-1, :].ravel(), site[:, :-1].ravel()]
    cols = np.r_[site[1:, :].ravel(), site[:, 1:].ravel()]
    vals = np.r_[-np.ones(side * (side - 1)), -np.exp(2j * np.pi * flux * x[:, :-1].ravel())]
    up = sp.coo_matrix((vals, (rows, cols)), shape=(n, n))
    return (up + up.conj().T + sp.diags(disorder * (rng.rand(n) - 0.5))).tocsr()


def lattice_rows(side, lo, hi, flux=0.1, disorder=1.0, seed=1):
    """Rows lo..hi-1 of lattice(side, flux, disorder, seed) as CSR arrays
    (indptr from 0, column indices sorted, values), built from those rows
    alone: what one rank of a distributed run owns.  The same numbers as
    the whole matrix's rows, to the bit."""
    i = np.arange(lo, hi, dtype=np.int64)
    x, y = i // side, i % side
    phase = np.exp(2j * np.pi * flux * x)
    onsite = disorder * (np.random.RandomState(seed).rand(side * side)[lo:hi] - 0.5)
    # candidates in column order: (x-1, y), (x, y-1), (x, y), (x, y+1), (x+1, y)
    cols = np.stack([i - side, i - 1, i, i + 1, i + side], axis=1)
    vals = np.stack([-np.ones(i.size), -np.conj(phase), onsite, -phase, -np.ones(i.size)], axis=1)
    keep = np.stack([x > 0, y > 0, np.ones(i.size, bool), y < side - 1, x < side - 1], axis=1)
    counts = keep.sum(axis=1)
    indptr = np.zeros(i.size + 1, dtype=np.int64)
    np.cumsum(counts, out=indptr[1:])
    return indptr, cols[keep], vals[keep].astype(np.complex128)


def second_difference(n, dirichlet=True):
    """The 1-D second difference on n points: 1, -2, 1 (Dirichlet ends,
    negative definite); with dirichlet=False the end diagonals are -1
    (Neumann ends: a symmetric transposed generator, columns summing to
    zero).  Real, CSR."""
    d = -2.0 * np.ones(n)
    if not dirichlet:
        d[0] = d[-1] = -1.0
    return sp.diags([np.ones(n - 1), d, np.ones(n - 1)], [-1, 0, 1]).tocsr()


def spin_chain(sites, delta=0.5, field=1.0, seed=3):
    """The XXZ chain of `sites` spins 1/2 in Pauli matrices, open ends:
    H = sum_i (X_i X_{i+1} + Y_i Y_{i+1} + delta Z_i Z_{i+1}) + sum_i h_i Z_i,
    the fields h_i uniform in field * [-1, 1) drawn by RandomState(seed)
    (disorder breaks the chain's reflection symmetry).  Basis state s has
    spin i up when bit i of s is 0 (Z_i = 1 - 2 bit_i); n = 2^sites.  The
    flip terms X X + Y Y give 2 on the pairs of states that differ by
    exchanging two unequal neighbouring spins.  Real symmetric, CSR with
    sorted indices."""
    n = 1 << sites
    s = np.arange(n, dtype=np.int64)
    bits = [(s >> i) & 1 for i in range(sites)]
    z = [1.0 - 2.0 * b for b in bits]
    h = field * (2.0 * np.random.RandomState(seed).rand(sites) - 1.0)
    diag = np.zeros(n)
    rows, cols = [s], [s]
    for i in range(sites):
        diag += h[i] * z[i]
    for i in range(sites - 1):
        diag += delta * z[i] * z[i + 1]
        differ = s[bits[i] != bits[i + 1]]
        rows.append(differ)
        cols.append(differ ^ (3 << i))
    vals = [diag] + [np.full(r.size, 2.0) for r in rows[1:]]
    H = sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                      shape=(n, n))
    H.sort_indices()
    return H


# ---------------------------------------------------------------- non-normal
def convection_diffusion_1d(side, peclet=1.0):
    """u'' - w u' on (0, 1) with Dirichlet ends, central differences on
    `side` interior points (h = 1 / (side + 1)) at cell Peclet number
    `peclet` = w h / 2.  Real, not normal, CSR."""
    h = 1.0 / (side + 1)
    diff, conv = 1.0 / h ** 2, peclet / h / (2 * h)
    return sp.diags([(diff + conv) * np.ones(side - 1), -2 * diff * np.ones(side),
                     (diff - conv) * np.ones(side - 1)], [-1, 0, 1]).tocsr()


def convection_diffusion(side, peclet=1.0):
    """The Laplacian with convection along both axes on the unit square,
    side x side interior points: the Kronecker sum of
    convection_diffusion_1d(side, peclet) with itself.  Real, not normal,
    CSR."""
    path = convection_diffusion_1d(side, peclet)
    eye = sp.identity(side)
    return (sp.kron(path, eye) + sp.kron(eye, path)).tocsr()


def lindblad(spins, coupling=1.0, field=0.7, rate=0.2):
    """The Lindblad superoperator of a dissipative transverse-field Ising
    chain of `spins` spins 1/2 (open ends): d rho / dt = L(rho) with
    L(rho) = -i [H, rho] + rate sum_k (S_k rho S_k^+ - {S_k^+ S_k, rho} / 2),
    H = -coupling sum_k Z_k Z_{k+1} - field sum_k X_k (Pauli matrices) and
    S_k = sigma^-_k, the lowering operator of spin k, on every site.
    Acts on the density matrix vectorised by rows (rho.ravel(), d = 2^spins,
    n = d^2 = 4^spins), where vec(A rho B) = (A kron B^T) vec(rho):
    L = -i (H kron I - I kron H^T)
        + rate sum_k (S_k kron conj(S_k) - (S_k^+ S_k kron I + I kron (S_k^+ S_k)^T) / 2).
    Not normal: the decay makes the trace-preserving steady state the only
    fixed point.  Complex, CSR with sorted indices."""
    d = 1 << spins
    x = sp.csr_matrix(np.array([[0.0, 1.0], [1.0, 0.0]]))
    z = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, -1.0]]))
    lower = sp.csr_matrix(np.array([[0.0, 0.0], [1.0, 0.0]]))  # |down><up|, up first

    def site(op, k):
        return sp.kron(sp.kron(sp.identity(1 << k), op), sp.identity(1 << (spins - k - 1))).tocsr()

    h = sp.csr_matrix((d, d))
    for k in range(spins):
        h = h - field * site(x, k)
        if k + 1 < spins:
            h = h - coupling * site(z, k).dot(site(z, k + 1))
    eye = sp.identity(d, format="csr")
    L = -1j * (sp.kron(h, eye) - sp.kron(eye, h.T))
    for k in range(spins):
        s = site(lower, k)
        ss = (s.conj().T).dot(s)
        L = L + rate * (sp.kron(s, s.conj()) - 0.5 * (sp.kron(ss, eye) + sp.kron(eye, ss.T)))
    L = sp.csr_matrix(L, dtype=np.complex128)
    L.eliminate_zeros()
    L.sort_indices()
    return L


# ---------------------------------------------------------------- Markov
def generator(n, src, dst, rates):
    """A = Q^T, the transposed generator of n states with transitions
    src[k] -> dst[k] at rates[k] (repeated transitions add up): columns sum
    to zero.  Real, CSR with sorted indices."""
    src, dst = np.asarray(src), np.asarray(dst)
    rates = np.asarray(rates, dtype=np.float64)
    out = np.bincount(src, weights=rates, minlength=n)
    every = np.arange(n)
    A = sp.coo_matrix((np.r_[rates, -out], (np.r_[dst, every], np.r_[src, every])),
                      shape=(n, n)).tocsr()
    A.sum_duplicates()
    return A


def tandem(capacity, lam=1.0, mu1=1.5, mu2=1.2):
    """Two M/M/1 queues in tandem, `capacity` places each ((capacity + 1)^2
    states, state i (capacity + 1) + j for i and j customers): arrivals at
    rate lam into the first queue (lost when it is full), service mu1 into
    the second (blocked while that one is full), service mu2 out."""
    side = capacity + 1
    i, j = [a.ravel() for a in np.meshgrid(np.arange(side), np.arange(side), indexing="ij")]
    s = i * side + j
    a, b, c = i < capacity, (i > 0) & (j < capacity), j > 0
    return generator(side * side, np.r_[s[a], s[b], s[c]],
                     np.r_[s[a] + side, s[b] - side + 1, s[c] - 1],
                     np.r_[np.full(a.sum(), lam), np.full(b.sum(), mu1), np.full(c.sum(), mu2)])


def birth_death(n, lam=1.0, mu=1.1, fast=None):
    """A path of n states, birth rate lam (k -> k + 1) and death rate mu
    (k + 1 -> k); `fast`: (state, rate), that state and the next exchanging
    at `rate` besides."""
    k = np.arange(n - 1)
    src, dst = np.r_[k, k + 1], np.r_[k + 1, k]
    rates = np.r_[np.full(n - 1, lam), np.full(n - 1, mu)]
    if fast is not None:
        s, r = fast
        src, dst, rates = np.r_[src, s, s + 1], np.r_[dst, s + 1, s], np.r_[rates, r, r]
    return generator(n, src, dst, rates)


# ---------------------------------------------------------------- helpers
def norm1(a):
    """||A||_1, the largest column sum of |a_ij| (without scipy.sparse's
    matrix-typed sums)."""
    c = sp.coo_matrix(a)
    return np.bincount(c.col, weights=np.abs(c.data), minlength=c.shape[1]).max()
