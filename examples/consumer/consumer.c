/*
 * A native user of the installed package: fills the store with a 3x3
 * matrix in compressed-row layout, multiplies it through zgcrsv_, solves a
 * real system with dgesv_, and checks both results exactly (the products
 * of small integers and the solution are exact in double precision).
 * Exit status 0 when both agree.
 */
#include <complex.h>
#include <stdio.h>

#include "tarnex.h"

int main(void) {
    /* A(1,1) = 1+i, A(1,3) = 2, A(2,2) = 3i, A(3,1) = -1, A(3,3) = 4-2i;
       x = (1, i, 1+i) gives y = (3+3i, -3, 5+2i). */
    const tarnex_zcomplex a[5] = {1.0 + 1.0 * I, 2.0, 3.0 * I, -1.0, 4.0 - 2.0 * I};
    const int ia[4] = {1, 3, 4, 6}, ja[5] = {1, 3, 2, 1, 3};
    for (int k = 0; k < 5; ++k) {
        cmat_.a[k] = a[k];
        cmat_.ja[k] = ja[k];
    }
    for (int i = 0; i < 4; ++i) cmat_.ia[i] = ia[i];
    cmat_.n = 3;
    const tarnex_zcomplex x[3] = {1.0, 1.0 * I, 1.0 + 1.0 * I};
    tarnex_zcomplex y[3] = {0};
    zgcrsv_(x, y);
    const tarnex_zcomplex want[3] = {3.0 + 3.0 * I, -3.0, 5.0 + 2.0 * I};
    int ok = 1;
    for (int i = 0; i < 3; ++i)
        ok = ok && creal(y[i]) == creal(want[i]) && cimag(y[i]) == cimag(want[i]);
    printf("zgcrsv_: y = (%g%+gi, %g%+gi, %g%+gi) %s\n", creal(y[0]), cimag(y[0]), creal(y[1]),
           cimag(y[1]), creal(y[2]), cimag(y[2]), ok ? "ok" : "WRONG");

    /* [2 1; 1 3] x = [4; 7] has the solution x = (1, 2). */
    int n = 2, nrhs = 1, lda = 2, ldb = 2, ipiv[2], info = -1;
    double m[4] = {2.0, 1.0, 1.0, 3.0}, b[2] = {4.0, 7.0};
    dgesv_(&n, &nrhs, m, &lda, ipiv, b, &ldb, &info);
    const int solved = info == 0 && b[0] == 1.0 && b[1] == 2.0;
    printf("dgesv_: info = %d, x = (%g, %g) %s\n", info, b[0], b[1], solved ? "ok" : "WRONG");
    return ok && solved ? 0 : 1;
}
