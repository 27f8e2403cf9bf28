// The store's own product loops: the compressed-column scatter and the
// coordinate loop (the compressed-row loop is shared with the native
// operators, common/row_loops.isa.h).  Included only by per-target sources
// (`*.isa.cpp`, see common/isa.h): everything here sits in an anonymous
// namespace, so no target's copy can stand in for another's.
//
// Besides the Lines and Values of common/row_loops.isa.h, the coordinate
// loop reads its entries through
//   Entries  row(k), col(k): offsets in doubles into y and into x of entry k
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/row_loops.isa.h"

namespace tarnex::sparse {

namespace {

using row_loops::ComplexValues;
using row_loops::compressed_row;
using row_loops::load;
using row_loops::store;
using row_loops::swapped;
using row_loops::v2;

// ---------------------------------------------------------------- compressed column

// y = A*x column by column.
//   L   in   the columns, and the offset in doubles of y for each position
//   n   in   number of columns; y untouched when n <= 0
//   A   in   the values
//   x   in   x(1..n), each read once
//   y   out  cleared over 1..n, then y(ia(k)) += a(k)*x(j), j = 1..n and k
//            increasing within a column
// Time O(n + entries read).
template <class Lines, class Values>
void compressed_column(const Lines& L, std::int64_t n, const Values& A, const double* x,
                       double* y) {
    if (n <= 0) return;
    std::memset(y, 0, sizeof(double) * 2 * static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const v2 xj = load(x + 2 * j);
        const v2 xs = swapped(xj);
        const std::int64_t end = L.end(j);
        // Unrolled, the scatter spends less on the loop (measured: about a
        // tenth less time, bench/bench_products.cpp layout csc beside a build
        // without the pragma); the entries still go in order.
#pragma GCC unroll 4
        for (std::int64_t k = L.begin(j); k < end; ++k) {
            double* yk = y + L.offset(k);
            store(yk, _mm_add_pd(load(yk), A.times(k, xj, xs)));
        }
    }
}

// ---------------------------------------------------------------- coordinate

// y = A*x from entries in any order.
//   E   in   offsets in doubles of y (row) and of x (column) of entry k
//   n   in   y(1..n) cleared first when n > 0
//   nz  in   number of entries; none added when nz <= 0
//   A   in   the values
//   x, y     y(ia(k)) += a(k)*x(ja(k)) for k = 1..nz in increasing k
// A run of consecutive entries of the same row is summed in a register and
// stored when the row changes: y_r + p1 + p2 ... rounds exactly as the
// element-by-element updates do.  Time O(n + nz).
template <class Entries, class Values>
void coordinate(const Entries& E, std::int64_t n, std::int64_t nz, const Values& A,
                const double* x, double* y) {
    if (n > 0) std::memset(y, 0, sizeof(double) * 2 * static_cast<std::size_t>(n));
    if (nz <= 0) return;
    std::int64_t row = E.row(0);
    v2 sum = load(y + row);
    for (std::int64_t k = 0; k < nz; ++k) {
        const std::int64_t r = E.row(k);
        if (r != row) {
            store(y + row, sum);
            row = r;
            sum = load(y + row);
        }
        const v2 xk = load(x + E.col(k));
        sum = _mm_add_pd(sum, A.times(k, xk, swapped(xk)));
    }
    store(y + row, sum);
}

}  // namespace

}  // namespace tarnex::sparse
