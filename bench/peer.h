// What the native benchmarks share: loading the peer LAPACK (the BLAS
// library, OpenBLAS, opened privately so its names do not replace ours), one
// thread for it, a description of the build, random test values and the
// median of the timings.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

// Prints "<program>: what[: detail]" and ends the benchmark with status 2.
[[noreturn]] inline void fail(const char* program, const char* what, const char* detail) {
    std::fprintf(stderr, "%s: %s%s%s\n", program, what, detail ? ": " : "", detail ? detail : "");
    std::exit(2);
}

// The peer library at `path`, opened with RTLD_LOCAL and set to one thread.
struct PeerLibrary {
    void* handle;

    PeerLibrary(const char* program, const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) fail(program, "cannot load the BLAS library", dlerror());
        auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(handle, "openblas_set_num_threads"));
        if (!set_threads) fail(program, "the BLAS library has no openblas_set_num_threads", path);
        set_threads(1);
    }

    // The peer's routine `name` as a pointer of type F, or null.
    template <class F>
    F routine(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle, name));
    }

    // The library's path, build, core and thread count, as far as it tells.
    std::string describe(const char* path) const {
        char real[PATH_MAX] = {};
        std::string text = realpath(path, real) ? real : path;
        using GetText = char* (*)();
        if (auto config = routine<GetText>("openblas_get_config")) text += std::string("; ") + config();
        if (auto core = routine<GetText>("openblas_get_corename")) text += std::string("; core ") + core();
        if (auto threads = routine<int (*)()>("openblas_get_num_threads"))
            text += "; threads " + std::to_string(threads());
        return text;
    }
};

// The median of the timings v.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A uniform value in [-1, 1) (both parts for a complex T).
template <class T>
T random_value(std::mt19937_64& g) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    if constexpr (std::is_same_v<T, std::complex<double>>) {
        const double re = u(g);
        return {re, u(g)};
    } else {
        return u(g);
    }
}

}  // namespace bench
