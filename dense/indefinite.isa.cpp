// Symmetric (real and complex) and Hermitian indefinite systems: in-place
// factorisation A = U*D*U^T (U*D*U^H) by diagonal pivoting with 1x1 and 2x2
// blocks, the solve for one right-hand side, and the solve for a block of
// right-hand sides, for one instruction set.
//
// Only the upper triangle a(i,j), i <= j, is read or written.  Elimination
// runs from the last column towards the first; each step picks its pivot
// from the trailing column and, when that column's diagonal is too small,
// from row and column p of its largest off-diagonal entry (the constant
// alpha below bounds the element growth).  The factor and the one-column
// solve run down columns with unit stride (level-1 kernels); their only
// accesses along a row are the rmax scan and the single-entry exchanges.
// Nothing is allocated; the drivers use a fixed tile on the stack.
//
// The three variants share one template over the element type (double or
// zcomplex) and a flag for the Hermitian conjugations.  Complex products use
// the plain formula and every complex quotient Smith's division.
//
// Speed.  The column updates of the factor and of the one-column solve are
// vectorised down the column (each lane one element, indefinite_simd.isa.h).
// The drivers solve their right-hand sides in groups, vectorised across the
// columns, with the backward sweep blocked over pivot columns
// (indefinite_solve.isa.h).  All of it keeps every element's operations and
// their order exactly as in the one-column loops (the driver is bit for bit
// the factor followed by one solve per column, on every processor).  The
// build compiles this file once per target (cmake/isa.cmake, common/isa.h);
// everything but the table at the end has internal linkage.  The drivers
// and the exports are in indefinite.cpp.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/level1.h"
#include "common/scalar.h"
#include "common/zcomplex.h"
#include "dense/indefinite_kernels.h"
#include "dense/indefinite_simd.isa.h"
#include "dense/indefinite_solve.isa.h"

namespace tarnex::dense {
namespace {

// (1 + sqrt(17))/8, the double nearest to it.
constexpr double alpha = 0x1.47e0f66afed07p-1;
static_assert(std::bit_cast<std::uint64_t>(alpha) == 0x3FE47E0F66AFED07u);

// ---------------------------------------------------------------- elements

// The column updates are the vectorised ones of indefinite_simd.isa.h.
[[gnu::always_inline]] inline void axpy(int n, double s, const double* x, double* y) {
    simd::daxpy(n, s, x, y);
}
[[gnu::always_inline]] inline void axpy(int n, zcomplex s, const zcomplex* x, zcomplex* y) {
    simd::zaxpy(n, s, x, y);
}
// y + s*x, then + s1*x1, per element (the two axpys of a 2x2 step).
[[gnu::always_inline]] inline void axpy2(int n, double s, const double* x, double s1,
                                         const double* x1, double* y) {
    simd::daxpy2(n, s, x, s1, x1, y);
}
[[gnu::always_inline]] inline void axpy2(int n, zcomplex s, const zcomplex* x, zcomplex s1,
                                         const zcomplex* x1, zcomplex* y) {
    simd::zaxpy2(n, s, x, s1, x1, y);
}

// What the Hermitian variant adds to the symmetric one.  With Herm false
// these are identities (no conjugation, diagonal kept, unconjugated dot).
template <class T, bool Herm>
struct Conj {
    static_assert(!Herm || std::is_same_v<T, zcomplex>, "Hermitian needs complex elements");

    // conj(x) for the Hermitian variant, x otherwise.
    static T cj(T x) {
        if constexpr (Herm) return Scalar<T>::conj(x);
        else return x;
    }
    // A diagonal entry after a column update: imaginary part set to +0.
    static void settle_diagonal(T& x) {
        if constexpr (Herm) x.im = 0.0;
        else (void)x;
    }
    // Sum over i of cj(x(i)) * y(i), n elements.
    static T dot(int n, const T* x, const T* y) {
        if constexpr (Herm) return level1::dotc(n, x, y);
        else return level1::dotu(n, x, y);
    }
};

// Column-major matrix with leading dimension lda, 1-based indices.
template <class T>
struct Matrix {
    T* a;
    std::ptrdiff_t lda;
    T& operator()(int i, int j) const { return a[(i - 1) + (j - 1) * lda]; }
    T* col(int j) const { return a + (j - 1) * lda; }  // a(1, j)
};

// ---------------------------------------------------------------- factor

// Pivot decision at step k (k >= 2) of the factorisation.
struct Pivot {
    int size = 1;       // columns eliminated: 1 (column k) or 2 (columns k-1, k)
    int p = 0;          // row and column exchanged with k (1x1) or k-1 (2x2); 0: none
    bool zero = false;  // column k is zero on and above the diagonal
};

// Chooses the pivot block ending at column k from the current leading k x k
// block.  Every comparison is written so that a false outcome (NaN included)
// takes the branch the rule assigns to "false".
// Cost: two index-of-maximum scans of at most k-1 elements and one row scan.
template <class T>
Pivot select_pivot(const Matrix<T>& A, int k) {
    using S = Scalar<T>;
    Pivot piv;
    const double dk = S::mag(A(k, k));
    const int p = level1::iamax(k - 1, A.col(k));
    const double cmax = S::mag(A(p, k));
    if (dk < alpha * cmax) {
        // rmax: largest off-diagonal size in row and column p of the block.
        double rmax = 0.0;
        for (int j = p + 1; j <= k; ++j) {  // along row p, stride lda
            if (S::mag(A(p, j)) > rmax) rmax = S::mag(A(p, j));
        }
        if (p > 1) {
            const int q = level1::iamax(p - 1, A.col(p));
            if (S::mag(A(q, p)) > rmax) rmax = S::mag(A(q, p));
        }
        if (!(S::mag(A(p, p)) < alpha * rmax)) {
            piv.p = p;                                          // 1x1, exchange k and p
        } else if (!(dk < (alpha * cmax) * (cmax / rmax))) {
            // 1x1 without exchange: the diagonal is large enough after all.
        } else {
            piv.size = 2;                                       // 2x2 at k-1, k
            if (p != k - 1) piv.p = p;
        }
    }
    const double m = cmax > dk ? cmax : dk;
    if (m == 0.0) piv = Pivot{1, 0, true};
    return piv;
}

// Symmetric exchange of rows and columns r and p (p < r) in the upper
// triangle of the leading r x r block.  Columns p and r change places above
// row p; a(j,r) and a(p,j) change places for j = r ... p, which swaps the two
// diagonal entries and leaves a(p,r) where it was.  The Hermitian variant
// conjugates the entries that cross the diagonal.
template <class T, bool Herm>
void exchange(const Matrix<T>& A, int r, int p) {
    using C = Conj<T, Herm>;
    level1::swap(p, A.col(p), A.col(r));
    for (int j = r; j >= p; --j) {
        const T t = C::cj(A(j, r));
        A(j, r) = C::cj(A(p, j));
        A(p, j) = t;
    }
}

// 1x1 step at column k: a(1..j, j) += cj(mk) * a(1..j, k) for j = k-1 ... 1,
// mk = -(a(j,k)/a(k,k)) stored in a(j,k).  Column k is overwritten from the
// bottom up, so each update reads the entries of the step's start.
// Cost: k^2 multiply-adds.
template <class T, bool Herm>
[[gnu::always_inline]] inline void eliminate_1x1(const Matrix<T>& A, int k) {
    using S = Scalar<T>;
    using C = Conj<T, Herm>;
    for (int j = k - 1; j >= 1; --j) {
        const T mk = S::neg(S::div(A(j, k), A(k, k)));
        axpy(j, C::cj(mk), A.col(k), A.col(j));
        C::settle_diagonal(A(j, j));
        A(j, k) = mk;
    }
}

// 2x2 step at columns k-1 and k (k > 2): the block [a(k-1,k-1) e; . a(k,k)],
// e = a(k-1,k), eliminates rows 1 ... k-2 with the multipliers mk (column k)
// and mk1 (column k-1), each formed by scaling by e first.  The Hermitian
// variant divides the column k-1 quantities by conj(e).
// Cost: 2 k^2 multiply-adds.
template <class T, bool Herm>
[[gnu::always_inline]] inline void eliminate_2x2(const Matrix<T>& A, int k) {
    using S = Scalar<T>;
    using C = Conj<T, Herm>;
    const T e = A(k - 1, k);
    const T ce = C::cj(e);
    const T u = S::div(A(k, k), e);
    const T v = S::div(A(k - 1, k - 1), ce);
    const T g = S::sub(S::one, S::mul(u, v));
    for (int j = k - 2; j >= 1; --j) {
        const T x = S::div(A(j, k), e);
        const T y = S::div(A(j, k - 1), ce);
        const T mk = S::div(S::sub(S::mul(v, x), y), g);
        const T mk1 = S::div(S::sub(S::mul(u, y), x), g);
        axpy2(j, C::cj(mk), A.col(k), C::cj(mk1), A.col(k - 1), A.col(j));
        A(j, k) = mk;
        A(j, k - 1) = mk1;
        C::settle_diagonal(A(j, j));
    }
}

// The factorisation shared by dsifa, zsifa and zhifa (arguments as there).
// n <= 0 returns info = 0 and touches nothing else.
// Cost: about n^3/3 multiply-adds.
template <class T, bool Herm>
void factor(T* a, int lda, int n, int* kpvt, int* info) {
    using S = Scalar<T>;
    *info = 0;
    if (n <= 0) return;
    const Matrix<T> A{a, lda};
    int k = n;
    while (k > 1) {
        const Pivot piv = select_pivot(A, k);
        if (piv.zero) {
            kpvt[k - 1] = k;
            *info = k;
        } else if (piv.size == 1) {
            if (piv.p != 0) exchange<T, Herm>(A, k, piv.p);
            eliminate_1x1<T, Herm>(A, k);
            kpvt[k - 1] = piv.p != 0 ? piv.p : k;
        } else {
            if (piv.p != 0) {
                exchange<T, Herm>(A, k - 1, piv.p);
                std::swap(A(k - 1, k), A(piv.p, k));
            }
            if (k > 2) eliminate_2x2<T, Herm>(A, k);
            kpvt[k - 1] = piv.p != 0 ? -piv.p : 1 - k;
            kpvt[k - 2] = kpvt[k - 1];
        }
        k -= piv.size;
    }
    if (k == 1) {
        kpvt[0] = 1;
        if (S::mag(A(1, 1)) == 0.0) *info = 1;
    }
}

// ---------------------------------------------------------------- solve

// The solve shared by dsisl, zsisl and zhisl (arguments as there).
// Backward sweep: undo the steps from column n down, applying each block's
// exchange and column updates and dividing by its D block.  Forward sweep:
// the transposed (conjugate-transposed) multipliers, columns 1 up.
// n <= 0 leaves b untouched.  Cost: about n^2 multiply-adds.
template <class T, bool Herm>
void solve(const T* a, int lda, int n, const int* kpvt, T* b) {
    using S = Scalar<T>;
    using C = Conj<T, Herm>;
    if (n <= 0) return;
    const Matrix<const T> A{a, lda};
    const auto B = [b](int i) -> T& { return b[i - 1]; };

    int k = n;
    while (k != 0) {
        if (kpvt[k - 1] >= 0) {
            if (k > 1) {
                const int p = kpvt[k - 1];
                if (p != k) std::swap(B(k), B(p));
                axpy(k - 1, B(k), A.col(k), b);
            }
            B(k) = S::div(B(k), A(k, k));
            k -= 1;
        } else {
            if (k > 2) {
                const int p = -kpvt[k - 1];
                if (p != k - 1) std::swap(B(k - 1), B(p));
                // b(k-1) is not among the rows the first update changes.
                axpy2(k - 2, B(k), A.col(k), B(k - 1), A.col(k - 1), b);
            }
            const T e = A(k - 1, k);
            const T ce = C::cj(e);
            const T u = S::div(A(k, k), ce);
            const T v = S::div(A(k - 1, k - 1), e);
            const T x = S::div(B(k), ce);
            const T y = S::div(B(k - 1), e);
            const T g = S::sub(S::mul(u, v), S::one);
            B(k) = S::div(S::sub(S::mul(v, x), y), g);
            B(k - 1) = S::div(S::sub(S::mul(u, y), x), g);
            k -= 2;
        }
    }

    k = 1;
    while (k <= n) {
        const int step = kpvt[k - 1] >= 0 ? 1 : 2;
        if (k > 1) {
            B(k) = S::add(B(k), C::dot(k - 1, A.col(k), b));
            if (step == 2) B(k + 1) = S::add(B(k + 1), C::dot(k - 1, A.col(k + 1), b));
            const int p = step == 1 ? kpvt[k - 1] : -kpvt[k - 1];
            if (p != k) std::swap(B(k), B(p));
        }
        k += step;
    }
}

// ---------------------------------------------------------------- many right-hand sides

// Solves columns 1..cols of b (cols <= 8R) through the tile t.
template <class T, bool Herm, int R>
void solve_group(const T* a, int lda, int n, const int* kpvt, T* b, int ldb, int cols,
                 simd::Vec* t) {
    using K = std::conditional_t<Scalar<T>::is_complex, tile::ComplexKind<R, Herm>,
                                 tile::RealKind<R>>;
    tile::load<K>(b, ldb, n, cols, t);
    tile::backward<K>(a, lda, n, kpvt, t);
    tile::forward<K>(a, lda, n, kpvt, t);
    tile::store<K>(t, n, cols, b, ldb);
}

// Solves the nrhs columns of b (stride ldb) in groups through a tile on the
// stack: up to 32 real or 16 complex columns at a time (half with AVX2),
// fewer when n is large; when not even one vector of lanes fits (n > 4096
// real, 2048 complex) each column takes the one-column solve.  Without AVX2
// the columns are solved one at a time (the tile kernels, in eight-lane
// vectors of two doubles, would cost much compile time for processors that
// rarely run this).  Cost: n^2 multiply-adds per column, plus two copies of b.
template <class T, bool Herm>
void solve_columns(const T* a, int lda, int n, const int* kpvt, T* b, int ldb, int nrhs) {
    if (n <= 0) return;
    if constexpr (vector_doubles < 4) {
        for (int j = 0; j < nrhs; ++j)
            solve<T, Herm>(a, lda, n, kpvt, b + static_cast<std::ptrdiff_t>(j) * ldb);
    } else {
        // Vectors of lanes per tile row (per part): with four doubles per
        // register (AVX2) half as many, as a vector is two registers there.
        constexpr bool real = !Scalar<T>::is_complex;
        constexpr int registers_per_vector = simd::lanes / vector_doubles;
        constexpr int max_vectors = (real ? 4 : 2) / registers_per_vector;
        constexpr int parts = Scalar<T>::parts;
        alignas(64) simd::Vec t[tile::tile_vectors];
        int j0 = 0;
        while (j0 < nrhs) {
            const int left = nrhs - j0;
            // 1, 2 or 4 vectors of lanes (a group of 17..24 columns takes 4).
            int r = std::min(max_vectors, (left + simd::lanes - 1) / simd::lanes);
            if (r == 3) r = 4;
            while (r > 0 && static_cast<long>(n) * parts * r > tile::tile_vectors) r /= 2;
            T* bj = b + static_cast<std::ptrdiff_t>(j0) * ldb;
            if (r == 0) {
                for (int j = 0; j < left; ++j)
                    solve<T, Herm>(a, lda, n, kpvt, bj + static_cast<std::ptrdiff_t>(j) * ldb);
                return;
            }
            const int cols = std::min(left, r * simd::lanes);
            if (r == 1) solve_group<T, Herm, 1>(a, lda, n, kpvt, bj, ldb, cols, t);
            if constexpr (max_vectors >= 2)
                if (r == 2) solve_group<T, Herm, 2>(a, lda, n, kpvt, bj, ldb, cols, t);
            if constexpr (max_vectors >= 4)
                if (r == 4) solve_group<T, Herm, 4>(a, lda, n, kpvt, bj, ldb, cols, t);
            j0 += cols;
        }
    }
}

template <class T, bool Herm>
constexpr IndefiniteRoutines<T> routines() {
    return {&factor<T, Herm>, &solve<T, Herm>, &solve_columns<T, Herm>};
}

}  // namespace

template <>
IndefiniteKernels indefinite_kernels<this_isa>() {
    return {routines<double, false>(), routines<zcomplex, false>(), routines<zcomplex, true>()};
}

}  // namespace tarnex::dense
