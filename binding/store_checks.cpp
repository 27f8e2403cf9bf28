#include "binding/store_checks.h"

#include "sparse/store.h"

namespace tarnex::binding {

namespace {

using tarnex::sparse::capacity;
using std::int64_t;

// A check failed: raise `error` with the formatted message.
template <typename... Args>
bool refuse(PyObject* error, const char* format, Args... args) {
    PyErr_Format(error, format, args...);
    return false;
}

// One index array of the store, read as row or column indices.
struct IndexCheck {
    const int* index;      // ia or ja
    const char* member;    // "ia" or "ja"
    const char* vector;    // "x" or "y"
    int64_t length;        // elements of that vector
};

// Smallest and largest of v[0..count).  The loop vectorises; the slow paths
// below run only when a scan finds something out of range, to name it.
struct Range {
    int lo;
    int hi;
};
__attribute__((target_clones("avx2", "default"))) Range scan(const int* v, int count) {
    int lo = v[0], hi = v[0];
    for (int k = 1; k < count; ++k) {
        lo = v[k] < lo ? v[k] : lo;
        hi = v[k] > hi ? v[k] : hi;
    }
    return {lo, hi};
}

bool within(const int* v, int count, int64_t length) {
    if (count <= 0) return true;
    const Range r = scan(v, count);
    return r.lo >= 1 && r.hi <= length;
}

// True when starts[0..n] never decreases, so that the lines together occupy
// exactly the positions starts[0] .. starts[n]-1.
__attribute__((target_clones("avx2", "default"))) bool nondecreasing(const int* starts, int n) {
    bool ok = true;
    for (int i = 0; i < n; ++i) ok &= starts[i + 1] >= starts[i];
    return ok;
}

// index(k), for the 1-based position k, must lie in 1..length.
bool index_in_vector(const char* routine, const IndexCheck& c, int k, PyObject* error) {
    const int v = c.index[k - 1];
    if (v >= 1 && v <= c.length) return true;
    return refuse(error, "%s: %s(%d) = %d lies outside %s(1..%lld)", routine, c.member, k, v,
                  c.vector, static_cast<long long>(c.length));
}

bool coordinate(const char* routine, int64_t xlen, int64_t ylen, PyObject* error) {
    const auto& s = cmat_;
    if (s.n > ylen)
        return refuse(error, "%s: n = %d exceeds the length %lld of y", routine, s.n,
                      static_cast<long long>(ylen));
    if (s.nz > capacity)
        return refuse(error, "%s: nz = %d exceeds the store's capacity of %d entries", routine,
                      s.nz, capacity);
    if (within(s.ia, s.nz, ylen) && within(s.ja, s.nz, xlen)) return true;
    const IndexCheck rows{s.ia, "ia", "y", ylen};
    const IndexCheck cols{s.ja, "ja", "x", xlen};
    for (int k = 1; k <= s.nz; ++k) {
        if (!index_in_vector(routine, rows, k, error)) return false;
        if (!index_in_vector(routine, cols, k, error)) return false;
    }
    return true;
}

// The compressed layouts: `starts` holds the n+1 start positions of the
// rows (columns), `inner` the index of each stored entry into `inner_len`.
bool compressed(const char* routine, const int* starts, const char* starts_name,
                const char* line, const IndexCheck& inner, int64_t xlen, int64_t ylen,
                bool reads_x_by_position, PyObject* error) {
    const int n = cmat_.n;
    if (n <= 0) return true;
    if (n > capacity - 1)
        return refuse(error,
                      "%s: n = %d leaves no room for %s(n+1) in the store (n must be at most %d)",
                      routine, n, starts_name, capacity - 1);
    if (n > ylen)
        return refuse(error, "%s: n = %d exceeds the length %lld of y", routine, n,
                      static_cast<long long>(ylen));
    if (reads_x_by_position && n > xlen)
        return refuse(error, "%s: n = %d exceeds the length %lld of x", routine, n,
                      static_cast<long long>(xlen));
    if (nondecreasing(starts, n)) {
        // The common case: one contiguous run of positions, checked at once.
        const int first = starts[0], next = starts[n];
        if (next <= first) return true;
        if (first >= 1 && static_cast<int64_t>(next) - 1 <= capacity &&
            within(inner.index + first - 1, next - first, inner.length))
            return true;
    }
    for (int i = 1; i <= n; ++i) {
        const int first = starts[i - 1];
        const int next = starts[i];
        if (next <= first) continue;  // empty: its start may lie anywhere
        if (first < 1)
            return refuse(error, "%s: %s(%d) = %d starts %s %d outside the store's positions 1..%d",
                          routine, starts_name, i, first, line, i, capacity);
        if (static_cast<int64_t>(next) - 1 > capacity)
            return refuse(error, "%s: %s(%d) = %d ends %s %d outside the store's positions 1..%d",
                          routine, starts_name, i + 1, next, line, i, capacity);
        for (int k = first; k < next; ++k)
            if (!index_in_vector(routine, inner, k, error)) return false;
    }
    return true;
}

}  // namespace

bool check_store(Layout layout, const char* routine, int64_t xlen, int64_t ylen, PyObject* error) {
    const auto& s = cmat_;
    switch (layout) {
        case Layout::coordinate:
            return coordinate(routine, xlen, ylen, error);
        case Layout::compressed_row:
            return compressed(routine, s.ia, "ia", "row", IndexCheck{s.ja, "ja", "x", xlen}, xlen,
                              ylen, false, error);
        case Layout::compressed_column:
            return compressed(routine, s.ja, "ja", "column", IndexCheck{s.ia, "ia", "y", ylen},
                              xlen, ylen, true, error);
    }
    return true;
}

}  // namespace tarnex::binding
