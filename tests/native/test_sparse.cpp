// The store and the sparse products through the exported symbols, and the
// shared object's list of exported symbols.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tarnex.h"

namespace {

using z = std::complex<double>;

void clear_store() { std::memset(&cmat_, 0, sizeof cmat_); }

void fill(const std::vector<z>& a, const std::vector<int>& ia, const std::vector<int>& ja, int n,
          int nz) {
    clear_store();
    std::copy(a.begin(), a.end(), cmat_.a);
    std::copy(ia.begin(), ia.end(), cmat_.ia);
    std::copy(ja.begin(), ja.end(), cmat_.ja);
    cmat_.n = n;
    cmat_.nz = nz;
}

const std::vector<z> x3{{1, 0}, {0, 1}, {1, 1}};
const std::vector<z> expected3{{3, 3}, {-3, 0}, {5, 2}};

TEST(Store, LayoutAndHandOver) {
    EXPECT_EQ(sizeof cmat_, 1200008u);
    EXPECT_EQ(offsetof(tarnex_cmat, ia), 800000u);
    EXPECT_EQ(offsetof(tarnex_cmat, ja), 1000000u);
    EXPECT_EQ(offsetof(tarnex_cmat, nz), 1200000u);
    EXPECT_EQ(offsetof(tarnex_cmat, n), 1200004u);

    static std::vector<char*> seen;
    static int calls = 0;
    seen.clear();
    calls = 0;
    f2pyinitcmat_([](char* a, char* ia, char* ja, char* nz, char* n) {
        ++calls;
        seen = {a, ia, ja, nz, n};
    });
    EXPECT_EQ(calls, 1);
    char* base = reinterpret_cast<char*>(&cmat_);
    EXPECT_EQ(seen, (std::vector<char*>{base, base + 800000, base + 1000000, base + 1200000,
                                        base + 1200004}));
}

TEST(Products, WorkedExampleInEveryLayout) {
    struct Case {
        const char* name;
        void (*product)(const tarnex_zcomplex*, tarnex_zcomplex*);
        std::vector<z> a;
        std::vector<int> ia, ja;
    };
    const std::vector<Case> cases{
        {"coordinate", zgcoov_, {{1, 1}, {2, 0}, {0, 3}, {-1, 0}, {4, -2}}, {1, 1, 2, 3, 3},
         {1, 3, 2, 1, 3}},
        {"compressed row", zgcrsv_, {{1, 1}, {2, 0}, {0, 3}, {-1, 0}, {4, -2}}, {1, 3, 4, 6},
         {1, 3, 2, 1, 3}},
        {"compressed column", zgccsv_, {{1, 1}, {-1, 0}, {0, 3}, {2, 0}, {4, -2}},
         {1, 3, 2, 1, 3}, {1, 3, 4, 6}},
    };
    for (const auto& c : cases) {
        fill(c.a, c.ia, c.ja, 3, 5);
        std::vector<z> y(3, z{7, 7});
        c.product(x3.data(), y.data());
        EXPECT_EQ(y, expected3) << c.name;
    }
}

TEST(Products, ZeroStoreLeavesYUntouched) {
    clear_store();
    for (auto product : {zgcoov_, zgcrsv_, zgccsv_}) {
        std::vector<z> y(3, z{9, -9});
        product(x3.data(), y.data());
        EXPECT_EQ(y, std::vector<z>(3, z{9, -9}));
    }
}

TEST(Products, CoordinateRowsBeyondNAreAddedOnto) {
    fill({{1, 1}, {2, 0}, {0, 3}, {-1, 0}, {4, -2}}, {1, 1, 2, 3, 3}, {1, 3, 2, 1, 3}, 2, 5);
    std::vector<z> y(3, z{10, 0});
    zgcoov_(x3.data(), y.data());
    EXPECT_EQ(y, (std::vector<z>{{3, 3}, {-3, 0}, {15, 2}}));
}

// The product term is formed in full and then added: no fused multiply-add,
// no recovery of infinities.
TEST(Products, PlainRealFormulaRounding) {
    const double big = 1e308;
    fill({{big, big}}, {1}, {1}, 1, 1);
    std::vector<z> x{{big, big}};
    std::vector<z> y(1);
    zgcoov_(x.data(), y.data());
    EXPECT_TRUE(std::isnan(y[0].real()));  // inf - inf
    EXPECT_TRUE(std::isinf(y[0].imag()));

    // (1 + 2^-30)^2 - 1 rounded once per operation differs from the fused result.
    const double e = 1.0 + std::ldexp(1.0, -30);
    fill({{e, 1.0}}, {1}, {1}, 1, 1);
    x = {{e, 1.0}};
    zgcoov_(x.data(), y.data());
    volatile double p1 = e * e, p2 = 1.0 * 1.0;
    EXPECT_EQ(y[0].real(), p1 - p2);
}

std::set<std::string> exported_symbols() {
    std::set<std::string> names;
    const std::string cmd = std::string("nm -D --defined-only '") + TARNEX_LIBRARY_PATH + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(SharedObject, ExportsExactlyThePublicSymbols) {
    const std::set<std::string> expected{
        "PyInit_tarnex", "cmat_",   "f2py_size", "f2pyinitcmat_", "zgcoov_", "zgcrsv_",
        "zgccsv_",       "zgpadm_", "zgefa_",    "zgesl_",        "dgefa_",  "dgesl_",
        "zgesv_",        "dgesv_",  "zsifa_",    "zsisl_",        "dsifa_",  "dsisl_",
        "zsysv_",        "dsysv_",  "zhifa_",    "zhisl_",        "zhesv_"};
    std::set<std::string> found = exported_symbols();
    found.erase("inittarnex");  // the CPython 2.7 entry point, in builds for that interpreter
    EXPECT_EQ(found, expected);
}

// The library's rounding rests on every multiply and add rounding once: no
// fused multiply-add instruction may appear anywhere in its code, whatever
// the compiler's vectoriser makes of the plain formulas.
TEST(SharedObject, NoFusedMultiplyAddInstructions) {
    const std::string cmd = std::string("objdump -d --no-show-raw-insn '") + TARNEX_LIBRARY_PATH +
                            "' | awk '/^[0-9a-f]+ <.*>:$/ {f = $2} "
                            "/\\tv?f(n)?m(add|sub)(sub|add)?[0-9]+[ps][sd]/ {print f}' | sort -u";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string offenders;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) offenders += line;
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(offenders, "") << "functions with fused multiply-add instructions";
}

// The index copy and checks of the Python path run just before the 128-bit
// product; 512-bit instructions there would lower the clock the product
// then runs at on some processors.  Every target's copy (three functions
// per target) must use no zmm register.
TEST(SharedObject, IndexCopyUsesNo512BitRegisters) {
    const std::string cmd = std::string("objdump -d --no-show-raw-insn '") + TARNEX_LIBRARY_PATH +
                            "' | awk '/^[0-9a-f]+ <.*>:$/ {f = $2; copy = f ~ "
                            "/copy_offsets|nondecreasing/; if (copy) n++} "
                            "copy && /%zmm/ {bad[f] = 1} "
                            "END {print n; for (b in bad) print b}'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) out += line;
    ASSERT_EQ(pclose(p), 0);
    const std::size_t eol = out.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_GE(std::stoi(out.substr(0, eol)), 3) << "the copy functions are not in the object";
    EXPECT_EQ(out.substr(eol + 1), "") << "copy functions with zmm registers";
}

}  // namespace
