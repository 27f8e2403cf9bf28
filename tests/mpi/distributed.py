"""The distribution of SciPy matrices over PETSc ranks (the test problems
are in tests/cases.py)."""
import numpy as np
import scipy.sparse as sp
from mpi4py import MPI
from petsc4py import PETSc

COMM = PETSc.COMM_WORLD
RANK = COMM.rank
SIZE = COMM.size


def local_sizes(n, layout):
    """Rows per rank: "even" (PETSc's own split), "uneven" (rank r gets a
    share growing with r), "empty-first" (rank 0 gets none when there are
    several ranks)."""
    if layout == "even":
        return [n // SIZE + (r < n % SIZE) for r in range(SIZE)]
    weights = np.arange(1, SIZE + 1, dtype=float) ** 2
    if layout == "empty-first" and SIZE > 1:
        weights[0] = 0.0
    sizes = np.floor(n * weights / weights.sum()).astype(int)
    sizes[-1] += n - sizes.sum()
    return [int(s) for s in sizes]


def to_petsc(m, layout="even", comm=COMM):
    """The rows of the SciPy CSR matrix m owned by this rank, as a PETSc
    AIJ matrix with the given layout."""
    m = sp.csr_matrix(m, dtype=np.complex128)
    m.sort_indices()
    n = m.shape[0]
    sizes = local_sizes(n, layout)
    lo = sum(sizes[:comm.rank])
    hi = lo + sizes[comm.rank]
    block = m[lo:hi]
    A = PETSc.Mat().createAIJ(size=((hi - lo, n), (hi - lo, n)), comm=comm,
                              csr=(block.indptr.astype(PETSc.IntType),
                                   block.indices.astype(PETSc.IntType), block.data))
    A.assemble()
    return A


def vec_like(A, values):
    """A Vec laid out as A's rows holding this rank's part of `values`."""
    v = A.createVecs("right")
    lo, hi = v.getOwnershipRange()
    v.getArray()[:] = values[lo:hi]
    return v


def gathered(v):
    """The whole of v on every rank."""
    local = v.getArray(readonly=True).copy()
    parts = COMM.tompi4py().allgather(local)
    return np.concatenate(parts)


def relative_error(v, ref):
    """||v - ref|| / ||ref|| over all ranks (the same number on each)."""
    lo, hi = v.getOwnershipRange()
    local = v.getArray(readonly=True)
    comm = v.getComm().tompi4py()
    num = comm.allreduce(float(np.sum(np.abs(local - ref[lo:hi]) ** 2)), op=MPI.SUM)
    return float(np.sqrt(num) / np.linalg.norm(ref))


def same_on_all_ranks(value):
    comm = COMM.tompi4py()
    values = comm.allgather(value)
    return all(np.array_equal(values[0], x) for x in values)
