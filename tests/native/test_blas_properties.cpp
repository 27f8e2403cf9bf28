// What the dense solvers and the exponential rely on in the BLAS routines
// they call, through the same wrappers (common/blas.h): of the library's own
// level-1 kernels, the index of the largest |re| + |im| (first on ties), the
// untouched target of an axpy with a zero scalar, lengths of zero or less,
// which vector the dot products conjugate, and one rounding per operation
// with sums in index order; of the system's zgemm, that beta = 0 does not
// read the target.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "common/blas.h"
#include "tests/support.h"

// Comparison and printing for the assertions (found by argument lookup).
namespace tarnex {
static bool operator==(zcomplex a, zcomplex b) { return a.re == b.re && a.im == b.im; }
static std::ostream& operator<<(std::ostream& os, zcomplex a) {
    return os << '(' << a.re << ", " << a.im << ')';
}
}  // namespace tarnex

namespace {

using tarnex::zcomplex;
namespace blas = tarnex::blas;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

using support::same_bits;

// Values whose bits change under any arithmetic with them: NaN, infinities,
// negative zero (0 * x + (-0) is +0).
std::vector<double> awkward_reals(int n) {
    const double pattern[] = {nan, inf, -0.0, -inf, 1.5, -nan};
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = pattern[i % 6];
    return v;
}
std::vector<zcomplex> awkward_complex(int n) {
    const auto r = awkward_reals(n + 1);
    std::vector<zcomplex> v(n);
    for (int i = 0; i < n; ++i) v[i] = {r[i], r[i + 1]};
    return v;
}

// The largest |re| + |im| (not the modulus), or |x|, and the first index of
// it on ties.
TEST(BlasProperties, MaxIndexMeasureAndFirstOnTies) {
    struct ZCase {
        std::vector<zcomplex> x;
        int index;
    };
    const ZCase zcases[] = {
        {{{6, 0}, {3, 4}}, 2},                     // 7 against 6; moduli 5 and 6
        {{{3, 4}, {4, 3}}, 1},                     // tie
        {{{1, 0}, {0, -7}, {-3, 4}, {7, 0}}, 2},  // three-way tie after a smaller one
        {{{0, 0}, {0, 0}, {0, 0}}, 1},             // all zero
        {{{-2, 0}}, 1},
    };
    for (const auto& c : zcases)
        EXPECT_EQ(blas::izamax(int(c.x.size()), c.x.data()), c.index) << "case index " << c.index;

    // A long vector, so that vectorised kernels run: ties spread over it.
    std::vector<zcomplex> z(101, zcomplex{0.5, -0.5});
    z[40] = {-2, 1};
    z[70] = {1, 2};
    z[99] = {0, -3};
    EXPECT_EQ(blas::izamax(101, z.data()), 41);

    struct DCase {
        std::vector<double> x;
        int index;
    };
    const DCase dcases[] = {{{1, -5, 5}, 2}, {{0, 0}, 1}, {{-3, 2, 3, -3}, 1}};
    for (const auto& c : dcases)
        EXPECT_EQ(blas::idamax(int(c.x.size()), c.x.data()), c.index) << "case index " << c.index;
    std::vector<double> d(101, 0.25);
    d[33] = -4;
    d[34] = 4;
    d[90] = -4;
    EXPECT_EQ(blas::idamax(101, d.data()), 34);
}

// axpy with a zero scalar (of either sign) leaves its target bit for bit,
// even when x or y hold NaNs, infinities or negative zeros.
TEST(BlasProperties, AxpyWithZeroScalarLeavesTargetUntouched) {
    for (int n : {1, 7, 64}) {
        SCOPED_TRACE(n);
        const auto zx = awkward_complex(n);
        for (zcomplex s : {zcomplex{0.0, 0.0}, zcomplex{-0.0, 0.0}, zcomplex{0.0, -0.0}, zcomplex{-0.0, -0.0}}) {
            auto y = awkward_complex(n);
            const auto before = y;
            blas::zaxpy(n, s, zx.data(), y.data());
            EXPECT_TRUE(same_bits(y, before)) << "zaxpy scalar (" << s.re << ", " << s.im << ")";
        }
        const auto dx = awkward_reals(n);
        for (double s : {0.0, -0.0}) {
            auto y = awkward_reals(n);
            const auto before = y;
            blas::daxpy(n, s, dx.data(), y.data());
            EXPECT_TRUE(same_bits(y, before)) << "daxpy scalar " << s;
        }
    }
}

// Lengths of zero or less: nothing written, dot products exactly zero, no
// index.
TEST(BlasProperties, NonPositiveLengthIsANoOp) {
    for (int n : {0, -1, -5}) {
        SCOPED_TRACE(n);
        auto zx = awkward_complex(4), zy = awkward_complex(4);
        const auto zx0 = zx, zy0 = zy;
        auto dx = awkward_reals(4), dy = awkward_reals(4);
        const auto dx0 = dx, dy0 = dy;

        EXPECT_EQ(blas::izamax(n, zx.data()), 0);
        EXPECT_EQ(blas::idamax(n, dx.data()), 0);
        blas::zscal(n, {2, 1}, zx.data());
        blas::zdscal(n, 2, zx.data());
        blas::dscal(n, 2, dx.data());
        blas::zaxpy(n, {2, 1}, zx.data(), zy.data());
        blas::daxpy(n, 2, dx.data(), dy.data());
        blas::zswap(n, zx.data(), zy.data());
        blas::dswap(n, dx.data(), dy.data());
        EXPECT_TRUE(same_bits(zx, zx0));
        EXPECT_TRUE(same_bits(zy, zy0));
        EXPECT_TRUE(same_bits(dx, dx0));
        EXPECT_TRUE(same_bits(dy, dy0));

        const zcomplex zero{0, 0};
        EXPECT_EQ(blas::zdotc(n, zx.data(), zy.data()), zero);
        EXPECT_EQ(blas::zdotu(n, zx.data(), zy.data()), zero);
        EXPECT_EQ(blas::ddot(n, dx.data(), dy.data()), 0.0);
    }
}

// zdotc conjugates its first vector and only that one; zdotu neither.
// Exact small-integer arithmetic.
TEST(BlasProperties, DotProductConjugation) {
    const std::vector<zcomplex> x = {{0, 1}, {1, 2}}, y = {{1, 0}, {3, -1}};
    // conj(i)*1 + conj(1+2i)*(3-i) = -i + (1-7i)
    EXPECT_EQ(blas::zdotc(2, x.data(), y.data()), (zcomplex{1, -8}));
    // conj(1)*i + conj(3-i)*(1+2i) = i + (1+7i)
    EXPECT_EQ(blas::zdotc(2, y.data(), x.data()), (zcomplex{1, 8}));
    // i*1 + (1+2i)*(3-i) = i + (5+5i)
    EXPECT_EQ(blas::zdotu(2, x.data(), y.data()), (zcomplex{5, 6}));
    EXPECT_EQ(blas::zdotu(2, y.data(), x.data()), (zcomplex{5, 6}));
    const std::vector<double> a = {1, -2, 3}, b = {4, 5, 6};
    EXPECT_EQ(blas::ddot(3, a.data(), b.data()), 12.0);
}

// zgemm with beta = 0 overwrites its target without reading it: NaNs there
// do not propagate.
TEST(BlasProperties, GemmWithZeroBetaDoesNotReadTarget) {
    const int m = 3;
    std::vector<zcomplex> a(m * m), b(m * m), c(m * m, zcomplex{nan, inf});
    for (int i = 0; i < m * m; ++i) {
        a[i] = {double(i % 4), 1.0};
        b[i] = {1.0, -double(i % 3)};
    }
    blas::zgemm_nn(m, {1, 0}, a.data(), m, b.data(), m, c.data(), m);
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
            zcomplex want{0, 0};
            for (int k = 0; k < m; ++k) tarnex::zmuladd(want, a[i + k * m], b[k + j * m]);
            EXPECT_EQ(c[i + j * m], want) << i << "," << j;
        }
}

}  // namespace

// The level-1 kernels fix their rounding: one rounding per operation (no
// fused multiply-add) and sums accumulated in index order, whatever BLAS the
// library is linked with.
TEST(Level1Rounding, NoFusedMultiplyAddAndSumsInIndexOrder) {
    const double e = 1.0 + std::ldexp(1.0, -30);
    std::vector<zcomplex> x{{e, 0.0}}, y{{-1.0, 0.0}};
    blas::zaxpy(1, {e, 0.0}, x.data(), y.data());
    EXPECT_EQ(y[0].re, std::ldexp(1.0, -29));  // a fused result keeps 2^-60 more
    std::vector<double> dx{e}, dy{-1.0};
    blas::daxpy(1, e, dx.data(), dy.data());
    EXPECT_EQ(dy[0], std::ldexp(1.0, -29));

    // (1e16 + 1) rounds back to 1e16 before -1e16 is added: 0, not 1.
    std::vector<double> big{1e16, 1.0, -1e16, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::vector<double> ones(big.size(), 1.0);
    EXPECT_EQ(blas::ddot(int(big.size()), big.data(), ones.data()), 0.0);
    std::vector<zcomplex> zbig, zones(big.size(), zcomplex{1.0, 0.0});
    for (double v : big) zbig.push_back({v, -v});
    const zcomplex c = blas::zdotc(int(zbig.size()), zbig.data(), zones.data());
    const zcomplex u = blas::zdotu(int(zbig.size()), zbig.data(), zones.data());
    EXPECT_EQ(c.re, 0.0);
    EXPECT_EQ(c.im, 0.0);
    EXPECT_EQ(u.re, 0.0);
    EXPECT_EQ(u.im, 0.0);
}
