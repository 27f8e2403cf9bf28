#include "operators/lanczos_step.h"

#include <algorithm>
#include <vector>

#include "operators/csr_operator.h"
#include "operators/vector_ops.h"
#include "operators/worker_pool.h"

namespace tarnex::tools {

namespace {

using std::int64_t;

const vec::VectorKernels& kernels() {
    return for_host([]<Isa isa> { return vec::vector_kernels<isa>; });
}

// Rows and entries for each thread (waking one costs about as much).
constexpr int64_t work_per_thread = 1 << 15;

// Runs body(b) for every block b < blocks, contiguous ranges of blocks on
// the threads, several ranges a thread.
template <class Body>
void over_blocks(int64_t blocks, int64_t work, WorkerPool* pool, const Body& body) {
    const int threads = pool ? pool->threads_for(work, work_per_thread) : 1;
    const int parts = static_cast<int>(std::min<int64_t>(4 * int64_t{threads}, blocks));
    if (threads <= 1 || parts <= 1) {
        for (int64_t b = 0; b < blocks; ++b) body(b);
        return;
    }
    pool->run(parts, threads, [&](int p) {
        const int64_t b1 = blocks * (p + 1) / parts;
        for (int64_t b = blocks * p / parts; b < b1; ++b) body(b);
    });
}

}  // namespace

LanczosSums lanczos_step(const CsrOperator& op, bool complex, const double* v, const double* prev,
                         double* u, double c_prev, double s, WorkerPool* pool) {
    const vec::VectorKernels& k = kernels();
    const int64_t n = op.rows();
    const int64_t nb = (n + vec::block - 1) / vec::block;
    const int w = complex ? 2 : 1;
    const vec::Kinds kinds = complex ? vec::Kinds::complex : vec::Kinds::real;
    const RowKernel kernel = op.row_kernel(!complex);
    const CsrArrays arrays = op.arrays();
    std::vector<double> part(static_cast<std::size_t>(nb));

    // Pass 1: the product and v^H u, a block at a time.
    over_blocks(nb, n + op.entries(), pool, [&](int64_t b) {
        const int64_t i0 = b * vec::block, i1 = std::min(n, i0 + vec::block);
        kernel(arrays, i0, i1, v, u);
        part[b] = k.block_dot(kinds, v + w * i0, u + w * i0, i1 - i0).re;
    });
    double dot = 0.0;
    for (const double p : part) dot += p;
    LanczosSums r;
    r.alpha = dot / (s * s);

    // Pass 2: the update and the squares of u, over the same blocks.
    const double c_v = -r.alpha;
    over_blocks(nb, w * n, pool, [&](int64_t b) {
        const int64_t d0 = w * b * vec::block, d1 = w * std::min(n, (b + 1) * vec::block);
        if (prev != nullptr) k.axpy_real(c_prev, prev, u, d0, d1);
        k.axpy_real(c_v, v, u, d0, d1);
        part[b] = k.block_dot(vec::Kinds::real, u + d0, u + d0, d1 - d0).re;
    });
    for (const double p : part) r.squares += p;
    return r;
}

}  // namespace tarnex::tools
