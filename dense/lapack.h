// Internal entry points of the dense solvers.  The exported by-address
// symbols (zgefa_, zgesv_, ...) are thin wrappers over these; code inside
// the library calls these directly, so its calls never leave the object.
// Arguments have the meaning documented in include/tarnex.h, passed by value
// where the by-address routine takes a read-only scalar.
#pragma once

#include "common/zcomplex.h"

namespace tarnex::dense {

// LU factorisation and solve with partial pivoting.
void zgefa(zcomplex* a, int lda, int n, int* ipvt, int* info);
void zgesl(const zcomplex* a, int lda, int n, const int* ipvt, zcomplex* b, int job);
void dgefa(double* a, int lda, int n, int* ipvt, int* info);
void dgesl(const double* a, int lda, int n, const int* ipvt, double* b, int job);
void zgesv(int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb, int* info);
void dgesv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int* info);

// Symmetric (real, complex) and Hermitian indefinite factorisation and solve.
void dsifa(double* a, int lda, int n, int* kpvt, int* info);
void dsisl(const double* a, int lda, int n, const int* kpvt, double* b);
void zsifa(zcomplex* a, int lda, int n, int* kpvt, int* info);
void zsisl(const zcomplex* a, int lda, int n, const int* kpvt, zcomplex* b);
void zhifa(zcomplex* a, int lda, int n, int* kpvt, int* info);
void zhisl(const zcomplex* a, int lda, int n, const int* kpvt, zcomplex* b);
// The drivers: uplo is the first character of the by-address argument.
void dsysv(char uplo, int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb,
           double* work, int lwork, int* info);
void zsysv(char uplo, int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb,
           zcomplex* work, int lwork, int* info);
void zhesv(char uplo, int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb,
           zcomplex* work, int lwork, int* info);

}  // namespace tarnex::dense
