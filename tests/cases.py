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


# ---------------------------------------------------------------- stiff ODEs
# Semi-discrete reaction-diffusion problems y' = f(t, y) on the unit square,
# second-order finite differences on side x side cells (h = 1 / side; grid
# point (i, j) at ((i + 1/2) h, (j + 1/2) h), row i side + j), for the
# integrators.  Each builder returns a StiffProblem.
class StiffProblem(object):
    """y' = fun(t, y), y(0) = y0 on [0, T], with the sparse Jacobian
    jac(t, y) (CSR, the same sparsity at every call: only the reaction's
    diagonals change).  `name` and `side` describe the case, `grid(y)`
    gives the species of y as arrays of shape (side, side)."""

    def __init__(self, name, side, fun, jac, y0, T, species=1):
        self.name, self.side, self.fun, self.jac = name, side, fun, jac
        self.y0, self.T, self.species = y0, T, species
        self.n = y0.size

    def grid(self, y):
        return [part.reshape(self.side, self.side) for part in np.split(np.asarray(y), self.species)]


def _second_difference_1d(side, boundary):
    """The 1-D second difference on `side` cells, unscaled: "neumann" (zero
    flux through the ends: the cell-centred reflection, end diagonals -1)
    or "periodic"."""
    if boundary == "neumann":
        return second_difference(side, dirichlet=False)
    if boundary == "periodic":
        d = second_difference(side).tolil()
        d[0, side - 1] = d[side - 1, 0] = 1.0
        return d.tocsr()
    raise ValueError("boundary must be 'neumann' or 'periodic', not %r" % (boundary,))


def laplacian_2d(side, boundary="neumann"):
    """The 5-point Laplacian on the unit square, side x side cells, scaled
    by 1 / h^2 (h = 1 / side): the Kronecker sum of the 1-D second
    difference with itself.  Real, symmetric, negative semi-definite, CSR."""
    d = _second_difference_1d(side, boundary) * float(side) ** 2
    eye = sp.identity(side, format="csr")
    return (sp.kron(d, eye) + sp.kron(eye, d)).tocsr()


def cell_centres(side):
    """x and y of the cells, arrays of shape (side, side) (x along rows)."""
    c = (np.arange(side) + 0.5) / side
    return np.meshgrid(c, c, indexing="ij")


class _VaryingDiagonals(object):
    """J = base + the diagonals of some blocks, refilled at each call on one
    CSR pattern (no sparse sum per call): blocks are (row, column) offsets
    of m x m blocks whose diagonals carry the values passed."""

    def __init__(self, base, blocks, m):
        base = sp.csr_matrix(base)
        k = np.arange(m)
        rows = np.concatenate([r + k for r, c in blocks])
        cols = np.concatenate([c + k for r, c in blocks])
        pattern = sp.coo_matrix(base)
        full = sp.coo_matrix((np.r_[pattern.data, np.zeros(rows.size)],
                              (np.r_[pattern.row, rows], np.r_[pattern.col, cols])),
                             shape=base.shape).tocsr()
        full.sum_duplicates()
        full.sort_indices()
        self.indptr, self.indices, self.data = full.indptr, full.indices, full.data
        self.shape = base.shape
        ncol = base.shape[1]
        keys = np.repeat(np.arange(base.shape[0], dtype=np.int64), np.diff(full.indptr)) * ncol + full.indices
        self.where = [np.searchsorted(keys, (r + k).astype(np.int64) * ncol + c + k) for r, c in blocks]

    def __call__(self, *values):
        data = self.data.copy()
        for where, v in zip(self.where, values):
            data[where] += v
        return sp.csr_matrix((data, self.indices, self.indptr), shape=self.shape)


def allen_cahn(side, alpha=0.1, T=0.1, boundary="neumann"):
    """The Allen-Cahn equation u_t = alpha Laplacian(u) + u - u^3 on the
    unit square (n = side^2), from u0 = 0.4 + 0.1 (x + y) + 0.1 sin(10 x)
    sin(20 y), to T.  ||alpha L|| = 8 alpha side^2: about 5e4 at side 256,
    8e5 at 1024."""
    lap = alpha * laplacian_2d(side, boundary)
    x, y = cell_centres(side)
    u0 = (0.4 + 0.1 * (x + y) + 0.1 * np.sin(10 * x) * np.sin(20 * y)).ravel()
    jac_of = _VaryingDiagonals(lap, [(0, 0)], side * side)

    def fun(t, u):
        return lap.dot(u) + u - u ** 3

    def jac(t, u):
        return jac_of(1.0 - 3.0 * u ** 2)

    return StiffProblem("allen-cahn", side, fun, jac, u0, T)


def brusselator(side, alpha=2e-3, a=1.0, b=3.4, T=1.0):
    """The Brusselator, two species: u_t = a + u^2 v - (b + 1) u +
    alpha Laplacian(u), v_t = b u - u^2 v + alpha Laplacian(v) on the unit
    square with zero flux (n = 2 side^2, y = [u, v]), from
    u0 = 22 y (1 - y)^1.5, v0 = 27 x (1 - x)^1.5, to T.  ||alpha L|| =
    8 alpha side^2: about 1e3 at side 256."""
    m = side * side
    lap = alpha * laplacian_2d(side, "neumann")
    x, y = cell_centres(side)
    y0 = np.r_[(22 * y * (1 - y) ** 1.5).ravel(), (27 * x * (1 - x) ** 1.5).ravel()]
    jac_of = _VaryingDiagonals(sp.block_diag([lap, lap], format="csr"),
                               [(0, 0), (0, m), (m, 0), (m, m)], m)

    def fun(t, w):
        u, v = w[:m], w[m:]
        uuv = u * u * v
        return np.r_[lap.dot(u) + a + uuv - (b + 1) * u, lap.dot(v) + b * u - uuv]

    def jac(t, w):
        u, v = w[:m], w[m:]
        uu, uv2 = u * u, 2 * u * v
        return jac_of(uv2 - (b + 1), uu, b - uv2, -uu)

    return StiffProblem("brusselator", side, fun, jac, y0, T, species=2)


def advection_diffusion_reaction(side, eps=0.01, velocity=-10.0, gamma=100.0, T=0.1):
    """u_t = eps Laplacian(u) - velocity (u_x + u_y) + gamma u (u - 1/2)(1 - u)
    on the unit square with zero flux (n = side^2), central differences for
    the advection (not normal: cell Peclet |velocity| h / (2 eps) = 1.95 at
    side 256), from u0 = 256 (x y (1 - x)(1 - y))^2 + 0.3, to T."""
    h = 1.0 / side
    ones = np.ones(side - 1)
    grad = sp.diags([-ones, ones], [-1, 1]).tolil()
    grad[0, 0], grad[side - 1, side - 1] = -1.0, 1.0  # reflected ghost cells
    grad = grad.tocsr() / (2 * h)
    eye = sp.identity(side, format="csr")
    op = (eps * laplacian_2d(side, "neumann") - velocity * (sp.kron(grad, eye) + sp.kron(eye, grad))).tocsr()
    x, y = cell_centres(side)
    u0 = (256 * (x * y * (1 - x) * (1 - y)) ** 2 + 0.3).ravel()
    jac_of = _VaryingDiagonals(op, [(0, 0)], side * side)

    def fun(t, u):
        return op.dot(u) + gamma * u * (u - 0.5) * (1 - u)

    def jac(t, u):
        return jac_of(gamma * (-3 * u ** 2 + 3 * u - 0.5))

    return StiffProblem("advection-diffusion-reaction", side, fun, jac, u0, T)


STIFF_PROBLEMS = {"allen-cahn": allen_cahn, "brusselator": brusselator,
                  "advection-diffusion-reaction": advection_diffusion_reaction}


# ---------------------------------------------------------------- helpers
def norm1(a):
    """||A||_1, the largest column sum of |a_ij| (without scipy.sparse's
    matrix-typed sums)."""
    c = sp.coo_matrix(a)
    return np.bincount(c.col, weights=np.abs(c.data), minlength=c.shape[1]).max()
