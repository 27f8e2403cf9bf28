// What the native tests and benchmarks share: the library's own routines
// taken by name from the shared object, a sentinel value, and comparisons by
// bits.
//
// The programs also link a LAPACK (the peer), which exports routines of the
// same names as ours, so a routine that must be ours is looked up in the
// shared object itself.  The path is TARNEX_LIBRARY_PATH, which the build
// defines for the tests and the benchmarks.
#pragma once

#include <dlfcn.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tarnex.h"

namespace support {

// The shared object, opened once.  The direct reference to one of its
// routines keeps it, and the interpreter it needs, among the program's
// libraries even when nothing else in the program names it.
inline void* library() {
    static void* const lib = [] {
        volatile auto keep = &zgefa_;
        (void)keep;
        return dlopen(TARNEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    }();
    return lib;
}

// The shared object's routine `name` as a pointer of type F.  A routine
// that cannot be found ends the program with a message: every later call
// through it would fail anyway.
template <class F>
F ours(const char* name) {
    void* const p = library() ? dlsym(library(), name) : nullptr;
    if (!p) {
        std::fprintf(stderr, "cannot resolve %s in %s\n", name, TARNEX_LIBRARY_PATH);
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

// A quiet NaN with a payload of its own (in both parts of a complex T): any
// copy keeps the bits, any arithmetic on it would be visible.  Fills what no
// routine may touch.
template <class T>
T sentinel() {
    const double s = std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beefu});
    if constexpr (std::is_same_v<T, double>) return s;
    else return T{s, s};
}

// Equal representations: signs of zeros and NaN payloads included.
template <class T>
bool same_bits(const T& x, const T& y) {
    return std::memcmp(&x, &y, sizeof(T)) == 0;
}
template <class T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

// The first double (counted over the doubles of the elements) in which x
// and y differ, or -1; 0 when the sizes differ.  Doubles are compared by
// their bits, except that any NaN matches any NaN: when two NaNs meet in an
// addition or a product, which one comes out (sign, payload) follows the
// operand order of the instruction, and the compiler may swap the operands
// of + and * (the reference's own loops included).  Zeros keep their sign,
// infinities and finite values their every bit.
template <class T>
long first_difference(const std::vector<T>& x, const std::vector<T>& y) {
    if (x.size() != y.size()) return 0;
    const std::size_t n = x.size() * sizeof(T) / sizeof(double);
    const auto* p = reinterpret_cast<const double*>(x.data());
    const auto* q = reinterpret_cast<const double*>(y.data());
    for (std::size_t i = 0; i < n; ++i)
        if (std::memcmp(p + i, q + i, sizeof(double)) != 0 &&
            !(std::isnan(p[i]) && std::isnan(q[i])))
            return static_cast<long>(i);
    return -1;
}

}  // namespace support
