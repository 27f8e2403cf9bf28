/*
 * Dense general systems: LU factorisation with partial pivoting, its solve,
 * and drivers that factor once and solve for a block of right-hand sides.
 * Double complex (z...) and double (d...) elements.
 *
 * Every argument is passed by address; nothing is returned.  Matrices are
 * column-major: element (i, j), 1-based, lies at offset (i-1) + (j-1)*LDA.
 * The factor and solve routines check no argument; the drivers check their
 * sizes (see zgesv_).  The routines allocate nothing and keep no state.
 *
 * Calling order: the factor routine (zgefa_/dgefa_) first; then, only if it
 * returned INFO = 0, the solve routine (zgesl_/dgesl_) once per right-hand
 * side with the same A, LDA, N and IPVT.  The solve changes neither A nor
 * IPVT, so one factorisation serves any number of solves.
 *
 * The factorisation left in A and IPVT:
 *   - on and above the diagonal, the upper-triangular factor U;
 *   - below the diagonal, column k (k = 1..N-1) holds the negated
 *     multipliers of elimination step k, A(i,k) = -m(i,k), in the row order
 *     of step k (later interchanges move columns k+1..N only);
 *   - IPVT(k), k = 1..N-1: the row (k <= IPVT(k) <= N) interchanged with row
 *     k at step k, k itself when there was no interchange; IPVT(N) = N.
 * The pivot of step k is the first element of A(k..N, k) with the largest
 * |Re| + |Im| (complex) or |x| (real); ties go to the uppermost row.
 */
#ifndef TARNEX_LU_H
#define TARNEX_LU_H
#include "types.h"

TARNEX_EXTERN_C_BEGIN

/*
 * zgefa_: factor a double-complex general matrix, A = P L U.  O(N^3).
 *
 *   A     (in/out) tarnex_zcomplex array, dimension (LDA, N).
 *         On entry, the matrix of order N.  On exit, the factorisation
 *         described at the top of this header.
 *   LDA   (in) int.  Leading dimension of A, LDA >= max(1, N).
 *   N     (in) int.  Order of A.  N < 1 is a no-op that sets INFO = 0 and
 *         touches neither A nor IPVT.
 *   IPVT  (out) int array, dimension (N).  The pivot rows, 1-based.
 *   INFO  (out) int.
 *         = 0: every pivot was nonzero.
 *         = k > 0: the pivot of step k was exactly zero (|Re| + |Im| = 0)
 *           and k is the largest such step.  That step does no interchange
 *           and no elimination; every other step is carried out in full.
 *           The factorisation is then singular: do not call zgesl_ with it.
 *           A NaN pivot is not zero.
 */
void zgefa_(tarnex_zcomplex* a, const int* lda, const int* n, int* ipvt, int* info);

/*
 * zgesl_: solve A x = b or A^H x = b with the factorisation from zgefa_.
 * O(N^2).  Complex quotients use Smith's scaled division.
 *
 *   A     (in) tarnex_zcomplex array, dimension (LDA, N).  The factorisation
 *         from zgefa_, unchanged.
 *   LDA   (in) int.  Leading dimension of A, as given to zgefa_.
 *   N     (in) int.  Order of A.  N <= 0 leaves B untouched.
 *   IPVT  (in) int array, dimension (N).  The pivots from zgefa_.
 *   B     (in/out) tarnex_zcomplex array, dimension (N).
 *         On entry, the right-hand side b.  On exit, the solution x.
 *   JOB   (in) int.
 *         = 0: solve A x = b.
 *         otherwise: solve A^H x = b (conjugate transpose).
 *   A zero diagonal element of U (zgefa_ reported INFO != 0) yields IEEE
 *   infinities or NaNs in B without any report.
 */
void zgesl_(const tarnex_zcomplex* a, const int* lda, const int* n, const int* ipvt,
            tarnex_zcomplex* b, const int* job);

/*
 * dgefa_: factor a real general matrix, A = P L U.  O(N^3).
 *
 *   A     (in/out) double array, dimension (LDA, N).
 *         On entry, the matrix of order N.  On exit, the factorisation
 *         described at the top of this header.
 *   LDA   (in) int.  Leading dimension of A, LDA >= max(1, N).
 *   N     (in) int.  Order of A.  N < 1 is a no-op that sets INFO = 0 and
 *         touches neither A nor IPVT.
 *   IPVT  (out) int array, dimension (N).  The pivot rows, 1-based.
 *   INFO  (out) int.
 *         = 0: every pivot was nonzero.
 *         = k > 0: the pivot of step k was exactly zero and k is the largest
 *           such step; that step does no interchange and no elimination.
 *           A NaN pivot is not zero.
 */
void dgefa_(double* a, const int* lda, const int* n, int* ipvt, int* info);

/*
 * dgesl_: solve A x = b or A^T x = b with the factorisation from dgefa_.
 * O(N^2).
 *
 *   A     (in) double array, dimension (LDA, N).  The factorisation from
 *         dgefa_, unchanged.
 *   LDA   (in) int.  Leading dimension of A, as given to dgefa_.
 *   N     (in) int.  Order of A.  N <= 0 leaves B untouched.
 *   IPVT  (in) int array, dimension (N).  The pivots from dgefa_.
 *   B     (in/out) double array, dimension (N).
 *         On entry, the right-hand side b.  On exit, the solution x.
 *   JOB   (in) int.
 *         = 0: solve A x = b.
 *         otherwise: solve A^T x = b.
 */
void dgesl_(const double* a, const int* lda, const int* n, const int* ipvt, double* b,
            const int* job);

/*
 * zgesv_: solve A X = B for a double-complex general matrix A and NRHS
 * right-hand sides: factor A with zgefa_, then solve each column of B with
 * zgesl_ (JOB = 0).  O(N^3 + NRHS N^2).
 *
 *   N     (in) int.  Order of A, N >= 0.  N = 0 is a no-op (INFO = 0,
 *         nothing else touched).
 *   NRHS  (in) int.  Number of right-hand sides (columns of B), NRHS >= 0.
 *         NRHS = 0 still factors A but leaves B untouched.
 *   A     (in/out) tarnex_zcomplex array, dimension (LDA, N).
 *         On entry, the matrix.  On exit, its factorisation as from zgefa_.
 *   LDA   (in) int.  Leading dimension of A, LDA >= max(1, N).
 *   IPIV  (out) int array, dimension (N).  The pivots as from zgefa_.
 *   B     (in/out) tarnex_zcomplex array, dimension (LDB, NRHS).
 *         On entry, the right-hand sides; column j starts at element
 *         (j-1)*LDB.  On exit, the solutions.
 *   LDB   (in) int.  Leading dimension of B, LDB >= max(1, N).
 *   INFO  (out) int.  0 on return.
 *   If A has an exactly zero pivot, the process ends with exit status 1
 *   and the line "Error in ZGESV (LU factorisation)" on standard error,
 *   before any column of B is changed; the routine never returns a nonzero
 *   INFO.
 *   Before anything else the sizes are checked: N >= 0 (argument 1),
 *   NRHS >= 0 (2), LDA >= max(1, N) (4), LDB >= max(1, N) (7).  The first
 *   that fails sets INFO to minus its position, and the process ends with
 *   exit status 1, nothing else touched, and on standard error the line
 *   " ** On entry to ZGESV parameter number  4 had an illegal value"
 *   (the position in two columns).
 */
void zgesv_(const int* n, const int* nrhs, tarnex_zcomplex* a, const int* lda, int* ipiv,
            tarnex_zcomplex* b, const int* ldb, int* info);

/*
 * dgesv_: solve A X = B for a real general matrix A and NRHS right-hand
 * sides: factor A with dgefa_, then solve each column of B with dgesl_
 * (JOB = 0).  O(N^3 + NRHS N^2).
 *
 *   N     (in) int.  Order of A, N >= 0.  N = 0 is a no-op (INFO = 0,
 *         nothing else touched).
 *   NRHS  (in) int.  Number of right-hand sides, NRHS >= 0.  NRHS = 0 still
 *         factors A but leaves B untouched.
 *   A     (in/out) double array, dimension (LDA, N).
 *         On entry, the matrix.  On exit, its factorisation as from dgefa_.
 *   LDA   (in) int.  Leading dimension of A, LDA >= max(1, N).
 *   IPIV  (out) int array, dimension (N).  The pivots as from dgefa_.
 *   B     (in/out) double array, dimension (LDB, NRHS).
 *         On entry, the right-hand sides; column j starts at element
 *         (j-1)*LDB.  On exit, the solutions.
 *   LDB   (in) int.  Leading dimension of B, LDB >= max(1, N).
 *   INFO  (out) int.  0 on return.
 *   If A has an exactly zero pivot, the process ends with exit status 1
 *   and the line "Error in DGESV (LU factorisation)" on standard error,
 *   before any column of B is changed.  The sizes are checked first, as
 *   for zgesv_, the message naming DGESV.
 */
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);

TARNEX_EXTERN_C_END

#endif /* TARNEX_LU_H */
