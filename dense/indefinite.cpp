// Symmetric (real and complex) and Hermitian indefinite systems: the
// drivers, the internal entry points and the exports.  The factor and the
// solves are compiled once per instruction set (indefinite.isa.cpp); the
// processor's variant is taken once, on the first call.
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "common/interface.h"
#include "common/export.h"
#include "common/isa.h"
#include "common/scalar.h"
#include "common/stop.h"
#include "common/zcomplex.h"
#include "dense/indefinite_kernels.h"
#include "dense/lapack.h"
#include "tarnex/indefinite.h"

namespace tarnex::dense {
namespace {

// The routines of one variant for this processor.
template <class T, bool Herm>
const IndefiniteRoutines<T>& routines() {
    const IndefiniteKernels& k = host_indefinite_kernels();
    if constexpr (!std::is_same_v<T, zcomplex>) return k.real_symmetric;
    else if constexpr (Herm) return k.hermitian;
    else return k.complex_symmetric;
}

// ---------------------------------------------------------------- driver

// Positions of n, nrhs, lda and ldb in the drivers' argument lists.
constexpr SizePositions sysv_sizes{2, 3, 5, 8};

// The lower triangle of the leading n x n block mirrored into the upper
// one: a(i,j) <- a(j,i) for i < j, conjugated for the Hermitian driver.  A
// zero imaginary part goes up as +0 (0 - im, not -im), so a matrix whose
// real entries carry +0 on both sides, as a full Hermitian matrix built in
// the usual ways does, gives the upper triangle it already has.  The
// diagonal and the lower triangle stay as they are.  O(n^2).
template <class T, bool Herm>
void mirror_lower(T* a, int lda, int n) {
    const auto at = [a, lda](int i, int j) -> T& {
        return a[i + static_cast<std::ptrdiff_t>(j) * lda];
    };
    for (int j = 1; j < n; ++j)
        for (int i = 0; i < j; ++i) {
            const T x = at(j, i);
            if constexpr (Herm) at(i, j) = {x.re, 0.0 - x.im};
            else at(i, j) = x;
        }
}

// Check the sizes; answer a workspace query (lwork = -1: work(1) = 1, the
// size these drivers need, and nothing else touched); take the matrix from
// the lower triangle when uplo is 'L' or 'l'; factor once; on a zero pivot
// column end the process with `failure` before b is touched; otherwise
// solve the nrhs columns of b (column j at offset (j-1)*ldb), each exactly
// as the one-column solve would.
template <class T, bool Herm>
void drive(const char* name, char uplo, int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb,
           T* work, int lwork, int* info, std::string_view failure) {
    check_driver_sizes(name, sysv_sizes, n, nrhs, lda, ldb, info);
    if (lwork == -1) {
        work[0] = Scalar<T>::one;
        *info = 0;
        return;
    }
    if (uplo == 'L' || uplo == 'l') mirror_lower<T, Herm>(a, lda, n);
    const IndefiniteRoutines<T>& r = routines<T, Herm>();
    r.factor(a, lda, n, ipiv, info);
    if (*info != 0) stop(failure.data(), failure.size());
    if (nrhs > 0) r.solve_columns(a, lda, n, ipiv, b, ldb, nrhs);
}

}  // namespace

const IndefiniteKernels& host_indefinite_kernels() {
    return for_host([]<Isa isa> { return indefinite_kernels<isa>; });
}

void dsifa(double* a, int lda, int n, int* kpvt, int* info) {
    routines<double, false>().factor(a, lda, n, kpvt, info);
}
void zsifa(zcomplex* a, int lda, int n, int* kpvt, int* info) {
    routines<zcomplex, false>().factor(a, lda, n, kpvt, info);
}
void zhifa(zcomplex* a, int lda, int n, int* kpvt, int* info) {
    routines<zcomplex, true>().factor(a, lda, n, kpvt, info);
}

void dsisl(const double* a, int lda, int n, const int* kpvt, double* b) {
    routines<double, false>().solve(a, lda, n, kpvt, b);
}
void zsisl(const zcomplex* a, int lda, int n, const int* kpvt, zcomplex* b) {
    routines<zcomplex, false>().solve(a, lda, n, kpvt, b);
}
void zhisl(const zcomplex* a, int lda, int n, const int* kpvt, zcomplex* b) {
    routines<zcomplex, true>().solve(a, lda, n, kpvt, b);
}

void dsysv(char uplo, int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb,
           double* work, int lwork, int* info) {
    drive<double, false>("DSYSV", uplo, n, nrhs, a, lda, ipiv, b, ldb, work, lwork, info,
                         "Error in DSYSV (LDL' factorisation)");
}
void zsysv(char uplo, int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb,
           zcomplex* work, int lwork, int* info) {
    drive<zcomplex, false>("ZSYSV", uplo, n, nrhs, a, lda, ipiv, b, ldb, work, lwork, info,
                           "Error in ZSYSV (LDL' factorisation)");
}
void zhesv(char uplo, int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb,
           zcomplex* work, int lwork, int* info) {
    drive<zcomplex, true>("ZHESV", uplo, n, nrhs, a, lda, ipiv, b, ldb, work, lwork, info,
                          "Error in ZHESV (LDL' factorisation)");
}

}  // namespace tarnex::dense

// ---------------------------------------------------------------- exports
// By-address entry points; the arguments are documented in
// include/tarnex/indefinite.h.  The drivers read the first character of
// uplo and the value of lwork; earlier releases read neither, so a null uplo
// still means the upper triangle and a null lwork no workspace query.  The
// hidden length of uplo is not read.

using tarnex::zptr;
namespace dense = tarnex::dense;

namespace {

char uplo_of(const char* uplo) { return uplo ? uplo[0] : 'U'; }
int lwork_of(const int* lwork) { return lwork ? *lwork : 0; }

}  // namespace

extern "C" {
TARNEX_EXPORT void dsifa_(double* a, const int* lda, const int* n,
                                                   int* kpvt, int* info) {
    dense::dsifa(a, *lda, *n, kpvt, info);
}
TARNEX_EXPORT void zsifa_(tarnex_zcomplex* a, const int* lda,
                                                   const int* n, int* kpvt, int* info) {
    dense::zsifa(zptr(a), *lda, *n, kpvt, info);
}
TARNEX_EXPORT void zhifa_(tarnex_zcomplex* a, const int* lda,
                                                   const int* n, int* kpvt, int* info) {
    dense::zhifa(zptr(a), *lda, *n, kpvt, info);
}

TARNEX_EXPORT void dsisl_(const double* a, const int* lda,
                                                   const int* n, const int* kpvt, double* b) {
    dense::dsisl(a, *lda, *n, kpvt, b);
}
TARNEX_EXPORT void zsisl_(const tarnex_zcomplex* a, const int* lda,
                                                   const int* n, const int* kpvt,
                                                   tarnex_zcomplex* b) {
    dense::zsisl(zptr(a), *lda, *n, kpvt, zptr(b));
}
TARNEX_EXPORT void zhisl_(const tarnex_zcomplex* a, const int* lda,
                                                   const int* n, const int* kpvt,
                                                   tarnex_zcomplex* b) {
    dense::zhisl(zptr(a), *lda, *n, kpvt, zptr(b));
}

TARNEX_EXPORT void dsysv_(const char* uplo, const int* n,
                                                   const int* nrhs, double* a, const int* lda,
                                                   int* ipiv, double* b, const int* ldb,
                                                   double* work, const int* lwork, int* info,
                                                   size_t /*uplo_len*/) {
    dense::dsysv(uplo_of(uplo), *n, *nrhs, a, *lda, ipiv, b, *ldb, work, lwork_of(lwork), info);
}
TARNEX_EXPORT void zsysv_(const char* uplo, const int* n,
                                                   const int* nrhs, tarnex_zcomplex* a,
                                                   const int* lda, int* ipiv, tarnex_zcomplex* b,
                                                   const int* ldb, tarnex_zcomplex* work,
                                                   const int* lwork, int* info,
                                                   size_t /*uplo_len*/) {
    dense::zsysv(uplo_of(uplo), *n, *nrhs, zptr(a), *lda, ipiv, zptr(b), *ldb, zptr(work),
                 lwork_of(lwork), info);
}
TARNEX_EXPORT void zhesv_(const char* uplo, const int* n,
                                                   const int* nrhs, tarnex_zcomplex* a,
                                                   const int* lda, int* ipiv, tarnex_zcomplex* b,
                                                   const int* ldb, tarnex_zcomplex* work,
                                                   const int* lwork, int* info,
                                                   size_t /*uplo_len*/) {
    dense::zhesv(uplo_of(uplo), *n, *nrhs, zptr(a), *lda, ipiv, zptr(b), *ldb, zptr(work),
                 lwork_of(lwork), info);
}

}  // extern "C"
