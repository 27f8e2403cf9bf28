"""The three products from Python: the worked example, edges, exact rounding."""
import numpy as np
import pytest

from conftest import bits, fill, require_tarnex
from product_model import CAP, model_arrays

tarnex = require_tarnex()  # the module under test: NumPy 1.x only

X = np.array([1, 1j, 1 + 1j])
EXPECTED = np.array([3 + 3j, -3, 5 + 2j])

# The worked 3x3 example in each layout: (product, a, ia, ja).
LAYOUTS = {
    "coordinate": (tarnex.zgcoov, [1 + 1j, 2, 3j, -1, 4 - 2j], [1, 1, 2, 3, 3], [1, 3, 2, 1, 3]),
    "compressed row": (tarnex.zgcrsv, [1 + 1j, 2, 3j, -1, 4 - 2j], [1, 3, 4, 6], [1, 3, 2, 1, 3]),
    "compressed column": (tarnex.zgccsv, [1 + 1j, -1, 3j, 2, 4 - 2j], [1, 3, 2, 1, 3], [1, 3, 4, 6]),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_worked_example_overwrites_y(store, layout):
    product, a, ia, ja = LAYOUTS[layout]
    fill(store, a, ia, ja, n=3, nz=5)
    y = np.full(3, 7 - 7j)
    assert product(X, y) is None
    assert np.array_equal(y, EXPECTED)
    y2 = np.zeros(3, complex)
    product(y=y2, x=X)
    assert np.array_equal(y2, EXPECTED)


def test_store_as_loaded_leaves_y_untouched(store):
    for product in (tarnex.zgcoov, tarnex.zgcrsv, tarnex.zgccsv):
        y = np.full(3, 5 + 5j)
        product(X, y)
        assert np.array_equal(y, np.full(3, 5 + 5j))


A5, IA5, JA5 = LAYOUTS["coordinate"][1:]


@pytest.mark.parametrize(
    "case, a, ia, ja, n, nz, y0, expected",
    [
        ("nz = 0 clears y(1..n)", A5, IA5, JA5, 3, 0, [1, 1, 1], [0, 0, 0]),
        ("duplicates are summed", A5 + [1 + 1j], IA5 + [1], JA5 + [1], 3, 6, [0, 0, 0],
         [4 + 4j, -3, 5 + 2j]),
        ("n = 0 clears nothing", A5, IA5, JA5, 0, 5, [10, 10, 10], [13 + 3j, 7, 15 + 2j]),
        ("rows beyond n add on", A5, IA5, JA5, 2, 5, [10, 10, 10], [3 + 3j, -3, 15 + 2j]),
    ],
)
def test_coordinate_edges(store, case, a, ia, ja, n, nz, y0, expected):
    fill(store, a, ia, ja, n=n, nz=nz)
    y = np.array(y0, complex)
    tarnex.zgcoov(X, y)
    assert np.array_equal(y, expected), case


def test_compressed_row_edges(store):
    # an empty row 2, then a stale nz and rows that do not start at 1
    fill(store, [1 + 1j, 2, -1, 4 - 2j], [1, 3, 3, 5], [1, 3, 1, 3], n=3, nz=12345)
    y = np.full(3, 9j)
    tarnex.zgcrsv(X, y)
    assert np.array_equal(y, [3 + 3j, 0, 5 + 2j])
    fill(store, [0, 0, 1 + 1j, 2], [3, 4, 5], [0, 0, 1, 3], n=2)
    y = np.zeros(2, complex)
    tarnex.zgcrsv(X, y)
    assert np.array_equal(y, [1 + 1j, 2 + 2j])


def test_overflow_gives_plain_ieee_results(store):
    fill(store, [1e308 + 1e308j], [1], [1], n=1, nz=1)
    y = np.zeros(1, complex)
    tarnex.zgcoov(np.array([1e308 + 1e308j]), y)
    assert np.isnan(y[0].real) and np.isinf(y[0].imag)


# --- randomized comparison with the model of the products, bit for bit

def random_values(rng, size):
    # wide exponents so that rounding order matters
    mant = rng.standard_normal((size, 2))
    expo = rng.randint(-20, 20, (size, 2))
    v = np.ldexp(mant, expo)
    return v[:, 0] + 1j * v[:, 1]


def random_compressed(rng, n, per_line):
    """Start positions (1-based, offset) and a shuffled inner index with duplicates."""
    counts = rng.randint(0, per_line + 1, n)
    offset = int(rng.randint(1, 20))
    starts = np.concatenate([[offset], offset + np.cumsum(counts)])
    total = int(counts.sum())
    inner = rng.randint(1, n + 1, total + offset)
    return starts, inner, total + offset


# Small orders, and the orders at which the checked copy of the indices
# changes from 16-bit to 32-bit offsets (vectors of 32768 elements and more).
@pytest.mark.parametrize("seed, order, per_line", [(s, None, 5) for s in range(6)] +
                         [(6, 32768, 1), (7, 32769, 1)])
def test_random_matrices_match_plain_reference_bitwise(store, seed, order, per_line):
    rng = np.random.RandomState(seed)
    n = order or int(rng.randint(1, 40))
    x = random_values(rng, n)
    y0 = random_values(rng, n)

    nz = int(rng.randint(0, min(4 * n, CAP)))
    a = random_values(rng, nz)
    ia = rng.randint(1, n + 1, nz)
    ja = rng.randint(1, n + 1, nz)
    fill(store, a, ia, ja, n=n, nz=nz)
    y = y0.copy()
    tarnex.zgcoov(x, y)
    assert np.array_equal(bits(y), bits(model_arrays("zgcoov", a, ia, ja, n, nz, x, y0)))

    starts, inner, used = random_compressed(rng, n, per_line)
    a = random_values(rng, used)
    fill(store, a, starts, inner, n=n)
    y = y0.copy()
    tarnex.zgcrsv(x, y)
    assert np.array_equal(bits(y), bits(model_arrays("zgcrsv", a, starts, inner, n, 0, x, y0)))

    fill(store, a, inner, starts, n=n)
    y = y0.copy()
    tarnex.zgccsv(x, y)
    assert np.array_equal(bits(y), bits(model_arrays("zgccsv", a, inner, starts, n, 0, x, y0)))
