// The operators' row loops for one instruction set: the compressed-row loop
// of common/row_loops.isa.h over the operators' positions and indices.
#include "operators/csr_kernels.h"

#include "common/row_loops.isa.h"

namespace tarnex::tools {

namespace {

using row_loops::ComplexValues;
using row_loops::RealValues;
using row_loops::v2;
using std::int64_t;

// Rows r0 .. of a 0-based compressed-row matrix, positions P and indices P;
// offsets into x in doubles: the index times the element's width
// (2 doubles for complex x, 1 for real x).
template <class P, int Width>
struct OperatorLines {
    const P* positions;  // from row r0 on
    const P* indices;
    int64_t begin(int64_t i) const { return static_cast<int64_t>(positions[i]); }
    int64_t end(int64_t i) const { return static_cast<int64_t>(positions[i + 1]); }
    int64_t offset(int64_t k) const { return static_cast<int64_t>(indices[k]) * Width; }
};

// Complex values conjugated: ar and -ai (the negation is exact), so each
// term rounds as the product with the conjugated value does.
struct ConjugateValues {
    const double* a;
    v2 times(int64_t k, v2 x, v2 xs) const {
        const v2 ai = _mm_xor_pd(_mm_load1_pd(a + 2 * k + 1), _mm_set1_pd(-0.0));
        return row_loops::complex_times(_mm_load1_pd(a + 2 * k), ai, x, xs);
    }
};

// Real values over real vectors: one multiply a term.
struct RealVectorValues {
    static constexpr bool real_vectors = true;
    const double* a;
    double times(int64_t k, double x) const { return a[k] * x; }
};

// Rows r0 .. with the columns stored as column - row in D (a signed type):
// row i's origin in x is row r0 + i, and offset(k) is d(k) from there.
template <class D, int Width>
struct DiagonalLines {
    static constexpr bool near_diagonal = true;
    const std::uint32_t* positions;  // from row r0 on
    const D* distances;
    int64_t r0;
    int64_t begin(int64_t i) const { return static_cast<int64_t>(positions[i]); }
    int64_t end(int64_t i) const { return static_cast<int64_t>(positions[i + 1]); }
    int64_t origin(int64_t i) const { return (r0 + i) * Width; }
    int64_t offset(int64_t k) const { return static_cast<int64_t>(distances[k]) * Width; }
};

template <class Values, class P, int Width>
void rows(const CsrArrays& m, int64_t r0, int64_t r1, const double* x, double* y) {
    const auto* positions = static_cast<const P*>(m.positions) + r0;
    const OperatorLines<P, Width> lines{positions, static_cast<const P*>(m.indices)};
    row_loops::compressed_row(lines, r1 - r0, Values{m.values}, x, y + Width * r0);
}

template <class Values, class D, int Width>
void diagonal_rows(const CsrArrays& m, int64_t r0, int64_t r1, const double* x, double* y) {
    const auto* positions = static_cast<const std::uint32_t*>(m.positions) + r0;
    const DiagonalLines<D, Width> lines{positions, static_cast<const D*>(m.indices), r0};
    row_loops::compressed_row(lines, r1 - r0, Values{m.values}, x, y + Width * r0);
}

template <class Values, class P, int Width>
void block_rows(const CsrArrays& m, int64_t r0, int64_t r1, const double* x, int64_t xs,
                int64_t vectors, double* y, int64_t ys, int64_t yr) {
    const auto* positions = static_cast<const P*>(m.positions) + r0;
    const OperatorLines<P, Width> lines{positions, static_cast<const P*>(m.indices)};
    row_loops::compressed_row_block(lines, r1 - r0, Values{m.values}, x, xs, vectors, y + yr * r0, ys, yr);
}

template <class Values, class D, int Width>
void diagonal_block_rows(const CsrArrays& m, int64_t r0, int64_t r1, const double* x, int64_t xs,
                         int64_t vectors, double* y, int64_t ys, int64_t yr) {
    const auto* positions = static_cast<const std::uint32_t*>(m.positions) + r0;
    const DiagonalLines<D, Width> lines{positions, static_cast<const D*>(m.indices), r0};
    row_loops::compressed_row_block(lines, r1 - r0, Values{m.values}, x, xs, vectors, y + yr * r0, ys, yr);
}

// The kernels of one kind in the order of IndexForm.
template <class Values, int Width>
KindKernels forms() {
    return {
        {&rows<Values, std::uint32_t, Width>, &rows<Values, int64_t, Width>,
         &diagonal_rows<Values, std::int16_t, Width>, &diagonal_rows<Values, std::int8_t, Width>},
        {&block_rows<Values, std::uint32_t, Width>, &block_rows<Values, int64_t, Width>,
         &diagonal_block_rows<Values, std::int16_t, Width>,
         &diagonal_block_rows<Values, std::int8_t, Width>},
    };
}

}  // namespace

template <>
CsrKernels csr_kernels<this_isa>() {
    return {forms<ComplexValues, 2>(), forms<ConjugateValues, 2>(), forms<RealValues, 2>(),
            forms<RealVectorValues, 1>()};
}

}  // namespace tarnex::tools
