"""Distributed tests: run on every rank under mpiexec (scripts/test-mpi.sh),
or on one process.  Each test module skips itself where petsc4py or mpi4py
is not importable.

Every rank runs every test in the same order, so the collective calls line
up; checks compare numbers reduced over all ranks, so that every rank
passes or fails a test together.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if not os.environ.get("TARNEX_TEST_INSTALLED"):
    sys.path.insert(0, ROOT)
    sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# the test problems shared with tests/python and bench/ (tests/cases.py)
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pytest_report_header(config):
    try:
        from mpi4py import MPI
    except ImportError:
        return "tests/mpi: mpi4py not importable"
    return "tests/mpi: rank %d of %d" % (MPI.COMM_WORLD.rank, MPI.COMM_WORLD.size)
