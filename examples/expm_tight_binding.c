/*
 * Time evolution on a tight-binding chain: U = exp(-i t H) for the open
 * chain of M sites with hopping -1 between neighbours,
 *     H(j,k) = -1 for |j - k| = 1, 0 otherwise,
 * computed with zgpadm_ as exp(t * (-i H)).  The result is checked for
 * unitarity and against the chain's analytic eigen-decomposition
 *     eigenvalues   e_k = -2 cos(pi k / (M+1)),
 *     eigenvectors  v_k(j) = sqrt(2/(M+1)) sin(pi j k / (M+1)),
 * so U(a,b) = sum_k v_k(a) exp(-i t e_k) v_k(b).  Exits with status 1 when
 * either check fails.
 */
#include <complex.h>
#include <math.h>
#include <stdio.h>

#include "tarnex.h"

enum { M = 12, DEGREE = 6, LWORK = 4 * M * M + DEGREE + 1 };

static double max_deviation_from_identity(const double complex* u) {
    double worst = 0.0;
    for (int a = 0; a < M; ++a)
        for (int b = 0; b < M; ++b) {
            double complex s = 0.0;
            for (int k = 0; k < M; ++k) s += conj(u[k + a * M]) * u[k + b * M];
            worst = fmax(worst, cabs(s - (a == b ? 1.0 : 0.0)));
        }
    return worst;
}

static double max_deviation_from_analytic(const double complex* u, double t) {
    const double pi = acos(-1.0);
    double worst = 0.0;
    for (int a = 1; a <= M; ++a)
        for (int b = 1; b <= M; ++b) {
            double complex s = 0.0;
            for (int k = 1; k <= M; ++k) {
                const double e = -2.0 * cos(pi * k / (M + 1));
                const double va = sqrt(2.0 / (M + 1)) * sin(pi * a * k / (M + 1));
                const double vb = sqrt(2.0 / (M + 1)) * sin(pi * b * k / (M + 1));
                s += va * cexp(-I * t * e) * vb;
            }
            worst = fmax(worst, cabs(u[(a - 1) + (b - 1) * M] - s));
        }
    return worst;
}

int main(void) {
    static tarnex_zcomplex h[M * M];
    static tarnex_zcomplex work[LWORK];
    int ipiv[M];
    const int degree = DEGREE, m = M, ldh = M, lwork = LWORK;
    const double t = 3.7;
    int expstart, nsquare, info;

    /* -i H: the exponential of t * (-i H) is the propagator exp(-i t H). */
    for (int j = 0; j + 1 < M; ++j) {
        h[(j + 1) + j * M] = I;
        h[j + (j + 1) * M] = I;
    }

    zgpadm_(&degree, &m, &t, h, &ldh, work, &lwork, ipiv, &expstart, &nsquare, &info);
    const double complex* u = work + (expstart - 1);

    const double unitarity = max_deviation_from_identity(u);
    const double analytic = max_deviation_from_analytic(u, t);
    printf("chain of %d sites, t = %.2f: %d squarings, result at work(%d), info %d\n", M, t,
           nsquare, expstart, info);
    printf("max |U^H U - I|          = %.2e\n", unitarity);
    printf("max |U - V e^(-itE) V^T| = %.2e\n", analytic);
    printf("return amplitude U(1,1)  = %+.15f %+.15fi\n", creal(u[0]), cimag(u[0]));

    const double tol = 1e-13;
    if (info != 0 || unitarity > tol || analytic > tol) {
        printf("FAILED (tolerance %.0e)\n", tol);
        return 1;
    }
    printf("OK\n");
    return 0;
}
