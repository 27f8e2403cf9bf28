// Timing of the indefinite drivers dsysv_/zsysv_/zhesv_ beside the peer
// LAPACK's routines of the same names (OpenBLAS, one thread), on the same
// random matrices in the same run, with n right-hand sides.
//
// Our routines are the ones the program links by name (the shared object
// comes first in the link); the peer's are taken from the dlopen'ed BLAS
// library with dlsym.  The peer gets its optimal workspace from a query
// (lwork = -1) made before timing.  Each run times ours and then the peer
// on fresh copies of A and B; a case reports the median of our times, of the
// peer's times and of the per-run ratios.  The last column says whether our
// factorisation, pivots and solutions have the same bits as the
// straightforward loops of tests/reference/indefinite_reference.h.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <type_traits>
#include <vector>

#include "bench/peer.h"
#include "tarnex/indefinite.h"
#include "tests/reference/indefinite_reference.h"
#include "tests/support.h"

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
    bench::fail("bench_indefinite", what, detail);
}

Peer load_peer() {
    const bench::PeerLibrary lib("bench_indefinite", TARNEX_BLAS_LIBRARY);
    const Peer p{lib.routine<DDriver>("dsysv_"), lib.routine<ZDriver>("zsysv_"),
                 lib.routine<ZDriver>("zhesv_")};
    if (!p.dsysv || !p.zsysv || !p.zhesv)
        fail("the BLAS library carries no dsysv_/zsysv_/zhesv_", TARNEX_BLAS_LIBRARY);
    // Make sure the names this program links are not the peer's.
    if (reinterpret_cast<void*>(&dsysv_) == reinterpret_cast<void*>(p.dsysv) ||
        reinterpret_cast<void*>(&zsysv_) == reinterpret_cast<void*>(p.zsysv) ||
        reinterpret_cast<void*>(&zhesv_) == reinterpret_cast<void*>(p.zhesv))
        fail("dsysv_/zsysv_/zhesv_ resolve to the peer, not to the shared object", nullptr);
    return p;
}

using bench::median;
using bench::random_value;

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

// Wall time of one call of `driver` on fresh copies of a0 and b0 (lwork and
// work as given); the factorisation, pivots and solution are left in a,
// ipiv and x.
template <class T, class Driver>
double time_driver(Driver driver, int n, const std::vector<T>& a0, const std::vector<T>& b0,
                   std::vector<T>& work, int lwork, std::vector<T>& a, std::vector<int>& ipiv,
                   std::vector<T>& x) {
    using clock = std::chrono::steady_clock;
    const int nrhs = n;
    a = a0;
    x = b0;
    ipiv.assign(n, 0);
    int info = -1;
    const auto t0 = clock::now();
    driver("U", &n, &nrhs, a.data(), &n, ipiv.data(), x.data(), &n, work.data(), &lwork, &info, 1);
    const double t = std::chrono::duration<double>(clock::now() - t0).count();
    if (info != 0) fail("a driver returned a nonzero info", nullptr);
    return t;
}

using support::same_bits;

// Our result against the reference loops on the same input.
template <class T>
bool matches_reference(int n, bool hermitian, const std::vector<T>& a0, const std::vector<T>& b0,
                       const std::vector<T>& a, const std::vector<int>& ipiv,
                       const std::vector<T>& x) {
    std::vector<T> ra = a0, rb = b0;
    std::vector<int> rpiv(n);
    int info = 0;
    if constexpr (std::is_same_v<T, zc>) {
        auto* pa = reinterpret_cast<tarnex::zcomplex*>(ra.data());
        auto* pb = reinterpret_cast<tarnex::zcomplex*>(rb.data());
        info = hermitian ? tarnex::reference::drive<tarnex::zcomplex, true>(n, n, pa, n, rpiv.data(), pb, n)
                         : tarnex::reference::drive<tarnex::zcomplex, false>(n, n, pa, n, rpiv.data(), pb, n);
    } else {
        info = tarnex::reference::drive<double, false>(n, n, ra.data(), n, rpiv.data(), rb.data(), n);
    }
    return info == 0 && rpiv == ipiv && same_bits(ra, a) && same_bits(rb, x);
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
    std::vector<T> work(lwork), no_work;  // ours needs no workspace

    const int runs = n <= 100 ? 21 : n <= 500 ? 9 : 5;
    std::vector<double> t_ours, t_peer, ratio;
    std::vector<T> a_ours, x_ours, a_peer, x_peer;
    std::vector<int> ipiv_ours, ipiv_peer;
    for (int run = 0; run < runs; ++run) {
        t_ours.push_back(time_driver(ours, n, a0, b0, no_work, 1, a_ours, ipiv_ours, x_ours));
        t_peer.push_back(time_driver(peer, n, a0, b0, work, lwork, a_peer, ipiv_peer, x_peer));
        ratio.push_back(t_ours.back() / t_peer.back());
    }
    const bool bits = matches_reference(n, hermitian, a0, b0, a_ours, ipiv_ours, x_ours);
    char label[64];
    std::snprintf(label, sizeof label, "%s n=%d nrhs=%d", name, n, n);
    std::printf("%-26s %12.5f %12.5f %9.2f %10s\n", label, median(t_ours), median(t_peer),
                median(ratio), bits ? "yes" : "NO");
    std::fflush(stdout);
}

}  // namespace

int main() {
    const Peer peer = load_peer();
    std::printf("Indefinite drivers against the peer LAPACK (one thread); medians over the runs\n");
    std::printf("%-26s %12s %12s %9s %10s\n", "case", "ours (s)", "peer (s)", "ratio", "same bits");
    for (int n : {100, 500, 1000}) run_case<double>("dsysv", n, false, &dsysv_, peer.dsysv);
    for (int n : {100, 500, 1000}) run_case<zc>("zsysv", n, false, &zsysv_, peer.zsysv);
    for (int n : {100, 500, 1000}) run_case<zc>("zhesv", n, true, &zhesv_, peer.zhesv);
    return 0;
}
