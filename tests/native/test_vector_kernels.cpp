// The loops of tarnex_tools._native's vector operations, every
// instruction-set variant this machine can run: the same bits as the
// baseline's (the host picks one variant, other processors another), and
// the element-wise operations as the plain loops in increasing column.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "operators/vector_kernels.h"
#include "common/isa.h"

namespace {

using tarnex::Isa;
using tarnex::tools::vec::Kinds;
using tarnex::zcomplex;

// The lambda is instantiated once per target, and each entry carries the target's name, its isa
// and a make() that returns its kernels. The tests check host_runs before they call make().
const auto variants = tarnex::variants([]<Isa isa> { return tarnex::tools::vec::vector_kernels<isa>; });

// Both sides of each comparison start from the same vector, so the checks hold whatever values the
// library's normal_distribution draws for a seed.
std::vector<double> random_doubles(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> value;
    std::vector<double> x(count);
    for (double& v : x) v = value(rng);
    return x;
}

// Stricter than ==: 0.0 and -0.0 differ, while NaNs with equal bits match. The size test comes
// first so that memcmp stays inside both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// Rows of odd length and start (tails and unaligned lines), columns past
// one group of the passes, a short reduction block.
constexpr std::int64_t rows = 2048 + 300 + 13, first = 3, ld = rows + 5, columns = 19;
constexpr Kinds basis_kinds[] = {Kinds::real, Kinds::complex, Kinds::real_complex};

// Widths are in doubles per element. The first word of a kind describes the column and the second
// the coefficient: real_complex gives 1, 2 and an output of 2; complex_real gives 2, 1 and 2.
int width_v(Kinds k) { return k == Kinds::complex || k == Kinds::complex_real ? 2 : 1; }
int width_c(Kinds k) { return k == Kinds::real || k == Kinds::complex_real ? 1 : 2; }
int width_out(Kinds k) { return k == Kinds::real ? 1 : 2; }

// c times element e of column col (out's parts), each product rounded once.
void product(Kinds kinds, const double* col, const double* c, std::int64_t e, double* p) {
    if (kinds == Kinds::real) {
        p[0] = col[e] * c[0];
    } else if (kinds == Kinds::real_complex) {
        p[0] = col[e] * c[0];
        p[1] = col[e] * c[1];
    } else if (kinds == Kinds::complex_real) {
        p[0] = col[2 * e] * c[0];
        p[1] = col[2 * e + 1] * c[0];
    } else {
        const double vr = col[2 * e], vi = col[2 * e + 1];
        // For c = 2 + 3i and v = 1 + 4i this gives 2 - 12 = -10 and 8 + 3 = 11.
        p[0] = c[0] * vr - c[1] * vi;
        p[1] = c[0] * vi + c[1] * vr;
    }
}

TEST(VectorKernels, CombineAndMaxpyAreThePlainLoopsInEveryVariant) {
    // Sized for complex columns; the real kinds use only the front half, since column j starts at
    // wv * j * ld.
    const auto v = random_doubles(2 * ld * columns, 1);
    const auto c = random_doubles(2 * columns, 2);
    const auto u0 = random_doubles(2 * ld, 3);
    for (Kinds kinds : {Kinds::real, Kinds::complex, Kinds::real_complex, Kinds::complex_real}) {
        const int wv = width_v(kinds), wc = width_c(kinds), wo = width_out(kinds);
        for (bool accumulate : {false, true}) {
            if (!accumulate && kinds == Kinds::complex_real) continue;  // maxpy only
            // The plain loops over rows first .. rows-1, outside them untouched.
            std::vector<double> want(u0.begin(), u0.begin() + wo * ld);
            for (std::int64_t e = first; e < rows; ++e)
                for (std::int64_t j = 0; j < columns; ++j) {
                    double p[2];
                    product(kinds, v.data() + wv * j * ld, c.data() + wc * j, e, p);
                    // Without accumulation the first column is stored, not added to zero, because
                    // 0.0 + -0.0 would lose the sign. With it, the sum starts from what u0 holds.
                    // Columns must be added in increasing j, as another order may round
                    // differently.
                    for (int h = 0; h < wo; ++h)
                        want[wo * e + h] = (j == 0 && !accumulate) ? p[h] : want[wo * e + h] + p[h];
                }
            for (const auto& variant : variants) {
                if (!tarnex::host_runs(variant.isa)) continue;
                const auto k = variant.make();
                // Starting from u0, as want does, lets the comparison of all ld elements also
                // catch writes to elements 0 to 2 and 2361 to 2365, outside the range.
                std::vector<double> got(u0.begin(), u0.begin() + wo * ld);
                if (accumulate)
                    k.maxpy_rows(kinds, columns, got.data(), c.data(), v.data(), ld, first, rows);
                else
                    k.combine_rows(kinds, columns, v.data(), ld, c.data(), got.data(), first, rows);
                EXPECT_TRUE(same_bits(got, want)) << variant.name << ", kinds " << static_cast<int>(kinds)
                                                  << (accumulate ? ", maxpy" : ", combine");
            }
        }
    }
}

TEST(VectorKernels, ReductionsAndUpdatesTheSameBitsInEveryVariant) {
    const auto v = random_doubles(2 * ld * columns, 4);
    const auto y = random_doubles(2 * ld, 5);
    const auto base = variants[0].make();
    for (Kinds kinds : basis_kinds) {
        const int wv = width_v(kinds), wy = width_c(kinds);
        // The reductions take no row range, so the pointers are moved to element first and len =
        // 2361 - 3 = 2358 elements follow.
        const double* x = v.data() + wv * first;
        const double* u = y.data() + wy * first;
        const std::int64_t len = rows - first;
        std::vector<zcomplex> want(columns);
        for (std::int64_t j = 0; j < columns; ++j) want[j] = base.block_dot(kinds, x + wv * j * ld, u, len);
        for (const auto& variant : variants) {
            if (!tarnex::host_runs(variant.isa)) continue;
            const auto k = variant.make();
            std::vector<zcomplex> got(columns);
            // The column stride here is in doubles, wv * ld, whereas combine_rows and maxpy_rows
            // take ld in elements.
            k.block_dots(kinds, columns, x, wv * ld, u, len, got.data());
            for (std::int64_t j = 0; j < columns; ++j) {
                // The one-column and the many-column forms must both give the baseline's
                // one-column bits, so grouping the 19 columns may not change any rounding.
                const zcomplex one = k.block_dot(kinds, x + wv * j * ld, u, len);
                EXPECT_EQ(0, std::memcmp(&one, &want[j], sizeof one)) << variant.name << ", column " << j;
                EXPECT_EQ(0, std::memcmp(&got[j], &want[j], sizeof one)) << variant.name << ", column " << j;
            }
        }
    }
    // Starts one double in and covers 2 * 2361 - 7 = 4715 doubles, an odd count that leaves a tail
    // for vectors of two or more.
    const auto norm_of = [&](const auto& k) { return k.block_norm(v.data() + 1, 2 * rows - 7); };
    const zcomplex a{0.75, -1.25};
    for (const auto& variant : variants) {
        if (!tarnex::host_runs(variant.isa)) continue;
        const auto k = variant.make();
        const auto p = norm_of(k), q = norm_of(base);
        EXPECT_TRUE(p.e == q.e && std::memcmp(&p.ssq, &q.ssq, sizeof p.ssq) == 0) << variant.name;
        for (int op = 0; op < 5; ++op) {
            // Fresh copies of y for each operation, because the kernels update their output in
            // place.
            std::vector<double> got(y), want(y);
            auto run = [&](const auto& kk, std::vector<double>& out) {
                switch (op) {
                    case 0: kk.axpy_real(0.3, v.data(), out.data(), first, rows); break;
                    case 1: kk.axpy_complex(Kinds::complex, a, v.data(), out.data(), first, rows); break;
                    case 2: kk.axpy_complex(Kinds::real_complex, a, v.data(), out.data(), first, rows); break;
                    case 3: kk.scale_complex(a, out.data(), first, rows); break;
                    default: kk.axpy_real_parts(0.3, v.data(), out.data(), first, rows); break;
                }
            };
            run(k, got);
            run(base, want);
            EXPECT_TRUE(same_bits(got, want)) << variant.name << ", operation " << op;
        }
    }
}

}  // namespace
