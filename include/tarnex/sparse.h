/* The sparse matrix store and the three sparse products. */
#ifndef TARNEX_SPARSE_H
#define TARNEX_SPARSE_H
#include "types.h"

TARNEX_EXTERN_C_BEGIN

/* Number of entries the store holds. */
enum { TARNEX_CMAT_CAPACITY = 50000 };

/*
 * The process-wide store of one sparse matrix A (1,200,008 bytes, zero when
 * the library is loaded).  Members follow one another with nothing between
 * them, at byte offsets 0, 800000, 1000000, 1200000 and 1200004.  All
 * positions and indices are 1-based: a(k) is a[k-1].
 *
 *            coordinate (zgcoov)   compressed row (zgcrsv)     compressed column (zgccsv)
 *   a(k)     value of entry k      values, row after row       values, column after column
 *   ia(k)    row of entry k        ia(i), i = 1..n+1: first    row of the entry at position k
 *                                  position of row i
 *   ja(k)    column of entry k     column of the entry at      ja(j), j = 1..n+1: first
 *                                  position k                  position of column j
 *   nz       number of entries     not read                    not read
 *   n        y(1..n) cleared       number of rows              number of columns
 *
 * Row i occupies positions ia(i) .. ia(i+1)-1 (column j: ja(j) .. ja(j+1)-1);
 * a row (column) whose next start is not greater than its own is empty.
 * Repeated (row, column) pairs are summed.
 */
struct tarnex_cmat {
    tarnex_zcomplex a[TARNEX_CMAT_CAPACITY];
    int ia[TARNEX_CMAT_CAPACITY];
    int ja[TARNEX_CMAT_CAPACITY];
    int nz;
    int n;
};
extern struct tarnex_cmat cmat_;

/*
 * ZGCOOV   y = A*x, A in coordinate layout.
 *   X   (input) double complex array, read at ja(k), k = 1..nz.
 *   Y   (input/output) double complex array.  If n > 0, y(1..n) is set to
 *       zero; then y(ia(k)) += a(k)*x(ja(k)) for k = 1..nz in increasing k,
 *       whatever n is (rows beyond n add onto what y holds).
 * Time O(n + nz).  No check: 0 <= nz <= 50000 and every ia(k), ja(k) within
 * y and x are the caller's to keep.
 */
void zgcoov_(const tarnex_zcomplex* x, tarnex_zcomplex* y);

/*
 * ZGCRSV   y = A*x, A in compressed-row layout.
 *   X   (input) double complex array, read at the ja(k) of the rows.
 *   Y   (output) double complex array, y(1..n): y(i) is set to zero and then
 *       accumulates a(k)*x(ja(k)) over row i in increasing k.  Nothing is
 *       written when n <= 0.
 * Time O(n + entries).  No check: n <= 49999, every position of a non-empty
 * row within 1..50000 and each ja(k) within x are the caller's to keep.
 */
void zgcrsv_(const tarnex_zcomplex* x, tarnex_zcomplex* y);

/*
 * ZGCCSV   y = A*x, A in compressed-column layout.
 *   X   (input) double complex array x(1..n), each element read once.
 *   Y   (output) double complex array.  When n > 0, y(1..n) is set to zero,
 *       then y(ia(k)) += a(k)*x(j) for j = 1..n and, within column j, in
 *       increasing k.  Untouched when n <= 0.
 * Time O(n + entries).  No check: n <= 49999, every position of a non-empty
 * column within 1..50000 and each ia(k) within y are the caller's to keep.
 */
void zgccsv_(const tarnex_zcomplex* x, tarnex_zcomplex* y);

/*
 * F2PYINITCMAT   hands over the addresses of the store's members.
 *   SETUP  (input) routine called exactly once, as
 *          setup(a, ia, ja, nz, n) with the members' addresses in that order.
 */
void f2pyinitcmat_(void (*setup)(char* a, char* ia, char* ja, char* nz, char* n));

TARNEX_EXTERN_C_END

#endif /* TARNEX_SPARSE_H */
