// The row loops of tarnex_tools._native's operators, every instruction-set
// variant this machine can run (the host picks one; the others run on other
// processors, the Intel server cores' branch-free pairs among them), against
// a plain loop: each y(i) summed from zero in increasing position, every
// operation rounded, the plain complex formula.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "operators/csr_kernels.h"
#include "common/isa.h"

namespace {

using tarnex::Isa;
using tarnex::tools::CsrArrays;
using tarnex::tools::IndexForm;
using tarnex::tools::KindKernels;

const auto variants = tarnex::variants([]<Isa isa> { return tarnex::tools::csr_kernels<isa>; });

enum class Kind { complex, conjugate, real_complex, real };

// A square CSR matrix whose rows have lengths 0..max_length in a random
// order, so that pairs of rows differ in length both ways; columns within
// `band` of the diagonal when band > 0, anywhere otherwise.
struct Matrix {
    std::int64_t n = 0;
    std::vector<std::uint32_t> positions;
    std::vector<std::int64_t> columns;
    std::vector<double> values;  // two doubles an entry (the real kinds use the first)
};

Matrix make(std::int64_t n, int max_length, std::int64_t band, unsigned seed) {
    std::mt19937 rng(seed);
    Matrix m;
    m.n = n;
    m.positions.push_back(0);
    std::normal_distribution<double> value;
    for (std::int64_t i = 0; i < n; ++i) {
        const int length = static_cast<int>(rng() % (max_length + 1));
        for (int e = 0; e < length; ++e) {
            std::int64_t c;
            if (band > 0) {
                const std::int64_t lo = std::max<std::int64_t>(0, i - band);
                const std::int64_t hi = std::min<std::int64_t>(n - 1, i + band);
                c = lo + static_cast<std::int64_t>(rng() % (hi - lo + 1));
            } else {
                c = static_cast<std::int64_t>(rng() % n);
            }
            m.columns.push_back(c);
            m.values.push_back(value(rng));
            m.values.push_back(value(rng));
        }
        m.positions.push_back(static_cast<std::uint32_t>(m.columns.size()));
    }
    return m;
}

// y = A x in the plain loop.
std::vector<double> reference(const Matrix& m, Kind kind, const std::vector<double>& x) {
    const bool real_x = kind == Kind::real;
    std::vector<double> y(static_cast<std::size_t>(m.n) * (real_x ? 1 : 2));
    for (std::int64_t i = 0; i < m.n; ++i) {
        double sr = 0.0, si = 0.0;
        for (std::uint32_t k = m.positions[i]; k < m.positions[i + 1]; ++k) {
            const std::int64_t c = m.columns[k];
            const double ar = m.values[2 * k];
            double ai = m.values[2 * k + 1];
            if (kind == Kind::real) {
                const double p = ar * x[c];
                sr = sr + p;
                continue;
            }
            const double xr = x[2 * c], xi = x[2 * c + 1];
            double pr, pi;
            if (kind == Kind::real_complex) {
                pr = ar * xr;
                pi = ar * xi;
            } else {
                if (kind == Kind::conjugate) ai = -ai;
                pr = ar * xr - ai * xi;
                pi = ar * xi + ai * xr;
            }
            sr = sr + pr;
            si = si + pi;
        }
        if (real_x) {
            y[i] = sr;
        } else {
            y[2 * i] = sr;
            y[2 * i + 1] = si;
        }
    }
    return y;
}

const KindKernels& kernels_of(const tarnex::tools::CsrKernels& k, Kind kind) {
    switch (kind) {
        case Kind::complex: return k.complex;
        case Kind::conjugate: return k.conjugate;
        case Kind::real_complex: return k.real_complex;
        case Kind::real: break;
    }
    return k.real;
}

TEST(CsrKernels, EveryVariantMatchesThePlainLoop) {
    struct Case {
        const char* name;
        IndexForm form;
        std::int64_t band;
    };
    const Case cases[] = {
        {"32-bit columns", IndexForm::index32, 0},
        {"16-bit distances", IndexForm::diagonal16, 300},
        {"8-bit distances", IndexForm::diagonal8, 100},
    };
    const Kind kinds[] = {Kind::complex, Kind::conjugate, Kind::real_complex, Kind::real};
    const std::int64_t n = 1001;  // odd: the last row goes alone
    for (const Case& c : cases) {
        const Matrix m = make(n, 9, c.band, 7u + static_cast<unsigned>(c.form));
        // The stored indices in the case's form, the values as real pairs
        // or, for the real kinds, one double an entry.
        std::vector<std::uint32_t> i32;
        std::vector<std::int16_t> i16;
        std::vector<std::int8_t> i8;
        for (std::size_t k = 0, row = 0; k < m.columns.size(); ++k) {
            while (m.positions[row + 1] <= k) ++row;
            const std::int64_t d = m.columns[k] - static_cast<std::int64_t>(row);
            i32.push_back(static_cast<std::uint32_t>(m.columns[k]));
            i16.push_back(static_cast<std::int16_t>(d));
            i8.push_back(static_cast<std::int8_t>(d));
        }
        std::vector<double> real_values;
        for (std::size_t k = 0; k < m.columns.size(); ++k) real_values.push_back(m.values[2 * k]);
        const void* indices = c.form == IndexForm::index32      ? static_cast<const void*>(i32.data())
                              : c.form == IndexForm::diagonal16 ? static_cast<const void*>(i16.data())
                                                                : static_cast<const void*>(i8.data());
        std::mt19937 rng(3);
        std::normal_distribution<double> value;
        std::vector<double> x(2 * n);
        for (double& v : x) v = value(rng);
        for (Kind kind : kinds) {
            const bool real_values_kind = kind == Kind::real || kind == Kind::real_complex;
            CsrArrays a{m.positions.data(), indices,
                        real_values_kind ? real_values.data() : m.values.data(), c.form};
            std::vector<double> xs = x;
            if (kind == Kind::real) xs.resize(n);
            const std::vector<double> want = reference(m, kind, xs);
            for (const auto& v : variants) {
                if (!tarnex::host_runs(v.isa)) continue;
                const auto table = v.make();
                std::vector<double> y(want.size(), -7.0);
                kernels_of(table, kind).one[static_cast<int>(c.form)](a, 0, n, xs.data(), y.data());
                EXPECT_EQ(0, std::memcmp(y.data(), want.data(), sizeof(double) * y.size()))
                    << v.name << ", " << c.name << ", kind " << static_cast<int>(kind);
                // Rows r0 .. r1-1 only, from an odd start: the rows outside
                // stay as they were.
                std::vector<double> part(want.size(), -7.0);
                kernels_of(table, kind).one[static_cast<int>(c.form)](a, 3, n - 2, xs.data(),
                                                                       part.data());
                const std::size_t w = kind == Kind::real ? 1 : 2;
                for (std::size_t e = 0; e < part.size(); ++e) {
                    const std::size_t row = e / w;
                    const double expect = (row >= 3 && row < static_cast<std::size_t>(n - 2)) ? want[e] : -7.0;
                    ASSERT_EQ(0, std::memcmp(&part[e], &expect, sizeof(double)))
                        << v.name << ", " << c.name << ", rows 3.." << n - 3 << ", element " << e;
                }
            }
        }
    }
}

// The fused kernels: y(i) <- alpha s(i) + beta y(i) + gamma z(i) with s the
// plain loop's product, in that order, every operation rounded; a real
// scalar multiplies both parts.  Every variant, every index form and kind,
// 997 rows from an odd start (the others untouched; the last chunk odd, so
// every loop of the combination runs), beta and gamma terms left out (NaN
// where they would be read).
TEST(CsrKernels, EveryVariantFusesWithTheSameBits) {
    using tarnex::tools::Combination;
    const std::int64_t n = 1001;
    const Matrix m = make(n, 9, 100, 11u);
    std::vector<std::uint32_t> i32;
    std::vector<std::int8_t> i8;
    for (std::size_t k = 0, row = 0; k < m.columns.size(); ++k) {
        while (m.positions[row + 1] <= k) ++row;
        i32.push_back(static_cast<std::uint32_t>(m.columns[k]));
        i8.push_back(static_cast<std::int8_t>(m.columns[k] - static_cast<std::int64_t>(row)));
    }
    std::vector<double> real_values;
    for (std::size_t k = 0; k < m.columns.size(); ++k) real_values.push_back(m.values[2 * k]);
    std::mt19937 rng(5);
    std::normal_distribution<double> value;
    std::vector<double> x(2 * n), y0(2 * n), z(2 * n);
    for (auto* v : {&x, &y0, &z})
        for (double& e : *v) e = value(rng);
    // (alpha, beta, gamma) as (re, im) pairs; im = 0 marks a real scalar.
    struct Scalars {
        double a[2], b[2], g[2];
    };
    const Scalars scalars[] = {
        {{2.0, -0.5}, {0.75, 1.0}, {0.0, -1.5}},
        {{1.5, 0.0}, {-2.0, 0.0}, {0.0, 0.0}},
        {{0.0, 0.5}, {0.0, 0.0}, {2.0, 0.0}},
        {{-1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}},
    };
    const Kind kinds[] = {Kind::complex, Kind::conjugate, Kind::real_complex, Kind::real};
    const IndexForm forms[] = {IndexForm::index32, IndexForm::diagonal8};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (IndexForm form : forms) {
        const void* indices = form == IndexForm::index32 ? static_cast<const void*>(i32.data())
                                                         : static_cast<const void*>(i8.data());
        for (Kind kind : kinds) {
            const bool real_x = kind == Kind::real;
            const bool real_values_kind = real_x || kind == Kind::real_complex;
            CsrArrays a{m.positions.data(), indices, real_values_kind ? real_values.data() : m.values.data(),
                        form};
            std::vector<double> xs = x;
            if (real_x) xs.resize(n);
            const std::vector<double> s = reference(m, kind, xs);
            const std::size_t w = real_x ? 1 : 2;
            for (const Scalars& sc : scalars) {
                if (real_x && (sc.a[1] != 0.0 || sc.b[1] != 0.0 || sc.g[1] != 0.0)) continue;
                Combination c;
                for (int p = 0; p < 2; ++p) {
                    c.alpha[p] = sc.a[p];
                    c.beta[p] = sc.b[p];
                    c.gamma[p] = sc.g[p];
                }
                c.alpha_real = sc.a[1] == 0.0;
                c.beta_real = sc.b[1] == 0.0;
                c.gamma_real = sc.g[1] == 0.0;
                c.beta_term = sc.b[0] != 0.0 || sc.b[1] != 0.0;
                c.gamma_term = sc.g[0] != 0.0 || sc.g[1] != 0.0;
                std::vector<double> zs(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(w * n));
                if (!c.gamma_term) zs.assign(zs.size(), nan);
                c.z = zs.data();
                std::vector<double> ys(y0.begin(), y0.begin() + static_cast<std::ptrdiff_t>(w * n));
                if (!c.beta_term) ys.assign(ys.size(), nan);
                // The expected elements in scalar code: t = alpha s, then the
                // terms, each product real (both parts) or in the plain formula.
                const auto times = [](const double* c2, double vr, double vi, double& tr, double& ti) {
                    if (c2[1] == 0.0) {
                        tr = c2[0] * vr;
                        ti = c2[0] * vi;
                    } else {
                        tr = c2[0] * vr - c2[1] * vi;
                        ti = c2[0] * vi + c2[1] * vr;
                    }
                };
                std::vector<double> want = ys;
                for (std::int64_t i = 3; i < n - 1; ++i) {
                    const std::size_t e = w * static_cast<std::size_t>(i);
                    double tr, ti, pr, pi;
                    times(sc.a, s[e], real_x ? 0.0 : s[e + 1], tr, ti);
                    if (c.beta_term) {
                        times(sc.b, ys[e], real_x ? 0.0 : ys[e + 1], pr, pi);
                        tr = tr + pr;
                        ti = ti + pi;
                    }
                    if (c.gamma_term) {
                        times(sc.g, zs[e], real_x ? 0.0 : zs[e + 1], pr, pi);
                        tr = tr + pr;
                        ti = ti + pi;
                    }
                    want[e] = tr;
                    if (!real_x) want[e + 1] = ti;
                }
                for (const auto& v : variants) {
                    if (!tarnex::host_runs(v.isa)) continue;
                    std::vector<double> y = ys;
                    kernels_of(v.make(), kind).fused[static_cast<int>(form)](a, 3, n - 1, xs.data(), y.data(), c);
                    EXPECT_EQ(0, std::memcmp(y.data(), want.data(), sizeof(double) * y.size()))
                        << v.name << ", form " << static_cast<int>(form) << ", kind " << static_cast<int>(kind)
                        << ", alpha " << sc.a[0] << "+" << sc.a[1] << "i";
                }
            }
        }
    }
}

}  // namespace
