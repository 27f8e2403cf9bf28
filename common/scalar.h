// Element arithmetic of the routines written once for real and complex
// elements: Scalar<double> and Scalar<zcomplex> give the same operations
// under the same names, so a template over the element type reads as the
// scalar formula.  Complex operations are those of common/zcomplex.h (plain
// product, Smith's division); real ones are the plain operators.
//
// Always inlined, as common/zcomplex.h is, for the per-instruction-set
// kernels.
#pragma once

#include <cmath>

#include "common/zcomplex.h"

namespace tarnex {

template <class T>
struct Scalar;

template <>
struct Scalar<double> {
    static constexpr bool is_complex = false;
    static constexpr int parts = 1;  // doubles per element
    static constexpr double one = 1.0;

    // The size measure of pivot searches and zero tests: |x|.
    [[gnu::always_inline]] static double mag(double x) { return std::fabs(x); }
    [[gnu::always_inline]] static bool is_zero(double x) { return x == 0.0; }
    [[gnu::always_inline]] static double add(double a, double b) { return a + b; }
    [[gnu::always_inline]] static double sub(double a, double b) { return a - b; }
    [[gnu::always_inline]] static double mul(double a, double b) { return a * b; }
    [[gnu::always_inline]] static double div(double a, double b) { return a / b; }
    [[gnu::always_inline]] static double neg(double a) { return -a; }
    // The transposed solves' "conjugate": x itself.
    [[gnu::always_inline]] static double conj(double a) { return a; }
    [[gnu::always_inline]] static double re(double a) { return a; }
    [[gnu::always_inline]] static double im(double) { return 0.0; }
};

template <>
struct Scalar<zcomplex> {
    static constexpr bool is_complex = true;
    static constexpr int parts = 2;
    static constexpr zcomplex one{1.0, 0.0};

    // |re| + |im|, not the modulus.
    [[gnu::always_inline]] static double mag(zcomplex x) { return zmag(x); }
    [[gnu::always_inline]] static bool is_zero(zcomplex x) { return zmag(x) == 0.0; }
    [[gnu::always_inline]] static zcomplex add(zcomplex a, zcomplex b) { return zadd(a, b); }
    [[gnu::always_inline]] static zcomplex sub(zcomplex a, zcomplex b) { return zsub(a, b); }
    [[gnu::always_inline]] static zcomplex mul(zcomplex a, zcomplex b) { return zmul(a, b); }
    [[gnu::always_inline]] static zcomplex div(zcomplex a, zcomplex b) { return zdiv(a, b); }
    [[gnu::always_inline]] static zcomplex neg(zcomplex a) { return zneg(a); }
    [[gnu::always_inline]] static zcomplex conj(zcomplex a) { return zconj(a); }
    [[gnu::always_inline]] static double re(zcomplex a) { return a.re; }
    [[gnu::always_inline]] static double im(zcomplex a) { return a.im; }
};

}  // namespace tarnex
