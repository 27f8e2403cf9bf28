"""BLAS on one thread during a run, restored after it; the same bits for
every number of workers."""
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import tarnex_tools as tt
from tarnex_tools import _threads

LIBRARIES = _threads.openblas_libraries()
needs_openblas = pytest.mark.skipif(not LIBRARIES, reason="no OpenBLAS loaded in this process")


@pytest.fixture
def three_threads():
    """Every loaded OpenBLAS set to 3 threads, as before afterwards."""
    before = [get() for get, _ in LIBRARIES]
    for _, put in LIBRARIES:
        put(3)
    yield
    for (_, put), count in zip(LIBRARIES, before):
        put(count)


def counts():
    return [get() for get, _ in LIBRARIES]


def chain(n=400):
    main = -np.r_[1.0, 2.0 * np.ones(n - 2), 1.0]
    return sp.diags([np.ones(n - 1), main, np.ones(n - 1)], [-1, 0, 1], format="csr")


CASES = {
    "krylov": (lambda: chain(), lambda n: np.linspace(-1.0, 1.0, n), -3j),
    "markov": (lambda: chain(), lambda n: np.eye(1, n).ravel(), 3.0),
}


@needs_openblas
@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("fails", [False, True])
def test_a_run_uses_one_blas_thread_and_restores_the_counts(three_threads, case, fails):
    make, start, t = CASES[case]
    A = make()
    P = tt.Propagator(A)
    seen = []

    def callback(*args):
        seen.append(counts())
        if fails:
            raise KeyboardInterrupt

    if fails:
        with pytest.raises(KeyboardInterrupt):
            P(start(A.shape[0]), t, callback=callback)
    else:
        P(start(A.shape[0]), t, callback=callback)
    assert seen and all(c == [1] * len(LIBRARIES) for c in seen)
    assert counts() == [3] * len(LIBRARIES)


@needs_openblas
def test_overlapping_runs_restore_only_when_the_last_ends(three_threads):
    inside, leave = threading.Event(), threading.Event()

    def other():
        with _threads.single_blas_thread():
            inside.set()
            leave.wait(30)

    worker = threading.Thread(target=other)
    with _threads.single_blas_thread():
        worker.start()
        assert inside.wait(30)
    assert counts() == [1] * len(LIBRARIES)  # the other run still holds the limit
    leave.set()
    worker.join(30)
    assert counts() == [3] * len(LIBRARIES)


@pytest.mark.parametrize("hermitian", [True, False])
def test_the_same_bits_for_every_workers(hermitian):
    # Long enough that products and vector operations split over threads.
    n = 1 << 17
    A = chain(n).astype(np.complex128)
    if not hermitian:
        A = A + sp.diags(0.3j * np.ones(n - 1), 1)
    v = np.exp(1j * np.linspace(0.0, 9.0, n)) / np.sqrt(n)
    results = [tt.Propagator(A, workers=w)(v, -0.5j) for w in (1, 2, 3, -1)]
    for r in results[1:]:
        assert r.tobytes() == results[0].tobytes()
