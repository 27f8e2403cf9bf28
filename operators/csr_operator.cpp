/*
 * Checks a caller's compressed-row arrays, copies them in the narrowest index layout that holds
 * them, and runs products over the copy with the kernels of the host's instruction set.
 * CsrOperator::make does all the checking, so the products read positions and indices without
 * further tests. A product picks A or the lazily built A^T, then the kernel that matches the
 * scalar kinds and that matrix's own index form, and hands both to run, which cuts the rows into
 * parts for the pool. Block products use the same path, several vectors at a time or one at a time
 * through apply.
 */
#include "operators/csr_operator.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "operators/worker_pool.h"

namespace tarnex::tools {

const CsrKernels& host_csr_kernels() {
    return for_host([]<Isa isa> { return csr_kernels<isa>; });
}

namespace {

using std::int64_t;
using std::uint32_t;

// Sets `error` to the formatted message; returns false.
bool refuse(std::string& error, const char* format, int64_t a, int64_t b = 0, int64_t c = 0,
            int64_t d = 0) {
    char text[256];
    // snprintf cuts a message that does not fit the buffer and still ends it with a zero.
    // Arguments beyond those the format names are ignored, so the defaults of 0 do no harm.
    std::snprintf(text, sizeof text, format, a, b, c, d);
    error = text;
    return false;
}

// Rows plus entries for each thread of a product: waking a thread costs
// about as much as this work.
constexpr int64_t work_per_thread = 1 << 15;

// Bytes of the vectors a block product over scattered rows reads at once.
constexpr int64_t scattered_block_bytes = int64_t{4} << 20;

// Copies positions into `out`, checking that they start at 0, never
// decrease and end at `entries`.
template <class Vector>
bool copy_positions(IntegerArray in, int64_t entries, Vector& out, std::string& error) {
    // make has already checked that the length is rows + 1, so there is at least one element and
    // the final comparison sees the real last position.
    const int64_t n = in.length;
    out.resize(static_cast<std::size_t>(n));
    int64_t previous = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = in[i];
        // At i = 0 previous is 0, so this branch also catches a negative first position; a
        // positive one is caught below.
        if (v < previous) {
            if (i == 0) return refuse(error, "indptr[0] must be 0, not %" PRId64, v);
            return refuse(error, "indptr decreases: indptr[%" PRId64 "] = %" PRId64 " > indptr[%" PRId64
                   "] = %" PRId64,
                   i - 1, previous, i, v);
        }
        if (i == 0 && v != 0) return refuse(error, "indptr[0] must be 0, not %" PRId64, v);
        // The cast to 32 bits can lose bits only for a v above entries. Since positions never
        // decrease, the last one is then above entries too, and the comparison after the loop
        // refuses the matrix.
        out[static_cast<std::size_t>(i)] = static_cast<typename Vector::value_type>(v);
        previous = v;
    }
    if (previous != entries)
        return refuse(error,
                      "indptr[-1] = %" PRId64 " must equal the number of entries, len(indices) = %" PRId64,
                      previous, entries);
    return true;
}

// Copies indices into `out`, checking each against `cols`.
template <class Vector>
bool copy_indices(IntegerArray in, int64_t cols, Vector& out, std::string& error) {
    const int64_t n = in.length;
    out.resize(static_cast<std::size_t>(n));
    // One unsigned comparison tests 0 <= v < cols; the first offender is
    // looked for only when there is one.
    bool bad = false;
    // Each element is read once for both the test and the copy, so the value stored is the value
    // tested. An index cut by the cast is out of range as well, and the whole copy is then
    // dropped.
    for (int64_t k = 0; k < n; ++k) {
        const int64_t v = in[k];
        // A negative v turns into a value of at least 2^63 and fails the same comparison: with
        // cols = 5, -1 becomes 2^64 - 1. With cols = 0 every index is refused.
        bad |= static_cast<std::uint64_t>(v) >= static_cast<std::uint64_t>(cols);
        out[static_cast<std::size_t>(k)] = static_cast<typename Vector::value_type>(v);
    }
    if (!bad) return true;
    for (int64_t k = 0; k < n; ++k) {
        const int64_t v = in[k];
        if (v < 0 || v >= cols)
            return refuse(error,
                          "indices[%" PRId64 "] = %" PRId64 " is outside 0 .. %" PRId64
                          " (the matrix has %" PRId64 " columns)",
                          k, v, cols - 1, cols);
    }
    // Reached only when the second reading of the array no longer shows the bad value that the
    // first one met; the copy is refused all the same.
    return refuse(error, "indices hold a column outside 0 .. %" PRId64, cols - 1);
}

}  // namespace

// The result borrows the vectors' storage: it holds only while this Matrix lives and its vectors
// are not resized or swapped, so it must be taken after narrow_indices.
CsrArrays CsrOperator::Matrix::arrays() const {
    CsrArrays m;
    m.form = form;
    m.values = values.data();
    switch (form) {
    case IndexForm::index32: m.indices = indices32.data(); break;
    case IndexForm::index64: m.indices = indices64.data(); break;
    case IndexForm::diagonal16: m.indices = distances16.data(); break;
    case IndexForm::diagonal8: m.indices = distances8.data(); break;
    }
    // Only index64 has 64-bit positions. The diagonal forms shrink the indices alone and keep
    // positions32, which is what their kernels read.
    m.positions = form == IndexForm::index64 ? static_cast<const void*>(positions64.data())
                                             : static_cast<const void*>(positions32.data());
    return m;
}

// Undoes the narrowing: the diagonal forms hold column - row, so the row must be the one that
// contains position k. In row 7 a stored -2 means column 5.
int64_t CsrOperator::Matrix::column(int64_t i, int64_t k) const {
    switch (form) {
    case IndexForm::index32: return indices32[k];
    case IndexForm::index64: return indices64[k];
    case IndexForm::diagonal16: return i + distances16[k];
    case IndexForm::diagonal8: return i + distances8[k];
    }
    return 0;
}

namespace {

// The distances column - row of m's positions, stored in `out` (a vector
// of a signed type).
template <class Vector, class Matrix>
void store_distances(const Matrix& m, Vector& out) {
    // Reads indices32, so the caller may release that array only after this returns. The cast
    // keeps every distance because the caller has tested both extremes against the type.
    out.resize(m.indices32.size());
    for (int64_t i = 0; i < m.rows; ++i)
        for (int64_t k = m.positions32[i]; k < m.positions32[i + 1]; ++k)
            out[static_cast<std::size_t>(k)] = static_cast<typename Vector::value_type>(
                static_cast<int64_t>(m.indices32[k]) - i);
}

}  // namespace

void CsrOperator::Matrix::narrow_indices() {
    if (form != IndexForm::index32) return;
    // Starting both at 0 cannot spoil the choice, as 0 fits either type. A matrix without entries
    // therefore becomes diagonal8.
    int64_t lo = 0, hi = 0;  // the extremes of column - row
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t k = positions32[i]; k < positions32[i + 1]; ++k) {
            // Widened before subtracting, because an entry left of the diagonal gives a negative
            // distance, which unsigned arithmetic would wrap.
            const int64_t d = static_cast<int64_t>(indices32[k]) - i;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
    auto fits = [&]<class D> {
        return lo >= std::numeric_limits<D>::min() && hi <= std::numeric_limits<D>::max();
    };
    // The narrower type is tried first. Distances from -1 to 1 take 8 bits, a largest distance of
    // 200 takes 16, and one of 40000 leaves the matrix in index32.
    if (fits.template operator()<std::int8_t>()) {
        store_distances(*this, distances8);
        form = IndexForm::diagonal8;
    } else if (fits.template operator()<std::int16_t>()) {
        store_distances(*this, distances16);
        form = IndexForm::diagonal16;
    } else {
        return;
    }
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    Array<std::uint32_t>().swap(indices32);
}

// entries_ and narrow_ get their real values in make, once the lengths have been checked.
CsrOperator::CsrOperator(int64_t rows, int64_t cols, bool complex)
    : rows_(rows), cols_(cols), entries_(0), complex_(complex), narrow_(true) {}

std::unique_ptr<CsrOperator> CsrOperator::make(int64_t rows, int64_t cols, IntegerArray positions,
                                               IntegerArray indices, const double* values,
                                               int64_t entries, bool complex, std::string& error) {
    if (rows < 0 || cols < 0) {
        refuse(error, "shape must be two integers >= 0, not (%" PRId64 ", %" PRId64 ")", rows, cols);
        return nullptr;
    }
    if (positions.length - 1 != rows) {  // (rows + 1 may overflow)
        refuse(error, "indptr must have shape[0] + 1 = %" PRIu64 " entries, not %" PRId64,
               static_cast<uint64_t>(rows) + 1, positions.length);
        return nullptr;
    }
    if (indices.length != entries) {
        refuse(error, "indices and data must have the same length, not %" PRId64 " and %" PRId64,
               indices.length, entries);
        return nullptr;
    }
    std::unique_ptr<CsrOperator> op(new CsrOperator(rows, cols, complex));
    constexpr int64_t most32 = std::numeric_limits<uint32_t>::max();
    op->entries_ = entries;
    // cols bounds the indices of A, while rows bounds those of A^T, whose indices are rows of A.
    // Testing both lets prepare_transpose reuse this one decision.
    op->narrow_ = entries <= most32 && rows <= most32 && cols <= most32;
    Matrix& a = op->a_;
    a.rows = rows;
    a.form = op->narrow_ ? IndexForm::index32 : IndexForm::index64;
    const bool ok = op->narrow_ ? copy_positions(positions, entries, a.positions32, error) &&
                                      copy_indices(indices, cols, a.indices32, error)
                                : copy_positions(positions, entries, a.positions64, error) &&
                                      copy_indices(indices, cols, a.indices64, error);
    if (!ok) return nullptr;
    // Runs only after the indices are known to be valid. It may change a.form but not narrow_,
    // which still tells the transpose to start from 32 bits.
    a.narrow_indices();
    const std::size_t doubles = static_cast<std::size_t>(entries) * (complex ? 2 : 1);
    a.values.assign(values, values + doubles);
    return op;
}

void CsrOperator::prepare_transpose() {
    // Concurrent first calls wait for one build. If an allocation throws, the flag stays unset and
    // a later call tries again; t_ is assigned last, so it never holds a half-built matrix.
    std::call_once(t_once_, [this] {
        auto t = std::make_unique<Matrix>();
        t->rows = cols_;
        t->form = narrow_ ? IndexForm::index32 : IndexForm::index64;
        const int width = complex_ ? 2 : 1;
        // Counting sort by column, rows in increasing order: stable.
        std::vector<int64_t> next(static_cast<std::size_t>(cols_) + 1, 0);
        // Counts go one slot up, so that the running sum leaves the start of column j in next[j].
        // With columns 0, 2 in row 0 and 2 in row 1 of a 2 x 3 matrix, the counts 0 1 0 2 become 0
        // 1 1 3.
        for (int64_t i = 0; i < rows_; ++i)
            for (int64_t k = a_.position(i); k < a_.position(i + 1); ++k)
                ++next[static_cast<std::size_t>(a_.column(i, k)) + 1];
        for (int64_t j = 0; j < cols_; ++j) next[j + 1] += next[j];
        // The starts must be copied now, because the placing loop below advances next.
        if (narrow_) {
            t->positions32.assign(next.begin(), next.end());
            t->indices32.resize(static_cast<std::size_t>(entries_));
        } else {
            t->positions64.assign(next.begin(), next.end());
            t->indices64.resize(static_cast<std::size_t>(entries_));
        }
        t->values.resize(a_.values.size());
        for (int64_t i = 0; i < rows_; ++i) {
            const int64_t end = a_.position(i + 1);
            for (int64_t k = a_.position(i); k < end; ++k) {
                // Takes the column's next free slot. In the 2 x 3 example column 2 starts at slot
                // 1, so row 0 goes to slot 1 and row 1 to slot 2, in row order.
                const int64_t to = next[static_cast<std::size_t>(a_.column(i, k))]++;
                if (narrow_)
                    t->indices32[to] = static_cast<uint32_t>(i);
                else
                    t->indices64[to] = i;
                // Values are copied without conjugation; the conjugate kernels do that, so one A^T
                // serves both transposes.
                for (int w = 0; w < width; ++w) t->values[to * width + w] = a_.values[k * width + w];
            }
        }
        // A^T is narrowed by its own distances and may end in another form than A.
        t->narrow_indices();
        t_ = std::move(t);
    });
}

template <class Rows>
void CsrOperator::run(const Matrix& m, int64_t vectors, const Rows& rows, WorkerPool* pool) const {
    const int64_t n = m.rows;
    const int64_t total = n + m.position(n);
    // Several parts a thread, so that threads the system runs late leave
    // their share to the others.
    const int threads = pool ? pool->threads_for(total * vectors, work_per_thread) : 1;
    // At most one part a row. With no rows this is 0, and the callable gets the empty range 0, 0
    // once.
    const int parts = static_cast<int>(std::min<int64_t>(4 * int64_t{threads}, n));
    if (threads <= 1 || parts <= 1) {
        rows(0, n);
        return;
    }
    // Part p takes the rows from the first whose rows and entries before it
    // reach p/parts of the total: a row is never split.
    auto first_row = [&](int p) -> int64_t {
        if (p == 0) return 0;
        if (p == parts) return n;
        // This is total * p / parts rounded down, without forming total * p, which could overflow:
        // for total 10, 4 parts and p = 3 it gives 6 + 1 = 7.
        const int64_t goal = total / parts * p + total % parts * p / parts;
        // i + position(i) grows with every row, so halving the range finds the boundary.
        // Neighbouring parts compute their shared boundary from the same p, so they neither
        // overlap nor leave a gap.
        int64_t lo = 0, hi = n;  // the first i with i + position(i) >= goal
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (mid + m.position(mid) >= goal)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    pool->run(parts, threads, [&](int p) {
        const int64_t r0 = first_row(p), r1 = first_row(p + 1);
        // A heavy row can leave a part empty. With positions 0 5 6 7 and 3 parts, the goals 3 and
        // 6 both lead to row 1, so part 1 has nothing to do.
        if (r1 > r0) rows(r0, r1);
    });
}

const CsrOperator::Matrix& CsrOperator::matrix(Trans trans) {
    if (trans == Trans::none) return a_;
    prepare_transpose();
    return *t_;
}

const KindKernels& CsrOperator::kind(Trans trans, bool real_vectors) const {
    const CsrKernels& k = host_csr_kernels();
    // The matrix passed to the kernel is already transposed, so a plain transpose uses the same
    // kernels as A. For real values the conjugate transpose equals the transpose.
    if (complex_) return trans == Trans::conjugate_transpose ? k.conjugate : k.complex;
    return real_vectors ? k.real : k.real_complex;
}

RowKernel CsrOperator::row_kernel(bool real_vectors) const {
    return kind(Trans::none, real_vectors).one[static_cast<int>(a_.form)];
}

void CsrOperator::apply(Trans trans, const double* x, double* y, bool real_vectors,
                        WorkerPool* pool) {
    const Matrix& m = matrix(trans);
    // The table is indexed by the form of the matrix in use, not that of A, since the two may
    // differ.
    const RowKernel kernel = kind(trans, real_vectors).one[static_cast<int>(m.form)];
    const CsrArrays arrays = m.arrays();
    run(m, 1, [&](int64_t r0, int64_t r1) { kernel(arrays, r0, r1, x, y); }, pool);
}

void CsrOperator::fused(Trans trans, const double* x, double* y, const Combination& c, bool real_vectors,
                        WorkerPool* pool) {
    const Matrix& m = matrix(trans);
    const FusedKernel kernel = kind(trans, real_vectors).fused[static_cast<int>(m.form)];
    const CsrArrays arrays = m.arrays();
    // Each row lies in exactly one part, so its old y is read and replaced once, by one thread.
    run(m, 1, [&](int64_t r0, int64_t r1) { kernel(arrays, r0, r1, x, y, c); }, pool);
}

void CsrOperator::apply_block(Trans trans, const double* x, int64_t xs, int64_t vectors, double* y,
                              int64_t ys, int64_t yr, bool real_vectors, WorkerPool* pool) {
    const Matrix& m = matrix(trans);
    const BlockKernel kernel = kind(trans, real_vectors).block[static_cast<int>(m.form)];
    const CsrArrays arrays = m.arrays();
    // Rows near the diagonal read each vector almost in order, whatever
    // their number.  Rows scattered over x read it at random, and then as
    // many vectors at once as stay in the cache together: beyond that, the
    // misses on x cost more than the matrix read again (measured 1.6 times
    // slower with eight vectors of 10^6 doubles at once than one at a time).
    int64_t together = vectors;
    // For real vectors of 100000 elements, 800000 bytes each, 5 vectors go together and 12 are
    // done as 5, 5 and 2. Vectors above 4 MiB would give 0, which is raised to 1.
    if (m.form == IndexForm::index32 || m.form == IndexForm::index64) {
        const int64_t bytes = x_length(trans) * (real_vectors ? 8 : 16);
        together = std::max<int64_t>(1, scattered_block_bytes / std::max<int64_t>(bytes, 1));
    }
    std::vector<double> column;
    // With no vectors the body never runs, so a step of 0 cannot loop forever.
    for (int64_t c = 0; c < vectors; c += together) {
        const int64_t count = std::min(together, vectors - c);
        const double* xc = x + c * xs;
        double* yc = y + c * ys;
        const int64_t width = complex_ || !real_vectors ? 2 : 1;
        if (count == 1) {
            // One vector alone: the single-vector loop, through a buffer
            // when the elements of y are apart.
            if (yr == width) {
                apply(trans, xc, yc, real_vectors, pool);
                continue;
            }
            const int64_t n = y_length(trans);
            // Sized on first need and reused for later vectors, each of which overwrites it whole.
            if (column.empty()) column.resize(static_cast<std::size_t>(n * width));
            apply(trans, xc, column.data(), real_vectors, pool);
            for (int64_t i = 0; i < n; ++i)
                for (int64_t w = 0; w < width; ++w) yc[i * yr + w] = column[i * width + w];
            continue;
        }
        // The weight is the number of vectors in this group, so a group may use more threads than
        // one vector would.
        run(m, count,
            [&](int64_t r0, int64_t r1) { kernel(arrays, r0, r1, xc, xs, count, yc, ys, yr); }, pool);
    }
}

}  // namespace tarnex::tools
