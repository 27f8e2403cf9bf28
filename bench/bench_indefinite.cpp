// Timing of the indefinite drivers dsysv_/zsysv_/zhesv_ beside the peer
// LAPACK's routines of the same names (OpenBLAS, one thread), on the same
// random matrices in the same run, with n right-hand sides.
//
// Our routines are the ones the program links by name (the shared object
// comes first in the link); the peer's are taken from the dlopen'ed BLAS
// library with dlsym.  The peer gets its optimal workspace from a query
// (lwork = -1) made before timing.  Each case reports the best of a few
// runs, with fresh copies of A and B before each, and the largest difference
// between the two solutions relative to the largest solution element.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <type_traits>
#include <vector>

#include "include/tarnex/indefinite.h"

namespace {

using zc = std::complex<double>;
using DDriver = decltype(&dsysv_);
using ZDriver = decltype(&zsysv_);

struct Peer {
    DDriver dsysv = nullptr;
    ZDriver zsysv = nullptr;
    ZDriver zhesv = nullptr;
};

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "bench_indefinite: %s%s%s\n", what, detail ? ": " : "",
                 detail ? detail : "");
    std::exit(2);
}

Peer load_peer() {
    void* lib = dlopen(TARNEX_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) fail("cannot load the BLAS library", dlerror());
    using SetThreads = void (*)(int);
    auto set_threads = reinterpret_cast<SetThreads>(dlsym(lib, "openblas_set_num_threads"));
    if (!set_threads) fail("the BLAS library has no openblas_set_num_threads", TARNEX_BLAS_LIBRARY);
    set_threads(1);
    const Peer p{reinterpret_cast<DDriver>(dlsym(lib, "dsysv_")),
                 reinterpret_cast<ZDriver>(dlsym(lib, "zsysv_")),
                 reinterpret_cast<ZDriver>(dlsym(lib, "zhesv_"))};
    if (!p.dsysv || !p.zsysv || !p.zhesv)
        fail("the BLAS library carries no dsysv_/zsysv_/zhesv_", TARNEX_BLAS_LIBRARY);
    // Make sure the names this program links are not the peer's.
    if (reinterpret_cast<void*>(&dsysv_) == reinterpret_cast<void*>(p.dsysv) ||
        reinterpret_cast<void*>(&zsysv_) == reinterpret_cast<void*>(p.zsysv) ||
        reinterpret_cast<void*>(&zhesv_) == reinterpret_cast<void*>(p.zhesv))
        fail("dsysv_/zsysv_/zhesv_ resolve to the peer, not to the shared object", nullptr);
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

// Random n x n matrix (leading dimension n); both drivers read only its upper
// triangle.  A Hermitian matrix gets a real diagonal, which is what the peer
// assumes.
template <class T>
std::vector<T> random_matrix(int n, bool hermitian, unsigned seed) {
    std::mt19937_64 g(seed);
    std::vector<T> a(std::size_t(n) * n);
    for (auto& x : a) x = random_value<T>(g);
    if constexpr (std::is_same_v<T, zc>)
        if (hermitian)
            for (int j = 0; j < n; ++j) a[j + std::size_t(j) * n].imag(0.0);
    return a;
}

// Best wall time of `driver` on fresh copies of a0 and b0 (lwork and work as
// given); the solution of the last run is left in x.
template <class T, class Driver>
double time_driver(Driver driver, int n, const std::vector<T>& a0, const std::vector<T>& b0,
                   std::vector<T>& work, int lwork, std::vector<T>& x) {
    using clock = std::chrono::steady_clock;
    const int nrhs = n;
    std::vector<T> a(a0.size());
    std::vector<int> ipiv(n);
    double best = 1e300, total = 0;
    for (int rep = 0; rep < 10 && (rep < 2 || total < 1.0); ++rep) {
        a = a0;
        x = b0;
        int info = -1;
        const auto t0 = clock::now();
        driver("U", &n, &nrhs, a.data(), &n, ipiv.data(), x.data(), &n, work.data(), &lwork, &info,
               1);
        const double t = std::chrono::duration<double>(clock::now() - t0).count();
        if (info != 0) fail("a driver returned a nonzero info", nullptr);
        best = std::min(best, t);
        total += t;
    }
    return best;
}

template <class T, class Driver>
void run_case(const char* name, int n, bool hermitian, Driver ours, Driver peer) {
    const auto a0 = random_matrix<T>(n, hermitian, 1000u + n);
    std::mt19937_64 g(2000u + n);
    std::vector<T> b0(std::size_t(n) * n);
    for (auto& x : b0) x = random_value<T>(g);

    // The peer's workspace query.
    std::vector<T> query(1), a = a0, b = b0;
    std::vector<int> ipiv(n);
    int lwork = -1, info = -1;
    peer("U", &n, &n, a.data(), &n, ipiv.data(), b.data(), &n, query.data(), &lwork, &info, 1);
    if (info != 0) fail("the peer's workspace query failed", name);
    lwork = std::max(1, static_cast<int>(std::real(query[0])));
    std::vector<T> work(lwork), no_work;  // ours never reads or writes work

    std::vector<T> x_ours, x_peer;
    const double t_ours = time_driver(ours, n, a0, b0, no_work, -1, x_ours);
    const double t_peer = time_driver(peer, n, a0, b0, work, lwork, x_peer);
    double diff = 0, xmax = 0;
    for (std::size_t i = 0; i < x_ours.size(); ++i) {
        diff = std::max(diff, std::abs(x_ours[i] - x_peer[i]));
        xmax = std::max(xmax, std::abs(x_peer[i]));
    }
    char label[64];
    std::snprintf(label, sizeof label, "%s n=%d nrhs=%d", name, n, n);
    std::printf("%-26s %12.5f %12.5f %9.2f %12.2e\n", label, t_ours, t_peer, t_ours / t_peer,
                xmax > 0 ? diff / xmax : diff);
    std::fflush(stdout);
}

}  // namespace

int main() {
    const Peer peer = load_peer();
    std::printf("Indefinite drivers against the peer LAPACK (one thread); best of up to 10 runs\n");
    std::printf("%-26s %12s %12s %9s %12s\n", "case", "ours (s)", "peer (s)", "ratio", "rel. diff");
    for (int n : {100, 500, 1000}) run_case<double>("dsysv", n, false, &dsysv_, peer.dsysv);
    for (int n : {100, 500, 1000}) run_case<zc>("zsysv", n, false, &zsysv_, peer.zsysv);
    for (int n : {100, 500, 1000}) run_case<zc>("zhesv", n, true, &zhesv_, peer.zhesv);
    return 0;
}
