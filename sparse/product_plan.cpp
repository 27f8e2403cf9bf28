#include "sparse/product_plan.h"

#include <algorithm>
#include <cstring>

#include "tarnex/sparse.h"

namespace tarnex::sparse {

namespace {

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
bool copy_offsets(const ProductKernels& kernels, const Plan& plan, int which, const int* index,
                  int at, int count, int64_t length) {
    if (plan.narrow)
        return kernels.copy_offsets16(
            index, count, length, (which == 0 ? buffers.offsets16_a : buffers.offsets16_b) + at);
    return kernels.copy_offsets(index, count, length,
                                (which == 0 ? buffers.offsets_a : buffers.offsets_b) + at);
}

// A fresh plan in the buffers, its offsets in the buffers of its width.
Plan& new_plan(bool narrow) {
    Plan& plan = buffers.plan;
    plan = Plan{};
    plan.narrow = narrow;
    plan.wide = {buffers.offsets_a, buffers.offsets_a, buffers.offsets_b};
    plan.narrow16 = {buffers.offsets16_a, buffers.offsets16_a, buffers.offsets16_b};
    return plan;
}

// A check failed: record what it found.
const Plan* refuse(PlanError& error, Fault fault, const char* member, int index, int value,
                   int64_t limit) {
    error = {fault, member, index, value, limit};
    return nullptr;
}

// ---------------------------------------------------------------- coordinate

}  // namespace

const Plan* plan_coordinate(const tarnex_cmat& s, int64_t xlen, int64_t ylen,
                            const ProductKernels& kernels, PlanError& error) {
    const int n = once(s.n), nz = once(s.nz);
    if (n > ylen) return refuse(error, Fault::order_exceeds_y, "n", 0, n, ylen);
    if (nz > capacity) return refuse(error, Fault::too_many_entries, "nz", 0, nz, capacity);
    const int count = std::max(nz, 0);
    Plan& plan = new_plan(xlen <= narrow_length && ylen <= narrow_length);
    plan.n = n;
    plan.nz = count;
    if (copy_offsets(kernels, plan, 0, s.ia, 0, count, ylen) &&
        copy_offsets(kernels, plan, 1, s.ja, 0, count, xlen))
        return &plan;

    // Something is out of range: read the indices once more, name the first
    // bad one, or go on with these values if they are all in range now.
    copy_raw(s.ia, count, buffers.raw_rows);
    copy_raw(s.ja, count, buffers.raw_cols);
    for (int k = 0; k < count; ++k) {
        if (!within(buffers.raw_rows[k], ylen))
            return refuse(error, Fault::index_outside, "ia", k + 1, buffers.raw_rows[k], ylen);
        if (!within(buffers.raw_cols[k], xlen))
            return refuse(error, Fault::index_outside, "ja", k + 1, buffers.raw_cols[k], xlen);
    }
    copy_offsets(kernels, plan, 0, buffers.raw_rows, 0, count, ylen);
    copy_offsets(kernels, plan, 1, buffers.raw_cols, 0, count, xlen);
    return &plan;
}

// ---------------------------------------------------------------- compressed

namespace {

// The members of a compressed layout.
struct Lines {
    const int* starts;  // ia (rows) or ja (columns): n+1 start positions
    const char* starts_name;
    const int* inner;  // ja or ia: the index of each stored entry
    const char* inner_name;
    int64_t inner_length;  // the length of what the inner indices point into
};

// The starts decrease somewhere (or a fast check failed): each line on its
// own.  buffers.first holds the n+1 starts as read.  Lines are checked in
// order, each one's start, end and indices before the next line's, so the
// error names the first fault in that order.
const Plan* lines_one_by_one(const Lines& m, int n, const ProductKernels& kernels,
                             PlanError& error) {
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
        if (f < 1) return refuse(error, Fault::start_outside, m.starts_name, i + 1, f, capacity);
        if (static_cast<int64_t>(next) - 1 > capacity)
            return refuse(error, Fault::end_outside, m.starts_name, i + 2, next, capacity);
        for (int k = f - 1; k < next - 1; ++k)
            if (!within(raw[k], m.inner_length))
                return refuse(error, Fault::index_outside, m.inner_name, k + 1, raw[k],
                              m.inner_length);
        last[i] = next;  // first[i] stays f; first[i+1] is read before it is changed
    }
    // Positions no line covers may hold anything; their offsets are never read.
    if (hi > lo)
        copy_offsets(kernels, plan, 0, raw + lo, static_cast<int>(lo), static_cast<int>(hi - lo),
                     m.inner_length);
    plan.begin = first;
    plan.end = last;
    return &plan;
}

// `x_by_position`: the product reads x(1..n) (compressed columns).
const Plan* compressed(const tarnex_cmat& s, const Lines& m, int64_t xlen, int64_t ylen,
                       bool x_by_position, const ProductKernels& kernels, PlanError& error) {
    const int n = once(s.n);
    Plan& plan = new_plan(m.inner_length <= narrow_length);
    if (n <= 0) return &plan;  // nothing is read or written
    if (n > capacity - 1)
        return refuse(error, Fault::no_room_for_end, m.starts_name, 0, n, capacity - 1);
    if (n > ylen) return refuse(error, Fault::order_exceeds_y, "n", 0, n, ylen);
    if (x_by_position && n > xlen) return refuse(error, Fault::order_exceeds_x, "n", 0, n, xlen);
    plan.n = n;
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
            copy_offsets(kernels, plan, 0, m.inner + (lo - 1), lo - 1, next - lo,
                         m.inner_length)) {
            plan.begin = first;
            plan.end = first + 1;
            return &plan;
        }
    }
    return lines_one_by_one(m, n, kernels, error);
}

}  // namespace

const Plan* plan_compressed_row(const tarnex_cmat& s, int64_t xlen, int64_t ylen,
                                const ProductKernels& kernels, PlanError& error) {
    return compressed(s, Lines{s.ia, "ia", s.ja, "ja", xlen}, xlen, ylen, false, kernels, error);
}

const Plan* plan_compressed_column(const tarnex_cmat& s, int64_t xlen, int64_t ylen,
                                   const ProductKernels& kernels, PlanError& error) {
    return compressed(s, Lines{s.ja, "ja", s.ia, "ia", ylen}, xlen, ylen, true, kernels, error);
}

}  // namespace tarnex::sparse
