// Symmetric (real, complex) and Hermitian indefinite factorisations, solves
// and drivers, through the exported by-address routines of the shared object.
//
// The process also links a LAPACK, which exports dsysv_/zsysv_/zhesv_ as
// well, so our routines are taken from the shared object with dlsym.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnex/indefinite.h"
#include "tests/support.h"

namespace {

using zc = std::complex<double>;
using namespace std::complex_literals;
constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using support::library;
using support::ours;
using support::same_bits;
using support::sentinel;

// ---------------------------------------------------------------- variants

// One variant: its routines, element type and what the checks need of it.
struct RealSym {
    using T = double;
    static constexpr bool herm = false;
    static inline const auto fa = ours<decltype(&dsifa_)>("dsifa_");
    static inline const auto sl = ours<decltype(&dsisl_)>("dsisl_");
    static inline const auto sv = ours<decltype(&dsysv_)>("dsysv_");
    static constexpr const char* stop_message = "Error in DSYSV (LDL' factorisation)\n";
    static constexpr const char* driver = "DSYSV";
};
struct ComplexSym {
    using T = zc;
    static constexpr bool herm = false;
    static inline const auto fa = ours<decltype(&zsifa_)>("zsifa_");
    static inline const auto sl = ours<decltype(&zsisl_)>("zsisl_");
    static inline const auto sv = ours<decltype(&zsysv_)>("zsysv_");
    static constexpr const char* stop_message = "Error in ZSYSV (LDL' factorisation)\n";
    static constexpr const char* driver = "ZSYSV";
};
struct Hermitian {
    using T = zc;
    static constexpr bool herm = true;
    static inline const auto fa = ours<decltype(&zhifa_)>("zhifa_");
    static inline const auto sl = ours<decltype(&zhisl_)>("zhisl_");
    static inline const auto sv = ours<decltype(&zhesv_)>("zhesv_");
    static constexpr const char* stop_message = "Error in ZHESV (LDL' factorisation)\n";
    static constexpr const char* driver = "ZHESV";
};

template <class T>
T from_complex(zc z) {
    if constexpr (std::is_same_v<T, double>) return z.real();
    else return z;
}

// conj(x) for the Hermitian variant, x otherwise.
template <class V, class T>
T cj(T x) {
    if constexpr (V::herm) return std::conj(x);
    else return x;
}

// Column-major n x n storage with leading dimension ld.  Everything outside
// the upper triangle (strictly lower triangle, rows n+1..ld) starts as the
// sentinel, which no routine may change.
template <class T>
struct Upper {
    int n, ld;
    std::vector<T> v;
    Upper(int n_, int ld_) : n(n_), ld(ld_), v(std::size_t(ld_) * std::max(n_, 1), sentinel<T>()) {}
    T& operator()(int i, int j) { return v[(i - 1) + std::size_t(j - 1) * ld]; }
    T operator()(int i, int j) const { return v[(i - 1) + std::size_t(j - 1) * ld]; }
    T* data() { return v.data(); }
    bool outside_intact() const {
        for (int j = 1; j <= n; ++j)
            for (int i = j + 1; i <= ld; ++i)
                if (!same_bits((*this)(i, j), sentinel<T>())) return false;
        return true;
    }
};

// The full matrix (leading dimension n) implied by the upper triangle.
template <class V>
std::vector<typename V::T> full(const Upper<typename V::T>& a) {
    const int n = a.n;
    std::vector<typename V::T> m(std::size_t(n) * n);
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= j; ++i) {
            m[(i - 1) + std::size_t(j - 1) * n] = a(i, j);
            m[(j - 1) + std::size_t(i - 1) * n] = cj<V>(a(i, j));
        }
    return m;
}

// ---------------------------------------------------------------- worked examples

enum Kinds : unsigned { R = 1, Z = 2, H = 4 };

// Upper triangles are listed column by column: (1,1); (1,2), (2,2); (1,3) ...
struct Example {
    const char* what;
    unsigned kinds;               // variants the case applies to
    int n;
    std::vector<zc> upper;        // on entry
    std::vector<zc> factored;     // expected upper triangle after the factor, exactly (unchecked if empty)
    std::vector<int> kpvt;        // expected
    int info;                     // expected
    std::vector<zc> b, x;         // right-hand side and its exact solution (none if empty)
};

const std::vector<Example> examples = {
    {"order 1", R | Z | H, 1, {2}, {2}, {1}, 0, {3}, {1.5}},
    {"order 1, zero", R | Z | H, 1, {0}, {0}, {1}, 1, {}, {}},
    {"order 1, imaginary pivot", Z | H, 1, {1i}, {1i}, {1}, 0, {1}, {-1i}},
    // dk = 0.5 < alpha*2 but a(1,1) = 4 >= alpha*rmax: 1x1 with the
    // interchange of 2 and 1.
    {"1x1 with interchange", R | Z | H, 2, {4, 2, 0.5}, {-0.5, -0.5, 4}, {1, 1}, 0, {1, 1}, {0.75, -1}},
    {"2x2 without interchange or elimination", R | Z | H, 2, {0, 1, 0}, {0, 1, 0}, {-1, -1}, 0,
     {3, 7}, {7, 3}},
    // At k = 3, p = 1 and cmax = rmax = 2: 2x2 with the interchange of 2 and 1.
    {"order 3, 2x2 with interchange", R | Z | H, 3, {0, 1, 3, 2, 1, 0}, {2, -0.5, 0, -0.5, 2, 0},
     {1, -1, -1}, 0, {8, 10, 4}, {1, 2, 3}},
    // Column 3 is (1, -1): the tie goes to row 1, which makes the step a 2x2
    // with interchange (row 2 would have made it one without).
    {"column maximum tie picks the upper row", R | Z | H, 3, {0, 0, 1, 1, -1, 0},
     {1, 1, 0, 0, 1, 0}, {1, -1, -1}, 0, {3, -1, -1}, {1, 2, 3}},
    {"diagonal", R | Z | H, 3, {2, 0, -4, 0, 0, 0.5}, {2, 0, -4, 0, 0, 0.5}, {1, 2, 3}, 0,
     {2, 4, 1}, {1, -1, 2}},
    {"zero matrix", R | Z | H, 3, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {1, 2, 3}, 1, {}, {}},
    // The rest is factored normally: the 1x1 step at k = 2 still runs.
    {"last column zero", R | Z | H, 3, {4, 2, 8, 0, 0, 0}, {3.5, -0.25, 8, 0, 0, 0}, {1, 2, 3}, 3,
     {}, {}},
    // Zero columns at 4 and, after the zero-scalar updates, at 1: info is
    // the smallest.
    {"zero columns at 4 and 1", R | Z | H, 4, {0, 0, 2, 0, 0, 3, 0, 0, 0, 0},
     {0, 0, 2, 0, 0, 3, 0, 0, 0, 0}, {1, 2, 3, 4}, 1, {}, {}},
    {"zero columns at 4 and 2", R | Z | H, 4, {1, 0, 0, 0, 0, 2, 0, 0, 0, 0},
     {1, 0, 0, 0, 0, 2, 0, 0, 0, 0}, {1, 2, 3, 4}, 2, {}, {}},
    // p = 2; the scan of column 2 above row 2 finds 4, which makes rmax 4
    // and the step a 2x2 without interchange (rmax = 1 would make it a 1x1
    // with interchange).
    {"rmax from the column above p", R | Z | H, 3, {1, 4, 1, 0, 1, 0}, {1, 0, 1, -4, 1, 0},
     {1, -2, -2}, 0, {9, 9, 2}, {1, 2, 3}},
    // dk is exactly (alpha*cmax)*(cmax/rmax) with cmax = 1.5, rmax = 9, one
    // unit in the last place below the other groupings of that product:
    // "dk < bound" is false, a 1x1 step without interchange (any other
    // grouping makes it a 2x2).
    {"grouping of the 2x2 bound", R | Z | H, 3, {0, 9, 1, 1.5, 0, 0x1.47e0f66afed06p-3}, {},
     {1, 1, 3}, 0, {}, {}},
    // Comparisons with a NaN are false, and each false comparison decides:
    // dk = NaN < alpha*cmax is false: 1x1 without interchange;
    {"NaN diagonal at k", R | Z | H, 2, {1, 1, nan}, {}, {1, 2}, 0, {}, {}},
    // mag(a(p,p)) = NaN < alpha*rmax is false: 1x1 with interchange;
    {"NaN diagonal at p", R | Z | H, 2, {nan, 1, 0}, {}, {1, 1}, 0, {}, {}},
    // dk < (alpha*cmax)*(cmax/rmax) = inf*(inf/inf) = NaN is false: 1x1
    // without interchange;
    {"NaN bound for the 2x2 test", R | Z | H, 2, {0, inf, 0}, {}, {1, 2}, 0, {}, {}},
    // a zero off-diagonal and a NaN diagonal: the size is NaN, not zero.
    {"NaN is not a zero column", R | Z | H, 2, {1, 0, nan}, {}, {1, 2}, 0, {}, {}},
    // No conjugation in the complex symmetric solve, conjugation in the
    // Hermitian one.
    {"complex symmetric, zero diagonal", Z, 2, {0, 1i, 0}, {0, 1i, 0}, {-1, -1}, 0,
     {1.0 + 2i, 3.0 - 1i}, {-1.0 - 3i, 2.0 - 1i}},
    {"Hermitian, zero diagonal", H, 2, {0, 1i, 0}, {0, 1i, 0}, {-1, -1}, 0, {1.0 + 2i, 3.0 - 1i},
     {1.0 + 3i, 2.0 - 1i}},
    {"complex symmetric 1x1 with interchange", Z, 2, {4, 2i, 0.5}, {1.5, -0.5i, 4}, {1, 1}, 0,
     {4.0 + 4i, 1.0 + 2i}, {1, 2}},
    // The interchange conjugates the crossing entry to -2i; the update
    // subtracts |2i|^2/4.
    {"Hermitian 1x1 with interchange", H, 2, {4, 2i, 0.5}, {-0.5, 0.5i, 4}, {1, 1}, 0, {1, 1},
     {-0.25 + 1i, -2.0 - 1i}},
    {"Hermitian order 3, 2x2 with interchange", H, 3, {0, 1i, 3, 2, 1i, 0},
     {4, -0.5i, 0, 0.5i, 2, 0}, {1, -1, -1}, 0, {6.0 + 2i, 6.0 + 2i, 2.0 - 2i}, {1, 2, 3}},
    // 1x1 without interchange: the pivot keeps its imaginary part and is
    // divided by as a complex value; a(1,1) = 8+i - (1+i)*4 loses its
    // imaginary part after the update.
    {"Hermitian complex pivot", H, 2, {8.0 + 1i, 4, 2.0 + 2i}, {4, -1.0 + 1i, 2.0 + 2i}, {1, 2}, 0,
     {4, 4}, {1i, 2.0 - 2i}},
    // A 2x2 step at k = 2 clears no diagonal imaginary part.
    {"Hermitian 2x2 at k = 2", H, 2, {0.125i, 1, 0.25i}, {0.125i, 1, 0.25i}, {-1, -1}, 0,
     {-1.03125, 0}, {0.25i, -1}},
};

template <class V>
void run_example(const Example& ex) {
    using T = typename V::T;
    const int n = ex.n, lda = n + 2;
    Upper<T> a(n, lda);
    for (int j = 1, l = 0; j <= n; ++j)
        for (int i = 1; i <= j; ++i) a(i, j) = from_complex<T>(ex.upper[l++]);
    std::vector<int> kpvt(n, -99);
    int info = -99;
    V::fa(a.data(), &lda, &n, kpvt.data(), &info);
    EXPECT_EQ(info, ex.info);
    EXPECT_EQ(kpvt, ex.kpvt);
    if (!ex.factored.empty())
        for (int j = 1, l = 0; j <= n; ++j)
            for (int i = 1; i <= j; ++i, ++l)
                EXPECT_EQ(a(i, j), from_complex<T>(ex.factored[l])) << "a(" << i << "," << j << ")";
    EXPECT_TRUE(a.outside_intact());
    if (ex.b.empty()) return;

    const auto factored = a.v;
    std::vector<T> b(n + 1, sentinel<T>());
    for (int i = 0; i < n; ++i) b[i] = from_complex<T>(ex.b[i]);
    V::sl(a.data(), &lda, &n, kpvt.data(), b.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(b[i], from_complex<T>(ex.x[i])) << "x(" << i + 1 << ")";
    EXPECT_TRUE(same_bits(b[n], sentinel<T>()));
    EXPECT_TRUE(same_bits(a.v, factored)) << "the solve changed a";
    EXPECT_EQ(kpvt, ex.kpvt);
}

TEST(IndefiniteExamples, ExactFactorsAndSolutions) {
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.what);
        if (ex.kinds & R) { SCOPED_TRACE("dsifa/dsisl"); run_example<RealSym>(ex); }
        if (ex.kinds & Z) { SCOPED_TRACE("zsifa/zsisl"); run_example<ComplexSym>(ex); }
        if (ex.kinds & H) { SCOPED_TRACE("zhifa/zhisl"); run_example<Hermitian>(ex); }
    }
}

// ---------------------------------------------------------------- Hermitian diagonal

// Each column update leaves its diagonal entry with imaginary part +0; a
// pivot keeps its own; zsifa clears nothing.
TEST(IndefiniteHermitian, DiagonalImaginaryParts) {
    // Diagonally dominant, so every step is 1x1 without interchange.
    const int n = 4, lda = n;
    Upper<zc> a(n, lda);
    for (int j = 1; j <= n; ++j) {
        for (int i = 1; i < j; ++i) a(i, j) = zc(0.125 * i, -0.0625 * j);
        a(j, j) = zc(4.0 + j, 0.5 * j);
    }
    Upper<zc> s = a;
    const zc pivot = a(n, n);
    std::vector<int> kpvt(n);
    int info = -1;
    Hermitian::fa(a.data(), &lda, &n, kpvt.data(), &info);
    ASSERT_EQ(info, 0);
    EXPECT_EQ(kpvt, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(same_bits(a(n, n), pivot));
    for (int k = 1; k < n; ++k) {
        EXPECT_EQ(a(k, k).imag(), 0.0) << k;
        EXPECT_FALSE(std::signbit(a(k, k).imag())) << k;
    }
    ComplexSym::fa(s.data(), &lda, &n, kpvt.data(), &info);
    for (int k = 1; k <= n; ++k) EXPECT_NE(s(k, k).imag(), 0.0) << k;

    // A zero column clears nothing: a(2,2) is the pivot of step 2, a(1,1)
    // is updated at step 2 only.
    const int m = 3;
    Upper<zc> c(m, m);
    c(1, 1) = 1.0 + 0.5i, c(1, 2) = 0.5, c(2, 2) = 2.0 + 0.25i;
    c(1, 3) = c(2, 3) = c(3, 3) = 0;
    Hermitian::fa(c.data(), &m, &m, kpvt.data(), &info);
    EXPECT_EQ(info, 3);
    EXPECT_EQ(c(2, 2), 2.0 + 0.25i);
    EXPECT_EQ(c(1, 1).imag(), 0.0);
    EXPECT_FALSE(std::signbit(c(1, 1).imag()));
}

// ---------------------------------------------------------------- random matrices

template <class T>
T random_element(std::mt19937_64& g, double scale = 1.0) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double re = u(g);
    return from_complex<T>(zc(scale * re, scale * u(g)));
}

enum class Diagonal { zero, tiny, normal, mixed };  // mixed: each entry one of the first three

// A random symmetric / Hermitian matrix; small or zero diagonals make the
// pivoting choose 2x2 blocks and interchanges.  Hermitian diagonals are real.
template <class V>
Upper<typename V::T> random_matrix(int n, int lda, Diagonal d, std::uint64_t seed) {
    using T = typename V::T;
    std::mt19937_64 g(seed);
    Upper<T> a(n, lda);
    for (int j = 1; j <= n; ++j) {
        for (int i = 1; i < j; ++i) a(i, j) = random_element<T>(g);
        Diagonal dj = d;
        if (d == Diagonal::mixed) dj = Diagonal(g() % 3);
        const double scale = dj == Diagonal::zero ? 0.0 : dj == Diagonal::tiny ? 1e-9 : 1.0;
        T djj = random_element<T>(g, scale);
        if constexpr (V::herm) djj = djj.real();
        a(j, j) = djj;
    }
    return a;
}

// Rebuilds A from the factorisation: walking the blocks from column 1 up,
// M <- P_k L_k diag(M, D_k) L_k^T P_k (L_k^H for Hermitian), where L_k is
// the unit transformation whose column(s) above the block hold the negated
// stored multipliers and P_k the block's interchange.
template <class V>
std::vector<typename V::T> rebuild(const Upper<typename V::T>& f, const std::vector<int>& kpvt) {
    using T = typename V::T;
    const int n = f.n;
    std::vector<T> m(std::size_t(n) * n, T(0.0));
    const auto M = [&](int i, int j) -> T& { return m[(i - 1) + std::size_t(j - 1) * n]; };
    for (int k = 1; k <= n;) {
        const int s = kpvt[k - 1] < 0 ? 2 : 1, last = k + s - 1, r = k - 1;
        T d[2][2];
        d[0][0] = f(k, k);
        if (s == 2) d[0][1] = f(k, last), d[1][0] = cj<V>(f(k, last)), d[1][1] = f(last, last);
        for (int a = 0; a < s; ++a)
            for (int b = 0; b < s; ++b) M(k + a, k + b) = d[a][b];
        // W = -(stored multipliers), r x s; WD = W*D.
        std::vector<T> w(std::size_t(r) * s), wd(std::size_t(r) * s, T(0.0));
        for (int c = 0; c < s; ++c)
            for (int i = 1; i <= r; ++i) w[(i - 1) + std::size_t(c) * r] = -f(i, k + c);
        for (int c = 0; c < s; ++c)
            for (int l = 0; l < s; ++l)
                for (int i = 1; i <= r; ++i) wd[(i - 1) + std::size_t(c) * r] += w[(i - 1) + std::size_t(l) * r] * d[l][c];
        for (int c = 0; c < s; ++c)
            for (int i = 1; i <= r; ++i) {
                const T x = wd[(i - 1) + std::size_t(c) * r];
                M(i, k + c) = x;
                M(k + c, i) = cj<V>(x);
            }
        for (int j = 1; j <= r; ++j)
            for (int i = 1; i <= r; ++i)
                for (int c = 0; c < s; ++c)
                    M(i, j) += wd[(i - 1) + std::size_t(c) * r] * cj<V>(w[(j - 1) + std::size_t(c) * r]);
        const int p = s == 1 ? kpvt[last - 1] : -kpvt[last - 1];
        if (p != k) {
            for (int j = 1; j <= last; ++j) std::swap(M(p, j), M(k, j));
            for (int i = 1; i <= last; ++i) std::swap(M(i, p), M(i, k));
        }
        k = last + 1;
    }
    return m;
}

template <class T>
double max_abs(const std::vector<T>& v) {
    double m = 0;
    for (const T& x : v) m = std::max(m, std::abs(x));
    return m;
}

template <class V>
class IndefiniteTyped : public ::testing::Test {};
using Variants = ::testing::Types<RealSym, ComplexSym, Hermitian>;
TYPED_TEST_SUITE(IndefiniteTyped, Variants);

// The factorisation rebuilds A to rounding, and the solve has a small
// residual; the matrices exercise every kind of pivot step.
TYPED_TEST(IndefiniteTyped, RandomMatricesRebuildAndSolve) {
    using V = TypeParam;
    using T = typename V::T;
    int one_swap = 0, two_swap = 0, two_plain = 0;
    double worst_rebuild = 0, worst_residual = 0;
    for (int n : {2, 3, 4, 5, 8, 13, 32, 64, 100}) {
        for (Diagonal d : {Diagonal::zero, Diagonal::tiny, Diagonal::mixed, Diagonal::normal}) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", diagonal " << int(d));
            const int lda = n + 3;
            const Upper<T> a0 = random_matrix<V>(n, lda, d, 1000u * n + unsigned(d));
            const std::vector<T> A = full<V>(a0);
            Upper<T> a = a0;
            std::vector<int> kpvt(n);
            int info = -1;
            V::fa(a.data(), &lda, &n, kpvt.data(), &info);
            ASSERT_EQ(info, 0);
            EXPECT_TRUE(a.outside_intact());
            for (int k = 1; k <= n;) {
                if (kpvt[k - 1] < 0) {
                    ASSERT_LT(k, n);
                    ASSERT_EQ(kpvt[k], kpvt[k - 1]);
                    (-kpvt[k - 1] == k ? two_plain : two_swap)++;
                    k += 2;
                } else {
                    ASSERT_LE(kpvt[k - 1], k);
                    ASSERT_GE(kpvt[k - 1], 1);
                    if (kpvt[k - 1] != k) one_swap++;
                    k += 1;
                }
            }

            const std::vector<T> R = rebuild<V>(a, kpvt);
            std::vector<T> diff(A.size());
            for (std::size_t i = 0; i < A.size(); ++i) diff[i] = R[i] - A[i];
            const double rebuild_error = max_abs(diff) / (n * eps * max_abs(A));
            worst_rebuild = std::max(worst_rebuild, rebuild_error);
            EXPECT_LT(rebuild_error, 100.0);

            std::mt19937_64 g(7u * n + unsigned(d));
            std::vector<T> x(n), b(n, T(0.0));
            for (T& xi : x) xi = random_element<T>(g);
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) b[i] += A[i + std::size_t(j) * n] * x[j];
            std::vector<T> y = b;
            V::sl(a.data(), &lda, &n, kpvt.data(), y.data());
            double rnorm = 0, anorm = 0, ynorm = max_abs(y), bnorm = max_abs(b);
            for (int i = 0; i < n; ++i) {
                T r = -b[i];
                double row = 0;
                for (int j = 0; j < n; ++j) {
                    r += A[i + std::size_t(j) * n] * y[j];
                    row += std::abs(A[i + std::size_t(j) * n]);
                }
                rnorm = std::max(rnorm, std::abs(r));
                anorm = std::max(anorm, row);
            }
            const double residual = rnorm / ((anorm * ynorm + bnorm) * n * eps);
            worst_residual = std::max(worst_residual, residual);
            EXPECT_LT(residual, 10.0);
        }
    }
    EXPECT_GT(one_swap, 0) << "no 1x1 step with interchange";
    EXPECT_GT(two_swap, 0) << "no 2x2 step with interchange";
    EXPECT_GT(two_plain, 0) << "no 2x2 step without interchange";
    std::printf("steps: %d 1x1 with interchange, %d 2x2 with, %d 2x2 without; "
                "worst rebuild %.2f, worst residual %.2f (units of n*eps)\n",
                one_swap, two_swap, two_plain, worst_rebuild, worst_residual);
}

// Whatever the strictly lower triangle holds, the results are the same bits.
TYPED_TEST(IndefiniteTyped, LowerTriangleIgnored) {
    using V = TypeParam;
    using T = typename V::T;
    for (int n : {3, 8, 21}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const int lda = n;
        Upper<T> with_nan = random_matrix<V>(n, lda, Diagonal::mixed, 55u + n);
        Upper<T> with_values = with_nan;
        std::mt19937_64 g(n);
        for (int j = 1; j <= n; ++j)
            for (int i = j + 1; i <= n; ++i) with_values(i, j) = random_element<T>(g, 1e3);
        const Upper<T> values_before = with_values;
        std::vector<int> kpvt1(n), kpvt2(n);
        int info1 = -1, info2 = -1;
        V::fa(with_nan.data(), &lda, &n, kpvt1.data(), &info1);
        V::fa(with_values.data(), &lda, &n, kpvt2.data(), &info2);
        EXPECT_EQ(info1, info2);
        EXPECT_EQ(kpvt1, kpvt2);
        for (int j = 1; j <= n; ++j)
            for (int i = 1; i <= n; ++i) {
                if (i <= j) EXPECT_TRUE(same_bits(with_nan(i, j), with_values(i, j)));
                else EXPECT_TRUE(same_bits(with_values(i, j), values_before(i, j)));
            }
        EXPECT_TRUE(with_nan.outside_intact());
        std::vector<T> b1(n);
        for (T& bi : b1) bi = random_element<T>(g);
        std::vector<T> b2 = b1;
        V::sl(with_nan.data(), &lda, &n, kpvt1.data(), b1.data());
        V::sl(with_values.data(), &lda, &n, kpvt2.data(), b2.data());
        EXPECT_TRUE(same_bits(b1, b2));
    }
}

// The backward sweep of a 2x2 block adds b(k)*a(.,k) before
// b(k-1)*a(.,k-1): with b(1) = 1 and terms 2^53 then -2^53 that leaves 0
// (1 + 2^53 rounds to 2^53); the other order would leave 1.
TYPED_TEST(IndefiniteTyped, SolveUpdatesWithColumnKFirst) {
    using V = TypeParam;
    using T = typename V::T;
    const int n = 3;
    const double big = 0x1p53;
    Upper<T> a(n, n);
    a(1, 1) = T(1.0), a(1, 2) = T(-1.0), a(2, 2) = T(0.0);
    a(1, 3) = T(1.0), a(2, 3) = T(1.0), a(3, 3) = T(0.0);
    const std::vector<int> kpvt = {1, -2, -2};
    std::vector<T> b = {T(1.0), T(big), T(big)};
    V::sl(a.data(), &n, &n, kpvt.data(), b.data());
    EXPECT_EQ(b, (std::vector<T>{T(0.0), T(big), T(big)}));
}

// n = 0, and n < 0 for the factor and the solve: info = 0 and nothing else
// written.  (The driver stops on n < 0, see DriverStopsOnBadSizes.)
TYPED_TEST(IndefiniteTyped, EmptyAndNegativeOrderTouchNothing) {
    using V = TypeParam;
    using T = typename V::T;
    for (int n : {0, -1, -5}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const int lda = 1, nrhs = 2, ldb = 1, lwork = 1;
        std::vector<T> a(1, sentinel<T>()), b(2, sentinel<T>()), work(1, sentinel<T>());
        std::vector<int> kpvt(1, -99);
        int info = -99;
        V::fa(a.data(), &lda, &n, kpvt.data(), &info);
        EXPECT_EQ(info, 0);
        V::sl(a.data(), &lda, &n, kpvt.data(), b.data());
        if (n == 0) {
            info = -99;
            V::sv("U", &n, &nrhs, a.data(), &lda, kpvt.data(), b.data(), &ldb, work.data(),
                  &lwork, &info, 1);
            EXPECT_EQ(info, 0);
        }
        EXPECT_EQ(kpvt[0], -99);
        for (const T& x : a) EXPECT_TRUE(same_bits(x, sentinel<T>()));
        for (const T& x : b) EXPECT_TRUE(same_bits(x, sentinel<T>()));
    }
}

// ---------------------------------------------------------------- drivers

// max |A*y - b| / ((||A|| ||y|| + ||b||) n eps), infinity norms, A full
// (leading dimension n), y and b one column each.
template <class T>
double scaled_residual(const std::vector<T>& A, int n, const T* y, const T* b) {
    double rnorm = 0, anorm = 0, ynorm = 0, bnorm = 0;
    for (int i = 0; i < n; ++i) {
        T r = -b[i];
        double row = 0;
        for (int j = 0; j < n; ++j) {
            r += A[i + std::size_t(j) * n] * y[j];
            row += std::abs(A[i + std::size_t(j) * n]);
        }
        rnorm = std::max(rnorm, std::abs(r));
        anorm = std::max(anorm, row);
        ynorm = std::max(ynorm, std::abs(y[i]));
        bnorm = std::max(bnorm, std::abs(b[i]));
    }
    return rnorm / ((anorm * ynorm + bnorm) * n * eps);
}

// The driver is the factor followed by one solve per column at stride ldb,
// bit for bit, whatever lwork says short of the workspace query (-1); it
// writes no work and no row below n of b.
TYPED_TEST(IndefiniteTyped, DriverIsFactorThenColumnSolves) {
    using V = TypeParam;
    using T = typename V::T;
    const int n = 9, lda = n + 1, ldb = n + 2;
    const Upper<T> a0 = random_matrix<V>(n, lda, Diagonal::mixed, 4242);
    for (int nrhs : {3, 1, 0}) {
        for (int lwork : {-2, -1000, 0, 1, 1 << 20}) {
            SCOPED_TRACE(testing::Message() << "nrhs = " << nrhs << ", lwork = " << lwork);
            const int cols = std::max(nrhs, 1);
            std::mt19937_64 g(nrhs + 10);
            std::vector<T> b(std::size_t(ldb) * cols, sentinel<T>());
            for (int j = 0; j < nrhs; ++j)
                for (int i = 0; i < n; ++i) b[i + std::size_t(j) * ldb] = random_element<T>(g);

            // Reference: the factor and the solves called one by one.
            Upper<T> fa = a0;
            std::vector<int> kpvt(n);
            int info = -1;
            V::fa(fa.data(), &lda, &n, kpvt.data(), &info);
            ASSERT_EQ(info, 0);
            std::vector<T> x = b;
            for (int j = 0; j < nrhs; ++j) V::sl(fa.data(), &lda, &n, kpvt.data(), &x[std::size_t(j) * ldb]);

            Upper<T> a = a0;
            std::vector<int> ipiv(n, -99);
            std::vector<T> work(4, sentinel<T>());
            info = -99;
            V::sv("U", &n, &nrhs, a.data(), &lda, ipiv.data(), b.data(), &ldb, work.data(), &lwork,
                  &info, 1);
            EXPECT_EQ(info, 0);
            EXPECT_EQ(ipiv, kpvt);
            EXPECT_TRUE(same_bits(a.v, fa.v));
            EXPECT_TRUE(same_bits(b, x));  // includes rows n+1..ldb and, for nrhs = 0, column 1
            for (const T& w : work) EXPECT_TRUE(same_bits(w, sentinel<T>()));
        }
    }
}

// lwork = -1 is the workspace query: work(1) = 1, info = 0, nothing else
// touched.  The caller's second call, with the lwork it was told, then
// solves the matrix it passed (not an already factored one), bit for bit
// as a call without the query.
TYPED_TEST(IndefiniteTyped, DriverAnswersTheWorkspaceQuery) {
    using V = TypeParam;
    using T = typename V::T;
    for (int n : {7, 0}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const int lda = n + 1, ldb = n + 1, nrhs = 2, query = -1;
        const Upper<T> a0 = random_matrix<V>(n, lda, Diagonal::mixed, 77);
        std::mt19937_64 g(5);
        std::vector<T> b0(std::size_t(ldb) * nrhs, sentinel<T>());
        for (int j = 0; j < nrhs; ++j)
            for (int i = 0; i < n; ++i) b0[i + std::size_t(j) * ldb] = random_element<T>(g);

        Upper<T> a = a0;
        std::vector<T> b = b0, work(3, sentinel<T>());
        std::vector<int> ipiv(std::max(n, 1), -99);
        int info = -99;
        V::sv("U", &n, &nrhs, a.data(), &lda, ipiv.data(), b.data(), &ldb, work.data(), &query,
              &info, 1);
        EXPECT_EQ(info, 0);
        EXPECT_TRUE(same_bits(work[0], T(1.0)));
        EXPECT_TRUE(same_bits(work[1], sentinel<T>()));
        EXPECT_TRUE(same_bits(work[2], sentinel<T>()));
        EXPECT_TRUE(same_bits(a.v, a0.v));
        EXPECT_TRUE(same_bits(b, b0));
        EXPECT_EQ(ipiv, std::vector<int>(std::max(n, 1), -99));
        if (n == 0) continue;

        const int lwork = static_cast<int>(std::real(work[0]));
        V::sv("U", &n, &nrhs, a.data(), &lda, ipiv.data(), b.data(), &ldb, work.data(), &lwork,
              &info, 1);
        ASSERT_EQ(info, 0);
        const std::vector<T> A = full<V>(a0);
        for (int j = 0; j < nrhs; ++j) {
            const std::size_t c = std::size_t(j) * ldb;
            EXPECT_LT(scaled_residual(A, n, &b[c], &b0[c]), 10.0) << "column " << j + 1;
        }
        Upper<T> a1 = a0;
        std::vector<T> b1 = b0;
        const int no_query = 1;
        V::sv("U", &n, &nrhs, a1.data(), &lda, ipiv.data(), b1.data(), &ldb, work.data(),
              &no_query, &info, 1);
        EXPECT_TRUE(same_bits(a.v, a1.v));
        EXPECT_TRUE(same_bits(b, b1));
    }
}

// The lower triangle's element (j, i), j > i, of the matrix whose upper
// triangle holds x at (i, j): x, or its conjugate for the Hermitian
// variant, a real entry's zero imaginary part +0 on both sides (as a full
// Hermitian matrix built by the usual means holds it).
template <class V, class T>
T lower_of(T x) {
    if constexpr (V::herm) return T(x.real(), x.imag() == 0.0 ? 0.0 : -x.imag());
    else return x;
}

// uplo = 'L' or 'l' takes the matrix from the lower triangle.  A full
// matrix gives the same bits with 'U' and 'L'; a matrix held in its lower
// triangle only (the sentinel NaN above) is solved as the full one, and
// its lower triangle is left as it was.
TYPED_TEST(IndefiniteTyped, DriverTakesTheLowerTriangle) {
    using V = TypeParam;
    using T = typename V::T;
    for (int n : {1, 2, 5, 16, 40}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const int lda = n + 2, ldb = n + 1, nrhs = 3, lwork = 1;
        Upper<T> u = random_matrix<V>(n, lda, Diagonal::mixed, 900u + n);
        if constexpr (V::herm)  // some real entries, whose zero imaginary parts matter to the bits
            for (int j = 1; j <= n; ++j)
                for (int i = 1; i < j; i += 3) u(i, j) = u(i, j).real();
        Upper<T> whole = u, lower(n, lda);
        for (int j = 1; j <= n; ++j) {
            lower(j, j) = u(j, j);
            for (int i = 1; i < j; ++i) whole(j, i) = lower(j, i) = lower_of<V>(u(i, j));
        }
        std::mt19937_64 g(31u + n);
        std::vector<T> b0(std::size_t(ldb) * nrhs, sentinel<T>());
        for (int j = 0; j < nrhs; ++j)
            for (int i = 0; i < n; ++i) b0[i + std::size_t(j) * ldb] = random_element<T>(g);

        struct Run {
            std::vector<T> a, b;
            std::vector<int> ipiv;
        };
        const auto run = [&](const char* uplo, const Upper<T>& a0) {
            Run r{a0.v, b0, std::vector<int>(n, -99)};
            int info = -99;
            V::sv(uplo, &n, &nrhs, r.a.data(), &lda, r.ipiv.data(), r.b.data(), &ldb, nullptr,
                  &lwork, &info, 1);
            EXPECT_EQ(info, 0) << uplo;
            return r;
        };
        const Run upper = run("U", whole);
        for (const char* uplo : {"L", "l"}) {
            SCOPED_TRACE(uplo);
            const Run from_whole = run(uplo, whole);
            EXPECT_TRUE(same_bits(from_whole.a, upper.a));
            EXPECT_TRUE(same_bits(from_whole.b, upper.b));
            EXPECT_EQ(from_whole.ipiv, upper.ipiv);

            const Run from_lower = run(uplo, lower);
            EXPECT_TRUE(same_bits(from_lower.b, upper.b));
            EXPECT_EQ(from_lower.ipiv, upper.ipiv);
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < lda; ++i) {
                    const std::size_t k = i + std::size_t(j) * lda;
                    const T expected = i <= j ? upper.a[k] : lower.v[k];
                    EXPECT_TRUE(same_bits(from_lower.a[k], expected)) << i + 1 << ", " << j + 1;
                }
        }
        const std::vector<T> A = full<V>(u);
        for (int j = 0; j < nrhs; ++j) {
            const std::size_t c = std::size_t(j) * ldb;
            EXPECT_LT(scaled_residual(A, n, &upper.b[c], &b0[c]), 10.0) << "column " << j + 1;
        }
    }
}

// Memory the process may not touch: a write (or read) ends it with SIGSEGV.
struct NoAccess {
    std::size_t bytes;
    void* p;
    explicit NoAccess(std::size_t n)
        : bytes((n / sysconf(_SC_PAGESIZE) + 1) * sysconf(_SC_PAGESIZE)),
          p(mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~NoAccess() { munmap(p, bytes); }
    NoAccess(const NoAccess&) = delete;
    NoAccess& operator=(const NoAccess&) = delete;
};

// A zero column stops the process with the driver's message, before b is
// touched (b lies in inaccessible memory, so touching it would end the
// process with a signal instead).
TYPED_TEST(IndefiniteTyped, DriverStopsOnZeroColumn) {
    using V = TypeParam;
    using T = typename V::T;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto failed = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; };
    const std::vector<std::vector<double>> cases = {
        {0, 0, 0, 0, 0, 0},  // zero matrix: info 1 at the last column
        {1, 0, 0, 0, 0, 2},  // zero column 2 met in the middle
        {1, 1, 1, 0, 0, 1},  // 1x1 steps, then a(1,1) = 1 - 1 = 0 at the last column
        {1, 0, 1, 0, 0, 0},  // zero last column only
    };
    const int n = 3, nrhs = 2, lwork = 0;
    for (const auto& upper : cases) {
        Upper<T> a(n, n);
        for (int j = 1, l = 0; j <= n; ++j)
            for (int i = 1; i <= j; ++i) a(i, j) = T(upper[l++]);
        std::vector<int> ipiv(n);
        NoAccess b(sizeof(T) * n * nrhs);
        int info = 0;
        EXPECT_EXIT(V::sv("U", &n, &nrhs, a.data(), &n, ipiv.data(), static_cast<T*>(b.p), &n,
                          nullptr, &lwork, &info, 1),
                    failed, testing::Eq(std::string(V::stop_message)));
    }
}

// Bad sizes end the process with the message naming the first bad argument
// by its position (n 2, nrhs 3, lda 5, ldb 8), before a, ipiv or b is
// touched: they are null here, so any access would end it with a signal.
// A workspace query is checked the same way first (work is null too).
TYPED_TEST(IndefiniteTyped, DriverStopsOnBadSizes) {
    using V = TypeParam;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int n, nrhs, lda, ldb, position;
    } cases[] = {
        {3, 1, 1, 3, 5},   {3, 1, 3, 1, 8},  {3, 1, -4, 3, 5}, {3, 1, 2, 2, 5},
        {-1, 1, 1, 1, 2},  {3, -1, 3, 3, 3}, {0, 1, 0, 1, 5},  {0, 1, 1, 0, 8},
        {-1, -1, 0, 0, 2}, {3, -1, 0, 0, 3},  // the first bad one is named
    };
    const int lwork = -1;
    for (const auto& c : cases) {
        int info = 0;
        char expected[80];
        std::snprintf(expected, sizeof expected,
                      " ** On entry to %s parameter number %2d had an illegal value\n", V::driver,
                      c.position);
        EXPECT_EXIT(V::sv("U", &c.n, &c.nrhs, nullptr, &c.lda, nullptr, nullptr, &c.ldb, nullptr,
                          &lwork, &info, 1),
                    testing::ExitedWithCode(1), testing::Eq(std::string(expected)))
            << "n " << c.n << " nrhs " << c.nrhs << " lda " << c.lda << " ldb " << c.ldb;
    }
}

// A program that links the shared object and a LAPACK, like this one, calls
// our routines by their plain names.
TEST(IndefiniteSymbols, DirectCallsBindToTheSharedObject) {
    const std::pair<void*, const char*> symbols[] = {
        {reinterpret_cast<void*>(&dsifa_), "dsifa_"}, {reinterpret_cast<void*>(&dsisl_), "dsisl_"},
        {reinterpret_cast<void*>(&zsifa_), "zsifa_"}, {reinterpret_cast<void*>(&zsisl_), "zsisl_"},
        {reinterpret_cast<void*>(&zhifa_), "zhifa_"}, {reinterpret_cast<void*>(&zhisl_), "zhisl_"},
        {reinterpret_cast<void*>(&dsysv_), "dsysv_"}, {reinterpret_cast<void*>(&zsysv_), "zsysv_"},
        {reinterpret_cast<void*>(&zhesv_), "zhesv_"}};
    for (const auto& [address, name] : symbols) EXPECT_EQ(address, dlsym(library(), name)) << name;
}

}  // namespace
