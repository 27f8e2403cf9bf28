// The row loops of the package's compressed-row operators
// (tarnex_tools._native.Operator), one variant per instruction set.
//
// They are the store's compressed-row loop (sparse/product_loops.isa.h)
// over another source of positions and indices: the operator's private
// 0-based copies, in 32 bits where the sizes allow and in 64 bits
// otherwise, with complex, conjugated complex or real values and complex
// or real vectors.  Every variant gives the same bits: each y element is
// the sum, from zero, of its row's products in increasing storage order.
#pragma once

#include <cstdint>

#include "common/isa.h"

namespace tarnex::tools {

// A matrix in compressed rows, 0-based, as the operator holds it.
//   positions  rows + 1 entries, non-decreasing from 0: row i occupies
//              positions[i] .. positions[i+1]-1 (std::uint32_t when narrow,
//              std::int64_t otherwise)
//   indices    the column of each position, within the columns of the
//              vectors read (the same integer type)
//   values     a(k): values[k] for real values, values[2k], values[2k+1]
//              (real, imaginary) for complex ones
struct CsrArrays {
    const void* positions = nullptr;
    const void* indices = nullptr;
    const double* values = nullptr;
    bool narrow = true;
};

// y(i) = sum over row i of a(k) x(indices[k]) for rows r0 .. r1-1.
//   m       in   the matrix
//   r0, r1  in   the rows computed, 0 <= r0 <= r1 <= rows; y(i) outside untouched
//   x       in   complex: pairs of doubles (real part first); real: doubles
//   y       out  the same kinds as x, indexed by the full row number
// Time O(r1 - r0 + entries of the rows).
using RowKernel = void (*)(const CsrArrays& m, std::int64_t r0, std::int64_t r1, const double* x,
                           double* y);

// The four kinds of product, each in the two index widths ([0] 32 bits, [1] 64).
struct CsrKernels {
    RowKernel complex[2];            // complex values, complex vectors
    RowKernel conjugate[2];          // conjugated complex values, complex vectors
    RowKernel real_complex[2];       // real values, complex vectors (two multiplies a term)
    RowKernel real[2];               // real values, real vectors
};

template <Isa>
CsrKernels csr_kernels();

// The variant for this processor.
const CsrKernels& host_csr_kernels();

}  // namespace tarnex::tools
