// The column-at-a-time LU routines, kept as the reference that the library's
// blocked factorisation and many-column solves must reproduce bit for bit.
// Straight loops over the library's level-1 kernels (common/level1.h), one
// column and one step at a time, exactly as first written.  For tests and
// benchmarks only; indices are 1-based as in the public routines.
#pragma once

#include <cstddef>

#include "common/level1.h"
#include "common/scalar.h"
#include "common/zcomplex.h"

namespace tarnex::reference {

constexpr std::ptrdiff_t at(int i, int j, int ld) {
    return (i - 1) + static_cast<std::ptrdiff_t>(j - 1) * ld;
}

// Factorisation: pivot search, zero test, interchange, one reciprocal, and
// one axpy per trailing column.  O(n^3).
template <class T>
void gefa(T* a, int lda, int n, int* ipvt, int* info) {
    using S = Scalar<T>;
    *info = 0;
    if (n < 1) return;
    for (int k = 1; k <= n - 1; ++k) {
        T* colk = a + at(1, k, lda);
        const int l = level1::iamax(n - k + 1, colk + (k - 1)) + k - 1;
        ipvt[k - 1] = l;
        if (S::is_zero(colk[l - 1])) {
            *info = k;
            continue;
        }
        if (l != k) {
            const T t = colk[l - 1];
            colk[l - 1] = colk[k - 1];
            colk[k - 1] = t;
        }
        level1::scal(n - k, S::neg(S::div(S::one, colk[k - 1])), colk + k);
        for (int j = k + 1; j <= n; ++j) {
            T* colj = a + at(1, j, lda);
            const T s = colj[l - 1];
            if (l != k) {
                colj[l - 1] = colj[k - 1];
                colj[k - 1] = s;
            }
            level1::axpy(n - k, s, colk + k, colj + k);
        }
    }
    ipvt[n - 1] = n;
    if (S::is_zero(a[at(n, n, lda)])) *info = n;
}

// A x = b for one column: replay the steps, then back-substitute.  O(n^2).
template <class T>
void gesl(const T* a, int lda, int n, const int* ipvt, T* b) {
    using S = Scalar<T>;
    for (int k = 1; k <= n - 1; ++k) {
        const int l = ipvt[k - 1];
        const T s = b[l - 1];
        if (l != k) {
            b[l - 1] = b[k - 1];
            b[k - 1] = s;
        }
        level1::axpy(n - k, s, a + at(k + 1, k, lda), b + k);
    }
    for (int k = n; k >= 1; --k) {
        b[k - 1] = S::div(b[k - 1], a[at(k, k, lda)]);
        level1::axpy(k - 1, S::neg(b[k - 1]), a + at(1, k, lda), b);
    }
}

// Driver without the stop: factor, then (info = 0 only) solve each column.
// Returns info.
template <class T>
int gesv(int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb) {
    int info = 0;
    gefa(a, lda, n, ipiv, &info);
    if (info != 0 || n < 1) return info;
    for (int j = 1; j <= nrhs; ++j) gesl(a, lda, n, ipiv, b + at(1, j, ldb));
    return info;
}

}  // namespace tarnex::reference
