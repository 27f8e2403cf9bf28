// Double-complex scalar arithmetic shared by every numerical routine.
//
// A value is two IEEE doubles, real part first, so arrays of `zcomplex`
// alias the caller's `double _Complex` / `std::complex<double>` storage.
// Products use the plain real formula and quotients use Smith's scaled
// division; neither handles infinities or NaNs specially.  The project is
// compiled with -ffp-contract=off, so each operation below rounds once.
//
// Everything here is always inlined: the vector kernels compiled once per
// instruction set (common/isa.h) use it too, and an out-of-line copy built
// for a wide instruction set must never serve a caller on a narrower one.
#pragma once

namespace tarnex {

struct zcomplex {
    double re;
    double im;
};
static_assert(sizeof(zcomplex) == 16, "double complex is 16 bytes");

// a * b:  (ar*br - ai*bi, ar*bi + ai*br)
[[gnu::always_inline]] constexpr zcomplex zmul(zcomplex a, zcomplex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// y <- y + a*x, the product formed in full before it is added.
[[gnu::always_inline]] inline void zmuladd(zcomplex& y, zcomplex a, zcomplex x) {
    const double pr = a.re * x.re - a.im * x.im;
    const double pi = a.re * x.im + a.im * x.re;
    y.re = y.re + pr;
    y.im = y.im + pi;
}

[[gnu::always_inline]] constexpr zcomplex zadd(zcomplex a, zcomplex b) {
    return {a.re + b.re, a.im + b.im};
}
[[gnu::always_inline]] constexpr zcomplex zsub(zcomplex a, zcomplex b) {
    return {a.re - b.re, a.im - b.im};
}
[[gnu::always_inline]] constexpr zcomplex zneg(zcomplex a) { return {-a.re, -a.im}; }
[[gnu::always_inline]] constexpr zcomplex zconj(zcomplex a) { return {a.re, -a.im}; }

// Smith's division by c + id, prepared once for any number of dividends:
//   |d| > |c|:  r = c/d, s = c*r + d;  (x + iy)/(c + id) = ((x*r + y)/s, (y*r - x)/s)
//   otherwise:  r = d/c, s = d*r + c;  (x + iy)/(c + id) = ((y*r + x)/s, (y - x*r)/s)
// The first branch is taken only when the comparison is true; equal or
// unordered moduli take the other.  The dividend's parts may be doubles or
// vectors of doubles (one dividend per lane, every lane divided by the same
// c + id): each lane then does the scalar operations in the scalar order.
struct SmithDivisor {
    bool wide;  // |d| > |c|
    double r, s;

    [[gnu::always_inline]] explicit SmithDivisor(zcomplex den) {
        const double c = den.re, d = den.im;
        const double ac = c < 0 ? -c : c;
        const double ad = d < 0 ? -d : d;
        wide = ad > ac;
        if (wide) {
            r = c / d;
            s = c * r + d;
        } else {
            r = d / c;
            s = d * r + c;
        }
    }

    // x + iy <- (x + iy) / (c + id).
    template <class X>
    [[gnu::always_inline]] void divide(X& x, X& y) const {
        X qr, qi;
        if (wide) {
            qr = (x * r + y) / s;
            qi = (y * r - x) / s;
        } else {
            qr = (y * r + x) / s;
            qi = (y - x * r) / s;
        }
        x = qr;
        y = qi;
    }
};

// num / den by Smith's division.
[[gnu::always_inline]] inline zcomplex zdiv(zcomplex num, zcomplex den) {
    SmithDivisor(den).divide(num.re, num.im);
    return num;
}

// The size measure of the dense solvers: |re| + |im| (not the modulus).
[[gnu::always_inline]] inline double zmag(zcomplex a) {
    return (a.re < 0 ? -a.re : a.re) + (a.im < 0 ? -a.im : a.im);
}

}  // namespace tarnex
