// The loops of the vector operations (vector_ops.h), one variant per
// instruction set.  Each works on one range (a reduction block, or a range
// of elements or rows); vector_ops.cpp hands the ranges to the threads.
// Written on eight doubles at a time (as registers of the target's width)
// whose lanes never mix, so every variant gives the same bits
// (tests/native/test_vector_kernels.cpp).
#pragma once

#include "common/zcomplex.h"
#include <cstdint>

#include "common/isa.h"

namespace tarnex::tools::vec {

using std::int64_t;

// The kinds of two operands: both real, both complex, the first real and
// the second complex, the first complex and the second real.
enum class Kinds { real, complex, real_complex, complex_real };

// A block's share of a norm: `e` is frexp's exponent of the block's largest
// modulus (scaled by 2^-e it lies in [0.5, 1)), or 0 when the block was
// summed unscaled (its largest modulus within 2^-480 .. 2^480); `ssq` is
// the sum of squares at that scale; `special` a NaN or infinity met (a NaN
// wins), else 0; `empty` when the block is all zero.
struct NormPart {
    int e = 0;
    double ssq = 0.0;
    double special = 0.0;
    bool empty = true;
};

struct VectorKernels {
    // x^H y over one block of len elements (kinds real, complex, real_complex).
    zcomplex (*block_dot)(Kinds kinds, const double* x, const double* y, int64_t len);
    // r[j] = block_dot(kinds, v + j * stride, y, len) for j < count (stride
    // in doubles), y read once for several columns.
    void (*block_dots)(Kinds kinds, int64_t count, const double* v, int64_t stride, const double* y,
                       int64_t len, zcomplex* r);
    // The norm share of len doubles.
    NormPart (*block_norm)(const double* x, int64_t len);
    // y[i] += a x[i] over doubles i0 .. i1-1 (real a).
    void (*axpy_real)(double a, const double* x, double* y, int64_t i0, int64_t i1);
    // y[2i] += a x[i] over elements i0 .. i1-1 (real a, real x, complex y).
    void (*axpy_real_parts)(double a, const double* x, double* y, int64_t i0, int64_t i1);
    // y += a x, complex a and y, x complex (complex) or real (real_complex),
    // elements i0 .. i1-1.
    void (*axpy_complex)(Kinds kinds, zcomplex a, const double* x, double* y, int64_t i0, int64_t i1);
    // x[i] *= a over doubles i0 .. i1-1.
    void (*scale_real)(double a, double* x, int64_t i0, int64_t i1);
    // x *= a, complex, elements i0 .. i1-1.
    void (*scale_complex)(zcomplex a, double* x, int64_t i0, int64_t i1);
    // out = V[:, :k] c over rows i0 .. i1-1 (kinds real, complex, real_complex).
    void (*combine_rows)(Kinds kinds, int64_t k, const double* v, int64_t ldv, const double* c,
                         double* out, int64_t i0, int64_t i1);
    // Rows r < q of out (at out + r * ldo doubles) = V[:, :k] c_r over rows
    // i0 .. i1-1 (c_r at c + r * k coefficients), each as combine_rows'.
    void (*combine_many)(Kinds kinds, int64_t k, int64_t q, const double* v, int64_t ldv, const double* c,
                         double* out, int64_t ldo, int64_t i0, int64_t i1);
    // u += c[0] V[:, 0] + ... in increasing column over rows i0 .. i1-1.
    void (*maxpy_rows)(Kinds kinds, int64_t m, double* u, const double* c, const double* v,
                       int64_t ldv, int64_t i0, int64_t i1);
};

template <Isa>
VectorKernels vector_kernels();

}  // namespace tarnex::tools::vec
