"""Repeated calls hold on to nothing: for every conversion path, every error
path and the store's attribute object, a few thousand calls leave the live
objects, the allocated blocks, the traced memory and the resident size where
they were (tests/checks/leak_check.py runs the same paths 100,000 times each)."""
import ctypes

import pytest

from conftest import require_tarnex

require_tarnex()  # the module under test: NumPy 1.x only
import leakpaths  # noqa: E402
from leakpaths import PATHS, measure, tracemalloc  # noqa: E402

COUNT = 2000
SANITIZED = leakpaths.sanitized()


def traced_measure(*args, **kwargs):
    """measure(), with memory tracing on where the interpreter has it."""
    if tracemalloc is None:
        return measure(*args, **kwargs)
    tracemalloc.start()
    try:
        return measure(*args, **kwargs)
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("name, setup, run, raises", PATHS, ids=[p[0] for p in PATHS])
def test_repeated_calls_hold_nothing(store, name, setup, run, raises):
    growth = traced_measure(setup, run, raises, COUNT)
    # A leak of one object or one buffer per call shows as COUNT of them;
    # the tolerances leave room for caches that fill once.
    assert growth["objects"] <= 20, growth
    if "blocks" in growth:
        assert growth["blocks"] <= COUNT // 20, growth
    if "refs" in growth:
        assert growth["refs"] <= COUNT // 20, growth
    if "traced" in growth:
        assert growth["traced"] <= 4 * COUNT + 4096, growth
    if not SANITIZED:
        assert growth["rss"] <= 2 * 1024 * 1024, growth


def test_meter_sees_a_leak(store):
    # the meter itself: 64 MB kept in 128 KB arrays must show in every
    # reading (far more than the freed memory earlier tests may leave for
    # reuse)
    kept = []
    count = 500
    # Freed memory that earlier tests left inside the heap would take the
    # arrays without the resident size growing: glibc hands it back first.
    trim = getattr(ctypes.CDLL(None), "malloc_trim", None)
    if trim is not None:
        trim(0)
    growth = traced_measure(lambda: None,
                            lambda: kept.append(leakpaths.np.ones(8192, complex)), None,
                            count, warmup=0)
    assert growth["rss"] >= count * 8192 * 16 // 2, growth
    assert growth.get("blocks", count) >= count, growth
    if "traced" in growth:
        assert growth["traced"] >= count * 8192 * 16, growth
