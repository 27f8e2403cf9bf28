/*
 * Whose zsysv_ a program gets when it links tarnex and another LAPACK
 * (OpenBLAS) together.  The dynamic linker binds each name the program
 * calls to the first library, in link order, that defines it; calls inside
 * tarnex (zgpadm_'s solve, for instance) stay with tarnex's own routines
 * whatever the order.
 *
 * The workspace query tells the two apart: tarnex's drivers need no
 * workspace and answer 1; a blocked LAPACK answers n times its block size.
 *
 *   link_order tarnex   exit status 0 when the program got tarnex's zsysv_
 *   link_order other    exit status 0 when it got another library's
 */
#include <stdio.h>
#include <string.h>

#include "tarnex.h"

int main(int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[1], "tarnex") != 0 && strcmp(argv[1], "other") != 0)) {
        fprintf(stderr, "usage: %s tarnex|other\n", argv[0]);
        return 2;
    }
    enum { N = 64 };
    int n = N, nrhs = 1, lda = N, ldb = N, ipiv[N], lwork = -1, info = -1;
    static tarnex_zcomplex a[N * N], b[N];
    tarnex_zcomplex work[1] = {0};
    zsysv_("U", &n, &nrhs, a, &lda, ipiv, b, &ldb, work, &lwork, &info, 1);
    const double answer = ((const double*)work)[0];
    const char* got = info == 0 && answer == 1.0 ? "tarnex" : "other";
    printf("zsysv_ workspace query: info = %d, work(1) = %g: %s's zsysv_\n", info, answer, got);
    return strcmp(got, argv[1]) == 0 ? 0 : 1;
}
