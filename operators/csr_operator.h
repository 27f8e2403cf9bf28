// A sparse operator over a private copy of a caller's compressed-row matrix
// (0-based), for tarnex_tools._native.Operator: y = A x, A^T x and A^H x.
//
// The copy is checked once, when it is made; the products then follow only
// it, so nothing the caller later does to its arrays reaches them.  The
// transposed products run the same row loop over A^T, built once on first
// use by a stable counting sort: every y element is then the sum, from
// zero, of its terms in increasing row order of A, which is the order in
// which a column-by-column scatter over A adds them.  Rows are split
// between threads by their entries; each row is summed by one thread in
// its own order, so the bits do not depend on the split.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "operators/csr_kernels.h"
#include "operators/large_allocator.h"

namespace tarnex::tools {

class WorkerPool;

// An integer array as the caller has it: int32 or int64 elements.
struct IntegerArray {
    const void* data = nullptr;
    std::int64_t length = 0;
    bool wide = false;  // int64 (else int32)
    std::int64_t operator[](std::int64_t i) const {
        return wide ? static_cast<const std::int64_t*>(data)[i]
                    : static_cast<const std::int32_t*>(data)[i];
    }
};

enum class Trans { none, transpose, conjugate_transpose };

class CsrOperator {
  public:
    // Checks and copies the matrix of `rows` x `cols` (both >= 0):
    //   positions  rows + 1 entries, positions[0] = 0, non-decreasing,
    //              positions[rows] = entries
    //   indices    `entries` column indices, each in 0 .. cols-1
    //   values     `entries` values: doubles, or pairs of doubles when complex
    //   entries    the length of values
    // Returns the operator, or null with `error` saying what is wrong.
    // Throws std::bad_alloc.  Time O(rows + entries).
    static std::unique_ptr<CsrOperator> make(std::int64_t rows, std::int64_t cols,
                                             IntegerArray positions, IntegerArray indices,
                                             const double* values, std::int64_t entries,
                                             bool complex, std::string& error);

    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }
    std::int64_t entries() const { return entries_; }
    bool complex() const { return complex_; }
    // Bytes of one stored index of A (1, 2, 4 or 8).
    int index_bytes() const { return tools::index_bytes(a_.form); }

    // y = op(A) x for one vector, op by `trans`.
    //   x       in   cols (rows for the transposes) elements; complex pairs
    //                unless real_vectors
    //   y       out  rows (cols) elements of the same kind
    //   real_vectors  real x and y; only for real values
    //   pool    the threads (null: the calling thread alone)
    // The transposes build A^T on their first call (std::bad_alloc).
    void apply(Trans trans, const double* x, double* y, bool real_vectors, WorkerPool* pool);

    // Y = op(A) X for `vectors` vectors, the matrix read once for all of
    // them; the bits of each are those of apply on it.
    //   x   in   vector c at x + c*xs (xs in doubles)
    //   y   out  element i of vector c at y + c*ys + i*yr (in doubles)
    void apply_block(Trans trans, const double* x, std::int64_t xs, std::int64_t vectors, double* y,
                     std::int64_t ys, std::int64_t yr, bool real_vectors, WorkerPool* pool);

    // y <- alpha op(A) x + beta y + gamma z in one pass over the matrix
    // (Combination says which terms and how each element is formed); each
    // op(A) x element has apply's bits, so every result has the same bits
    // for every pool.  x, y, z, real_vectors as for apply; y shares no
    // memory with x or z.
    void fused(Trans trans, const double* x, double* y, const Combination& c, bool real_vectors,
               WorkerPool* pool);

    // Length of x and of y for `trans`.
    std::int64_t x_length(Trans t) const { return t == Trans::none ? cols_ : rows_; }
    std::int64_t y_length(Trans t) const { return t == Trans::none ? rows_ : cols_; }

    // Builds A^T now (apply does it on demand).
    void prepare_transpose();

    // The row loop of A x (real x and y: real_vectors) and A's arrays in
    // its layout, for loops that run it over their own row ranges.
    RowKernel row_kernel(bool real_vectors) const;
    CsrArrays arrays() const { return a_.arrays(); }

  private:
    CsrOperator(std::int64_t rows, std::int64_t cols, bool complex);

    // One matrix in the kernels' layout, with the storage it points into.
    struct Matrix {
        std::int64_t rows = 0;
        IndexForm form = IndexForm::index32;
        template <class T>
        using Array = std::vector<T, LargeAllocator<T>>;
        Array<std::uint32_t> positions32, indices32;
        Array<std::int64_t> positions64, indices64;
        Array<std::int16_t> distances16;
        Array<std::int8_t> distances8;
        Array<double> values;
        CsrArrays arrays() const;
        std::int64_t position(std::int64_t i) const {
            return form == IndexForm::index64 ? positions64[i] : positions32[i];
        }
        // The column of position k, in row i.
        std::int64_t column(std::int64_t i, std::int64_t k) const;
        // From 32-bit columns to distances from the diagonal in 8 or 16
        // bits, when every entry lies that close; otherwise nothing changes.
        void narrow_indices();
    };
    // The rows of m split between the pool's threads: rows(r0, r1) for
    // each part; `vectors` weighs the work.
    template <class Rows>
    void run(const Matrix& m, std::int64_t vectors, const Rows& rows, WorkerPool* pool) const;
    const Matrix& matrix(Trans trans);
    const KindKernels& kind(Trans trans, bool real_vectors) const;

    std::int64_t rows_, cols_, entries_;
    bool complex_;
    bool narrow_;
    Matrix a_;
    std::unique_ptr<Matrix> t_;
    std::once_flag t_once_;
};

}  // namespace tarnex::tools
