// Column-at-a-time elimination steps on a range of columns: the inner loop
// of the LU factorisation, the base case of the blocked routines
// (lu_blocked.isa.h).  Compiled once per instruction set with them, in an
// anonymous namespace.  The loops are scalar: the build keeps GCC's
// vectorisers off for every target (they turn the plain complex multiply-add
// into fused instructions once AVX-512 is enabled, -ffp-contract=off
// notwithstanding, which would change the rounding).
#pragma once

#include <cstddef>

#include "common/level1.h"
#include "common/scalar.h"

namespace tarnex::dense {
namespace {
namespace lu_blocked {

// Steps j0 .. min(j1, n-1)-1 on columns j0..j1-1 of a, exactly as the
// column-at-a-time factorisation does them, on columns that have had every
// step before j0.  0-based indices; ipvt gets 1-based rows; a zero pivot
// sets *info to its 1-based step.  O((j1-j0)^2 n).
// Out of line: the recursion of the blocked factorisation calls it at every
// leaf.
template <class T>
[[gnu::noinline]] void factor_columns(T* a, int lda, int n, int* ipvt, int* info, int j0, int j1) {
    using S = Scalar<T>;
    const auto col = [&](int j) { return a + static_cast<std::ptrdiff_t>(j) * lda; };
    const int kend = j1 < n - 1 ? j1 : n - 1;
    for (int k = j0; k < kend; ++k) {
        T* colk = col(k);
        const int l = level1::iamax(n - k, colk + k) + k - 1;
        ipvt[k] = l + 1;
        if (S::is_zero(colk[l])) {
            *info = k + 1;
            continue;
        }
        if (l != k) {
            const T t = colk[l];
            colk[l] = colk[k];
            colk[k] = t;
        }
        level1::scal(n - k - 1, S::neg(S::div(S::one, colk[k])), colk + k + 1);
        for (int j = k + 1; j < j1; ++j) {
            T* colj = col(j);
            const T s = colj[l];
            if (l != k) {
                colj[l] = colj[k];
                colj[k] = s;
            }
            level1::axpy(n - k - 1, s, colk + k + 1, colj + k + 1);
        }
    }
}

}  // namespace lu_blocked
}  // namespace
}  // namespace tarnex::dense
