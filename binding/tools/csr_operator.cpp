/*
 * Multiplies a vector by a sparse matrix in compressed rows or by its transpose, on one thread or
 * several. The caller's arrays are checked while they are copied, so the products can index
 * without tests. A product picks its matrix and kernel, builds the transpose at first need and
 * cuts the rows into parts of similar work for the pool. Matrix, transpose and kernel must agree
 * on one index width, because the kernels receive untyped pointers.
 */
#include "binding/tools/csr_operator.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "binding/tools/worker_pool.h"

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
    // A longer message is cut at 255 characters. Arguments that a format does not use are ignored,
    // so one signature serves messages with one to four numbers.
    std::snprintf(text, sizeof text, format, a, b, c, d);
    error = text;
    return false;
}

// Rows plus entries for each thread of a product: waking a thread costs
// about as much as this work.
constexpr int64_t work_per_thread = 1 << 15;

// Copies positions into `out`, checking that they start at 0, never
// decrease and end at `entries`.
template <class Vector>
bool copy_positions(IntegerArray in, int64_t entries, Vector& out, std::string& error) {
    const int64_t n = in.length;
    out.resize(static_cast<std::size_t>(n));
    int64_t previous = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = in[i];
        if (v < previous) {
            if (i == 0) return refuse(error, "indptr[0] must be 0, not %" PRId64, v);
            return refuse(error, "indptr decreases: indptr[%" PRId64 "] = %" PRId64 " > indptr[%" PRId64
                   "] = %" PRId64,
                   i - 1, previous, i, v);
        }
        if (i == 0 && v != 0) return refuse(error, "indptr[0] must be 0, not %" PRId64, v);
        // Narrowing can lose bits of a value beyond 32 bits, but the sequence then ends above
        // `entries`, or decreases, and the copy is refused.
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
    for (int64_t k = 0; k < n; ++k) {
        const int64_t v = in[k];
        // A negative v wraps to a huge unsigned number, -1 to 2**64 - 1, and so fails the same
        // test as one that is too large.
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
    // Reached only if the second reading of the input finds no offender. The copy was made from
    // the first reading, which had one, so it is still refused.
    return refuse(error, "indices hold a column outside 0 .. %" PRId64, cols - 1);
}

}  // namespace

CsrArrays CsrOperator::Matrix::arrays() const {
    CsrArrays m;
    // The positions in use have rows + 1 entries and are not empty even for a matrix without rows.
    // The indices are empty when there are no entries, so they could not tell the width.
    m.narrow = !positions32.empty();
    m.positions = m.narrow ? static_cast<const void*>(positions32.data())
                           : static_cast<const void*>(positions64.data());
    m.indices = m.narrow ? static_cast<const void*>(indices32.data())
                         : static_cast<const void*>(indices64.data());
    m.values = values.data();
    return m;
}

CsrOperator::CsrOperator(int64_t rows, int64_t cols, bool complex)
    : rows_(rows), cols_(cols), entries_(0), complex_(complex), narrow_(true) {}

std::unique_ptr<CsrOperator> CsrOperator::make(int64_t rows, int64_t cols, IntegerArray positions,
                                               IntegerArray indices, const double* values,
                                               int64_t entries, bool complex, std::string& error) {
    if (rows < 0 || cols < 0) {
        refuse(error, "shape must be two integers >= 0, not (%" PRId64 ", %" PRId64 ")", rows, cols);
        return nullptr;
    }
    if (positions.length != rows + 1) {
        refuse(error, "indptr must have shape[0] + 1 = %" PRId64 " entries, not %" PRId64, rows + 1,
               positions.length);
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
    // The rows count as well as the columns because the transpose stores row numbers as its
    // indices. With 2**32 entries the last position no longer fits, and positions and indices both
    // take 64 bits.
    op->narrow_ = entries <= most32 && rows <= most32 && cols <= most32;
    Matrix& a = op->a_;
    a.rows = rows;
    const bool ok = op->narrow_ ? copy_positions(positions, entries, a.positions32, error) &&
                                      copy_indices(indices, cols, a.indices32, error)
                                : copy_positions(positions, entries, a.positions64, error) &&
                                      copy_indices(indices, cols, a.indices64, error);
    if (!ok) return nullptr;
    const std::size_t doubles = static_cast<std::size_t>(entries) * (complex ? 2 : 1);
    a.values.assign(values, values + doubles);
    return op;
}

void CsrOperator::prepare_transpose() {
    // Products that arrive together wait here for a single build. If an allocation throws, the
    // flag stays unset and t_ unchanged, so a later call tries again.
    std::call_once(t_once_, [this] {
        auto t = std::make_unique<Matrix>();
        t->rows = cols_;
        const int width = complex_ ? 2 : 1;
        // Counting sort by column, rows in increasing order: stable.
        std::vector<int64_t> next(static_cast<std::size_t>(cols_) + 1, 0);
        const CsrArrays a = a_.arrays();
        auto column = [&](int64_t k) -> int64_t {
            return a.narrow ? static_cast<const uint32_t*>(a.indices)[k]
                            : static_cast<const int64_t*>(a.indices)[k];
        };
        // Counting one place further on makes the running sums the column starts: columns 0, 2, 0
        // with cols_ = 3 count as 0 2 0 1 and sum to 0 2 2 3.
        for (int64_t k = 0; k < entries_; ++k) ++next[static_cast<std::size_t>(column(k)) + 1];
        for (int64_t j = 0; j < cols_; ++j) next[j + 1] += next[j];
        if (narrow_) {
            // Must be copied before the loop below, which advances each next[j] to the start of
            // the following column.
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
                const int64_t to = next[static_cast<std::size_t>(column(k))]++;
                if (narrow_)
                    t->indices32[to] = static_cast<uint32_t>(i);
                else
                    t->indices64[to] = i;
                for (int w = 0; w < width; ++w) t->values[to * width + w] = a_.values[k * width + w];
            }
        }
        t_ = std::move(t);
    });
}

void CsrOperator::run(const Matrix& m, RowKernel kernel, const double* x, double* y,
                      WorkerPool* pool) const {
    const CsrArrays arrays = m.arrays();
    const int64_t n = m.rows;
    const int64_t total = n + m.position(n);
    // Several parts a thread, so that threads the system runs late leave
    // their share to the others.
    const int threads = pool ? pool->threads_for(total, work_per_thread) : 1;
    const int parts = static_cast<int>(std::min<int64_t>(4 * int64_t{threads}, n));
    // A matrix without rows has parts = 0 and a null pool gives threads = 1, so both end here and
    // the code below may use the pool.
    if (threads <= 1 || parts <= 1) {
        kernel(arrays, 0, n, x, y);
        return;
    }
    // Part p takes the rows from the first whose rows and entries before it
    // reach p/parts of the total: a row is never split.
    auto first_row = [&](int p) -> int64_t {
        if (p == 0) return 0;
        if (p == parts) return n;
        // Equals total * p / parts rounded down, without forming total * p, which could overflow.
        // A total of 12 in 3 parts has the goals 4 and 8.
        const int64_t goal = total / parts * p + total % parts * p / parts;
        // i + position(i) strictly increases, so bisection applies. Positions 0 3 3 4 8 give 0 4 5
        // 7 12; the goals 4 and 8 are reached at rows 1 and 4, so the parts are row 0, rows 1 to
        // 3, and nothing.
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
        // Neighbouring parts derive their common bound from the same p, so each row is computed
        // exactly once and no two parts write the same element of y.
        const int64_t r0 = first_row(p), r1 = first_row(p + 1);
        if (r1 > r0) kernel(arrays, r0, r1, x, y);
    });
}

void CsrOperator::apply(Trans trans, const double* x, double* y, bool real_vectors,
                        WorkerPool* pool) {
    const Matrix* m = &a_;
    // One transposed matrix serves both transposes, as conjugation is left to the kernel. t_ may
    // be read only after prepare_transpose has returned.
    if (trans != Trans::none) {
        prepare_transpose();
        m = t_.get();
    }
    const CsrKernels& k = host_csr_kernels();
    const int w = narrow_ ? 0 : 1;
    RowKernel kernel;
    // With complex values real_vectors is not looked at, and x and y must hold pairs of doubles.
    // With real values the conjugate transpose equals the transpose, so only the kind of vector
    // matters.
    if (complex_)
        kernel = trans == Trans::conjugate_transpose ? k.conjugate[w] : k.complex[w];
    else
        kernel = real_vectors ? k.real[w] : k.real_complex[w];
    run(*m, kernel, x, y, pool);
}

}  // namespace tarnex::tools
