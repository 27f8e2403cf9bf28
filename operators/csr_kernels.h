// The row loops of the package's compressed-row operators
// (tarnex_tools._native.Operator), one variant per instruction set.
//
// They are the compressed-row loop the store runs (common/row_loops.isa.h)
// over another source of positions and indices: the operator's private
// 0-based copies, the columns in 32 bits where the sizes allow and in 64
// bits otherwise, or as 8- or 16-bit distances from the diagonal when every
// entry lies that close to it, with complex, conjugated complex or real values and complex
// or real vectors.  Every variant gives the same bits: each y element is
// the sum, from zero, of its row's products in increasing storage order.
#pragma once

#include <cstdint>

#include "common/isa.h"

namespace tarnex::tools {

// How the operator stores its column indices: the column itself in 32 or
// 64 bits, or, when every entry lies near the diagonal, its distance from
// the diagonal (column - row) in 16 or 8 bits.  The narrow forms cut the
// bytes a product reads per entry (a real entry: 12 to 10 or 9).
enum class IndexForm : int { index32 = 0, index64 = 1, diagonal16 = 2, diagonal8 = 3 };
constexpr int index_forms = 4;

// Bytes of one stored index in form f.
constexpr int index_bytes(IndexForm f) {
    constexpr int bytes[index_forms] = {4, 8, 2, 1};
    return bytes[static_cast<int>(f)];
}

// A matrix in compressed rows, 0-based, as the operator holds it.
//   positions  rows + 1 entries, non-decreasing from 0: row i occupies
//              positions[i] .. positions[i+1]-1 (std::int64_t in form
//              index64, std::uint32_t otherwise)
//   indices    per position: the column (std::uint32_t, std::int64_t), or
//              column - row (std::int16_t, std::int8_t), by `form`; every
//              column within the columns of the vectors read
//   values     a(k): values[k] for real values, values[2k], values[2k+1]
//              (real, imaginary) for complex ones
struct CsrArrays {
    const void* positions = nullptr;
    const void* indices = nullptr;
    const double* values = nullptr;
    IndexForm form = IndexForm::index32;
};

// y(i) = sum over row i of a(k) x(column(k)) for rows r0 .. r1-1.
//   m       in   the matrix
//   r0, r1  in   the rows computed, 0 <= r0 <= r1 <= rows; y(i) outside untouched
//   x       in   complex: pairs of doubles (real part first); real: doubles
//   y       out  the same kinds as x, indexed by the full row number
// Time O(r1 - r0 + entries of the rows).
using RowKernel = void (*)(const CsrArrays& m, std::int64_t r0, std::int64_t r1, const double* x,
                           double* y);

// The same for m vectors, each row read once for all of them.
//   x       in   vector c at x + c*xs (xs in doubles)
//   m       in   number of vectors
//   y       out  element i of vector c at y + c*ys + i*yr (in doubles; i the
//                full row number)
// Time O(m*(r1 - r0 + entries of the rows)).
using BlockKernel = void (*)(const CsrArrays& m, std::int64_t r0, std::int64_t r1, const double* x,
                             std::int64_t xs, std::int64_t vectors, double* y, std::int64_t ys,
                             std::int64_t yr);

// The terms of the fused product y(i) <- alpha s(i) + beta y(i) + gamma z(i),
// s = A x as the row kernel forms it.  Each element is formed in one order:
// t = alpha*s, t = t + beta*y(i), t = t + gamma*z(i), every operation
// rounded, complex products in the plain formula, a real scalar (its
// `_real` flag) multiplying both parts; no fused multiply-add.
struct Combination {
    double alpha[2] = {1.0, 0.0};  // real, imaginary parts
    double beta[2] = {0.0, 0.0};
    double gamma[2] = {0.0, 0.0};
    bool alpha_real = true, beta_real = true, gamma_real = true;
    bool beta_term = false;   // false: no beta term, y is not read
    bool gamma_term = false;  // false: no gamma term, z is not read
    const double* z = nullptr;  // indexed as y, by the full row number
};

// y(i) <- the combination of row i's product, for rows r0 .. r1-1, in one
// pass over those rows (the products go through a small buffer a few
// hundred rows at a time).  Arguments as RowKernel's; y is read (beta
// term) before it is written, and must share no memory with x.
using FusedKernel = void (*)(const CsrArrays& m, std::int64_t r0, std::int64_t r1, const double* x,
                             double* y, const Combination& c);

// One kind of product in every index form (indexed by IndexForm).
struct KindKernels {
    RowKernel one[index_forms];
    BlockKernel block[index_forms];
    FusedKernel fused[index_forms];
};

// The four kinds of product.
struct CsrKernels {
    KindKernels complex;       // complex values, complex vectors
    KindKernels conjugate;     // conjugated complex values, complex vectors
    KindKernels real_complex;  // real values, complex vectors (two multiplies a term)
    KindKernels real;          // real values, real vectors
};

template <Isa>
CsrKernels csr_kernels();

// The variant for this processor.
const CsrKernels& host_csr_kernels();

}  // namespace tarnex::tools
