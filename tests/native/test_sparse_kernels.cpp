// Every instruction-set variant of the sparse products (the ones this
// processor runs), over the store and over a checked plan, against the
// straightforward loops (tests/reference/sparse_reference.h), bit for bit;
// NaN results may differ only in sign and payload.
//
// The stores straddle the kernels' edges: orders around the row pairs of the
// compressed-row loop, rows of a pair of very different lengths,
// empty rows (whose starts lie anywhere, INT_MIN included), single-entry
// and long rows, repeated entries, starts that decrease, runs of one row in
// the coordinate list; values with signed zeros, infinities and NaNs.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/isa.h"
#include "sparse/product_plan.h"
#include "sparse/products.h"
#include "tests/reference/sparse_reference.h"

namespace {

using tarnex::Isa;
using tarnex::reference::Pair;
using tarnex::sparse::Plan;
using tarnex::sparse::ProductKernels;

constexpr int cap = TARNEX_CMAT_CAPACITY;

// Every target's variant (common/isa_targets.h).
const auto variants = tarnex::variants([]<Isa isa> { return tarnex::sparse::product_kernels<isa>; });
using Variant = decltype(variants)::value_type;

bool same(const Pair& u, const Pair& v) {
    auto one = [](double a, double b) {
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    return one(u.re, v.re) && one(u.im, v.im);
}

using tarnex::sparse::Layout;

// A store and the vectors of one case; the store lives on the heap (1.2 MB).
struct Case {
    std::unique_ptr<tarnex_cmat> s = std::make_unique<tarnex_cmat>();
    std::vector<Pair> x;
    int ylen = 0;
    std::string what;
};

// The plan a Python call would make of a valid store, with offsets of 16
// (`narrow`) or 32 bits.
struct PlanOf {
    std::vector<int> first, last;
    std::vector<std::uint32_t> a, b;
    std::vector<std::uint16_t> a16, b16;
    Plan plan;
    PlanOf(const tarnex_cmat& s, Layout layout, bool narrow)
        : a(cap), b(cap), a16(cap), b16(cap) {
        plan.n = s.n;
        plan.narrow = narrow;
        plan.wide = {a.data(), a.data(), b.data()};
        plan.narrow16 = {a16.data(), a16.data(), b16.data()};
        if (layout == Layout::coordinate) {
            plan.nz = s.nz > 0 ? s.nz : 0;
            for (int k = 0; k < plan.nz; ++k) {
                a[k] = 2u * static_cast<std::uint32_t>(s.ia[k] - 1);
                b[k] = 2u * static_cast<std::uint32_t>(s.ja[k] - 1);
                a16[k] = static_cast<std::uint16_t>(a[k]);
                b16[k] = static_cast<std::uint16_t>(b[k]);
            }
            return;
        }
        const int* starts = layout == Layout::compressed_row ? s.ia : s.ja;
        const int* inner = layout == Layout::compressed_row ? s.ja : s.ia;
        for (int i = 0; i < s.n; ++i) {
            const bool empty = starts[i + 1] <= starts[i];
            first.push_back(empty ? 0 : starts[i]);
            last.push_back(empty ? 0 : starts[i + 1]);
            for (int k = starts[i] - 1; !empty && k < starts[i + 1] - 1; ++k) {
                a[k] = 2u * static_cast<std::uint32_t>(inner[k] - 1);
                a16[k] = static_cast<std::uint16_t>(a[k]);
            }
        }
        plan.begin = first.data();
        plan.end = last.data();
    }
};

void check(const Case& c, Layout layout) {
    const tarnex_cmat& s = *c.s;
    const Pair sentinel{7.0, -7.0};
    std::vector<Pair> want(c.ylen + 2, sentinel);
    switch (layout) {
        case Layout::coordinate:
            tarnex::reference::coordinate(s, c.x.data(), want.data() + 1);
            break;
        case Layout::compressed_row:
            tarnex::reference::compressed_row(s, c.x.data(), want.data() + 1);
            break;
        case Layout::compressed_column:
            tarnex::reference::compressed_column(s, c.x.data(), want.data() + 1);
            break;
    }
    // 16-bit offsets serve vectors of up to narrow_length elements.
    const bool narrow = std::max<std::size_t>(c.x.size(), c.ylen) <=
                        static_cast<std::size_t>(tarnex::sparse::narrow_length);
    const PlanOf wide(s, layout, false), small(s, layout, narrow);
    const auto* x = reinterpret_cast<const double*>(c.x.data());
    const auto* a = reinterpret_cast<const double*>(s.a);
    for (const Variant& v : variants) {
        if (!tarnex::host_runs(v.isa)) continue;
        const ProductKernels k = v.make();
        for (int path = 0; path < 3; ++path) {
            std::vector<Pair> got(c.ylen + 2, sentinel);
            auto* y = reinterpret_cast<double*>(got.data() + 1);
            const PlanOf& plan = path == 2 ? small : wide;
            const tarnex::sparse::LayoutDef& def = tarnex::sparse::layout_def(layout);
            if (path == 0)
                (k.*def.over_store)(s, x, y);
            else
                (k.*def.over_plan)(plan.plan, a, x, y);
            for (int i = 0; i < c.ylen + 2; ++i)
                ASSERT_TRUE(same(got[i], want[i]))
                    << c.what << ", " << v.name
                    << (path == 0 ? " store" : path == 1 ? " plan" : " narrow plan") << ", y("
                    << i << ") = (" << got[i].re << ", " << got[i].im << "), want ("
                    << want[i].re << ", " << want[i].im << ")";
        }
    }
}

// Values: mostly ordinary, some signed zeros, infinities and NaNs.
Pair draw(std::mt19937& g, bool specials) {
    std::uniform_int_distribution<int> pick(0, 19);
    std::normal_distribution<double> nd;
    auto part = [&] {
        if (!specials) return nd(g);
        switch (pick(g)) {
            case 0: return 0.0;
            case 1: return -0.0;
            case 2: return std::numeric_limits<double>::infinity();
            case 3: return -std::numeric_limits<double>::infinity();
            case 4: return std::numeric_limits<double>::quiet_NaN();
            case 5: return 1e300;
            default: return nd(g);
        }
    };
    const double re = part();
    return {re, part()};
}

// Row lengths that stress the groups: lengths 0, 1, short and long, mixed.
int length(std::mt19937& g) {
    std::uniform_int_distribution<int> kind(0, 9), shortl(2, 9), longl(10, 70);
    switch (kind(g)) {
        case 0: case 1: return 0;
        case 2: case 3: return 1;
        case 4: return longl(g);
        default: return shortl(g);
    }
}

// A compressed store (rows, or columns when `column`) of order n with
// x and y of length n; `gaps` leaves unused positions and puts empty rows'
// starts anywhere, `decreasing` lays the rows out of position order.
Case compressed_case(std::mt19937& g, int n, bool column, bool gaps, bool decreasing,
                     bool specials) {
    Case c;
    tarnex_cmat& s = *c.s;
    std::memset(&s, 0, sizeof s);
    int* starts = column ? s.ja : s.ia;
    int* inner = column ? s.ia : s.ja;
    std::uniform_int_distribution<int> index(1, std::max(n, 1));
    std::vector<int> lengths(n);
    for (int& l : lengths) l = length(g);
    int pos = 1 + (gaps ? 3 : 0);
    std::vector<int> begin(n), end(n);
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = decreasing ? n - 1 - i : i;
    for (int i : order) {
        begin[i] = pos;
        end[i] = pos + lengths[i];
        pos = end[i] + (gaps && i % 3 == 0 ? 2 : 0);
    }
    // Monotone starts: each row ends where the next begins.  Otherwise each
    // row's own start, and the next start serves as its end only when they
    // are in order; rows that would then be ill-formed are made empty.
    for (int i = 0; i < n; ++i) starts[i] = begin[i];
    starts[n] = n > 0 ? end[n - 1] : 1;
    for (int i = 0; i < n; ++i) {
        const int e = starts[i + 1];
        if (e <= starts[i] || e - 1 > cap) continue;
        for (int k = starts[i]; k < e; ++k) inner[k - 1] = index(g);
    }
    // An empty first or last row may start, or end, anywhere.
    if (gaps && n > 0 && starts[1] <= starts[0]) starts[0] = INT_MAX;
    if (gaps && n > 0 && starts[n] <= starts[n - 1]) starts[n] = INT_MIN;
    // Entries of rows the layout does not form, and unused positions, are
    // left with index 0 (never read).
    for (int k = 0; k < pos && k < cap; ++k) s.a[k] = {draw(g, specials).re, draw(g, specials).im};
    s.n = n;
    s.nz = 12345;  // stale: not read by the compressed layouts
    c.x.resize(std::max(n, 1));
    for (Pair& v : c.x) v = draw(g, specials);
    c.ylen = n;
    return c;
}

// A coordinate store: `runs` puts entries of one row one after another
// (rows in order, some repeated), otherwise rows are random; y may be longer
// than n (rows beyond n add onto what y holds).
Case coordinate_case(std::mt19937& g, int n, int nz, bool runs, bool specials) {
    Case c;
    tarnex_cmat& s = *c.s;
    std::memset(&s, 0, sizeof s);
    const int len = std::max(n, 1) + 3;
    std::uniform_int_distribution<int> index(1, len), run(0, 6);
    int row = 1, left = run(g);
    for (int k = 0; k < nz; ++k) {
        if (runs) {
            while (left == 0) row = index(g), left = run(g);
            --left;
            s.ia[k] = row;
        } else {
            s.ia[k] = index(g);
        }
        s.ja[k] = index(g);
        const Pair v = draw(g, specials);
        s.a[k] = {v.re, v.im};
    }
    s.n = n;
    s.nz = nz;
    c.x.resize(len);
    for (Pair& v : c.x) v = draw(g, specials);
    c.ylen = len;
    return c;
}

TEST(SparseKernels, CompressedLayoutsAroundEveryEdge) {
    std::mt19937 g(2024);
    for (int n = 0; n <= 13; ++n)
        for (int variant = 0; variant < 8; ++variant)
            for (int column = 0; column < 2; ++column) {
                const bool gaps = variant & 1, decreasing = variant & 2, specials = variant & 4;
                Case c = compressed_case(g, n, column, gaps, decreasing, specials);
                c.what = "n = " + std::to_string(n) + (column ? " columns" : " rows") +
                         (gaps ? ", gaps" : "") + (decreasing ? ", decreasing" : "") +
                         (specials ? ", specials" : "");
                check(c, column ? Layout::compressed_column : Layout::compressed_row);
            }
}

TEST(SparseKernels, CompressedLayoutsRandomOrders) {
    std::mt19937 g(7);
    std::uniform_int_distribution<int> order(14, 300);
    for (int round = 0; round < 60; ++round) {
        const int n = order(g);
        for (int column = 0; column < 2; ++column) {
            Case c = compressed_case(g, n, column, round % 2, round % 3 == 0, round % 4 == 0);
            c.what = "round " + std::to_string(round) + ", n = " + std::to_string(n);
            check(c, column ? Layout::compressed_column : Layout::compressed_row);
        }
    }
}

TEST(SparseKernels, CoordinateRunsRandomAndBeyondN) {
    std::mt19937 g(11);
    for (int n = -1; n <= 9; ++n)
        for (int nz : {0, 1, 2, 5, 17, 64})
            for (int variant = 0; variant < 4; ++variant) {
                Case c = coordinate_case(g, n, nz, variant & 1, variant & 2);
                c.what = "n = " + std::to_string(n) + ", nz = " + std::to_string(nz) +
                         (variant & 1 ? ", runs" : ", random rows");
                check(c, Layout::coordinate);
            }
}

TEST(SparseKernels, FullStore) {
    // every position used, rows of the last group ending at the store's end
    std::mt19937 g(3);
    for (int column = 0; column < 2; ++column) {
        Case c;
        tarnex_cmat& s = *c.s;
        const int n = 4999;
        int* starts = column ? s.ja : s.ia;
        int* inner = column ? s.ia : s.ja;
        for (int i = 0; i <= n; ++i) starts[i] = 1 + static_cast<int>(std::int64_t{cap} * i / n);
        std::uniform_int_distribution<int> index(1, n);
        for (int k = 0; k < cap; ++k) {
            inner[k] = index(g);
            const Pair v = draw(g, false);
            s.a[k] = {v.re, v.im};
        }
        s.n = n;
        c.x.resize(n);
        for (Pair& v : c.x) v = draw(g, false);
        c.ylen = n;
        c.what = column ? "full store, columns" : "full store, rows";
        check(c, column ? Layout::compressed_column : Layout::compressed_row);
    }
    Case c = coordinate_case(g, 20000, cap, true, false);
    c.what = "full store, coordinate";
    check(c, Layout::coordinate);
}

TEST(SparseKernels, IndexCopyChecksEveryLane) {
    // copy_offsets refuses exactly the indices outside 1..length, wherever
    // they stand in a vector or its tail; nondecreasing finds every descent.
    for (const Variant& v : variants) {
        if (!tarnex::host_runs(v.isa)) continue;
        const ProductKernels k = v.make();
        for (int count : {0, 1, 3, 4, 5, 8, 15, 16, 17, 33, 64, 70}) {
            std::vector<int> index(count + 1);
            for (int i = 0; i <= count; ++i) index[i] = 1 + i % 5;
            std::vector<std::uint32_t> out(count + 1);
            std::vector<std::uint16_t> out16(count + 1);
            ASSERT_TRUE(k.copy_offsets(index.data(), count, 5, out.data())) << v.name;
            ASSERT_TRUE(k.copy_offsets16(index.data(), count, 5, out16.data())) << v.name;
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(out[i], 2u * (index[i] - 1)) << v.name;
                ASSERT_EQ(out16[i], 2u * (index[i] - 1)) << v.name;
            }
            for (int at = 0; at < count; ++at)
                for (int bad : {0, -1, 6, INT_MIN, INT_MAX, 32769, 65537}) {
                    std::vector<int> w = index;
                    w[at] = bad;
                    EXPECT_FALSE(k.copy_offsets(w.data(), count, 5, out.data()))
                        << v.name << " count " << count << " at " << at << " value " << bad;
                    EXPECT_FALSE(k.copy_offsets16(w.data(), count, 5, out16.data()))
                        << v.name << " count " << count << " at " << at << " value " << bad;
                }
            std::vector<int> up(count + 1);
            for (int i = 0; i <= count; ++i) up[i] = i / 2;
            EXPECT_TRUE(k.nondecreasing(up.data(), count)) << v.name;
            for (int at = 1; at <= count; ++at) {
                std::vector<int> w = up;
                w[at] = w[at - 1] - 1;
                EXPECT_FALSE(k.nondecreasing(w.data(), count)) << v.name << " at " << at;
            }
        }
        // nothing to copy into an empty vector is no fault; anything is
        for (int count : {0, 1, 8, 9, 16, 17}) {
            const std::vector<int> ones(count + 1, 1);
            std::vector<std::uint32_t> o(count + 1);
            std::vector<std::uint16_t> o16(count + 1);
            EXPECT_EQ(k.copy_offsets(ones.data(), count, 0, o.data()), count == 0) << v.name;
            EXPECT_EQ(k.copy_offsets16(ones.data(), count, 0, o16.data()), count == 0) << v.name;
        }
        // offsets across the whole 16-bit range, in the vectors and the tail
        const std::vector<int> wide16{1,     2,     16383, 16384, 16385, 16386, 32767, 32768,
                                      32768, 24576, 8193,  8192,  3,     32766, 16385, 1,
                                      32768, 16384, 2};
        std::vector<std::uint16_t> o16(wide16.size());
        EXPECT_TRUE(k.copy_offsets16(wide16.data(), static_cast<int>(wide16.size()), 32768,
                                     o16.data()))
            << v.name;
        for (std::size_t i = 0; i < wide16.size(); ++i)
            EXPECT_EQ(o16[i], 2u * (wide16[i] - 1)) << v.name << " at " << i;
        // lengths beyond 2^31 accept every positive index in 32 bits
        const int top[2] = {INT_MAX, 1};
        std::uint32_t out[2];
        EXPECT_TRUE(k.copy_offsets(top, 2, std::int64_t{1} << 40, out)) << v.name;
        EXPECT_EQ(out[0], 2u * (static_cast<std::uint32_t>(INT_MAX) - 1u));
    }
}

}  // namespace
