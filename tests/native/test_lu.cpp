// LU factorisation, solves and general drivers, through the exported
// by-address routines of the shared object.
//
// The process also links a LAPACK (the peer), which exports routines of the
// same names, so ours are taken from the shared object with dlsym.  The
// peer's zgetrf_/dgetrf_, which our library does not define, are linked
// directly (weakly, so a plain BLAS without LAPACK skips the comparison).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarnex/lu.h"
#include "tests/support.h"

extern "C" {
void zgetrf_(const int* m, const int* n, std::complex<double>* a, const int* lda, int* ipiv,
             int* info) __attribute__((weak));
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info)
    __attribute__((weak));
}

namespace {

using zc = std::complex<double>;
constexpr double eps = std::numeric_limits<double>::epsilon();
const double nan = std::numeric_limits<double>::quiet_NaN();

using support::library;
using support::ours;
using support::same_bits;

// The routines of one element type, with what the tests need to know of it.
template <class T>
struct Lu;

template <>
struct Lu<zc> {
    static inline const auto gefa = ours<decltype(&zgefa_)>("zgefa_");
    static inline const auto gesl = ours<decltype(&zgesl_)>("zgesl_");
    static inline const auto gesv = ours<decltype(&zgesv_)>("zgesv_");
    static constexpr auto getrf = &zgetrf_;
    static constexpr const char* stop_regex = "^Error in ZGESV \\(LU factorisation\\)\n$";
    static constexpr const char* driver = "ZGESV";
    static zc conj(zc x) { return std::conj(x); }
    static zc random(std::mt19937_64& g) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        const double re = u(g);
        return {re, u(g)};
    }
};

template <>
struct Lu<double> {
    static inline const auto gefa = ours<decltype(&dgefa_)>("dgefa_");
    static inline const auto gesl = ours<decltype(&dgesl_)>("dgesl_");
    static inline const auto gesv = ours<decltype(&dgesv_)>("dgesv_");
    static constexpr auto getrf = &dgetrf_;
    static constexpr const char* stop_regex = "^Error in DGESV \\(LU factorisation\\)\n$";
    static constexpr const char* driver = "DGESV";
    static double conj(double x) { return x; }
    static double random(std::mt19937_64& g) { return std::uniform_real_distribution<double>(-1.0, 1.0)(g); }
};

// Column-major n x m matrix with leading dimension ld; the rows n+1..ld
// hold a sentinel that no routine may change.
template <class T>
struct Mat {
    int n, m, ld;
    std::vector<T> v;
    Mat(int n_, int m_, int ld_) : n(n_), m(m_), ld(ld_), v(std::size_t(ld_) * std::max(m_, 1), T(-777.0)) {}
    T& operator()(int i, int j) { return v[(i - 1) + std::size_t(j - 1) * ld]; }
    T operator()(int i, int j) const { return v[(i - 1) + std::size_t(j - 1) * ld]; }
    T* data() { return v.data(); }
    T* col(int j) { return &(*this)(1, j); }
};

template <class T>
Mat<T> random_mat(int n, int m, int ld, unsigned seed) {
    std::mt19937_64 g(seed);
    Mat<T> a(n, m, ld);
    for (int j = 1; j <= m; ++j)
        for (int i = 1; i <= n; ++i) a(i, j) = Lu<T>::random(g);
    return a;
}

// Hilbert matrix times a unitary diagonal (exp(i j) for complex): the
// singular values, and so the condition number (about 1e13 for n = 10), are
// the Hilbert matrix's.
template <class T>
Mat<T> ill_conditioned(int n, int ld) {
    Mat<T> a(n, n, ld);
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) {
            T phase = T(1.0);
            if constexpr (std::is_same_v<T, zc>) phase = std::polar(1.0, double(j));
            a(i, j) = phase / double(i + j - 1);
        }
    return a;
}

template <class T>
bool pads_intact(const Mat<T>& a) {
    for (int j = 1; j <= a.m; ++j)
        for (int i = a.n + 1; i <= a.ld; ++i)
            if (a(i, j) != T(-777.0)) return false;
    return true;
}

// Normwise backward error of the solution x (column j of X) of op(A) x = b:
// ||op(A) x - b|| / (||op(A)|| ||x|| + ||b||), infinity norms.  op(A) is A,
// or A^H (A^T for real) when trans.
template <class T>
double backward_error(const Mat<T>& a, const Mat<T>& x, const Mat<T>& b, int j, bool trans) {
    const int n = a.n;
    double anorm = 0, xnorm = 0, bnorm = 0, rnorm = 0;
    for (int i = 1; i <= n; ++i) {
        T r = -b(i, j);
        double row = 0;
        for (int k = 1; k <= n; ++k) {
            const T aik = trans ? Lu<T>::conj(a(k, i)) : a(i, k);
            r += aik * x(k, j);
            row += std::abs(aik);
        }
        anorm = std::max(anorm, row);
        xnorm = std::max(xnorm, std::abs(x(i, j)));
        bnorm = std::max(bnorm, std::abs(b(i, j)));
        rnorm = std::max(rnorm, std::abs(r));
    }
    return rnorm / (anorm * xnorm + bnorm);
}

template <class T>
class LuTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<double, zc>;
TYPED_TEST_SUITE(LuTyped, ElementTypes);

// A program that links the shared object and a LAPACK, like this one,
// calls our routines by their plain names.  (Referencing them here also
// keeps the shared object among the program's needed libraries.)
TEST(LuSymbols, DirectCallsBindToTheSharedObject) {
    const std::pair<void*, const char*> symbols[] = {
        {reinterpret_cast<void*>(&zgefa_), "zgefa_"}, {reinterpret_cast<void*>(&zgesl_), "zgesl_"},
        {reinterpret_cast<void*>(&zgesv_), "zgesv_"}, {reinterpret_cast<void*>(&dgefa_), "dgefa_"},
        {reinterpret_cast<void*>(&dgesl_), "dgesl_"}, {reinterpret_cast<void*>(&dgesv_), "dgesv_"}};
    for (const auto& [address, name] : symbols) EXPECT_EQ(address, dlsym(library(), name)) << name;
}

// ---------------------------------------------------------------- factor edge cases

// Real-valued cases run through both element types: exact pivots, info and
// factorisation.
struct FactorCase {
    const char* what;
    int n;
    std::vector<double> a;         // column-major, lda = n
    std::vector<int> ipvt;         // expected
    int info;                      // expected
    std::vector<double> factored;  // expected a on return, exactly
};

const std::vector<FactorCase> factor_cases = {
    {"1x1 nonzero", 1, {5}, {1}, 0, {5}},
    {"1x1 zero", 1, {0}, {1}, 1, {0}},
    {"1x1 NaN is not a zero pivot", 1, {nan}, {1}, 0, {nan}},
    {"real tie goes to the upper row", 2, {-5, 5, 1, 1}, {1, 2}, 0, {-5, 1, 1, 2}},
    {"larger magnitude below", 2, {2, -4, 1, 1}, {2, 2}, 0, {-4, 0.5, 1, 1.5}},
    // Step 1 sees a zero column (info 1, nothing done); step 2 pivots on
    // row 3; the last pivot is then exactly zero and replaces info.
    {"zero column, later zero pivot", 3, {0, 0, 0, 1, 2, 4, 2, 4, 8}, {1, 3, 3}, 3,
     {0, 0, 0, 1, 4, -0.5, 2, 8, 0}},
    // Zero pivots at steps 1 and 3, a nonzero last pivot: info is the
    // largest zero step, not the last step.  Step 2 updates with zero
    // scalars, which must leave the columns as they are.
    {"zero pivots at steps 1 and 3", 4, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     {1, 2, 3, 4}, 3, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"zero pivot in the middle only", 3, {1, 0, 0, 1, 0, 0, 1, 1, 1}, {1, 2, 3}, 2,
     {1, 0, 0, 1, 0, 0, 1, 1, 1}},
    // Only the last pivot is zero: step 1 is complete (interchange,
    // multiplier, update).
    {"only the last pivot zero", 2, {1, 2, 2, 4}, {2, 2}, 2, {2, -0.5, 4, 0}},
};

TYPED_TEST(LuTyped, FactorEdgeCases) {
    using T = TypeParam;
    for (const auto& c : factor_cases) {
        SCOPED_TRACE(c.what);
        std::vector<T> a(c.a.begin(), c.a.end());
        std::vector<int> ipvt(c.n, -9);
        int info = -9;
        Lu<T>::gefa(a.data(), &c.n, &c.n, ipvt.data(), &info);
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(ipvt, c.ipvt);
        for (std::size_t i = 0; i < a.size(); ++i) {
            const T want = T(c.factored[i]);
            if (std::isnan(c.factored[i]))
                EXPECT_TRUE(std::isnan(std::abs(a[i]))) << "element " << i;
            else
                EXPECT_EQ(a[i], want) << "element " << i;
        }
    }
}

// The complex pivot measure is |re| + |im|, not the modulus, with ties to
// the upper row.
TEST(LuComplex, PivotMeasure) {
    struct Case {
        zc top, bottom;
        int pivot;
    };
    for (const Case& c : {Case{6.0, {3, 4}, 2}, Case{{3, 4}, {4, 3}, 1}, Case{{0, -7}, {-3, 4}, 1}}) {
        SCOPED_TRACE(testing::Message() << c.top << " over " << c.bottom);
        std::vector<zc> a = {c.top, c.bottom, 1.0, 2.0};
        std::vector<int> ipvt(2);
        const int n = 2;
        int info = -9;
        Lu<zc>::gefa(a.data(), &n, &n, ipvt.data(), &info);
        EXPECT_EQ(info, 0);
        EXPECT_EQ(ipvt[0], c.pivot);
        EXPECT_EQ(a[0], c.pivot == 1 ? c.top : c.bottom);
    }
}

// a(1,1) = i, b = 1: x = -i for A x = b, x = i for A^H x = b (any job != 0).
TEST(LuComplex, OneByOneImaginaryUnit) {
    const int n = 1;
    std::vector<zc> a = {{0, 1}};
    int ipvt = -9, info = -9;
    Lu<zc>::gefa(a.data(), &n, &n, &ipvt, &info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(ipvt, 1);
    for (int job : {0, 1, -4}) {
        zc b = 1.0;
        Lu<zc>::gesl(a.data(), &n, &n, &ipvt, &b, &job);
        EXPECT_EQ(b, job == 0 ? zc(0, -1) : zc(0, 1)) << "job " << job;
    }
}

// ---------------------------------------------------------------- sizes below one

TYPED_TEST(LuTyped, NonPositiveOrderTouchesNothing) {
    using T = TypeParam;
    for (int n : {0, -3}) {
        SCOPED_TRACE(n);
        // Null arrays: any access would crash.
        int info = -9;
        const int one = 1, two = 2;
        Lu<T>::gefa(nullptr, &one, &n, nullptr, &info);
        EXPECT_EQ(info, 0);
        info = -9;
        if (n == 0) {  // the driver stops on n < 0 (DriverStopsOnBadSizes)
            Lu<T>::gesv(&n, &two, nullptr, &one, nullptr, nullptr, &one, &info);
            EXPECT_EQ(info, 0);
        }
        for (int job : {0, 1}) {
            std::vector<T> b = {T(nan), T(-0.0)}, before = b;
            Lu<T>::gesl(nullptr, &one, &n, nullptr, b.data(), &job);
            EXPECT_TRUE(same_bits(b, before));
        }
    }
}

// nrhs = 0: the driver still factors, but leaves b alone.
TYPED_TEST(LuTyped, DriverWithoutRightHandSidesFactorsOnly) {
    using T = TypeParam;
    const int n = 4;
    const auto a0 = random_mat<T>(n, n, n, 11);
    auto expected = a0;
    std::vector<int> expected_ipvt(n);
    int info = -9;
    Lu<T>::gefa(expected.data(), &n, &n, expected_ipvt.data(), &info);
    ASSERT_EQ(info, 0);
    for (int nrhs : {0}) {
        auto a = a0;
        std::vector<int> ipiv(n, -9);
        std::vector<T> b = {T(nan), T(-0.0), T(1.0), T(2.0)}, before = b;
        info = -9;
        Lu<T>::gesv(&n, &nrhs, a.data(), &n, ipiv.data(), b.data(), &n, &info);
        EXPECT_EQ(info, 0);
        EXPECT_EQ(ipiv, expected_ipvt);
        EXPECT_TRUE(same_bits(a.v, expected.v));
        EXPECT_TRUE(same_bits(b, before));
    }
}

// ---------------------------------------------------------------- stops

TYPED_TEST(LuTyped, DriverStopsOnZeroPivot) {
    using T = TypeParam;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto failed = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; };
    // A zero column at step 1, and a zero last pivot only.
    for (const std::vector<double>& m : {std::vector<double>{0, 0, 1, 2}, std::vector<double>{1, 2, 2, 4}}) {
        std::vector<T> a(m.begin(), m.end()), b = {T(1.0), T(2.0)};
        std::vector<int> ipiv(2);
        const int n = 2, nrhs = 1;
        int info = 0;
        EXPECT_EXIT(Lu<T>::gesv(&n, &nrhs, a.data(), &n, ipiv.data(), b.data(), &n, &info), failed,
                    Lu<T>::stop_regex);
    }
}

// Bad sizes end the process with the message naming the first bad argument
// by its position (n 1, nrhs 2, lda 4, ldb 7), before a, ipiv or b is
// touched: they are null here, so any access would end it with a signal.
TYPED_TEST(LuTyped, DriverStopsOnBadSizes) {
    using T = TypeParam;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int n, nrhs, lda, ldb, position;
    } cases[] = {
        {3, 1, 1, 3, 4},   {3, 1, 3, 1, 7},  {3, 1, -4, 3, 4}, {3, 1, 2, 2, 4},
        {-1, 1, 1, 1, 1},  {3, -1, 3, 3, 2}, {0, 1, 0, 1, 4},  {0, 1, 1, 0, 7},
        {-1, -1, 0, 0, 1}, {3, -1, 0, 0, 2},  // the first bad one is named
    };
    for (const auto& c : cases) {
        int info = 0;
        char expected[80];
        std::snprintf(expected, sizeof expected,
                      " ** On entry to %s parameter number %2d had an illegal value\n",
                      Lu<T>::driver, c.position);
        EXPECT_EXIT(Lu<T>::gesv(&c.n, &c.nrhs, nullptr, &c.lda, nullptr, nullptr, &c.ldb, &info),
                    testing::ExitedWithCode(1), testing::Eq(std::string(expected)))
            << "n " << c.n << " nrhs " << c.nrhs << " lda " << c.lda << " ldb " << c.ldb;
    }
}

// ---------------------------------------------------------------- against the peer

// Same pivots as the peer's LU; U equal to rounding; our stored multipliers,
// once the later interchanges (which we do not apply to them) are replayed,
// equal the peer's L negated.
TYPED_TEST(LuTyped, MatchesPeerFactorisation) {
    using T = TypeParam;
    if (Lu<T>::getrf == nullptr) GTEST_SKIP() << "the BLAS in use carries no LAPACK";
    for (int n : {1, 2, 3, 8, 33, 100}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const int lda = n + 2;
        auto ours = random_mat<T>(n, n, lda, 100 + n);
        auto peer = ours;
        std::vector<int> ipvt(n), ipiv(n);
        int info = -9, pinfo = -9;
        Lu<T>::gefa(ours.data(), &lda, &n, ipvt.data(), &info);
        Lu<T>::getrf(&n, &n, peer.data(), &lda, ipiv.data(), &pinfo);
        ASSERT_EQ(info, 0);
        ASSERT_EQ(pinfo, 0);
        EXPECT_EQ(ipvt, ipiv);
        EXPECT_TRUE(pads_intact(ours));

        double umax = 0;
        for (int j = 1; j <= n; ++j)
            for (int i = 1; i <= j; ++i) umax = std::max(umax, std::abs(peer(i, j)));
        const double tol = 8 * n * eps * umax;
        for (int j = 1; j <= n; ++j)
            for (int i = 1; i <= j; ++i) EXPECT_NEAR(std::abs(ours(i, j) - peer(i, j)), 0, tol) << i << "," << j;

        for (int k = 1; k < n; ++k) {
            for (int s = k + 1; s < n; ++s) std::swap(ours(s, k), ours(ipvt[s - 1], k));
            for (int i = k + 1; i <= n; ++i)
                EXPECT_NEAR(std::abs(-ours(i, k) - peer(i, k)), 0, 8 * n * eps) << i << "," << k;
        }
    }
}

// ---------------------------------------------------------------- solutions

// The driver on several right-hand sides at a stride ldb > n (the rows
// between columns must stay as they are), random and ill-conditioned.
TYPED_TEST(LuTyped, DriverSolvesByResidual) {
    using T = TypeParam;
    struct Case {
        const char* what;
        Mat<T> a;
    };
    const std::vector<Case> cases = {
        {"n = 1", random_mat<T>(1, 1, 1, 1)},
        {"random n = 7", random_mat<T>(7, 7, 9, 2)},
        {"random n = 60", random_mat<T>(60, 60, 60, 3)},
        {"random n = 200", random_mat<T>(200, 200, 203, 4)},
        {"ill-conditioned n = 10", ill_conditioned<T>(10, 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = c.a.n, lda = c.a.ld, nrhs = 3, ldb = n + 3;
        const auto b = random_mat<T>(n, nrhs, ldb, 50 + n);
        auto a = c.a;
        auto x = b;
        std::vector<int> ipiv(n);
        int info = -9;
        Lu<T>::gesv(&n, &nrhs, a.data(), &lda, ipiv.data(), x.data(), &ldb, &info);
        EXPECT_EQ(info, 0);
        EXPECT_TRUE(pads_intact(a));
        EXPECT_TRUE(pads_intact(x));
        for (int j = 1; j <= nrhs; ++j) EXPECT_LT(backward_error(c.a, x, b, j, false), 10 * n * eps);
    }
}

// Solves with one factorisation, A x = b (job 0) and the (conjugate)
// transposed system (job != 0).
TYPED_TEST(LuTyped, SolveBothSystemsByResidual) {
    using T = TypeParam;
    for (const auto& a0 : {random_mat<T>(1, 1, 1, 7), random_mat<T>(40, 40, 41, 8), ill_conditioned<T>(10, 10)}) {
        const int n = a0.n, lda = a0.ld;
        SCOPED_TRACE(testing::Message() << "n = " << n);
        auto a = a0;
        std::vector<int> ipvt(n);
        int info = -9;
        Lu<T>::gefa(a.data(), &lda, &n, ipvt.data(), &info);
        ASSERT_EQ(info, 0);
        const auto factored = a;
        for (int job : {0, 1, -2}) {
            const auto b = random_mat<T>(n, 1, n, 90 + job);
            auto x = b;
            Lu<T>::gesl(a.data(), &lda, &n, ipvt.data(), x.data(), &job);
            EXPECT_LT(backward_error(a0, x, b, 1, job != 0), 10 * n * eps) << "job " << job;
        }
        EXPECT_TRUE(same_bits(a.v, factored.v));
    }
}

}  // namespace
