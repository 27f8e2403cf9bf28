// Timing of the general drivers zgesv_/dgesv_ beside the peer LAPACK's
// routines of the same names (OpenBLAS, one thread), on the same random
// matrices in the same run.
//
// Our routines are the ones the program links by name (the shared object
// comes first in the link); the peer's are taken from the dlopen'ed BLAS
// library with dlsym.  Each case reports the best of a few runs, a fresh
// copy of A and B before each, and the largest difference between the two
// solutions relative to the largest solution element.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "include/tarnex/lu.h"

namespace {

using zc = std::complex<double>;
using ZDriver = decltype(&zgesv_);
using DDriver = decltype(&dgesv_);

struct Peer {
    ZDriver zgesv = nullptr;
    DDriver dgesv = nullptr;
};

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "bench_lu: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    std::exit(2);
}

Peer load_peer() {
    void* lib = dlopen(TARNEX_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) fail("cannot load the BLAS library", dlerror());
    using SetThreads = void (*)(int);
    auto set_threads = reinterpret_cast<SetThreads>(dlsym(lib, "openblas_set_num_threads"));
    if (!set_threads) fail("the BLAS library has no openblas_set_num_threads", TARNEX_BLAS_LIBRARY);
    set_threads(1);
    Peer p{reinterpret_cast<ZDriver>(dlsym(lib, "zgesv_")), reinterpret_cast<DDriver>(dlsym(lib, "dgesv_"))};
    if (!p.zgesv || !p.dgesv) fail("the BLAS library carries no zgesv_/dgesv_", TARNEX_BLAS_LIBRARY);
    // Make sure the names this program links are not the peer's.
    if (reinterpret_cast<void*>(&zgesv_) == reinterpret_cast<void*>(p.zgesv) ||
        reinterpret_cast<void*>(&dgesv_) == reinterpret_cast<void*>(p.dgesv))
        fail("zgesv_/dgesv_ resolve to the peer, not to the shared object", nullptr);
    return p;
}

template <class T>
T random_value(std::mt19937_64& g) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    if constexpr (std::is_same_v<T, zc>) {
        const double re = u(g);
        return {re, u(g)};
    } else {
        return u(g);
    }
}

template <class T>
std::vector<T> random_vector(std::size_t size, unsigned seed) {
    std::mt19937_64 g(seed);
    std::vector<T> v(size);
    for (auto& x : v) x = random_value<T>(g);
    return v;
}

// Best wall time of `driver` on fresh copies of a0 and b0; the solution of
// the last run is left in x.
template <class T, class Driver>
double time_driver(Driver driver, int n, int nrhs, const std::vector<T>& a0,
                   const std::vector<T>& b0, std::vector<T>& x) {
    using clock = std::chrono::steady_clock;
    std::vector<T> a(a0.size());
    std::vector<int> ipiv(n);
    double best = 1e300, total = 0;
    for (int rep = 0; rep < 10 && (rep < 2 || total < 1.0); ++rep) {
        a = a0;
        x = b0;
        int info = -1;
        const auto t0 = clock::now();
        driver(&n, &nrhs, a.data(), &n, ipiv.data(), x.data(), &n, &info);
        const double t = std::chrono::duration<double>(clock::now() - t0).count();
        if (info != 0) fail("a driver returned a nonzero info", nullptr);
        best = std::min(best, t);
        total += t;
    }
    return best;
}

template <class T, class Driver>
void run_case(const char* type, int n, int nrhs, Driver ours, Driver peer) {
    const auto a0 = random_vector<T>(std::size_t(n) * n, 1000u + n);
    const auto b0 = random_vector<T>(std::size_t(n) * nrhs, 2000u + n + nrhs);
    std::vector<T> x_ours, x_peer;
    const double t_ours = time_driver(ours, n, nrhs, a0, b0, x_ours);
    const double t_peer = time_driver(peer, n, nrhs, a0, b0, x_peer);
    double diff = 0, xmax = 0;
    for (std::size_t i = 0; i < x_ours.size(); ++i) {
        diff = std::max(diff, std::abs(x_ours[i] - x_peer[i]));
        xmax = std::max(xmax, std::abs(x_peer[i]));
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s n=%d nrhs=%d", type, n, nrhs);
    std::printf("%-26s %12.5f %12.5f %9.2f %12.2e\n", name, t_ours, t_peer, t_ours / t_peer,
                xmax > 0 ? diff / xmax : diff);
    std::fflush(stdout);
}

}  // namespace

int main() {
    const Peer peer = load_peer();
    std::printf("LU drivers against the peer LAPACK (one thread); best of up to 10 runs\n");
    std::printf("%-26s %12s %12s %9s %12s\n", "case", "ours (s)", "peer (s)", "ratio", "rel. diff");
    for (int n : {100, 500, 1000})
        for (int nrhs : {n, 1}) run_case<zc>("zgesv", n, nrhs, &zgesv_, peer.zgesv);
    for (int n : {100, 500, 1000})
        for (int nrhs : {n, 1}) run_case<double>("dgesv", n, nrhs, &dgesv_, peer.dgesv);
    return 0;
}
