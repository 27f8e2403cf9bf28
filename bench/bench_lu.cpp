// Timing of the general drivers zgesv_/dgesv_ beside the peer LAPACK's
// routines of the same names (OpenBLAS on one thread), on the same random
// matrices in the same run, and a check of our bits against the
// column-at-a-time loops (tests/reference/lu_reference.h).
//
// Our routines are the ones the program links by name (the shared object
// comes first in the link); the peer's are taken from the dlopen'ed BLAS
// library with dlsym.  Each case runs several rounds; a round times our
// driver and the peer's on fresh copies of A and B, in alternating order.
// The table gives the median of our times, the median of the peer's and the
// median of the per-round ratios ours/peer.  "bits" says whether our
// factorisation, pivots and solutions are bit for bit those of the reference
// loops (factor, then one column at a time).
//
// Usage: bench_lu [n ...]   (default 30 100 300 500 1000; each n is run with
// nrhs = n and nrhs = 1, double complex and double).
#include <dlfcn.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/peer.h"
#include "tarnex/lu.h"
#include "tests/reference/lu_reference.h"
#include "tests/support.h"

namespace {

using zc = std::complex<double>;
using ZDriver = decltype(&zgesv_);
using DDriver = decltype(&dgesv_);

struct Peer {
    ZDriver zgesv = nullptr;
    DDriver dgesv = nullptr;
    std::string config;  // what the BLAS library says it is
};

[[noreturn]] void fail(const char* what, const char* detail) { bench::fail("bench_lu", what, detail); }

Peer load_peer() {
    const bench::PeerLibrary lib("bench_lu", TARNEX_BLAS_LIBRARY);
    Peer p{lib.routine<ZDriver>("zgesv_"), lib.routine<DDriver>("dgesv_"), ""};
    if (!p.zgesv || !p.dgesv) fail("the BLAS library carries no zgesv_/dgesv_", TARNEX_BLAS_LIBRARY);
    // Make sure the names this program links are not the peer's.
    if (reinterpret_cast<void*>(&zgesv_) == reinterpret_cast<void*>(p.zgesv) ||
        reinterpret_cast<void*>(&dgesv_) == reinterpret_cast<void*>(p.dgesv))
        fail("zgesv_/dgesv_ resolve to the peer, not to the shared object", nullptr);
    p.config = lib.describe(TARNEX_BLAS_LIBRARY);
    return p;
}

using bench::median;
using bench::random_value;

template <class T>
std::vector<T> random_vector(std::size_t size, unsigned seed) {
    std::mt19937_64 g(seed);
    std::vector<T> v(size);
    for (auto& x : v) x = random_value<T>(g);
    return v;
}

using support::same_bits;

// The reference loops work on the library's element type.
template <class T>
auto* as_internal(T* p) {
    if constexpr (std::is_same_v<T, zc>)
        return reinterpret_cast<tarnex::zcomplex*>(p);
    else
        return p;
}

// One run of `driver` on fresh copies of a0 and b0; wall time in seconds.
// The results stay in a, ipiv, x.
template <class T, class Driver>
double run_once(Driver driver, int n, int nrhs, const std::vector<T>& a0, const std::vector<T>& b0,
                std::vector<T>& a, std::vector<int>& ipiv, std::vector<T>& x) {
    using clock = std::chrono::steady_clock;
    a = a0;
    x = b0;
    ipiv.assign(n, 0);
    int info = -1;
    const auto t0 = clock::now();
    driver(&n, &nrhs, a.data(), &n, ipiv.data(), x.data(), &n, &info);
    const double t = std::chrono::duration<double>(clock::now() - t0).count();
    if (info != 0) fail("a driver returned a nonzero info", nullptr);
    return t;
}

template <class T, class Driver>
void run_case(const char* type, int n, int nrhs, Driver ours, Driver peer) {
    const auto a0 = random_vector<T>(std::size_t(n) * n, 1000u + n);
    const auto b0 = random_vector<T>(std::size_t(n) * nrhs, 2000u + n + nrhs);

    // Reference: factor, then one column at a time.
    auto ra = a0, rb = b0;
    std::vector<int> ripiv(n);
    if (tarnex::reference::gesv(n, nrhs, as_internal(ra.data()), n, ripiv.data(), as_internal(rb.data()), n) != 0)
        fail("the reference met a zero pivot", nullptr);

    std::vector<T> a, x, pa, px;
    std::vector<int> ipiv, pipiv;
    std::vector<double> t_ours, t_peer, ratio;
    double total = 0;
    bool bits = true;
    for (int round = 0; round < 41 && (round < 5 || total < 1.0); ++round) {
        double to, tp;
        if (round % 2 == 0) {
            to = run_once(ours, n, nrhs, a0, b0, a, ipiv, x);
            tp = run_once(peer, n, nrhs, a0, b0, pa, pipiv, px);
        } else {
            tp = run_once(peer, n, nrhs, a0, b0, pa, pipiv, px);
            to = run_once(ours, n, nrhs, a0, b0, a, ipiv, x);
        }
        bits = bits && same_bits(a, ra) && ipiv == ripiv && same_bits(x, rb);
        t_ours.push_back(to);
        t_peer.push_back(tp);
        ratio.push_back(to / tp);
        total += to + tp;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s n=%d nrhs=%d", type, n, nrhs);
    std::printf("%-24s %12.3f %12.3f %8.2f %6s %7zu\n", name, 1e3 * median(t_ours), 1e3 * median(t_peer),
                median(ratio), bits ? "yes" : "NO", ratio.size());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {30, 100, 300, 500, 1000};
    const Peer peer = load_peer();
    std::printf("LU drivers: ours beside the peer LAPACK (%s)\n", peer.config.c_str());
    std::printf("times: medians over the rounds (ms); ratio: median of ours/peer per round;\n"
                "bits: ours equal to the column-at-a-time reference, factorisation, pivots and solutions\n\n");
    std::printf("%-24s %12s %12s %8s %6s %7s\n", "case", "ours (ms)", "peer (ms)", "ratio", "bits", "rounds");
    for (int n : sizes)
        for (int nrhs : {n, 1}) run_case<zc>("zgesv", n, nrhs, &zgesv_, peer.zgesv);
    for (int n : sizes)
        for (int nrhs : {n, 1}) run_case<double>("dgesv", n, nrhs, &dgesv_, peer.dgesv);
    return 0;
}
