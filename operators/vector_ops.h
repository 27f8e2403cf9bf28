// Vector operations of the Krylov methods, on a WorkerPool, with results
// that do not depend on the number of threads.
//
// Vectors are contiguous arrays of n elements: doubles, or complex numbers
// as pairs of doubles (real part first).  A basis V is column-major with
// leading dimension ldv (in elements) >= n.  Complex products use the plain
// formula, each operation rounded: (ar*xr - ai*xi, ar*xi + ai*xr).
//
// Reductions (dot, norm, mdot) cut the vectors into fixed blocks of
// `block` elements, sum each block in one fixed order (interleaved
// partial sums of eight lanes, combined pairwise, then the elements past
// the last full group; vector_kernels.isa.cpp), and add the blocks' sums in
// increasing block order; threads take whole blocks.  mdot's column j is bit for bit dot(V[:, j], u).  The
// element-wise operations (axpy, scale, combine, maxpy) compute each
// element in one fixed order: combine as V[i,0] c[0] + V[i,1] c[1] + ...
// from the first product, maxpy as repeated axpy in increasing column.
#pragma once

#include <cstdint>

#include "operators/vector_kernels.h"

namespace tarnex::tools {

class WorkerPool;

namespace vec {

// Elements a reduction block holds.
inline constexpr int64_t block = 2048;

// x^H y (conjugating x) over n elements; kinds: real (the result's
// imaginary part 0), complex, real_complex.
zcomplex dot(Kinds kinds, int64_t n, const double* x, const double* y, WorkerPool* pool);

// ||x||_2 of n real or complex elements, without overflow or underflow
// along the way: each block is scaled by a power of two that brings its
// largest modulus to [0.5, 1).  NaN if x holds one, else infinity if it
// holds one.
double norm(bool complex, int64_t n, const double* x, WorkerPool* pool);

// y += a x.  kinds of (x, y): real (a real), complex, real_complex (x real,
// y complex, a complex), complex with a real (a_real: x and y as 2n doubles).
void axpy(Kinds kinds, zcomplex a, bool a_real, int64_t n, const double* x, double* y,
          WorkerPool* pool);

// x *= a; a_real: a real (x real, or complex as 2n doubles).
void scale(bool complex, zcomplex a, bool a_real, int64_t n, double* x, WorkerPool* pool);

// out = V[:, :k] c.  kinds of (V, c): real, complex, real_complex; out is
// complex unless both are real.  k >= 1.
void combine(Kinds kinds, int64_t n, int64_t k, const double* v, int64_t ldv, const double* c,
             double* out, WorkerPool* pool);

// out row j (n elements) = V[:, :k] c_j for the q coefficient vectors c_j
// (k each, one after the other in c), every row bit for bit combine's, in
// one pass over V.  Kinds as combine's.
void combine_rows(Kinds kinds, int64_t n, int64_t k, int64_t q, const double* v, int64_t ldv,
                  const double* c, double* out, WorkerPool* pool);

// r[j] = V[:, j]^H u, j < m; kinds of (V, u): real, complex, real_complex.
void mdot(Kinds kinds, int64_t n, int64_t m, const double* v, int64_t ldv, const double* u,
          zcomplex* r, WorkerPool* pool);

// u += V[:, :m] c as u += c[0] V[:, 0], then c[1] V[:, 1], ...; kinds of
// (V, c): real (u real), complex, real_complex (V real, c complex),
// complex_real (V complex, c real); u complex unless both real.
void maxpy(Kinds kinds, int64_t n, int64_t m, double* u, const double* c, const double* v,
           int64_t ldv, WorkerPool* pool);

}  // namespace vec
}  // namespace tarnex::tools
