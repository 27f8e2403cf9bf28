// The sparse matrix store and the three products y = A*x over it.
//
// Every contribution is y_e <- y_e + a(k)*x_f in the plain real formula
// (zmuladd), added in the order the layout fixes.  The products make one
// pass over n and the stored entries, allocate nothing and check nothing:
// the caller keeps the store consistent with the layout it reads.  (The
// Python wrappers validate the store before they call these.)
#include <cstdint>

#include "sparse/store.h"

using tarnex::zcomplex;
using tarnex::zmuladd;

extern "C" {

__attribute__((visibility("default"))) tarnex::sparse::Store cmat_{};

// Coordinate layout.
//   n      in   y(1..n) is cleared first when n > 0
//   nz     in   number of entries; none added when nz <= 0
//   a(k), ia(k), ja(k), k = 1..nz   value, row, column of entry k
//   x      in   read at ja(k)
//   y      out  cleared over 1..n, then y(ia(k)) += a(k)*x(ja(k)) for k = 1..nz
// Time O(n + nz).
__attribute__((visibility("default"))) void zgcoov_(const zcomplex* x, zcomplex* y) {
    const auto& s = cmat_;
    for (int i = 0; i < s.n; ++i) y[i] = {0.0, 0.0};
    for (int k = 0; k < s.nz; ++k) zmuladd(y[s.ia[k] - 1], s.a[k], x[s.ja[k] - 1]);
}

// Compressed-row layout.
//   n      in   number of rows; nothing happens when n <= 0
//   ia(1..n+1)  in   row i occupies positions ia(i) .. ia(i+1)-1 of a and ja
//   ja(k), a(k) in   column and value at position k
//   x      in   read at ja(k)
//   y      out  y(i) = sum over row i of a(k)*x(ja(k)), in increasing k; only y(1..n) written
// Time O(n + entries read).  The sum is kept in a register and y(i) stored
// when its row is done, so the products of a row do not wait on memory.
__attribute__((visibility("default"))) void zgcrsv_(const zcomplex* x, zcomplex* y) {
    const auto& s = cmat_;
    for (int i = 0; i < s.n; ++i) {
        // Positions in 64 bits: an empty row may start anywhere, INT_MIN included.
        zcomplex sum{0.0, 0.0};
        const std::int64_t end = std::int64_t{s.ia[i + 1]} - 1;
        for (std::int64_t k = std::int64_t{s.ia[i]} - 1; k < end; ++k)
            zmuladd(sum, s.a[k], x[s.ja[k] - 1]);
        y[i] = sum;
    }
}

// Compressed-column layout.
//   n      in   number of columns; y untouched when n <= 0
//   ja(1..n+1)  in   column j occupies positions ja(j) .. ja(j+1)-1 of a and ia
//   ia(k), a(k) in   row and value at position k
//   x      in   x(1..n), each read once
//   y      out  cleared over 1..n, then y(ia(k)) += a(k)*x(j) column by column,
//               increasing k within a column
// Time O(n + entries read).
__attribute__((visibility("default"))) void zgccsv_(const zcomplex* x, zcomplex* y) {
    const auto& s = cmat_;
    if (s.n <= 0) return;
    for (int i = 0; i < s.n; ++i) y[i] = {0.0, 0.0};
    for (int j = 0; j < s.n; ++j) {
        const zcomplex xj = x[j];
        const std::int64_t end = std::int64_t{s.ja[j + 1]} - 1;
        for (std::int64_t k = std::int64_t{s.ja[j]} - 1; k < end; ++k)
            zmuladd(y[s.ia[k] - 1], s.a[k], xj);
    }
}

}  // extern "C"
