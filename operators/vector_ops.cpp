/*
 * Splits vector and basis operations into ranges of blocks, elements or row groups, runs an
 * instruction-set-specific kernel on each range, and combines the partial results on the calling
 * thread. The reductions let parts fill separate slots of a temporary array and add them up after
 * the pool has returned, so scheduling cannot change the order of additions. The element-wise
 * operations need no such second step, because their parts write disjoint pieces of the output.
 * Small jobs, or calls with a null pool, run entirely on the caller.
 */
#include "operators/vector_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "operators/worker_pool.h"

namespace tarnex::tools::vec {

namespace {

const VectorKernels& kernels() {
    return for_host([]<Isa isa> { return vector_kernels<isa>; });
}

// Elements for each thread of an operation (see WorkerPool::threads_for).
constexpr int64_t elements_per_thread = 1 << 15;

// Rounds up, so a short tail gets a block of its own: 5000 elements give 7047 / 2048 = 3 blocks,
// the last with 904. Zero elements give no block.
int64_t blocks_of(int64_t n) { return (n + block - 1) / block; }

// Runs body(b0, b1) over contiguous ranges of the `count` units (blocks,
// elements or rows) on the pool; a unit is never split.
template <class Body>
void split(int64_t count, int64_t elements, WorkerPool* pool, const Body& body) {
    // Several parts a thread (see WorkerPool).
    const int threads = pool ? pool->threads_for(elements, elements_per_thread) : 1;
    // Capped at the number of units: 8 threads ask for 32 parts, but 20 blocks yield 20.
    const int parts = static_cast<int>(std::min<int64_t>(4 * int64_t{threads}, count));
    if (threads <= 1 || parts <= 1) {
        if (count > 0) body(int64_t{0}, count);
        return;
    }
    pool->run(parts, threads, [&](int p) {
        // A part ends exactly where the next begins, so the ranges leave no gap and never overlap.
        // Ten units in four parts are cut at 0, 2, 5, 7 and 10.
        const int64_t b0 = count * p / parts, b1 = count * (p + 1) / parts;
        if (b1 > b0) body(b0, b1);
    });
}

// Doubles per element of the first and second operand, used to turn element offsets into pointer
// offsets. For complex_real they are 2 and 1.
int width_x(Kinds k) { return k == Kinds::complex || k == Kinds::complex_real ? 2 : 1; }
int width_y(Kinds k) { return k == Kinds::real || k == Kinds::complex_real ? 1 : 2; }

// Rows of V a thread's share of combine and maxpy is made of.
constexpr int64_t rows_at_once = 512;
// Columns of mdot whose blocks are taken one after the other, each block
// of u read from cache for all of them (no more streams at once than the
// prefetchers follow).
constexpr int64_t mdot_columns = 4;

}  // namespace

zcomplex dot(Kinds kinds, int64_t n, const double* x, const double* y, WorkerPool* pool) {
    const VectorKernels& k = kernels();
    const int64_t nb = blocks_of(n);
    const int wx = width_x(kinds), wy = width_y(kinds);
    // Skips allocating the array of block sums.
    if (!pool || pool->threads_for(n, elements_per_thread) <= 1) {
        // One thread: the blocks' sums added as they come (the same order).
        double re = 0.0, im = 0.0;
        for (int64_t b = 0; b < nb; ++b) {
            const int64_t i = b * block;
            const zcomplex p = k.block_dot(kinds, x + wx * i, y + wy * i, std::min(block, n - i));
            re += p.re;
            im += p.im;
        }
        return {re, im};
    }
    std::vector<zcomplex> part(static_cast<std::size_t>(nb));
    split(nb, n, pool, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const int64_t i = b * block, len = std::min(block, n - i);
            // Parts own disjoint block ranges, so these writes need no lock.
            part[b] = k.block_dot(kinds, x + wx * i, y + wy * i, len);
        }
    });
    double re = 0.0, im = 0.0;
    for (const zcomplex& p : part) {
        re += p.re;
        im += p.im;
    }
    return {re, im};
}

double norm(bool complex, int64_t n, const double* x, WorkerPool* pool) {
    const VectorKernels& k = kernels();
    // Blocks of `block` doubles.
    const int64_t d = complex ? 2 * n : n;
    // Counted in doubles, so a block holds 1024 complex elements; as its size is even, no real and
    // imaginary pair is separated.
    const int64_t nb = blocks_of(d);
    std::vector<NormPart> part(static_cast<std::size_t>(nb));
    split(nb, d, pool, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) part[b] = k.block_norm(x + b * block, std::min(block, d - b * block));
    });
    double special = 0.0;
    // This minimum marks that no non-empty block has been seen.
    int e = std::numeric_limits<int>::min();
    for (const NormPart& p : part) {
        // A NaN replaces whatever was found before, while an infinity is taken only if nothing
        // was. The result is therefore NaN whichever comes first.
        if (std::isnan(p.special) || (p.special != 0.0 && special == 0.0)) special = p.special;
        if (!p.empty) e = std::max(e, p.e);
    }
    if (special != 0.0) return special;
    if (e == std::numeric_limits<int>::min()) return 0.0;
    double total = 0.0;
    // Brings the blocks to the largest exponent before adding. With e = 3, a block with exponent 1
    // and ssq 0.5 adds 0.5 / 16 = 0.03125. The shift is never positive, so scaling cannot
    // overflow.
    for (const NormPart& p : part)
        if (!p.empty) total += std::ldexp(p.ssq, 2 * (p.e - e));
    return std::ldexp(std::sqrt(total), e);
}

void axpy(Kinds kinds, zcomplex a, bool a_real, int64_t n, const double* x, double* y,
          WorkerPool* pool) {
    const VectorKernels& k = kernels();
    // Must come before the next test, which would treat x as 2n doubles although a real x holds n.
    if (a_real && kinds == Kinds::real_complex) {
        // Real a, real x: the real parts of y alone.
        split(n, n, pool, [&](int64_t i0, int64_t i1) { k.axpy_real_parts(a.re, x, y, i0, i1); });
        return;
    }
    if (a_real || kinds == Kinds::real) {
        // Real a: y += a x over the doubles (2n when complex).
        const int64_t d = kinds == Kinds::real ? n : 2 * n;
        // A range may begin at an imaginary part, since with a real factor every double is updated
        // independently.
        split(d, d, pool, [&](int64_t i0, int64_t i1) { k.axpy_real(a.re, x, y, i0, i1); });
        return;
    }
    split(n, n, pool, [&](int64_t i0, int64_t i1) { k.axpy_complex(kinds, a, x, y, i0, i1); });
}

void scale(bool complex, zcomplex a, bool a_real, int64_t n, double* x, WorkerPool* pool) {
    const VectorKernels& k = kernels();
    // For real x the imaginary part of a is ignored, even if a_real is false.
    if (a_real || !complex) {
        const int64_t d = complex ? 2 * n : n;
        split(d, d, pool, [&](int64_t i0, int64_t i1) { k.scale_real(a.re, x, i0, i1); });
        return;
    }
    split(n, n, pool, [&](int64_t i0, int64_t i1) { k.scale_complex(a, x, i0, i1); });
}

void combine(Kinds kinds, int64_t n, int64_t k, const double* v, int64_t ldv, const double* c,
             double* out, WorkerPool* pool) {
    const VectorKernels& kern = kernels();
    const int64_t groups = (n + rows_at_once - 1) / rows_at_once;
    // The thread count follows the n * k products, not the much smaller number of groups.
    split(groups, n * k, pool, [&](int64_t g0, int64_t g1) {
        // The last group is clipped to n: 1000 rows make two groups, 0 to 512 and 512 to 1000.
        kern.combine_rows(kinds, k, v, ldv, c, out, g0 * rows_at_once, std::min(n, g1 * rows_at_once));
    });
}

void combine_rows(Kinds kinds, int64_t n, int64_t k, int64_t q, const double* v, int64_t ldv,
                  const double* c, double* out, WorkerPool* pool) {
    const VectorKernels& kern = kernels();
    const int wo = kinds == Kinds::real ? 1 : 2;
    const int64_t groups = (n + rows_at_once - 1) / rows_at_once;
    // Each group of rows of V (in cache) into every output row.
    split(groups, n * k * q, pool, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) {
            const int64_t i0 = g * rows_at_once, i1 = std::min(n, i0 + rows_at_once);
            // Output rows lie wo * n doubles apart.
            kern.combine_many(kinds, k, q, v, ldv, c, out, wo * n, i0, i1);
        }
    });
}

void mdot(Kinds kinds, int64_t n, int64_t m, const double* v, int64_t ldv, const double* u,
          zcomplex* r, WorkerPool* pool) {
    const VectorKernels& k = kernels();
    const int64_t nb = blocks_of(n);
    const int wv = width_x(kinds), wu = width_y(kinds);
    // One row of m sums per block: column j of block b is at b * m + j.
    std::vector<zcomplex> part(static_cast<std::size_t>(nb * m));
    split(nb, n * m, pool, [&](int64_t b0, int64_t b1) {
        for (int64_t j0 = 0; j0 < m; j0 += mdot_columns) {
            const int64_t j1 = std::min(m, j0 + mdot_columns);
            for (int64_t b = b0; b < b1; ++b) {
                const int64_t i = b * block, len = std::min(block, n - i);
                k.block_dots(kinds, j1 - j0, v + wv * (j0 * ldv + i), wv * ldv, u + wu * i, len,
                             part.data() + b * m + j0);
            }
        }
    });
    for (int64_t j = 0; j < m; ++j) {
        double re = 0.0, im = 0.0;
        for (int64_t b = 0; b < nb; ++b) {
            // Sums column j over increasing blocks, the same order as dot. With n = 0 the result
            // is zero.
            re += part[b * m + j].re;
            im += part[b * m + j].im;
        }
        r[j] = {re, im};
    }
}

void maxpy(Kinds kinds, int64_t n, int64_t m, double* u, const double* c, const double* v,
           int64_t ldv, WorkerPool* pool) {
    const VectorKernels& k = kernels();
    const int64_t groups = (n + rows_at_once - 1) / rows_at_once;
    split(groups, n * m, pool, [&](int64_t g0, int64_t g1) {
        // Each part applies all m columns to its own rows of u, so no two parts update the same
        // element.
        k.maxpy_rows(kinds, m, u, c, v, ldv, g0 * rows_at_once, std::min(n, g1 * rows_at_once));
    });
}

}  // namespace tarnex::tools::vec
