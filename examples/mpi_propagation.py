"""A wave packet on a 2-D lattice propagated over MPI ranks with PETSc.

Each rank assembles only its own rows of the lattice Hamiltonian H (hopping
-1, a magnetic flux of 0.1 quantum per plaquette) into a distributed PETSc
matrix, and its own entries of a Gaussian wave packet psi(0).  One call of
tarnex_tools.expm_multiply on every rank gives psi(t) = exp(-i t H) psi(0)
at five times, as PETSc vectors laid out as psi(0).  The callback runs on
rank 0.  Rank 0 prints the norms (kept at 1) and the packet's mean position.

Usage: mpiexec -n <ranks> <python with petsc4py and tarnex_tools> examples/mpi_propagation.py [side]
"""
import sys

import numpy as np
from petsc4py import PETSc

import tarnex_tools as tt

side = int(sys.argv[1]) if len(sys.argv) > 1 else 200
n = side * side
comm = PETSc.COMM_WORLD

H = PETSc.Mat().createAIJ([n, n], nnz=5, comm=comm)  # PETSc's default row split
lo, hi = H.getOwnershipRange()
for i in range(lo, hi):
    x, y = divmod(i, side)
    if x > 0:
        H.setValue(i, i - side, -1.0)
    if x < side - 1:
        H.setValue(i, i + side, -1.0)
    if y > 0:
        H.setValue(i, i - 1, -np.exp(-2j * np.pi * 0.1 * x))
    if y < side - 1:
        H.setValue(i, i + 1, -np.exp(2j * np.pi * 0.1 * x))
H.assemble()

psi0 = H.createVecs("right")  # laid out as H's rows
rows = np.arange(lo, hi)
xs, ys = rows // side, rows % side
packet = np.exp(-((xs - side / 3) ** 2 + (ys - side / 2) ** 2) / (side / 10) ** 2 + 1j * xs)
psi0.getArray()[:] = packet
psi0.scale(1.0 / psi0.norm())

times = np.linspace(0.0, side / 10.0, 5)
states = tt.expm_multiply(H, psi0, -1j * times,
                          callback=lambda step, t: print("step %d reached |t| = %.3f" % (step, abs(t))))
for t, psi in zip(times, states):
    weight = np.abs(psi.getArray(readonly=True)) ** 2
    # (collective calls: every rank makes them)
    mean_x = comm.tompi4py().allreduce(float(weight @ xs))
    norm = psi.norm()
    if comm.rank == 0:
        print("t = %5.2f  |psi| = %.15f  <x> = %7.3f" % (t, norm, mean_x))
