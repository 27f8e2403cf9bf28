#include "binding/product_plan.h"

#include <algorithm>
#include <cstring>

#include "tarnex/sparse.h"

namespace tarnex::binding {

namespace {

using sparse::capacity;
using sparse::Plan;
using std::int64_t;
using std::uint32_t;

// The private copies of one call.  Static, so a call allocates nothing;
// the interpreter lock, held from the plan to the end of the product,
// serialises their users.
struct Buffers {
    Plan plan;
    int first[capacity];          // start positions of the lines, as read
    int last[capacity];           // the lines' ends, when the starts decrease somewhere
    int raw_rows[capacity];       // indices as read, on the precise path
    int raw_cols[capacity];
    uint32_t offsets_a[capacity];  // checked offsets: inner, or the coordinate rows
    uint32_t offsets_b[capacity];  // the coordinate columns
    std::uint16_t offsets16_a[capacity];  // the same in 16 bits
    std::uint16_t offsets16_b[capacity];
};
Buffers buffers;
// Start and end positions of lines that are all empty.
int empty_lines[capacity];

// One read of a member that another thread may be rewriting.
int once(const int& member) { return *static_cast<const volatile int*>(&member); }

// The values a store member holds now, each read once, into `out`.
void copy_raw(const int* member, int count, int* out) {
    std::memcpy(out, member, sizeof(int) * static_cast<std::size_t>(std::max(count, 0)));
}

bool within(int v, int64_t length) { return v >= 1 && v <= length; }

// Offsets of index[0..count) into `length` elements, written at position
// `at` of the first (which = 0) or second offset buffer, in the width of
// the plan.  True when every index lies in 1..length.
bool copy_offsets(const Plan& plan, int which, const int* index, int at, int count,
                  int64_t length) {
    const auto& kernels = sparse::host_product_kernels();
    if (plan.narrow)
        return kernels.copy_offsets16(
            index, count, length, (which == 0 ? buffers.offsets16_a : buffers.offsets16_b) + at);
    return kernels.copy_offsets(index, count, length,
                                (which == 0 ? buffers.offsets_a : buffers.offsets_b) + at);
}

// Points the plan at the offset buffers of its width.
void use_offsets(Plan& plan) {
    if (plan.narrow) {
        plan.inner16 = plan.rows16 = buffers.offsets16_a;
        plan.cols16 = buffers.offsets16_b;
    } else {
        plan.inner = plan.rows = buffers.offsets_a;
        plan.cols = buffers.offsets_b;
    }
}

// A check failed: raise `error` with the formatted message.
template <typename... Args>
const Plan* refuse(PyObject* error, const char* format, Args... args) {
    PyErr_Format(error, format, args...);
    return nullptr;
}

const Plan* index_outside(PyObject* error, const char* routine, const char* member, int k, int v,
                          const char* vector, int64_t length) {
    return refuse(error, "%s: %s(%d) = %d lies outside %s(1..%lld)", routine, member, k, v,
                  vector, static_cast<long long>(length));
}

// ---------------------------------------------------------------- coordinate

const Plan* coordinate(const char* routine, int64_t xlen, int64_t ylen, PyObject* error) {
    const int n = once(cmat_.n), nz = once(cmat_.nz);
    if (n > ylen)
        return refuse(error, "%s: n = %d exceeds the length %lld of y", routine, n,
                      static_cast<long long>(ylen));
    if (nz > capacity)
        return refuse(error, "%s: nz = %d exceeds the store's capacity of %d entries", routine,
                      nz, capacity);
    const int count = std::max(nz, 0);
    Plan& plan = buffers.plan;
    plan = Plan{};
    plan.n = n;
    plan.nz = count;
    plan.narrow = xlen <= sparse::narrow_length && ylen <= sparse::narrow_length;
    use_offsets(plan);
    if (copy_offsets(plan, 0, cmat_.ia, 0, count, ylen) &&
        copy_offsets(plan, 1, cmat_.ja, 0, count, xlen))
        return &plan;

    // Something is out of range: read the indices once more, name the first
    // bad one, or go on with these values if they are all in range now.
    copy_raw(cmat_.ia, count, buffers.raw_rows);
    copy_raw(cmat_.ja, count, buffers.raw_cols);
    for (int k = 0; k < count; ++k) {
        if (!within(buffers.raw_rows[k], ylen))
            return index_outside(error, routine, "ia", k + 1, buffers.raw_rows[k], "y", ylen);
        if (!within(buffers.raw_cols[k], xlen))
            return index_outside(error, routine, "ja", k + 1, buffers.raw_cols[k], "x", xlen);
    }
    copy_offsets(plan, 0, buffers.raw_rows, 0, count, ylen);
    copy_offsets(plan, 1, buffers.raw_cols, 0, count, xlen);
    return &plan;
}

// ---------------------------------------------------------------- compressed

// The members of a compressed layout and their names in messages.
struct Lines {
    const int* starts;      // ia (rows) or ja (columns): n+1 start positions
    const char* starts_name;
    const char* line;       // "row" or "column"
    const int* inner;       // ja or ia: the index of each stored entry
    const char* inner_name;
    const char* vector;     // what the inner indices point into: "x" or "y"
    int64_t inner_length;
};

// The starts decrease somewhere (or a fast check failed): each line on its
// own.  `first` holds the n+1 starts as read.  Lines are checked in order,
// each one's start, end and indices before the next line's, so the message
// names the first fault in that order.
const Plan* lines_one_by_one(const char* routine, const Lines& m, int n, PyObject* error) {
    Plan& plan = buffers.plan;
    int* first = buffers.first;
    int* last = buffers.last;
    // The positions the non-empty lines with valid bounds cover.
    int64_t lo = capacity, hi = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t f = first[i], next = first[i + 1];
        if (next <= f || f < 1 || next - 1 > capacity) continue;
        lo = std::min(lo, f - 1);
        hi = std::max(hi, next - 1);
    }
    int* raw = buffers.raw_rows;
    if (hi > lo) copy_raw(m.inner + lo, static_cast<int>(hi - lo), raw + lo);
    for (int i = 0; i < n; ++i) {
        const int f = first[i], next = first[i + 1];
        if (next <= f) {
            first[i] = last[i] = 0;  // empty: its start may lie anywhere
            continue;
        }
        if (f < 1)
            return refuse(error, "%s: %s(%d) = %d starts %s %d outside the store's positions 1..%d",
                          routine, m.starts_name, i + 1, f, m.line, i + 1, capacity);
        if (static_cast<int64_t>(next) - 1 > capacity)
            return refuse(error, "%s: %s(%d) = %d ends %s %d outside the store's positions 1..%d",
                          routine, m.starts_name, i + 2, next, m.line, i + 1, capacity);
        for (int k = f - 1; k < next - 1; ++k)
            if (!within(raw[k], m.inner_length))
                return index_outside(error, routine, m.inner_name, k + 1, raw[k], m.vector,
                                     m.inner_length);
        last[i] = next;  // first[i] stays f; first[i+1] is read before it is changed
    }
    // Positions no line covers may hold anything; their offsets are never read.
    if (hi > lo)
        copy_offsets(plan, 0, raw + lo, static_cast<int>(lo), static_cast<int>(hi - lo),
                     m.inner_length);
    plan.begin = first;
    plan.end = last;
    return &plan;
}

const Plan* compressed(const char* routine, const Lines& m, int64_t xlen, int64_t ylen,
                       bool reads_x_by_position, PyObject* error) {
    const auto& kernels = sparse::host_product_kernels();
    const int n = once(cmat_.n);
    Plan& plan = buffers.plan;
    plan = Plan{};
    if (n <= 0) return &plan;  // nothing is read or written
    if (n > capacity - 1)
        return refuse(error,
                      "%s: n = %d leaves no room for %s(n+1) in the store (n must be at most %d)",
                      routine, n, m.starts_name, capacity - 1);
    if (n > ylen)
        return refuse(error, "%s: n = %d exceeds the length %lld of y", routine, n,
                      static_cast<long long>(ylen));
    if (reads_x_by_position && n > xlen)
        return refuse(error, "%s: n = %d exceeds the length %lld of x", routine, n,
                      static_cast<long long>(xlen));
    plan.n = n;
    plan.narrow = m.inner_length <= sparse::narrow_length;
    use_offsets(plan);
    int* first = buffers.first;
    copy_raw(m.starts, n + 1, first);
    if (kernels.nondecreasing(first, n)) {
        // The common case: the lines follow one another over one run of
        // positions, first[0] .. first[n]-1, and each line ends where the
        // next begins.
        const int lo = first[0], next = first[n];
        if (next <= lo) {
            plan.begin = plan.end = empty_lines;
            return &plan;
        }
        if (lo >= 1 && static_cast<int64_t>(next) - 1 <= capacity &&
            copy_offsets(plan, 0, m.inner + (lo - 1), lo - 1, next - lo, m.inner_length)) {
            plan.begin = first;
            plan.end = first + 1;
            return &plan;
        }
    }
    return lines_one_by_one(routine, m, n, error);
}

}  // namespace

const Plan* plan_product(Layout layout, const char* routine, int64_t xlen, int64_t ylen,
                         PyObject* error) {
    switch (layout) {
        case Layout::coordinate:
            return coordinate(routine, xlen, ylen, error);
        case Layout::compressed_row:
            return compressed(routine, Lines{cmat_.ia, "ia", "row", cmat_.ja, "ja", "x", xlen},
                              xlen, ylen, false, error);
        case Layout::compressed_column:
            return compressed(routine,
                              Lines{cmat_.ja, "ja", "column", cmat_.ia, "ia", "y", ylen}, xlen,
                              ylen, true, error);
    }
    // A layout this code does not know reads nothing.
    PyErr_Format(error, "%s: unknown store layout", routine);
    return nullptr;
}

void run_plan(Layout layout, const Plan& plan, const double* x, double* y) {
    const auto& kernels = sparse::host_product_kernels();
    const double* a = reinterpret_cast<const double*>(cmat_.a);
    switch (layout) {
        case Layout::coordinate:
            kernels.coordinate_plan(plan, a, x, y);
            return;
        case Layout::compressed_row:
            kernels.compressed_row_plan(plan, a, x, y);
            return;
        case Layout::compressed_column:
            kernels.compressed_column_plan(plan, a, x, y);
            return;
    }
}

}  // namespace tarnex::binding
