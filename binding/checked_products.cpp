/*
 * Multiplies the matrix in the shared store cmat_ by x, with checked_product picking one loop per
 * storage layout. The loops take 1-based positions and indices from the store, test them through
 * once and within, and only then use them as 0-based subscripts. A false return can leave y partly
 * written, so its contents count only after true.
 */
#include "binding/checked_products.h"

#include "sparse/store.h"

namespace tarnex::binding {

namespace {

using std::int64_t;
using tarnex::sparse::capacity;

// One read of a member that another thread may be rewriting: the compiler
// must neither repeat nor drop it, so the value checked is the value used.
inline int once(const int& member) { return *static_cast<const volatile int*>(&member); }

// 1 <= v <= length in one unsigned comparison (v - 1 wraps for v < 1).
bool within(int v, int64_t length) {
    // Widening before the subtraction keeps INT_MIN - 1 from overflowing. With length 5, v = 5
    // gives 4 and passes, while v = 0 wraps to 2^64 - 1 and fails.
    return static_cast<std::uint64_t>(static_cast<int64_t>(v) - 1) <
           static_cast<std::uint64_t>(length);
}

bool coordinate(const zcomplex* x, int64_t xlen, zcomplex* y, int64_t ylen) {
    const auto& s = cmat_;
    const int n = once(s.n), nz = once(s.nz);
    // A negative n or nz passes here and simply makes its loop run zero times.
    if (n > ylen || nz > capacity) return false;
    for (int i = 0; i < n; ++i) y[i] = {0.0, 0.0};
    for (int k = 0; k < nz; ++k) {
        const int r = once(s.ia[k]), c = once(s.ja[k]);
        if (!within(r, ylen) || !within(c, xlen)) return false;
        zmuladd(y[r - 1], s.a[k], x[c - 1]);
    }
    return true;
}

bool compressed_row(const zcomplex* x, int64_t xlen, zcomplex* y, int64_t ylen) {
    const auto& s = cmat_;
    const int n = once(s.n);
    if (n <= 0) return true;
    // Row i also reads ia[i + 1], so n rows need n + 1 positions.
    if (n > capacity - 1 || n > ylen) return false;
    for (int i = 0; i < n; ++i) {
        const int64_t first = once(s.ia[i]), next = once(s.ia[i + 1]);
        zcomplex sum{0.0, 0.0};
        // An empty row skips the range test because its loop reads nothing; first = 3, next = 6
        // visits k = 2, 3, 4.
        if (next > first && (first < 1 || next - 1 > capacity)) return false;
        for (int64_t k = first - 1; k < next - 1; ++k) {
            const int c = once(s.ja[k]);
            if (!within(c, xlen)) return false;
            zmuladd(sum, s.a[k], x[c - 1]);
        }
        y[i] = sum;
    }
    return true;
}

bool compressed_column(const zcomplex* x, int64_t xlen, zcomplex* y, int64_t ylen) {
    const auto& s = cmat_;
    const int n = once(s.n);
    if (n <= 0) return true;
    // x is subscripted by the column number itself, so n must fit xlen too.
    if (n > capacity - 1 || n > ylen || n > xlen) return false;
    for (int i = 0; i < n; ++i) y[i] = {0.0, 0.0};
    for (int j = 0; j < n; ++j) {
        const zcomplex xj = x[j];
        const int64_t first = once(s.ja[j]), next = once(s.ja[j + 1]);
        if (next > first && (first < 1 || next - 1 > capacity)) return false;
        for (int64_t k = first - 1; k < next - 1; ++k) {
            const int r = once(s.ia[k]);
            if (!within(r, ylen)) return false;
            zmuladd(y[r - 1], s.a[k], xj);
        }
    }
    return true;
}

}  // namespace

bool checked_product(Layout layout, const zcomplex* x, int64_t xlen, zcomplex* y, int64_t ylen) {
    switch (layout) {
        case Layout::coordinate:
            return coordinate(x, xlen, y, ylen);
        case Layout::compressed_row:
            return compressed_row(x, xlen, y, ylen);
        case Layout::compressed_column:
            return compressed_column(x, xlen, y, ylen);
    }
    return false;
}

}  // namespace tarnex::binding
