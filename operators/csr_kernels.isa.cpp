// The operators' row loops for one instruction set: the compressed-row loop
// of common/row_loops.isa.h over the operators' positions and indices.
#include "operators/csr_kernels.h"

#include <algorithm>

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

// Rows a fused kernel forms in its buffer at once: 4 KiB of complex sums,
// which stay in the first-level cache until they are combined.
constexpr int64_t fused_chunk = 256;

// The kind of a term's scalar: left out, real, complex.
enum Term : int { none = 0, real_term = 1, complex_term = 2 };

// One vector of W doubles of the combination: t = alpha s, t + beta y,
// t + gamma z, a real scalar multiplying every lane, a complex one each
// interleaved pair in the plain formula.
template <int W, bool AlphaReal, int Beta, int Gamma>
[[gnu::always_inline]] inline void combine_lanes(const Combination& c, const double* s, double* y,
                                                 const double* z) {
    using V = zvec::Vector<W>;
    const auto times = [](bool real, const double (&k)[2], V v) {
        return real ? zvec::splat<W>(k[0]) * v
                    : zvec::zmul_interleaved<W>(zvec::splat<W>(k[0]), zvec::splat<W>(k[1]), v);
    };
    V t = times(AlphaReal, c.alpha, zvec::load<V>(s));
    if constexpr (Beta != none) t = t + times(Beta == real_term, c.beta, zvec::load<V>(y));
    if constexpr (Gamma != none) t = t + times(Gamma == real_term, c.gamma, zvec::load<V>(z));
    zvec::store(y, t);
}

// y(e) <- alpha s(e) [+ beta y(e)] [+ gamma z(e)] for e < count, in that
// order; y and z from the chunk's first row.  The kinds of the scalars are
// template arguments, so the loop holds no tests; vectors of the target's
// width, then pairs, then (real vectors) a last double alone: the same
// operations on each double either way.
template <int Width, bool AlphaReal, int Beta, int Gamma>
void combine_chunk(const Combination& given, int64_t count, const double* s, double* y, const double* z) {
    // A copy that y's stores cannot alias: its scalars stay in registers.
    const Combination c = given;
    constexpr int64_t W = vector_doubles;
    const int64_t doubles = Width * count;
    int64_t d = 0;
    for (; d + W <= doubles; d += W)
        combine_lanes<W, AlphaReal, Beta, Gamma>(c, s + d, y + d, Gamma != none ? z + d : nullptr);
    for (; d + 2 <= doubles; d += 2)
        combine_lanes<2, AlphaReal, Beta, Gamma>(c, s + d, y + d, Gamma != none ? z + d : nullptr);
    if (d < doubles) {  // real vectors only: every scalar real
        double t = c.alpha[0] * s[d];
        if constexpr (Beta != none) t = t + c.beta[0] * y[d];
        if constexpr (Gamma != none) t = t + c.gamma[0] * z[d];
        y[d] = t;
    }
}

using CombineChunk = void (*)(const Combination&, int64_t, const double*, double*, const double*);

template <int Width, bool AlphaReal, int Beta>
CombineChunk with_gamma(int gamma) {
    switch (gamma) {
        case none: return &combine_chunk<Width, AlphaReal, Beta, none>;
        case real_term: return &combine_chunk<Width, AlphaReal, Beta, real_term>;
        default: return &combine_chunk<Width, AlphaReal, Beta, complex_term>;
    }
}

template <int Width, bool AlphaReal>
CombineChunk with_beta(int beta, int gamma) {
    switch (beta) {
        case none: return with_gamma<Width, AlphaReal, none>(gamma);
        case real_term: return with_gamma<Width, AlphaReal, real_term>(gamma);
        default: return with_gamma<Width, AlphaReal, complex_term>(gamma);
    }
}

// The combination loop for c's scalars (real vectors: every scalar real).
template <int Width>
CombineChunk combine_for(const Combination& c) {
    const auto term = [](bool present, bool real) { return !present ? none : real || Width == 1 ? real_term : complex_term; };
    const int beta = term(c.beta_term, c.beta_real), gamma = term(c.gamma_term, c.gamma_real);
    return c.alpha_real || Width == 1 ? with_beta<Width, true>(beta, gamma) : with_beta<Width, false>(beta, gamma);
}

// The fused product over rows r0 .. r1-1, a chunk at a time: the chunk's
// sums into a buffer by the row loop (the bits of the plain product), then
// combined into y.  lines_at(i0) gives the lines from row i0 on.
template <class Values, int Width, class LinesAt>
void fused(const CsrArrays& m, int64_t r0, int64_t r1, const double* x, double* y, const Combination& c,
           const LinesAt& lines_at) {
    alignas(16) double s[Width * fused_chunk];
    const CombineChunk combine = combine_for<Width>(c);
    for (int64_t i0 = r0; i0 < r1; i0 += fused_chunk) {
        const int64_t count = std::min(fused_chunk, r1 - i0);
        row_loops::compressed_row(lines_at(i0), count, Values{m.values}, x, s);
        combine(c, count, s, y + Width * i0, c.gamma_term ? c.z + Width * i0 : nullptr);
    }
}

template <class Values, class P, int Width>
void fused_rows(const CsrArrays& m, int64_t r0, int64_t r1, const double* x, double* y, const Combination& c) {
    fused<Values, Width>(m, r0, r1, x, y, c, [&](int64_t i0) {
        return OperatorLines<P, Width>{static_cast<const P*>(m.positions) + i0, static_cast<const P*>(m.indices)};
    });
}

template <class Values, class D, int Width>
void diagonal_fused_rows(const CsrArrays& m, int64_t r0, int64_t r1, const double* x, double* y,
                         const Combination& c) {
    fused<Values, Width>(m, r0, r1, x, y, c, [&](int64_t i0) {
        return DiagonalLines<D, Width>{static_cast<const std::uint32_t*>(m.positions) + i0,
                                       static_cast<const D*>(m.indices), i0};
    });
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
        {&fused_rows<Values, std::uint32_t, Width>, &fused_rows<Values, int64_t, Width>,
         &diagonal_fused_rows<Values, std::int16_t, Width>,
         &diagonal_fused_rows<Values, std::int8_t, Width>},
    };
}

}  // namespace

template <>
CsrKernels csr_kernels<this_isa>() {
    return {forms<ComplexValues, 2>(), forms<ConjugateValues, 2>(), forms<RealValues, 2>(),
            forms<RealVectorValues, 1>()};
}

}  // namespace tarnex::tools
