/*
 * Symmetric and Hermitian indefinite systems A*x = b.
 *
 *   dsifa, zsifa, zhifa   factor A in place:  A = U*D*U**T  (U*D*U**H for zhifa)
 *   dsisl, zsisl, zhisl   solve for one right-hand side from that factorisation
 *   dsysv, zsysv, zhesv   drivers: factor once, solve for nrhs right-hand sides
 *
 * d: real symmetric; zs: complex symmetric (A = A**T, nothing conjugated);
 * zh: complex Hermitian (A = A**H).
 *
 * The factor and solve routines read and write only the upper triangle of
 * A; the strictly lower triangle may hold anything (NaNs included).  The
 * drivers take the matrix from the triangle UPLO names (see DSYSV below).
 * D is block diagonal with 1-by-1 and 2-by-2 blocks; U is the product, from
 * the last column to the first, of each step's symmetric interchange and a
 * unit upper triangular transformation.  Pivots are chosen by diagonal
 * pivoting with the constant alpha = (1 + sqrt(17))/8, measuring complex
 * entries by |Re| + |Im|.  The routines allocate nothing and keep no state.
 *
 * Factorisation left in A and KPVT:
 *   1-by-1 block at column k:  A(k,k) is the block; A(j,k), j < k, holds the
 *       negated multiplier -A(j,k)/A(k,k) of row j (values after the step's
 *       interchange).  A zero column met at step k stays unchanged.
 *   2-by-2 block at columns k-1, k:  A(k-1,k-1), A(k-1,k), A(k,k) hold the
 *       block (its lower-left entry is A(k-1,k), conjugated for zhifa);
 *       A(j,k-1) and A(j,k), j < k-1, hold the multipliers of row j.
 *   KPVT(k) = k          1-by-1 block at k, no interchange (or a zero column)
 *   KPVT(k) = p, p < k   1-by-1 block at k after interchanging rows and
 *                        columns k and p
 *   KPVT(k-1) = KPVT(k) = -p, p < k-1
 *                        2-by-2 block at k-1, k after interchanging rows and
 *                        columns k-1 and p
 *   KPVT(k-1) = KPVT(k) = 1-k
 *                        2-by-2 block at k-1, k without interchange
 *
 * For zhifa the diagonal is taken to be real but its imaginary parts are not
 * cleared on entry: they count in the pivot sizes and a 1-by-1 pivot is
 * divided by as a complex value.  Each column update of the elimination sets
 * the imaginary part of that column's diagonal entry to +0.
 *
 * The factor and solve routines check no argument; N < 0 is treated as
 * N = 0 there: INFO = 0 and nothing else is touched.  The drivers check
 * their sizes first (see DSYSV below).
 */
#ifndef TARNEX_INDEFINITE_H
#define TARNEX_INDEFINITE_H
#include <stddef.h>

#include "types.h"

TARNEX_EXTERN_C_BEGIN

/*
 * DSIFA, ZSIFA, ZHIFA: factor a real symmetric, complex symmetric or
 * complex Hermitian matrix by diagonal pivoting.
 *
 *   A     (in/out) array (LDA, N).  On entry the upper triangle of A.
 *         On exit the upper triangle holds D and the multipliers (see above);
 *         the strictly lower triangle is not referenced.
 *   LDA   (in) leading dimension of A, LDA >= max(1, N).
 *   N     (in) order of A.
 *   KPVT  (out) array (N): the pivot blocks and interchanges (see above).
 *   INFO  (out) = 0: D is nonsingular as far as zero columns show;
 *         = k > 0: column k was zero on and above the diagonal when step k
 *         was reached (or A(1,1) was zero at the last step); k is the
 *         smallest such column.  The factorisation is completed anyway, but
 *         D has a zero 1-by-1 block and the solve would divide by zero.
 *   Cost: about N**3/3 multiply-adds, no workspace (the drivers keep tiles of
 *   right-hand-side columns on the stack, at most 256 KiB).
 */
void dsifa_(double* a, const int* lda, const int* n, int* kpvt, int* info);
void zsifa_(tarnex_zcomplex* a, const int* lda, const int* n, int* kpvt, int* info);
void zhifa_(tarnex_zcomplex* a, const int* lda, const int* n, int* kpvt, int* info);

/*
 * DSISL, ZSISL, ZHISL: solve A*x = b with the factorisation from DSIFA,
 * ZSIFA or ZHIFA respectively.
 *
 *   A     (in) array (LDA, N): the factorisation, unchanged.
 *   LDA   (in) leading dimension of A.
 *   N     (in) order of A; N <= 0 leaves B untouched.
 *   KPVT  (in) array (N): the pivot vector from the factorisation.
 *   B     (in/out) array (N).  On entry the right-hand side b, on exit the
 *         solution x.
 *   The factorisation must have returned INFO = 0; otherwise B receives
 *   infinities or NaNs.  Cost: about 2*N**2 multiply-adds.
 */
void dsisl_(const double* a, const int* lda, const int* n, const int* kpvt, double* b);
void zsisl_(const tarnex_zcomplex* a, const int* lda, const int* n, const int* kpvt,
            tarnex_zcomplex* b);
void zhisl_(const tarnex_zcomplex* a, const int* lda, const int* n, const int* kpvt,
            tarnex_zcomplex* b);

/*
 * DSYSV, ZSYSV, ZHESV: solve A*X = B for NRHS right-hand sides; A real
 * symmetric, complex symmetric or complex Hermitian.  The matrix is factored
 * with DSIFA / ZSIFA / ZHIFA, then each column of B is solved with DSISL /
 * ZSISL / ZHISL.
 *
 *   UPLO  (in) 'L' or 'l': A is given in its lower triangle, which is
 *         copied into the upper one (conjugated for ZHESV, a zero imaginary
 *         part copied as +0) before the factorisation; the lower triangle
 *         itself is not changed.  Any other character: A is given in its
 *         upper triangle and the lower one is not referenced.  Only the
 *         first character is read; a null UPLO means 'U'.  A full
 *         symmetric (Hermitian) matrix gives the same results with either.
 *   N     (in) order of A, N >= 0.
 *   NRHS  (in) number of right-hand sides, NRHS >= 0; NRHS = 0 factors A
 *         only.
 *   A     (in/out) array (LDA, N): on entry the triangle of A that UPLO
 *         names, on exit (in the upper triangle) the factorisation as from
 *         DSIFA / ZSIFA / ZHIFA.
 *   LDA   (in) leading dimension of A, LDA >= max(1, N).
 *   IPIV  (out) array (N): the pivot vector, encoded as KPVT above.
 *   B     (in/out) array (LDB, NRHS): on entry the right-hand sides, on exit
 *         the solutions.  Rows N+1 ... LDB are not referenced.
 *   LDB   (in) leading dimension of B, LDB >= max(1, N).
 *   WORK  (out) array (1 at least when LWORK = -1): with LWORK = -1,
 *         WORK(1) receives 1, the workspace the drivers need; otherwise not
 *         referenced.
 *   LWORK (in) = -1: a workspace query.  After the size checks below,
 *         WORK(1) = 1 and INFO = 0 are set and nothing else is touched.
 *         Any other value (0 and other negatives included) does the full
 *         factorisation and solve, and WORK is not referenced.  A null
 *         LWORK is not a query.
 *   INFO  (out) = 0 on return.  If the factorisation meets a zero column the
 *         process ends, before B is touched, with the message
 *         "Error in DSYSV (LDL' factorisation)" (ZSYSV, ZHESV likewise) on
 *         standard error and exit status 1.
 *   UPLO_LEN  (in, by value) hidden length of UPLO; not referenced.
 *   N = 0 does nothing but set INFO = 0.
 *   Before anything else the sizes are checked: N >= 0 (argument 2),
 *   NRHS >= 0 (3), LDA >= max(1, N) (5), LDB >= max(1, N) (8).  The first
 *   that fails sets INFO to minus its position, and the process ends with
 *   exit status 1, nothing else touched, and on standard error the line
 *   " ** On entry to DSYSV parameter number  5 had an illegal value"
 *   (the driver's name; the position in two columns).
 */
void dsysv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda,
            int* ipiv, double* b, const int* ldb, double* work, const int* lwork, int* info,
            size_t uplo_len);
void zsysv_(const char* uplo, const int* n, const int* nrhs, tarnex_zcomplex* a,
            const int* lda, int* ipiv, tarnex_zcomplex* b, const int* ldb,
            tarnex_zcomplex* work, const int* lwork, int* info, size_t uplo_len);
void zhesv_(const char* uplo, const int* n, const int* nrhs, tarnex_zcomplex* a,
            const int* lda, int* ipiv, tarnex_zcomplex* b, const int* ldb,
            tarnex_zcomplex* work, const int* lwork, int* info, size_t uplo_len);

TARNEX_EXTERN_C_END

#endif /* TARNEX_INDEFINITE_H */
