// The library's vectorised indefinite routines against the straightforward
// loops of tests/reference/indefinite_reference.h: the same bits in every
// output (a, the pivots, info, b, and the padding of a and b left alone).
//
// The drivers solve their right-hand sides in groups of lanes through a tile
// whose width depends on nrhs and n, so the cases sit around every group
// edge (8 lanes per vector, up to 4 real or 2 complex vectors a row) and at
// the tile-size edges (n = 1024/1025, where the groups narrow, and n = 2049
// complex, past which the drivers fall back to one column at a time).  The fills
// force 2x2 pivots and interchanges, exact cancellations (small integers),
// zero and negative-zero right-hand-side entries (the zero-scalar skip of
// the axpy, lane by lane), and NaN and infinite entries.  Besides the
// exported routines (the variant for this processor), every
// instruction-set variant this processor can run is called directly.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/isa.h"
#include "dense/indefinite_kernels.h"
#include "tarnex/indefinite.h"
#include "tests/reference/indefinite_reference.h"
#include "tests/support.h"

namespace {

using zc = std::complex<double>;
using tarnex::Isa;
using tarnex::dense::IndefiniteKernels;
using tarnex::dense::IndefiniteRoutines;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The routines are called by their plain names: the shared object comes
// before the LAPACK in the link, which the last test checks.
struct RealSym {
    using T = double;
    using R = double;  // the reference's element type
    static constexpr bool herm = false;
    static constexpr const char* name = "dsysv";
    static const auto& of(const IndefiniteKernels& k) { return k.real_symmetric; }
    static constexpr auto fa = &dsifa_;
    static constexpr auto sl = &dsisl_;
    static constexpr auto sv = &dsysv_;
};
struct ComplexSym {
    using T = zc;
    using R = tarnex::zcomplex;
    static constexpr bool herm = false;
    static constexpr const char* name = "zsysv";
    static const auto& of(const IndefiniteKernels& k) { return k.complex_symmetric; }
    static constexpr auto fa = &zsifa_;
    static constexpr auto sl = &zsisl_;
    static constexpr auto sv = &zsysv_;
};
struct Hermitian {
    using T = zc;
    using R = tarnex::zcomplex;
    static constexpr bool herm = true;
    static constexpr const char* name = "zhesv";
    static const auto& of(const IndefiniteKernels& k) { return k.hermitian; }
    static constexpr auto fa = &zhifa_;
    static constexpr auto sl = &zhisl_;
    static constexpr auto sv = &zhesv_;
};

template <class V>
typename V::R* as_ref(std::vector<typename V::T>& v) {
    return reinterpret_cast<typename V::R*>(v.data());
}

using support::first_difference;
using support::sentinel;

enum class Fill {
    uniform,        // entries in (-1, 1)
    zero_diagonal,  // 2x2 pivots and interchanges almost everywhere
    tiny_diagonal,
    integers,       // entries in {-2..2} (+ i{-2..2}): exact zeros and cancellations
    specials,       // uniform with a few NaN, infinite and -0 entries in a
};
constexpr Fill fills[] = {Fill::uniform, Fill::zero_diagonal, Fill::tiny_diagonal, Fill::integers,
                          Fill::specials};
const char* fill_name(Fill f) {
    const char* names[] = {"uniform", "zero diagonal", "tiny diagonal", "integers", "specials"};
    return names[int(f)];
}

template <class T>
T value(std::mt19937_64& g, Fill f, double scale = 1.0) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double re = scale * u(g), im = scale * u(g);
    if (f == Fill::integers) re = double(int(g() % 5) - 2), im = double(int(g() % 5) - 2);
    if (f == Fill::specials && g() % 16 == 0) {
        const double s[] = {nan, inf, -inf, -0.0};
        (g() % 2 ? re : im) = s[g() % 4];
    }
    if constexpr (std::is_same_v<T, double>) return re;
    else return T(re, im);
}

// An n x n upper triangle at leading dimension lda (everything else the
// sentinel).  Hermitian diagonals are real except in the specials fill.
template <class V>
std::vector<typename V::T> matrix(int n, int lda, Fill f, std::mt19937_64& g) {
    using T = typename V::T;
    std::vector<T> a(std::size_t(lda) * std::max(n, 1), sentinel<T>());
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) a[i + std::size_t(j) * lda] = value<T>(g, f);
        const double scale = f == Fill::zero_diagonal ? 0.0 : f == Fill::tiny_diagonal ? 1e-9 : 1.0;
        T d = value<T>(g, f == Fill::zero_diagonal || f == Fill::tiny_diagonal ? Fill::uniform : f,
                       scale);
        if constexpr (V::herm)
            if (f != Fill::specials) d = d.real();
        a[j + std::size_t(j) * lda] = d;
    }
    return a;
}

// nrhs columns at leading dimension ldb; about one entry in eight is +0 or
// -0, and in every fourth column the last rows are zero (a zero scalar for
// the first backward steps of that lane).
template <class V>
std::vector<typename V::T> rhs(int n, int nrhs, int ldb, Fill f, std::mt19937_64& g) {
    using T = typename V::T;
    std::vector<T> b(std::size_t(ldb) * std::max(nrhs, 1), sentinel<T>());
    for (int j = 0; j < nrhs; ++j)
        for (int i = 0; i < n; ++i) {
            T x = value<T>(g, f == Fill::specials ? Fill::specials : Fill::uniform);
            if (g() % 8 == 0 || (j % 4 == 3 && i >= n - 3)) x = T(g() % 2 ? 0.0 : -0.0);
            b[i + std::size_t(j) * ldb] = x;
        }
    return b;
}

// The driver against the reference factor and column solves.  When the
// factor meets a zero column the driver would stop the process, so then the
// factor routine alone is compared (the stop itself is tested elsewhere).
template <class V>
void compare_driver(int n, int nrhs, int lda, int ldb, Fill f, std::uint64_t seed,
                    const IndefiniteRoutines<typename V::R>* variant = nullptr) {
    using T = typename V::T;
    SCOPED_TRACE(testing::Message() << V::name << " n = " << n << ", nrhs = " << nrhs << ", lda = "
                                    << lda << ", ldb = " << ldb << ", " << fill_name(f));
    std::mt19937_64 g(seed);
    const std::vector<T> a0 = matrix<V>(n, lda, f, g);
    const std::vector<T> b0 = rhs<V>(n, nrhs, ldb, f, g);

    std::vector<T> ra = a0, rb = b0;
    std::vector<int> rpiv(std::max(n, 1), -99);
    int rinfo = -99;
    tarnex::reference::factor<typename V::R, V::herm>(as_ref<V>(ra), lda, n, rpiv.data(), &rinfo);

    std::vector<T> a = a0, b = b0;
    std::vector<int> piv(std::max(n, 1), -99);
    int info = -99;
    if (variant) {
        // One instruction-set variant: its factor, then its many-column solve.
        variant->factor(as_ref<V>(a), lda, n, piv.data(), &info);
        if (rinfo == 0) {
            for (int j = 0; j < nrhs; ++j)
                tarnex::reference::solve<typename V::R, V::herm>(
                    as_ref<V>(ra), lda, n, rpiv.data(), as_ref<V>(rb) + std::size_t(j) * ldb);
            if (info == 0 && nrhs > 0)
                variant->solve_columns(as_ref<V>(a), lda, n, piv.data(), as_ref<V>(b), ldb, nrhs);
        }
    } else if (rinfo != 0) {
        V::fa(a.data(), &lda, &n, piv.data(), &info);
    } else {
        for (int j = 0; j < nrhs; ++j)
            tarnex::reference::solve<typename V::R, V::herm>(as_ref<V>(ra), lda, n, rpiv.data(),
                                                            as_ref<V>(rb) + std::size_t(j) * ldb);
        const int lwork = 1;
        std::vector<T> work(1, sentinel<T>());
        V::sv("U", &n, &nrhs, a.data(), &lda, piv.data(), b.data(), &ldb, work.data(), &lwork, &info,
              1);
    }
    ASSERT_EQ(info, rinfo);
    ASSERT_EQ(piv, rpiv);
    ASSERT_EQ(first_difference(a, ra), -1) << "a differs";
    ASSERT_EQ(first_difference(b, rb), -1) << "b differs";
}

template <class V>
class IndefiniteFast : public ::testing::Test {};
using Variants = ::testing::Types<RealSym, ComplexSym, Hermitian>;
TYPED_TEST_SUITE(IndefiniteFast, Variants);

// Small and medium orders against every group width, each fill, with and
// without padding in a and b.
TYPED_TEST(IndefiniteFast, DriverMatchesReferenceAcrossGroupEdges) {
    std::uint64_t seed = 1;
    for (int n : {1, 2, 3, 8, 9, 31, 100})
        for (int nrhs : {0, 1, 2, 8, 9, 16, 17, 31, 33, 65})
            for (Fill f : fills) {
                const int pad = int(seed % 3);
                compare_driver<TypeParam>(n, nrhs, n + pad, n + 2 * pad, f, seed++);
                if (this->HasFatalFailure()) return;
            }
}

// Orders at the edges of the tile, where the group narrows, and past the
// last one, where the columns are solved one at a time.
TYPED_TEST(IndefiniteFast, DriverMatchesReferenceAtTileEdges) {
    using V = TypeParam;
    const bool real = std::is_same_v<typename V::T, double>;
    std::vector<int> orders = {1024, 1025};
    if (!real) orders.push_back(2049);
    std::uint64_t seed = 77;
    for (int n : orders) {
        compare_driver<V>(n, 41, n + 1, n + 3, Fill::zero_diagonal, seed++);
        if (this->HasFatalFailure()) return;
    }
}

// Each instruction-set variant, called directly, across group edges and
// one tile edge.
TYPED_TEST(IndefiniteFast, EveryInstructionSetMatchesReference) {
    using V = TypeParam;
    using tarnex::dense::indefinite_kernels;
    for (const auto& t : tarnex::variants([]<Isa isa> { return indefinite_kernels<isa>; })) {
        if (!tarnex::host_runs(t.isa)) continue;
        SCOPED_TRACE(t.name);
        const IndefiniteKernels k = t.make();
        std::uint64_t seed = 900;
        for (int n : {1, 9, 100})
            for (int nrhs : {1, 8, 9, 17, 33})
                for (Fill f : fills) {
                    compare_driver<V>(n, nrhs, n + 1, n + 2, f, seed++, &V::of(k));
                    if (this->HasFatalFailure()) return;
                }
        compare_driver<V>(1025, 41, 1026, 1028, Fill::zero_diagonal, seed++, &V::of(k));
        if (this->HasFatalFailure()) return;
    }
}

// The exported factor and one-column solve routines are the same arithmetic
// as the reference, zero columns (info > 0) and specials included.
TYPED_TEST(IndefiniteFast, FactorAndSolveMatchReference) {
    using V = TypeParam;
    using T = typename V::T;
    std::uint64_t seed = 500;
    for (int n : {1, 2, 5, 16, 17, 64}) {
        for (Fill f : fills) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", " << fill_name(f));
            std::mt19937_64 g(seed++);
            const int lda = n + 1;
            std::vector<T> a = matrix<V>(n, lda, f, g);
            // A zero column in the middle (info > 0, the factorisation goes on).
            if (n >= 5 && f == Fill::integers)
                for (int i = 0; i <= n / 2; ++i) a[i + std::size_t(n / 2) * lda] = T(0.0);
            std::vector<T> ra = a;
            std::vector<int> piv(n), rpiv(n);
            int info = -1, rinfo = -1;
            V::fa(a.data(), &lda, &n, piv.data(), &info);
            tarnex::reference::factor<typename V::R, V::herm>(as_ref<V>(ra), lda, n, rpiv.data(),
                                                              &rinfo);
            ASSERT_EQ(info, rinfo);
            ASSERT_EQ(piv, rpiv);
            ASSERT_EQ(first_difference(a, ra), -1);
            std::vector<T> b = rhs<V>(n, 1, n, f, g), rb = b;
            V::sl(a.data(), &lda, &n, piv.data(), b.data());
            tarnex::reference::solve<typename V::R, V::herm>(as_ref<V>(ra), lda, n, rpiv.data(),
                                                             as_ref<V>(rb));
            ASSERT_EQ(first_difference(b, rb), -1);
        }
    }
}

TEST(IndefiniteFastSymbols, PlainNamesBindToTheSharedObject) {
    void* lib = support::library();
    ASSERT_NE(lib, nullptr) << dlerror();
    const std::pair<void*, const char*> symbols[] = {
        {reinterpret_cast<void*>(&dsifa_), "dsifa_"}, {reinterpret_cast<void*>(&dsisl_), "dsisl_"},
        {reinterpret_cast<void*>(&dsysv_), "dsysv_"}, {reinterpret_cast<void*>(&zsifa_), "zsifa_"},
        {reinterpret_cast<void*>(&zsisl_), "zsisl_"}, {reinterpret_cast<void*>(&zsysv_), "zsysv_"},
        {reinterpret_cast<void*>(&zhifa_), "zhifa_"}, {reinterpret_cast<void*>(&zhisl_), "zhisl_"},
        {reinterpret_cast<void*>(&zhesv_), "zhesv_"}};
    for (const auto& [address, name] : symbols) EXPECT_EQ(address, dlsym(lib, name)) << name;
}

}  // namespace
