// One step of the Lanczos process on a square compressed-row operator in
// two passes over memory, for tarnex_tools._native.Operator.lanczos_step.
//
// The separate operations of a step (the product, v^H u, the update by the
// two previous columns, the norm) each read their vectors from memory
// again; here the first pass computes u = A v block by block and sums
// v^H u while the block is in cache, the second updates u and sums its
// squares.  Reductions use the fixed blocks of vector_ops.h (vec::block
// rows, each summed by vec::VectorKernels::block_dot, blocks added in
// increasing order), so the bits do not depend on the number of threads.
#pragma once

#include <cstdint>

namespace tarnex::tools {

class CsrOperator;
class WorkerPool;

struct LanczosSums {
    double alpha = 0.0;    // Re(v^H A v) / s^2
    double squares = 0.0;  // sum of the squares of u's doubles after the update
};

// One Lanczos step with unnormalised columns v = s v_j, prev = s' v_(j-1):
//   u = A v;  alpha = Re(v^H u) / (s s);
//   u = (u + c_prev prev) - alpha v   (prev null: u - alpha v)
// each element's update as two real axpys in that order.
//   op       in   square operator of n rows; real values with complex
//                 vectors take the real-times-complex loop
//   complex  in   the vectors are complex (pairs of doubles), else real
//                 (then the values must be real)
//   v, prev  in   n elements each (prev may be null)
//   u        out  n elements, sharing no memory with v or prev
//   c_prev, s in  the coefficients above
//   pool     the threads (null: the calling thread alone)
// Time O(n + entries), two passes over v and u, one over prev.
LanczosSums lanczos_step(const CsrOperator& op, bool complex, const double* v, const double* prev,
                         double* u, double c_prev, double s, WorkerPool* pool);

}  // namespace tarnex::tools
