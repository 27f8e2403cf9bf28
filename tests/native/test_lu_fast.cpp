// The blocked LU factorisation and many-column solves against the
// column-at-a-time loops (tests/reference/lu_reference.h), bit for bit.
//
// Every variant is checked: the library's exported routines (which run the
// variant for this processor), and each instruction-set variant of the
// blocked routines (dense/lu_kernels.isa.cpp: 2, 4 and 8 doubles per
// vector) that this processor can run, called directly.  Shapes straddle
// every block edge of the blocked code (8-column base, 32-step chunks,
// 64-column and 64-row blocks, tile sizes), with leading dimensions beyond
// n; the values include exact zeros of both signs (zero pivots, zero
// multipliers, updates with zero scalars over -0.0, infinite and NaN
// targets), infinities and NaNs.  Whole arrays are compared, padding rows
// included (they hold a sentinel that no routine may change).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/isa.h"
#include "dense/lu_kernels.h"
#include "tarnex/lu.h"
#include "tests/reference/lu_reference.h"
#include "tests/support.h"

namespace {

using tarnex::zcomplex;
using tarnex::Isa;
constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

using support::ours;

// ---------------------------------------------------------------- the variants

// A factorisation and a driver (factor, then solve nrhs columns) with the
// calling convention of the internal routines.
template <class T>
struct Variant {
    std::string name;
    std::function<void(T*, int, int, int*, int*)> gefa;
    std::function<void(int, int, T*, int, int*, T*, int, int*)> gesv;
};

// The kernels of one target, or none when this processor cannot run them.
template <class T>
void add_blocked(std::vector<Variant<T>>& out, const tarnex::IsaVariant<tarnex::dense::LuKernels>& v) {
    if (!tarnex::host_runs(v.isa)) return;
    const tarnex::dense::LuKernels k = v.make();
    const auto gefa = [k](T* a, int lda, int n, int* ipvt, int* info) {
        if constexpr (std::is_same_v<T, zcomplex>) k.zgefa(a, lda, n, ipvt, info);
        else k.dgefa(a, lda, n, ipvt, info);
    };
    out.push_back({"blocked " + std::string(v.name), gefa,
                   [k, gefa](int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb, int* info) {
                       gefa(a, lda, n, ipiv, info);
                       if (*info != 0 || n < 1 || nrhs < 1) return;
                       if constexpr (std::is_same_v<T, zcomplex>)
                           k.zsolve(a, lda, n, ipiv, b, ldb, nrhs);
                       else
                           k.dsolve(a, lda, n, ipiv, b, ldb, nrhs);
                   }});
}

template <class T>
Variant<T> exported();

template <>
Variant<zcomplex> exported() {
    static const auto gefa = ours<decltype(&zgefa_)>("zgefa_");
    static const auto gesv = ours<decltype(&zgesv_)>("zgesv_");
    using Z = tarnex_zcomplex;
    return {"library",
            [](zcomplex* a, int lda, int n, int* ipvt, int* info) {
                gefa(reinterpret_cast<Z*>(a), &lda, &n, ipvt, info);
            },
            [](int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb, int* info) {
                gesv(&n, &nrhs, reinterpret_cast<Z*>(a), &lda, ipiv, reinterpret_cast<Z*>(b), &ldb, info);
            }};
}

template <>
Variant<double> exported() {
    static const auto gefa = ours<decltype(&dgefa_)>("dgefa_");
    static const auto gesv = ours<decltype(&dgesv_)>("dgesv_");
    return {"library",
            [](double* a, int lda, int n, int* ipvt, int* info) { gefa(a, &lda, &n, ipvt, info); },
            [](int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int* info) {
                gesv(&n, &nrhs, a, &lda, ipiv, b, &ldb, info);
            }};
}

template <class T>
std::vector<Variant<T>> variants() {
    using tarnex::dense::lu_kernels;
    std::vector<Variant<T>> v = {exported<T>()};
    for (const auto& target : tarnex::variants([]<Isa isa> { return lu_kernels<isa>; }))
        add_blocked<T>(v, target);
    return v;
}

// ---------------------------------------------------------------- values

// How the entries of a test matrix are drawn.
struct Fill {
    double zero = 0;     // chance of an exact zero (either sign, per part)
    double special = 0;  // chance of an infinity or a NaN
};

double draw(std::mt19937_64& g, const Fill& f) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double r = u(g);
    if (r < f.zero) return u(g) < 0.5 ? 0.0 : -0.0;
    if (r < f.zero + f.special) {
        const double p = u(g);
        return p < 0.4 ? inf : p < 0.8 ? -inf : nan;
    }
    return 2 * u(g) - 1;
}

template <class T>
T draw_elem(std::mt19937_64& g, const Fill& f) {
    if constexpr (std::is_same_v<T, zcomplex>) {
        const double re = draw(g, f);
        return {re, draw(g, f)};
    } else {
        return draw(g, f);
    }
}

// x in every part (both parts of a complex number).
template <class T>
T all_parts(double x) {
    if constexpr (std::is_same_v<T, zcomplex>)
        return {x, x};
    else
        return x;
}

template <class T>
T twice(T x) {
    if constexpr (std::is_same_v<T, zcomplex>)
        return {2 * x.re, 2 * x.im};
    else
        return 2 * x;
}

// Column-major rows x cols with leading dimension ld; rows past `rows` hold
// a sentinel that nothing may touch.
template <class T>
std::vector<T> matrix(int rows, int cols, int ld, std::uint64_t seed, const Fill& f) {
    std::mt19937_64 g(seed);
    const double sentinel = 7.77e77;
    std::vector<T> m(static_cast<std::size_t>(ld) * (cols > 0 ? cols : 1));
    for (int j = 0; j < (cols > 0 ? cols : 1); ++j)
        for (int i = 0; i < ld; ++i) {
            T& x = m[i + static_cast<std::size_t>(j) * ld];
            if (i < rows && j < cols)
                x = draw_elem<T>(g, f);
            else if constexpr (std::is_same_v<T, zcomplex>)
                x = {sentinel, sentinel};
            else
                x = sentinel;
        }
    return m;
}

// Bit for bit, up to NaNs (support::first_difference), with the position of
// the first difference.
template <class T>
::testing::AssertionResult same_up_to_nans(const char* what, const std::vector<T>& got,
                                     const std::vector<T>& want, int ld) {
    const long d = support::first_difference(got, want);
    if (d < 0) return ::testing::AssertionSuccess();
    const long e = d / (sizeof(T) / sizeof(double));
    const auto* g = reinterpret_cast<const double*>(got.data());
    const auto* w = reinterpret_cast<const double*>(want.data());
    return ::testing::AssertionFailure()
           << what << " differs first at element (" << e % ld + 1 << ", " << e / ld + 1
           << ") double " << d << ": " << g[d] << " instead of " << w[d];
}

// ---------------------------------------------------------------- cases

struct Shape {
    int n, lda, nrhs, ldb;
};

template <class T>
class LuFast : public ::testing::Test {};
using ElementTypes = ::testing::Types<double, zcomplex>;
TYPED_TEST_SUITE(LuFast, ElementTypes);

// Factorisation of a; the same bits, pivots and info from every variant.
// expected_info >= 0 checks that the fixture has the zero pivot it means to.
template <class T>
void check_factor(const std::vector<T>& a0, int n, int lda, const char* what, int expected_info = -1) {
    auto want = a0;
    std::vector<int> want_ipvt(n > 0 ? n : 1, -9);
    int want_info = -9;
    tarnex::reference::gefa(want.data(), lda, n, want_ipvt.data(), &want_info);
    if (expected_info >= 0) EXPECT_EQ(want_info, expected_info) << what;
    for (const auto& v : variants<T>()) {
        SCOPED_TRACE(testing::Message() << what << ", n = " << n << ", lda = " << lda << ", " << v.name);
        auto a = a0;
        std::vector<int> ipvt(want_ipvt.size(), -9);
        int info = -9;
        v.gefa(a.data(), lda, n, ipvt.data(), &info);
        EXPECT_EQ(info, want_info);
        EXPECT_EQ(ipvt, want_ipvt);
        EXPECT_TRUE(same_up_to_nans("a", a, want, lda));
    }
}

// The driver on a nonsingular a: factorisation and solutions bit for bit.
template <class T>
void check_driver(const std::vector<T>& a0, const std::vector<T>& b0, const Shape& s, const char* what) {
    auto want_a = a0, want_b = b0;
    std::vector<int> want_ipiv(s.n, -9);
    const int want_info =
        tarnex::reference::gesv(s.n, s.nrhs, want_a.data(), s.lda, want_ipiv.data(), want_b.data(), s.ldb);
    ASSERT_EQ(want_info, 0) << what << ": the test matrix must be nonsingular";
    for (const auto& v : variants<T>()) {
        SCOPED_TRACE(testing::Message() << what << ", n = " << s.n << ", lda = " << s.lda << ", nrhs = "
                                        << s.nrhs << ", ldb = " << s.ldb << ", " << v.name);
        auto a = a0, b = b0;
        std::vector<int> ipiv(s.n, -9);
        int info = -9;
        v.gesv(s.n, s.nrhs, a.data(), s.lda, ipiv.data(), b.data(), s.ldb, &info);
        EXPECT_EQ(info, 0);
        EXPECT_EQ(ipiv, want_ipiv);
        EXPECT_TRUE(same_up_to_nans("a", a, want_a, s.lda));
        EXPECT_TRUE(same_up_to_nans("b", b, want_b, s.ldb));
    }
}

// Random dense systems over sizes around every block edge, with many
// right-hand-side counts.
TYPED_TEST(LuFast, RandomSystemsMatchTheReference) {
    using T = TypeParam;
    const std::vector<Shape> shapes = {
        {1, 1, 1, 1},       {1, 3, 4, 2},       {2, 2, 1, 2},       {3, 5, 2, 4},
        {5, 5, 9, 7},       {8, 8, 8, 8},       {9, 11, 3, 9},      {15, 15, 16, 17},
        {16, 16, 5, 16},    {17, 19, 17, 18},   {31, 31, 1, 31},    {32, 32, 32, 35},
        {33, 33, 7, 40},    {47, 50, 63, 47},   {48, 48, 64, 48},   {49, 49, 65, 52},
        {63, 64, 2, 63},    {64, 64, 64, 64},   {65, 67, 66, 65},   {96, 96, 100, 99},
        {97, 100, 13, 97},  {127, 127, 129, 128}, {128, 128, 4, 130}, {129, 131, 128, 129},
        {200, 203, 150, 201}, {300, 300, 70, 302},
    };
    for (const Shape& s : shapes) {
        const auto a = matrix<T>(s.n, s.n, s.lda, 1000 + s.n, {});
        const auto b = matrix<T>(s.n, s.nrhs, s.ldb, 2000 + s.n, {});
        check_driver(a, b, s, "random");
    }
}

// The driver with no right-hand side factors and leaves b alone; with one
// right-hand side it solves exactly as the one-column solve.
TYPED_TEST(LuFast, RightHandSideCountsZeroAndOne) {
    using T = TypeParam;
    for (int n : {1, 7, 40, 70}) {
        for (int nrhs : {0, 1}) {
            const Shape s{n, n + 1, nrhs, n + 2};
            const auto a = matrix<T>(n, n, s.lda, 3000 + n, {});
            const auto b = matrix<T>(n, 1, s.ldb, 4000 + n, {});  // one column either way
            check_driver(a, b, s, "nrhs 0 or 1");
        }
    }
}

// Right-hand sides full of signed zeros (unit vectors over -0.0), so that
// most updates of the solves have a zero scalar and must leave -0.0, and
// the infinities and NaNs placed among them, as they are.
TYPED_TEST(LuFast, ZeroScalarsInTheSolvesLeaveTargetsAlone) {
    using T = TypeParam;
    for (int n : {5, 33, 70, 130}) {
        const Shape s{n, n, 2 * n + 3, n + 1};
        const auto a = matrix<T>(n, n, s.lda, 5000 + n, {});
        auto b = matrix<T>(n, s.nrhs, s.ldb, 6000 + n, {.zero = 0.9});
        std::mt19937_64 g(n);
        for (int j = 0; j < s.nrhs; ++j) {
            T* col = &b[static_cast<std::size_t>(j) * s.ldb];
            for (int i = 0; i < n; ++i) col[i] = all_parts<T>(-0.0);
            if (j % 3 == 0) col[g() % n] = all_parts<T>(1.0);
            if (j % 5 == 1) col[g() % n] = all_parts<T>(inf);
            if (j % 7 == 2) col[g() % n] = all_parts<T>(nan);
        }
        check_driver(a, b, s, "signed-zero right-hand sides");
    }
}

// Sparse matrices: many exact zeros of both signs make zero pivots (info
// and skipped steps), zero multipliers and zero scalars; infinities and
// NaNs among them make the skipped updates visible.
TYPED_TEST(LuFast, ZerosInfinitiesAndNaNsInTheFactorisation) {
    using T = TypeParam;
    struct Case {
        const char* what;
        Fill fill;
    };
    const Case cases[] = {
        {"mostly zeros", {.zero = 0.85}},
        {"half zeros", {.zero = 0.5}},
        {"zeros, infinities and NaNs", {.zero = 0.8, .special = 0.01}},
        {"dense with infinities and NaNs", {.zero = 0.0, .special = 0.002}},
    };
    for (const Case& c : cases)
        for (int n : {4, 17, 33, 64, 65, 100, 161}) {
            const int lda = n + 2;
            check_factor(matrix<T>(n, n, lda, 7000 + n, c.fill), n, lda, c.what);
        }
}

// Zero pivots at block edges: an all-zero column (zeros of both signs)
// gives its step an exactly zero pivot.  Each matrix has a second such
// column further on, so info must name the later one, and the steps
// between and after must run in full.
TYPED_TEST(LuFast, ZeroPivotsAtBlockEdges) {
    using T = TypeParam;
    const int n = 140, lda = 141;
    const auto zero_column = [&](std::vector<T>& a, int k) {
        for (int i = 0; i < n; ++i) a[i + static_cast<std::size_t>(k) * lda] = all_parts<T>(i % 3 ? 0.0 : -0.0);
    };
    for (int k : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96}) {
        auto a = matrix<T>(n, n, lda, 8000 + k, {});
        const int later = k + 1 + (k * 7) % (n - k - 1);
        zero_column(a, k);
        zero_column(a, later);
        check_factor(a, n, lda, "two zero columns", later + 1);
    }
    {
        auto a = matrix<T>(n, n, lda, 8050, {});
        zero_column(a, n - 1);
        check_factor(a, n, lda, "zero last column", n);
    }
    // A zero pivot whose column holds a NaN below the diagonal (never chosen
    // as pivot) and whose row holds infinities: the skipped step must not
    // touch anything, or the NaN and inf * 0 spread.
    for (int k : {5, 17, 33, 70}) {
        auto a = matrix<T>(n, n, lda, 8200 + k, {});
        T* colk = &a[static_cast<std::size_t>(k) * lda];
        for (int i = 0; i < n; ++i) colk[i] = all_parts<T>(i % 2 ? -0.0 : 0.0);
        colk[k + 3] = all_parts<T>(nan);
        for (int j = k + 1; j < n; j += 3) a[k + static_cast<std::size_t>(j) * lda] = all_parts<T>(j % 2 ? inf : -inf);
        check_factor(a, n, lda, "zero pivot with NaN below and infinities beside");
    }
    // Rows zero from some column on: the trailing part has exact zero
    // scalars that are U's own zeros.
    auto a = matrix<T>(n, n, lda, 8100, {});
    for (int j = 40; j < n; ++j)
        for (int i = 0; i < 70; ++i) a[i + static_cast<std::size_t>(j) * lda] = all_parts<T>(-0.0);
    check_factor(a, n, lda, "zero upper-right block");
}

// Larger systems: several chunks per recursion level and several column
// blocks of right-hand sides.
TYPED_TEST(LuFast, LargerSystems) {
    using T = TypeParam;
    for (const Shape& s : {Shape{520, 523, 140, 521}, Shape{385, 385, 385, 385}}) {
        const auto a = matrix<T>(s.n, s.n, s.lda, 9000 + s.n, {});
        const auto b = matrix<T>(s.n, s.nrhs, s.ldb, 9100 + s.n, {});
        check_driver(a, b, s, "larger");
    }
}

}  // namespace
