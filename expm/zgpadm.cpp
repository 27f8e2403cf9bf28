// Matrix exponential exp(t*H) of a dense double-complex matrix by the
// diagonal Pade approximant with scaling and squaring.
//
// With s = t / 2^q and X = (s*H)^2 the Pade numerator N(s*H) splits into an
// even part E = c1*I + c3*X + c5*X^2 + ... and an odd part U = s*H*O with
// O = c2*I + c4*X + ...; the denominator is N(-s*H) = E - U, so
//     R(s*H) = (E - U)^-1 (E + U) = I + 2 (E - U)^-1 U,
// and exp(t*H) ~ R(s*H) squared q times.  E and O are evaluated together by
// Horner's rule in X, so numerator and denominator share every product.
//
// Everything lives in the caller's workspace (layout in include/tarnex/expm.h):
// three m x m blocks take turns as the P block, the Q block and the free
// block, so each matrix product writes a block that is none of its operands
// and nothing is ever copied.  The result is left where it was computed and
// its position is returned.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/blas.h"
#include "common/export.h"
#include "common/interface.h"
#include "common/stop.h"
#include "common/zcomplex.h"
#include "dense/lapack.h"
#include "tarnex/expm.h"

// The C library's complex modulus, called element by element for the norm.
extern "C" double cabs(__complex__ double z);

namespace tarnex::expm {
namespace {

constexpr double ln2 = 0.6931471805599453;

// |z| through the C library's cabs.
double modulus(zcomplex z) {
    __complex__ double c;
    __real__ c = z.re;
    __imag__ c = z.im;
    return cabs(c);
}

// Block of order m, leading dimension m, set to c*I.
void set_scaled_identity(int m, zcomplex c, zcomplex* block) {
    const std::size_t mm = static_cast<std::size_t>(m) * static_cast<std::size_t>(m);
    for (std::size_t k = 0; k < mm; ++k) block[k] = {0.0, 0.0};
    for (int i = 0; i < m; ++i) block[static_cast<std::size_t>(i) * (m + 1)] = c;
}

// block(i,i) <- block(i,i) + c for i = 1..m.
void add_to_diagonal(int m, zcomplex c, zcomplex* block) {
    for (int i = 0; i < m; ++i) {
        zcomplex& d = block[static_cast<std::size_t>(i) * (m + 1)];
        d.re = d.re + c.re;
        d.im = d.im + c.im;
    }
}

// Infinity norm of the m x m matrix h (leading dimension ldh): the row sums
// of the moduli are accumulated in the real parts of rows(1..m), column by
// column, and the largest is taken by a strict running maximum from 0.0, so
// a NaN row sum never becomes the maximum.  0.0 for m < 1.  O(m^2).
double norm_inf(int m, const zcomplex* h, int ldh, zcomplex* rows) {
    if (m < 1) return 0.0;
    for (int i = 0; i < m; ++i) rows[i] = {0.0, 0.0};
    for (int j = 0; j < m; ++j) {
        const zcomplex* col = h + static_cast<std::size_t>(j) * ldh;
        for (int i = 0; i < m; ++i) rows[i].re = rows[i].re + modulus(col[i]);
    }
    double largest = 0.0;
    for (int i = 0; i < m; ++i)
        if (rows[i].re > largest) largest = rows[i].re;
    return largest;
}

// Number of squarings for a positive norm: max(0, trunc(log2(norm)) + 2),
// the logarithm rounded toward zero.  A non-finite norm gets 0.
int squarings(double norm) {
    if (!std::isfinite(norm)) return 0;
    const double q = std::trunc(std::log(norm) / ln2) + 2.0;
    return q > 0.0 ? static_cast<int>(q) : 0;
}

// t / 2^q.  2^q is formed in floating point, exactly, so q is not limited
// by the integer range; past the largest power of two a double holds
// (q > 1023, norms near the overflow threshold) the same correctly rounded
// quotient is formed by ldexp.
double scale(double t, int q) {
    return q <= 1023 ? t / std::ldexp(1.0, q) : std::ldexp(t, -q);
}

// work(1) = 1, work(k+1) = (work(k) * (p+1-k)) / (k * (2p+1-k)), k = 1..p:
// multiply first, divide second, on both parts.
void pade_coefficients(int p, zcomplex* c) {
    c[0] = {1.0, 0.0};
    for (int k = 1; k <= p; ++k) {
        const double num = static_cast<double>(p + 1 - k);
        const double den = static_cast<double>(static_cast<std::int64_t>(k) * (2 * std::int64_t{p} + 1 - k));
        c[k].re = (c[k - 1].re * num) / den;
        c[k].im = (c[k - 1].im * num) / den;
    }
}

}  // namespace

// Arguments as for zgpadm_ in include/tarnex/expm.h, the scalars by value.
// Cost: (degree + 1 + q) products of order m and one LU solve with m
// right-hand sides; O(m^2) extra work, no allocation.
void zgpadm(int degree, int m, double t, const zcomplex* h, int ldh, zcomplex* work, int lwork,
            int* ipiv, int* expstart, int* nsquare, int* info) {
    // Sizes.  The workspace need 4*m*m + degree + 1 is formed in 64 bits,
    // where m*m (at most 2^62, for m = INT_MIN) cannot overflow.  Once m*m
    // exceeds INT_MAX the need exceeds every int lwork, so 4*m*m is formed
    // only below that, and no order wraps the sum into an accepted size.
    const std::int64_t mm64 = std::int64_t{m} * m;
    constexpr std::int64_t int_max = std::numeric_limits<int>::max();
    const bool short_work = mm64 > int_max || lwork < 4 * mm64 + degree + 1;
    *info = 0;
    if (ldh < m) *info = -1;
    if (short_work) {
        *info = -2;
        stop("bad sizes (in input of ZGPADM)");
    }
    if (*info != 0) stop("bad sizes (in input of ZGPADM)");
    // The Horner loop reads c(degree-1): a degree below 2 has no approximant.
    if (degree < 2) {
        *info = -3;
        stop("bad sizes (in input of ZGPADM)");
    }

    // Norm and number of squarings; work(1..m) is scratch for the row sums.
    const double norm = std::fabs(t * norm_inf(m, h, ldh, work));
    if (norm == 0.0) stop("Error - null H in input of ZGPADM.");
    const int q = squarings(norm);
    *nsquare = q;

    const double s = scale(t, q);
    const double s2 = s * s;
    const int mm = static_cast<int>(mm64);

    zcomplex* const c = work;  // c(k) = c[k-1], k = 1..degree+1
    zcomplex* const x = work + degree + 1;
    zcomplex* blk_p = x + mm;  // block 1
    zcomplex* blk_q = blk_p + mm;  // block 2
    zcomplex* blk_f = blk_q + mm;  // block 3
    const zcomplex one{1.0, 0.0};

    pade_coefficients(degree, c);
    blas::zgemm_nn(m, {s2, 0.0}, h, ldh, h, ldh, x, m);
    set_scaled_identity(m, c[degree - 1], blk_p);
    set_scaled_identity(m, c[degree], blk_q);

    // Horner's rule in X, alternately on the Q and the P polynomial.
    int flag = 1;
    for (int k = degree - 1; k >= 1; --k) {
        zcomplex* const src = flag == 1 ? blk_q : blk_p;
        blas::zgemm_nn(m, one, src, m, x, m, blk_f, m);
        add_to_diagonal(m, c[k - 1], blk_f);
        (flag == 1 ? blk_q : blk_p) = blk_f;
        blk_f = src;
        flag = 1 - flag;
    }

    // Odd part: the block holding O becomes s*O*H.
    {
        zcomplex*& odd = flag == 0 ? blk_p : blk_q;
        blas::zgemm_nn(m, {s, 0.0}, odd, m, h, ldh, blk_f, m);
        std::swap(odd, blk_f);
    }

    // R = I + 2 (Q - P)^-1 P (for odd degree the roles of E and U are
    // exchanged and this yields -R).
    blas::zaxpy(mm, {-1.0, -0.0}, blk_p, blk_q);
    dense::zgesv(m, m, blk_q, m, ipiv, blk_p, m, info);
    // zgesv stops the process itself on a zero pivot and returns info = 0;
    // the exponential's own step after the solve still checks info, so that
    // a solve that ever reports a failure instead ends here, with this
    // routine's message, rather than going on with a wrong R.
    if (*info != 0) stop("Problem in ZGESV (within ZGPADM)");
    blas::zdscal(mm, 2.0, blk_p);
    add_to_diagonal(m, one, blk_p);

    if (q == 0) {
        if (flag == 1) blas::zdscal(mm, -1.0, blk_p);
        *expstart = static_cast<int>(blk_p - work) + 1;
        return;
    }

    // q squarings, P -> Q -> P ...; the first one cancels a sign left by odd degree.
    for (int k = 1; k <= q; ++k) {
        if (k % 2 == 1)
            blas::zgemm_nn(m, one, blk_p, m, blk_p, m, blk_q, m);
        else
            blas::zgemm_nn(m, one, blk_q, m, blk_q, m, blk_p, m);
    }
    *expstart = static_cast<int>((q % 2 == 1 ? blk_q : blk_p) - work) + 1;
}

}  // namespace tarnex::expm

extern "C" TARNEX_EXPORT void zgpadm_(
    const int* degree, const int* m, const double* t, const tarnex_zcomplex* h, const int* ldh,
    tarnex_zcomplex* work, const int* lwork, int* ipiv, int* expstart, int* nsquare, int* info) {
    tarnex::expm::zgpadm(*degree, *m, *t, tarnex::zptr(h), *ldh, tarnex::zptr(work), *lwork,
                         ipiv, expstart, nsquare, info);
}
