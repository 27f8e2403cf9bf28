/*
 * Matrix exponential of a dense double-complex matrix: exp(t H) by the
 * diagonal Pade approximant of a chosen degree with scaling and squaring.
 *
 * With q squarings and s = t / 2^q, X = (s H)^2, the even part
 * E = c(1) I + c(3) X + c(5) X^2 + ... and the odd part U = s H O with
 * O = c(2) I + c(4) X + ..., the approximant is
 *     R(s H) = (E - U)^-1 (E + U) = I + 2 (E - U)^-1 U,
 * and exp(t H) ~ R(s H)^(2^q).  The coefficients are
 *     c(1) = 1,  c(k+1) = c(k) (p+1-k) / (k (2p+1-k)),  k = 1..p,
 * for degree p (for p = 6: 1, 1/2, 5/44, 1/66, 1/792, 1/15840, 1/665280).
 *
 * Every argument is passed by address; nothing is returned.  Matrices are
 * column-major.  The routine allocates nothing and keeps no state: two
 * calls may run at once with separate WORK, IPIV, EXPSTART, NSQUARE, INFO.
 */
#ifndef TARNEX_EXPM_H
#define TARNEX_EXPM_H
#include "types.h"

TARNEX_EXTERN_C_BEGIN

/*
 * zgpadm_: exp(t H) for a double-complex M x M matrix H and a real t.
 * Cost: DEGREE + 1 + NSQUARE matrix products of order M (BLAS zgemm) and
 * one LU solve with M right-hand sides (zgesv_); O(M^2) further work.
 *
 *   DEGREE   (in) int.  Degree p of the Pade approximant, p >= 2 (6 is the
 *            usual choice).  p < 2 ends the process (see below).
 *   M        (in) int.  Order of H.
 *   T        (in) double.  The real factor multiplying H.  Only |T| enters
 *            the norm; the scale factor s keeps the sign of T.
 *   H        (in) tarnex_zcomplex array, dimension (LDH, M).  The matrix H;
 *            only its leading M x M part is read, and nothing is written.
 *   LDH      (in) int.  Leading dimension of H, LDH >= M.
 *   WORK     (out) tarnex_zcomplex array, dimension (LWORK).  Workspace; on
 *            return it holds exp(t H) at position EXPSTART.  Stale contents
 *            (even NaNs) have no effect.  Layout, 1-based positions, with
 *            m2 = M*M:
 *              1 .. M                       first: scratch for the row sums
 *                                           of the norm, then overwritten
 *              1 .. p+1                     c(1) .. c(p+1), imaginary parts 0
 *              p+2 .. p+1+m2                X = s^2 H H, leading dimension M
 *              p+2+m2 .. p+1+2*m2           block 1 (M x M, leading dim. M)
 *              p+2+2*m2 .. p+1+3*m2         block 2
 *              p+2+3*m2 .. p+1+4*m2         block 3
 *            Nothing beyond position 4*m2 + p + 1 is touched.  The blocks
 *            rotate through three roles (P, Q, free); on return one of them
 *            holds the result, the others LU factors or squares.
 *   LWORK    (in) int.  Number of elements of WORK, LWORK >= 4*M*M + p + 1.
 *   IPIV     (out) int array, dimension (M).  The pivots of the LU
 *            factorisation of E - U (as from zgefa_/zgesv_).
 *   EXPSTART (out) int.  1-based position in WORK of the first element of
 *            exp(t H): element (i, j) is WORK(EXPSTART + (i-1) + (j-1)*M),
 *            leading dimension M (not LDH).  With B1, B2, B3 the first
 *            positions of the blocks, EXPSTART is, by p modulo 6 = 0..5,
 *              NSQUARE even: B1, B1, B2, B2, B3, B3
 *              NSQUARE odd:  B2, B3, B3, B1, B1, B2
 *   NSQUARE  (out) int.  The number of squarings
 *            q = max(0, trunc(log(norm) / log(2)) + 2), the logarithm
 *            rounded toward zero, with norm = |T| * ||H||_inf (largest row
 *            sum of the moduli |h(i,j)|).  2^q is formed in floating point,
 *            so q is not bounded by the integer range; s = T / 2^q.  A NaN
 *            or infinite norm gives q = 0 (the result is then meaningless).
 *   INFO     (out) int.  0 on every return.
 *
 * The routine never returns a failure; it ends the process with exit
 * status 1 and one line on standard error:
 *   "bad sizes (in input of ZGPADM)"      LDH < M (INFO = -1 is set first),
 *                                         LWORK < 4*M*M + p + 1 (INFO = -2;
 *                                         the need is formed without
 *                                         overflow for every M), or p < 2
 *                                         (INFO = -3);
 *   "Error - null H in input of ZGPADM."  norm = 0: T = 0, H = 0 or M < 1;
 *   "Error in ZGESV (LU factorisation)"   E - U is exactly singular (from
 *                                         zgesv_, which never returns a
 *                                         nonzero INFO to this routine).
 * Limits the caller keeps: IPIV holds M elements; 4*M*M + p + 1 and
 * p*(p+1) fit in a 32-bit int.
 */
void zgpadm_(const int* degree, const int* m, const double* t, const tarnex_zcomplex* h,
             const int* ldh, tarnex_zcomplex* work, const int* lwork, int* ipiv, int* expstart,
             int* nsquare, int* info);

TARNEX_EXTERN_C_END

#endif /* TARNEX_EXPM_H */
