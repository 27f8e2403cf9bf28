// The three sparse products as the straightforward loops: the independent
// model the vectorised kernels are compared with, bit for bit.  Every
// contribution is the plain real formula, each operation rounded once.
#pragma once

#include <cstdint>

#include "tarnex/sparse.h"

namespace tarnex::reference {

struct Pair {
    double re;
    double im;
};

inline void madd(Pair& y, Pair a, Pair x) {
    const double pr = a.re * x.re - a.im * x.im;
    const double pi = a.re * x.im + a.im * x.re;
    y.re = y.re + pr;
    y.im = y.im + pi;
}

inline Pair value(const tarnex_cmat& s, std::int64_t k) { return {s.a[k].real(), s.a[k].imag()}; }

inline void coordinate(const tarnex_cmat& s, const Pair* x, Pair* y) {
    for (int i = 0; i < s.n; ++i) y[i] = {0.0, 0.0};
    for (int k = 0; k < s.nz; ++k) madd(y[s.ia[k] - 1], value(s, k), x[s.ja[k] - 1]);
}

inline void compressed_row(const tarnex_cmat& s, const Pair* x, Pair* y) {
    for (int i = 0; i < s.n; ++i) {
        Pair sum{0.0, 0.0};
        for (std::int64_t k = std::int64_t{s.ia[i]} - 1; k < std::int64_t{s.ia[i + 1]} - 1; ++k)
            madd(sum, value(s, k), x[s.ja[k] - 1]);
        y[i] = sum;
    }
}

inline void compressed_column(const tarnex_cmat& s, const Pair* x, Pair* y) {
    if (s.n <= 0) return;
    for (int i = 0; i < s.n; ++i) y[i] = {0.0, 0.0};
    for (int j = 0; j < s.n; ++j)
        for (std::int64_t k = std::int64_t{s.ja[j]} - 1; k < std::int64_t{s.ja[j + 1]} - 1; ++k)
            madd(y[s.ia[k] - 1], value(s, k), x[j]);
}

}  // namespace tarnex::reference
