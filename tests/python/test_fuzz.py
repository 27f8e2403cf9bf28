"""Randomised calls of the three products: whatever the store holds and
whatever x and y are, a call computes the product exactly (when y was handed
over), or raises tarnex.error, or passes NumPy's conversion error on; it never
crashes, never changes the store, writes nothing outside y, and leaves y as
it was when it fails.  fuzzcases.py draws the cases and predicts each one."""
import pytest

from conftest import require_tarnex

require_tarnex()  # the module under test: NumPy 1.x only
hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import fuzzcases  # noqa: E402
from fuzzcases import HypothesisSource, make_case, run_case, store_is_zero  # noqa: E402


# (older hypothesis releases, the last for CPython 2.7, lack some checks)
UNCHECKED = [getattr(HealthCheck, name) for name in
             ("too_slow", "data_too_large", "function_scoped_fixture")
             if hasattr(HealthCheck, name)]


@settings(max_examples=300, deadline=None, suppress_health_check=UNCHECKED)
@given(data=st.data())
def test_any_store_any_arguments(store, data):
    case = make_case(HypothesisSource(data, st))
    run_case(case, store)
    assert store_is_zero(store)


def test_model_follows_the_worked_example(store):
    # the model itself, on the 3x3 example in each layout: it must agree with
    # the known product before its verdicts on random cases mean anything
    x = [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]
    want = [[3.0, 3.0], [-3.0, 0.0], [5.0, 2.0]]
    s = fuzzcases.Store()
    s.n, s.nz = 3, 5
    s.a = dict(enumerate([1 + 1j, 2, 3j, -1, 4 - 2j], 1))
    s.ia = dict(enumerate([1, 1, 2, 3, 3], 1))
    s.ja = dict(enumerate([1, 3, 2, 1, 3], 1))
    y = [[9.0, 9.0] for _ in range(3)]
    fuzzcases.model_product("zgcoov", s, x, y)
    assert y == want
    s.ia = dict(enumerate([1, 3, 4, 6], 1))
    y = [[9.0, 9.0] for _ in range(3)]
    fuzzcases.model_product("zgcrsv", s, x, y)
    assert y == want
    s.a = dict(enumerate([1 + 1j, -1, 3j, 2, 4 - 2j], 1))
    s.ia = dict(enumerate([1, 3, 2, 1, 3], 1))
    s.ja = dict(enumerate([1, 3, 4, 6], 1))
    y = [[9.0, 9.0] for _ in range(3)]
    fuzzcases.model_product("zgccsv", s, x, y)
    assert y == want
    s.ia[5] = 4
    with pytest.raises(fuzzcases.OutOfBounds):
        fuzzcases.model_product("zgccsv", s, x, [[0.0, 0.0] for _ in range(3)])
