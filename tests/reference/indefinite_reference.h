// The straightforward symmetric / Hermitian indefinite factor, solve and
// driver, kept as the reference that the library's blocked and vectorised
// versions must reproduce bit for bit.  These are plain loops over the
// level-1 kernels of common/level1.h (fixed rounding: plain complex products,
// index-order sums, every operation rounded once), one right-hand side at a
// time, exactly as the algorithm is stated; nothing here is tuned.
//
// Header only, for the tests and the benchmark.  Element types are double
// and tarnex::zcomplex (two doubles, real part first, laid out as the
// caller's double complex); Herm selects the Hermitian conjugations.
// Indices are 1-based as in the routines.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/level1.h"
#include "common/scalar.h"
#include "common/zcomplex.h"

namespace tarnex::reference {

// (1 + sqrt(17))/8, the double nearest to it.
inline constexpr double alpha = 0x1.47e0f66afed07p-1;
static_assert(std::bit_cast<std::uint64_t>(alpha) == 0x3FE47E0F66AFED07u);

namespace detail {

template <class T, bool Herm>
struct Conj {
    static T cj(T x) {
        if constexpr (Herm) return Scalar<T>::conj(x);
        else return x;
    }
    static void settle_diagonal(T& x) {
        if constexpr (Herm) x.im = 0.0;
        else (void)x;
    }
    static T dot(int n, const T* x, const T* y) {
        if constexpr (Herm) return level1::dotc(n, x, y);
        else return level1::dotu(n, x, y);
    }
};

template <class T>
struct Matrix {
    T* a;
    std::ptrdiff_t lda;
    T& operator()(int i, int j) const { return a[(i - 1) + (j - 1) * lda]; }
    T* col(int j) const { return a + (j - 1) * lda; }
};

struct Pivot {
    int size = 1;
    int p = 0;
    bool zero = false;
};

template <class T>
Pivot select_pivot(const Matrix<T>& A, int k) {
    using S = Scalar<T>;
    Pivot piv;
    const double dk = S::mag(A(k, k));
    const int p = level1::iamax(k - 1, A.col(k));
    const double cmax = S::mag(A(p, k));
    if (dk < alpha * cmax) {
        double rmax = 0.0;
        for (int j = p + 1; j <= k; ++j)
            if (S::mag(A(p, j)) > rmax) rmax = S::mag(A(p, j));
        if (p > 1) {
            const int q = level1::iamax(p - 1, A.col(p));
            if (S::mag(A(q, p)) > rmax) rmax = S::mag(A(q, p));
        }
        if (!(S::mag(A(p, p)) < alpha * rmax)) {
            piv.p = p;
        } else if (!(dk < (alpha * cmax) * (cmax / rmax))) {
        } else {
            piv.size = 2;
            if (p != k - 1) piv.p = p;
        }
    }
    const double m = cmax > dk ? cmax : dk;
    if (m == 0.0) piv = Pivot{1, 0, true};
    return piv;
}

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

template <class T, bool Herm>
void eliminate_1x1(const Matrix<T>& A, int k) {
    using S = Scalar<T>;
    using C = Conj<T, Herm>;
    for (int j = k - 1; j >= 1; --j) {
        const T mk = S::neg(S::div(A(j, k), A(k, k)));
        level1::axpy(j, C::cj(mk), A.col(k), A.col(j));
        C::settle_diagonal(A(j, j));
        A(j, k) = mk;
    }
}

template <class T, bool Herm>
void eliminate_2x2(const Matrix<T>& A, int k) {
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
        level1::axpy(j, C::cj(mk), A.col(k), A.col(j));
        level1::axpy(j, C::cj(mk1), A.col(k - 1), A.col(j));
        A(j, k) = mk;
        A(j, k - 1) = mk1;
        C::settle_diagonal(A(j, j));
    }
}

}  // namespace detail

// The factorisation (dsifa, zsifa, zhifa): kpvt and info as there.
template <class T, bool Herm>
void factor(T* a, int lda, int n, int* kpvt, int* info) {
    using S = Scalar<T>;
    using namespace detail;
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

// The solve for one right-hand side (dsisl, zsisl, zhisl).
template <class T, bool Herm>
void solve(const T* a, int lda, int n, const int* kpvt, T* b) {
    using S = Scalar<T>;
    using namespace detail;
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
                level1::axpy(k - 1, B(k), A.col(k), b);
            }
            B(k) = S::div(B(k), A(k, k));
            k -= 1;
        } else {
            if (k > 2) {
                const int p = -kpvt[k - 1];
                if (p != k - 1) std::swap(B(k - 1), B(p));
                level1::axpy(k - 2, B(k), A.col(k), b);
                level1::axpy(k - 2, B(k - 1), A.col(k - 1), b);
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

// The driver without its stop: the factor, then (only when info = 0) one
// solve per column of b at stride ldb.  Returns info.
template <class T, bool Herm>
int drive(int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb) {
    int info = 0;
    factor<T, Herm>(a, lda, n, ipiv, &info);
    if (info != 0) return info;
    for (int j = 0; j < nrhs; ++j)
        solve<T, Herm>(a, lda, n, ipiv, b + static_cast<std::ptrdiff_t>(j) * ldb);
    return info;
}

}  // namespace tarnex::reference
