// Symmetric (real and complex) and Hermitian indefinite systems: the
// drivers, the internal entry points and the exports.  The factor and the
// solves are compiled once per instruction set (indefinite.isa.cpp); the
// processor's variant is taken once, on the first call.
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "common/interface.h"
#include "common/isa.h"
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

// Check the sizes; factor once; on a zero pivot column end the process with
// `failure` before b is touched; otherwise solve the nrhs columns of b
// (column j at offset (j-1)*ldb), each exactly as the one-column solve would.
template <class T, bool Herm>
void drive(const char* name, int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb, int* info,
           std::string_view failure) {
    check_driver_sizes(name, sysv_sizes, n, nrhs, lda, ldb, info);
    const IndefiniteRoutines<T>& r = routines<T, Herm>();
    r.factor(a, lda, n, ipiv, info);
    if (*info != 0) stop(failure.data(), failure.size());
    if (nrhs > 0) r.solve_columns(a, lda, n, ipiv, b, ldb, nrhs);
}

}  // namespace

const IndefiniteKernels& host_indefinite_kernels() {
    return for_host(indefinite_kernels<Isa::sse2>, indefinite_kernels<Isa::avx2>,
                    indefinite_kernels<Isa::avx512>);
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

void dsysv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int* info) {
    drive<double, false>("DSYSV", n, nrhs, a, lda, ipiv, b, ldb, info,
                         "Error in DSYSV (LDL' factorisation)");
}
void zsysv(int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb, int* info) {
    drive<zcomplex, false>("ZSYSV", n, nrhs, a, lda, ipiv, b, ldb, info,
                           "Error in ZSYSV (LDL' factorisation)");
}
void zhesv(int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb, int* info) {
    drive<zcomplex, true>("ZHESV", n, nrhs, a, lda, ipiv, b, ldb, info,
                          "Error in ZHESV (LDL' factorisation)");
}

}  // namespace tarnex::dense

// ---------------------------------------------------------------- exports
// By-address entry points; the arguments are documented in
// include/tarnex/indefinite.h.  The drivers never read uplo, work, lwork or
// the hidden length of uplo.

using tarnex::zptr;
namespace dense = tarnex::dense;

extern "C" {

__attribute__((visibility("default"))) void dsifa_(double* a, const int* lda, const int* n,
                                                   int* kpvt, int* info) {
    dense::dsifa(a, *lda, *n, kpvt, info);
}
__attribute__((visibility("default"))) void zsifa_(tarnex_zcomplex* a, const int* lda,
                                                   const int* n, int* kpvt, int* info) {
    dense::zsifa(zptr(a), *lda, *n, kpvt, info);
}
__attribute__((visibility("default"))) void zhifa_(tarnex_zcomplex* a, const int* lda,
                                                   const int* n, int* kpvt, int* info) {
    dense::zhifa(zptr(a), *lda, *n, kpvt, info);
}

__attribute__((visibility("default"))) void dsisl_(const double* a, const int* lda,
                                                   const int* n, const int* kpvt, double* b) {
    dense::dsisl(a, *lda, *n, kpvt, b);
}
__attribute__((visibility("default"))) void zsisl_(const tarnex_zcomplex* a, const int* lda,
                                                   const int* n, const int* kpvt,
                                                   tarnex_zcomplex* b) {
    dense::zsisl(zptr(a), *lda, *n, kpvt, zptr(b));
}
__attribute__((visibility("default"))) void zhisl_(const tarnex_zcomplex* a, const int* lda,
                                                   const int* n, const int* kpvt,
                                                   tarnex_zcomplex* b) {
    dense::zhisl(zptr(a), *lda, *n, kpvt, zptr(b));
}

__attribute__((visibility("default"))) void dsysv_(const char* /*uplo*/, const int* n,
                                                   const int* nrhs, double* a, const int* lda,
                                                   int* ipiv, double* b, const int* ldb,
                                                   double* /*work*/, const int* /*lwork*/,
                                                   int* info, size_t /*uplo_len*/) {
    dense::dsysv(*n, *nrhs, a, *lda, ipiv, b, *ldb, info);
}
__attribute__((visibility("default"))) void zsysv_(const char* /*uplo*/, const int* n,
                                                   const int* nrhs, tarnex_zcomplex* a,
                                                   const int* lda, int* ipiv, tarnex_zcomplex* b,
                                                   const int* ldb, tarnex_zcomplex* /*work*/,
                                                   const int* /*lwork*/, int* info,
                                                   size_t /*uplo_len*/) {
    dense::zsysv(*n, *nrhs, zptr(a), *lda, ipiv, zptr(b), *ldb, info);
}
__attribute__((visibility("default"))) void zhesv_(const char* /*uplo*/, const int* n,
                                                   const int* nrhs, tarnex_zcomplex* a,
                                                   const int* lda, int* ipiv, tarnex_zcomplex* b,
                                                   const int* ldb, tarnex_zcomplex* /*work*/,
                                                   const int* /*lwork*/, int* info,
                                                   size_t /*uplo_len*/) {
    dense::zhesv(*n, *nrhs, zptr(a), *lda, ipiv, zptr(b), *ldb, info);
}

}  // extern "C"
