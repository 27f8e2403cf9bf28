// Time per call of every instruction-set variant of the three sparse
// products that this processor runs, side by side with the loops SciPy's
// sparse kernels run (written out here: 0-based 32-bit indices, y zeroed
// first, then y(i) += a(k)*x(j) in storage order, one complex multiply-add
// per entry in the plain formula), on one thread.
//
// Matrices of order 10,000 with about 50,000 entries: a random pattern
// (coordinate entries in random order), a 2-D lattice of 100 x 100 sites
// (five-point) and a banded matrix with five diagonals.  For each matrix,
// layout and variant:
//   store   the variant's product over the store, as the exported routine
//   plan    the Python path's native part: the checked copy of the store's
//           positions and indices (sparse/product_plan.h) with the variant's
//           copy, then the product over it
// Each is timed against the reference loop right before it: a round first
// times a fixed chain of dependent adds (the clock probe, in GHz: a loaded
// or down-clocked core shows it), then for each candidate warms the
// reference for `warm` ms and times a batch of its calls, and does the same
// for the candidate.  The table gives the median over rounds
// of the per-round ratio candidate/reference, the minimum time of each, and
// the probe's median and spread.  "bits" says whether the variant's y
// equals the reference loop's bit for bit.
//
// Usage: bench_products [rounds [warm_ms [layout [matrix]]]]   (default 60
// rounds, 2 ms, every layout and matrix; layout: coo, csr or csc).  With 0
// rounds every candidate runs once (for instruction counts under callgrind,
// which runs the variants up to AVX2).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/peer.h"
#include "common/isa.h"
#include "sparse/product_plan.h"
#include "sparse/products.h"

namespace {

using tarnex::Isa;
using Clock = std::chrono::steady_clock;

struct Pair {
    double re, im;
};

// ---------------------------------------------------------------- the peer loops

inline void madd(Pair& y, Pair a, Pair x) {
    const double pr = a.re * x.re - a.im * x.im;
    const double pi = a.re * x.im + a.im * x.re;
    y.re += pr;
    y.im += pi;
}

// A matrix in the three layouts, 0-based, as SciPy holds them.
struct Matrix {
    std::string name;
    int n = 0;
    std::vector<int> row, col;  // coordinate entries
    std::vector<Pair> val;
    std::vector<int> rptr, rind;  // compressed rows
    std::vector<Pair> rval;
    std::vector<int> cptr, cind;  // compressed columns
    std::vector<Pair> cval;
};

void coo_reference(const Matrix& m, const Pair* x, Pair* y) {
    std::memset(y, 0, sizeof(Pair) * m.n);
    const std::size_t nz = m.row.size();
    for (std::size_t k = 0; k < nz; ++k) madd(y[m.row[k]], m.val[k], x[m.col[k]]);
}
void csr_reference(const Matrix& m, const Pair* x, Pair* y) {
    std::memset(y, 0, sizeof(Pair) * m.n);
    for (int i = 0; i < m.n; ++i) {
        Pair sum = y[i];
        for (int k = m.rptr[i]; k < m.rptr[i + 1]; ++k) madd(sum, m.rval[k], x[m.rind[k]]);
        y[i] = sum;
    }
}
void csc_reference(const Matrix& m, const Pair* x, Pair* y) {
    std::memset(y, 0, sizeof(Pair) * m.n);
    for (int j = 0; j < m.n; ++j)
        for (int k = m.cptr[j]; k < m.cptr[j + 1]; ++k) madd(y[m.cind[k]], m.cval[k], x[j]);
}

// ---------------------------------------------------------------- matrices

void compress(const Matrix& m, bool by_row, std::vector<int>& ptr, std::vector<int>& ind,
              std::vector<Pair>& val) {
    const auto& key = by_row ? m.row : m.col;
    const auto& other = by_row ? m.col : m.row;
    ptr.assign(m.n + 1, 0);
    for (int k : key) ++ptr[k + 1];
    for (int i = 0; i < m.n; ++i) ptr[i + 1] += ptr[i];
    std::vector<int> at(ptr.begin(), ptr.end() - 1);
    ind.resize(key.size());
    val.resize(key.size());
    for (std::size_t k = 0; k < key.size(); ++k) {  // stable: entries keep their order
        ind[at[key[k]]] = other[k];
        val[at[key[k]]++] = m.val[k];
    }
}

Matrix finished(Matrix m) {
    compress(m, true, m.rptr, m.rind, m.rval);
    compress(m, false, m.cptr, m.cind, m.cval);
    return m;
}

Pair draw(std::mt19937_64& g) {
    std::normal_distribution<double> nd;
    const double re = nd(g);
    return {re, nd(g)};
}

std::vector<Matrix> matrices(std::mt19937_64& g) {
    std::vector<Matrix> out;
    const int n = 10000;
    {
        Matrix m;
        m.name = "random";
        m.n = n;
        std::uniform_int_distribution<int> index(0, n - 1);
        for (int k = 0; k < 50000; ++k) {
            m.row.push_back(index(g));
            m.col.push_back(index(g));
            m.val.push_back(draw(g));
        }
        out.push_back(finished(m));
    }
    {
        // entries row by row, columns increasing
        Matrix m;
        m.name = "lattice";
        m.n = n;
        const int side = 100;
        for (int i = 0; i < n; ++i) {
            const int r = i / side, c = i % side;
            for (int j : {i - side, i - 1, i, i + 1, i + side}) {
                if (j < 0 || j >= n) continue;
                if ((j == i - 1 && c == 0) || (j == i + 1 && c == side - 1)) continue;
                (void)r;
                m.row.push_back(i);
                m.col.push_back(j);
                m.val.push_back(draw(g));
            }
        }
        out.push_back(finished(m));
    }
    {
        Matrix m;
        m.name = "banded";
        m.n = n;
        for (int i = 0; i < n; ++i)
            for (int j = std::max(i - 2, 0); j <= std::min(i + 2, n - 1); ++j) {
                m.row.push_back(i);
                m.col.push_back(j);
                m.val.push_back(draw(g));
            }
        out.push_back(finished(m));
    }
    return out;
}

// Puts m into the store in `layout`, 1-based.
void load(const Matrix& m, tarnex::sparse::Layout layout, tarnex_cmat& s) {
    using tarnex::sparse::Layout;
    const std::vector<int>* a = &m.row;
    const std::vector<int>* b = &m.col;
    const std::vector<Pair>* v = &m.val;
    if (layout == Layout::compressed_row) a = &m.rptr, b = &m.rind, v = &m.rval;
    if (layout == Layout::compressed_column) a = &m.cind, b = &m.cptr, v = &m.cval;
    for (std::size_t k = 0; k < a->size(); ++k) s.ia[k] = (*a)[k] + 1;
    for (std::size_t k = 0; k < b->size(); ++k) s.ja[k] = (*b)[k] + 1;
    for (std::size_t k = 0; k < v->size(); ++k) s.a[k] = {(*v)[k].re, (*v)[k].im};
    s.nz = static_cast<int>(m.val.size());
    s.n = m.n;
}

// ---------------------------------------------------------------- timing

// A chain of dependent adds, eight per turn of the loop: its rate is the
// core's clock (one add a cycle), in GHz.
double probe_ghz() {
    constexpr long turns = 25000;
    const auto t0 = Clock::now();
    long v = 0;
    for (long i = 0; i < turns; ++i)
        asm volatile(
            "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
            "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
            : "+r"(v)
            : "r"(i));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return 8.0 * turns / s * 1e-9;
}

// Seconds per call of f over a batch of `calls`, after running it for `warm`.
double timed(const std::function<void()>& f, int calls, double warm) {
    const auto w0 = Clock::now();
    do f();
    while (std::chrono::duration<double>(Clock::now() - w0).count() < warm);
    const auto t0 = Clock::now();
    for (int c = 0; c < calls; ++c) f();
    return std::chrono::duration<double>(Clock::now() - t0).count() / calls;
}

struct Result {
    std::string name;
    double best = 1e300;
    std::vector<double> ratios;
    bool bits = true;
};

}  // namespace

int main(int argc, char** argv) {
    using tarnex::sparse::Layout;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
    const double warm = (argc > 2 ? std::atof(argv[2]) : 2.0) * 1e-3;
    const std::string only = argc > 3 ? argv[3] : "";
    const std::string only_matrix = argc > 4 ? argv[4] : "";
    static const char* fmt[] = {"coo", "csr", "csc"};
    const auto variants =
        tarnex::variants([]<Isa isa> { return tarnex::sparse::product_kernels<isa>; });
    std::mt19937_64 g(1);
    const auto store = std::make_unique<tarnex_cmat>();
    std::printf("%-8s %-4s %-12s %8s %8s %8s %5s\n", "matrix", "fmt", "candidate", "ratio",
                "best us", "ref us", "bits");
    std::vector<double> probes;
    for (const Matrix& m : matrices(g)) {
        if (!only_matrix.empty() && only_matrix != m.name) continue;
        std::vector<Pair> x(m.n), yref(m.n), y(m.n);
        for (Pair& v : x) v = draw(g);
        for (Layout layout : {Layout::coordinate, Layout::compressed_row, Layout::compressed_column}) {
            if (!only.empty() && only != fmt[static_cast<int>(layout)]) continue;
            std::memset(store.get(), 0, sizeof *store);
            load(m, layout, *store);
            const auto ref = [&] {
                if (layout == Layout::coordinate) coo_reference(m, x.data(), yref.data());
                else if (layout == Layout::compressed_row) csr_reference(m, x.data(), yref.data());
                else csc_reference(m, x.data(), yref.data());
            };
            ref();
            const auto* xd = reinterpret_cast<const double*>(x.data());
            auto* yd = reinterpret_cast<double*>(y.data());
            const auto* a = reinterpret_cast<const double*>(store->a);
            std::vector<std::function<void()>> runs;
            std::vector<Result> results;
            for (const auto& v : variants) {
                if (!tarnex::host_runs(v.isa)) continue;
                const tarnex::sparse::ProductKernels k = v.make();
                runs.push_back([k, layout, &store, xd, yd] {
                    const tarnex_cmat& s = *store;
                    if (layout == Layout::coordinate) k.coordinate(s, xd, yd);
                    else if (layout == Layout::compressed_row) k.compressed_row(s, xd, yd);
                    else k.compressed_column(s, xd, yd);
                });
                results.push_back({std::string(v.name) + " store"});
                runs.push_back([k, layout, &store, &m, a, xd, yd] {
                    tarnex::sparse::PlanError e;
                    const tarnex::sparse::Plan* p =
                        tarnex::sparse::plan_product(layout, *store, m.n, m.n, k, e);
                    if (p) tarnex::sparse::run_plan(layout, *p, k, a, xd, yd);
                });
                results.push_back({std::string(v.name) + " plan"});
            }
            for (std::size_t c = 0; c < runs.size(); ++c) {
                std::fill(y.begin(), y.end(), Pair{7, 7});
                runs[c]();
                results[c].bits = std::memcmp(y.data(), yref.data(), sizeof(Pair) * m.n) == 0;
            }
            // calls per batch: about 50 us of the reference
            const double once = rounds > 0 ? timed(ref, 3, 0) : 1.0;
            const int calls = std::max(2, static_cast<int>(5e-5 / std::max(once, 1e-8)));
            double ref_best = 1e300;
            for (int r = 0; r < rounds; ++r) {
                probes.push_back(probe_ghz());
                for (std::size_t c = 0; c < runs.size(); ++c) {
                    const double tr = timed(ref, calls, warm);
                    const double t = timed(runs[c], calls, warm);
                    ref_best = std::min(ref_best, tr);
                    results[c].best = std::min(results[c].best, t);
                    results[c].ratios.push_back(t / tr);
                }
            }
            if (rounds == 0) continue;
            for (const Result& res : results)
                std::printf("%-8s %-4s %-12s %8.3f %8.2f %8.2f %5s\n", m.name.c_str(),
                            fmt[static_cast<int>(layout)], res.name.c_str(),
                            bench::median(res.ratios), res.best * 1e6, ref_best * 1e6,
                            res.bits ? "yes" : "NO");
        }
    }
    if (probes.empty()) return 0;
    std::sort(probes.begin(), probes.end());
    std::printf("clock probe: median %.2f GHz, 10%%..90%% %.2f..%.2f GHz over %zu rounds\n",
                bench::median(probes), probes[probes.size() / 10], probes[probes.size() * 9 / 10],
                probes.size());
    std::printf("(ratio: median over rounds of candidate/reference, both timed warm in the same "
                "round; below 1 is faster)\n");
    return 0;
}
