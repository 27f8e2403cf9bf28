// Double-complex scalar arithmetic shared by every numerical routine.
//
// A value is two IEEE doubles, real part first, so arrays of `zcomplex`
// alias the caller's `double _Complex` / `std::complex<double>` storage.
// Products use the plain real formula and quotients use Smith's scaled
// division; neither handles infinities or NaNs specially.  The project is
// compiled with -ffp-contract=off, so each operation below rounds once.
#pragma once

namespace tarnex {

struct zcomplex {
    double re;
    double im;
};
static_assert(sizeof(zcomplex) == 16, "double complex is 16 bytes");

// a * b:  (ar*br - ai*bi, ar*bi + ai*br)
constexpr zcomplex zmul(zcomplex a, zcomplex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// y <- y + a*x, the product formed in full before it is added.
inline void zmuladd(zcomplex& y, zcomplex a, zcomplex x) {
    const double pr = a.re * x.re - a.im * x.im;
    const double pi = a.re * x.im + a.im * x.re;
    y.re = y.re + pr;
    y.im = y.im + pi;
}

constexpr zcomplex zadd(zcomplex a, zcomplex b) { return {a.re + b.re, a.im + b.im}; }
constexpr zcomplex zsub(zcomplex a, zcomplex b) { return {a.re - b.re, a.im - b.im}; }
constexpr zcomplex zneg(zcomplex a) { return {-a.re, -a.im}; }
constexpr zcomplex zconj(zcomplex a) { return {a.re, -a.im}; }

// Smith's division (x + iy) / (c + id).  The branch on |d| > |c| is taken
// only when the comparison is true; equal or unordered moduli take the other.
inline zcomplex zdiv(zcomplex num, zcomplex den) {
    const double x = num.re, y = num.im, c = den.re, d = den.im;
    const double ac = c < 0 ? -c : c;
    const double ad = d < 0 ? -d : d;
    if (ad > ac) {
        const double r = c / d;
        const double s = c * r + d;
        return {(x * r + y) / s, (y * r - x) / s};
    }
    const double r = d / c;
    const double s = d * r + c;
    return {(y * r + x) / s, (y - x * r) / s};
}

// The size measure of the dense solvers: |re| + |im| (not the modulus).
inline double zmag(zcomplex a) {
    return (a.re < 0 ? -a.re : a.re) + (a.im < 0 ? -a.im : a.im);
}

}  // namespace tarnex
