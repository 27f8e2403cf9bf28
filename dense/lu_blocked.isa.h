// Blocked LU factorisation and multi-column solves with the rounding of the
// column-at-a-time elimination.
//
// The column-at-a-time factorisation (lu_columns.isa.h runs its steps on a
// range of columns; tests/reference/lu_reference.h keeps it whole) applies to each
// trailing column j, step after step, the interchange of step k and then
//     a(i,j) <- a(i,j) + s(k,j) * m(i,k),   i > k,   s(k,j) = a(k,j),
// skipped whole when |re s| + |im s| = 0 or the pivot of step k was zero.
// Each element therefore sees a fixed sequence of rounded operations, and
// only the order in which elements are visited is free.  This file visits
// them in cache-sized blocks:
//
//  * Factorisation: recursive on columns.  The left half is factored, then
//    its steps are applied to the right half, then the right half is factored.
//    Narrow column ranges run the column-at-a-time steps directly.
//  * Applying a chunk of steps c0..c1-1 to a block of columns: the rows that
//    the chunk's interchanges touch (rows c0..c1-1 and the pivot rows) are
//    followed through the interchanges.  An element that ends below row c1-1
//    meets, at every step, the multiplier of the row it sits in at that step;
//    an element that ends in row k of the chunk meets the steps before k.  So
//    rows c0..c1-1 come from a small triangular sweep over the chunk, and
//    all rows below, pivot rows included (their multipliers collected per
//    element), from one product-like update with k ascending per element.
//  * Forward sweep of the solve: the same chunk update over the columns of b.
//    Back substitution: chunks of rows from the bottom, a triangular sweep
//    within the chunk, then the product-like update of the rows above with k
//    descending per element.
//
// Vector lanes run over rows in the product-like update and over columns in
// the triangular sweeps; every lane does the scalar code's operations in the
// scalar code's order (no fused multiply-add: the library is compiled with
// -ffp-contract=off).  Zero scalars are skipped per element through lane
// masks, so a skipped update leaves the target's bits alone (-0.0, NaN and
// infinity included).
//
// Everything is a member of Lu<W, ...>, W the number of doubles in a vector
// (the target's vector_doubles, common/isa.h); the vector and complex
// arithmetic is that of common/zvector.isa.h.
// The header is compiled once per instruction set (dense/lu_kernels.isa.cpp,
// common/isa.h) and keeps everything in an anonymous namespace, so no
// target's copy can stand in for another's.  Scratch lives on the stack in
// fixed-size arrays (about 180 KiB for double complex); nothing is
// allocated.
#pragma once

#include <cstddef>
#include <type_traits>

#include "common/scalar.h"
#include "common/zcomplex.h"
#include "common/zvector.isa.h"
#include "dense/lu_columns.isa.h"

namespace tarnex::dense {
namespace {
namespace lu_blocked {

using std::ptrdiff_t;

// Block sizes.
inline constexpr int chunk_steps = 32;    // elimination steps per chunk (half as many for
                                          // orders up to small_order)
inline constexpr int block_columns = 64;  // columns of c per block of the chunk update
inline constexpr int block_rows = 64;     // rows per packed block of multipliers
inline constexpr int base_columns = 8;    // column ranges this narrow factor column at a time
inline constexpr int small_order = 160;

// FoldBroadcast (AVX-512 only, W = 8): multiply by broadcast operands from
// memory, see mul_bcast.
template <int W, bool FoldBroadcast = false>
struct Lu {
    static_assert(W == 2 || W == 4 || W == 8, "vector width");
    static_assert(block_columns % (2 * W) == 0 && block_rows % (4 * W) == 0, "block sizes");

    using V = zvec::Vector<W>;
    using M = zvec::Mask<W>;
    static constexpr int block_vectors = block_columns / W;  // vectors per buffer row and part

    // ------------------------------------------------------------ vectors

    static V load(const double* p) { return zvec::load<V>(p); }
    static void store(double* p, V v) { zvec::store(p, v); }
    static V bcast(double x) { return zvec::splat<W>(x); }
    // a * x, x read from memory and broadcast to every lane.  With
    // FoldBroadcast the broadcast is an operand of the multiply (AVX-512's
    // embedded broadcast): the compiler keeps a broadcast used more than
    // once in a register, and a broadcast into a register takes a slot of
    // the floating-point pipes on some processors (AMD Zen 4), which slows
    // the products below by a third (bench/bench_lu.cpp, beside a build
    // without FoldBroadcast).  Same operation, same rounding.
    static V mul_bcast(const double* x, V a) {
        if constexpr (FoldBroadcast) {
            static_assert(W == 8, "embedded broadcast of eight doubles");
            V r;
            asm("vmulpd %1%{1to8%}, %2, %0" : "=v"(r) : "m"(*x), "v"(a));
            return r;
        } else {
            return a * bcast(*x);
        }
    }
    static bool any(M m) { return zvec::any_lane<W>(m); }
    // The products of the tile's update: a part *x of s broadcast to every
    // lane, times a vector a of multipliers (as mul_bcast forms it).
    struct MulBroadcast {
        [[gnu::always_inline]] V operator()(const double* x, V a) const { return mul_bcast(x, a); }
    };

    // ------------------------------------------------------------ scalars

    static constexpr ptrdiff_t at(int i, int j, int ld) {
        return i + static_cast<ptrdiff_t>(j) * ld;
    }

    // ------------------------------------------------------------ chunk of steps

    // The rows that steps c0..c0+kc-1 interchange, followed through them.
    // Slot q < kc is row c0+q; slots kc..nslot-1 are the pivot rows below
    // the chunk.  An element is named by the slot it starts in.
    template <class T>
    struct Chunk {
        int c0, kc, nslot;
        int slot_row[2 * chunk_steps];    // row of each slot
        int element_in[2 * chunk_steps];  // element in each slot after the chunk's interchanges
        bool zero_pivot[chunk_steps];     // the step's pivot was zero: the step is skipped
        // multiplier[e][kk]: the multiplier element e meets at step c0+kk
        T multiplier[2 * chunk_steps][chunk_steps];
    };

    // Pivot rows from ipvt; a zero pivot is recognised by a zero diagonal
    // (a zero pivot means no interchange and an untouched column, and every
    // other pivot is nonzero).  O(kc^2).
    template <class T>
    static void prepare(const T* a, int lda, const int* ipvt, int c0, int kc, Chunk<T>& ch) {
        const int c1 = c0 + kc;
        ch.c0 = c0;
        ch.kc = kc;
        int np = kc;
        int lslot[chunk_steps];
        for (int q = 0; q < kc; ++q) ch.slot_row[q] = c0 + q;
        for (int kk = 0; kk < kc; ++kk) {
            const int k = c0 + kk;
            ch.zero_pivot[kk] = Scalar<T>::is_zero(a[at(k, k, lda)]);
            const int l = ch.zero_pivot[kk] ? k : ipvt[k] - 1;
            if (l < c1) {
                lslot[kk] = l - c0;
                continue;
            }
            int q = kc;
            while (q < np && ch.slot_row[q] != l) ++q;
            if (q == np) ch.slot_row[np++] = l;
            lslot[kk] = q;
        }
        ch.nslot = np;
        for (int q = 0; q < np; ++q) {
            ch.element_in[q] = q;
            for (int kk = 0; kk < kc; ++kk) ch.multiplier[q][kk] = T{};
        }
        // Replay the interchanges; element_in is the element in each slot so far.
        for (int kk = 0; kk < kc; ++kk) {
            if (ch.zero_pivot[kk]) continue;
            const int q = lslot[kk];
            const int t = ch.element_in[kk];
            ch.element_in[kk] = ch.element_in[q];
            ch.element_in[q] = t;
            const T* colk = a + at(0, c0 + kk, lda);
            for (int p = kk + 1; p < np; ++p)
                ch.multiplier[ch.element_in[p]][kk] = colk[ch.slot_row[p]];
        }
    }

    // Scratch for one block of at most block_columns columns.  Rows of the
    // buffers hold block_columns real parts, then (complex) block_columns
    // imaginary parts.
    template <class T>
    struct Block {
        static constexpr int P = Scalar<T>::parts;
        // values gathered before the chunk, by slot
        alignas(64) double b0[2 * chunk_steps][P * block_columns];
        alignas(64) double s[chunk_steps][P * block_columns];  // the chunk's s(k, j)
        M zero_lanes[chunk_steps][block_vectors];   // lanes where s(k, j) is zero
        bool any_zero[chunk_steps][block_vectors];  // any such lane in the vector
        unsigned char skip[chunk_steps][block_columns];  // update (k, j) skipped
        bool skips;                                      // any skip set
    };

    // ------------------------------------------------------------ triangular sweeps, lanes over columns

    // y <- y + s*m with s in lanes and m one number; lanes where z is set keep y.
    static void madd(V& yr, V& yi, V sr, V si, double mr, double mi, bool masked, M z) {
        V nr = yr, ni = yi;
        zvec::zmuladd(nr, ni, sr, si, bcast(mr), bcast(mi));
        if (masked) {
            yr = z ? yr : nr;
            yi = z ? yi : ni;
        } else {
            yr = nr;
            yi = ni;
        }
    }
    static void madd(V& y, V s, double m, bool masked, M z) {
        const V n = y + s * bcast(m);
        y = masked ? (z ? y : n) : n;
    }

    // s(c0+kk, .) for the kk of the chunk: the element that ends in row
    // c0+kk, updated by the steps before it.  G vectors from vector v0.
    template <class T, int G>
    static void forward_rows(const Chunk<T>& ch, Block<T>& bk, int v0) {
        constexpr int P = Scalar<T>::parts;
        for (int kk = 0; kk < ch.kc; ++kk) {
            const int e = ch.element_in[kk];
            V tr[G], ti[G];
            for (int g = 0; g < G; ++g) {
                tr[g] = load(&bk.b0[e][(v0 + g) * W]);
                if constexpr (P == 2) ti[g] = load(&bk.b0[e][block_columns + (v0 + g) * W]);
            }
            for (int q = 0; q < kk; ++q) {
                if (ch.zero_pivot[q]) continue;
                const T m = ch.multiplier[e][q];
                for (int g = 0; g < G; ++g) {
                    const V sr = load(&bk.s[q][(v0 + g) * W]);
                    if constexpr (P == 2)
                        madd(tr[g], ti[g], sr, load(&bk.s[q][block_columns + (v0 + g) * W]),
                             m.re, m.im, bk.any_zero[q][v0 + g], bk.zero_lanes[q][v0 + g]);
                    else
                        madd(tr[g], sr, m, bk.any_zero[q][v0 + g], bk.zero_lanes[q][v0 + g]);
                }
            }
            for (int g = 0; g < G; ++g) {
                store(&bk.s[kk][(v0 + g) * W], tr[g]);
                M z = tr[g] == V{};
                if constexpr (P == 2) {
                    store(&bk.s[kk][block_columns + (v0 + g) * W], ti[g]);
                    z = z & (ti[g] == V{});
                }
                bk.zero_lanes[kk][v0 + g] = z;
                bk.any_zero[kk][v0 + g] = any(z);
            }
        }
    }

    // Back substitution within rows r1-kc..r1-1, bottom up: row k = r1-1-kk
    // gets the updates of the rows below it in the chunk, then is divided
    // by u(k,k).  b0[kk] holds row k on entry and the solution on exit; s[kk]
    // gets the negated solution, the scalar of the updates above.
    template <class T, int G>
    static void backward_rows(const T* a, int lda, int r1, int kc, Block<T>& bk, int v0) {
        constexpr int P = Scalar<T>::parts;
        for (int kk = 0; kk < kc; ++kk) {
            const int k = r1 - 1 - kk;
            V tr[G], ti[G];
            for (int g = 0; g < G; ++g) {
                tr[g] = load(&bk.b0[kk][(v0 + g) * W]);
                if constexpr (P == 2) ti[g] = load(&bk.b0[kk][block_columns + (v0 + g) * W]);
            }
            for (int q = 0; q < kk; ++q) {
                const T m = a[at(k, r1 - 1 - q, lda)];
                for (int g = 0; g < G; ++g) {
                    const V sr = load(&bk.s[q][(v0 + g) * W]);
                    if constexpr (P == 2)
                        madd(tr[g], ti[g], sr, load(&bk.s[q][block_columns + (v0 + g) * W]),
                             m.re, m.im, bk.any_zero[q][v0 + g], bk.zero_lanes[q][v0 + g]);
                    else
                        madd(tr[g], sr, m, bk.any_zero[q][v0 + g], bk.zero_lanes[q][v0 + g]);
                }
            }
            const T d = a[at(k, k, lda)];
            if constexpr (P == 2) {
                // Smith's division by d, the branch taken as zdiv takes it.
                const SmithDivisor div(d);
                for (int g = 0; g < G; ++g) {
                    V qr = tr[g], qi = ti[g];
                    div.divide(qr, qi);
                    store(&bk.b0[kk][(v0 + g) * W], qr);
                    store(&bk.b0[kk][block_columns + (v0 + g) * W], qi);
                    store(&bk.s[kk][(v0 + g) * W], -qr);
                    store(&bk.s[kk][block_columns + (v0 + g) * W], -qi);
                    const M z = (qr == V{}) & (qi == V{});
                    bk.zero_lanes[kk][v0 + g] = z;
                    bk.any_zero[kk][v0 + g] = any(z);
                }
            } else {
                for (int g = 0; g < G; ++g) {
                    const V x = tr[g] / d;
                    store(&bk.b0[kk][(v0 + g) * W], x);
                    store(&bk.s[kk][(v0 + g) * W], -x);
                    const M z = x == V{};
                    bk.zero_lanes[kk][v0 + g] = z;
                    bk.any_zero[kk][v0 + g] = any(z);
                }
            }
        }
    }

    // Runs Sweep<G> over the nvec vectors of a block, four at a time.
    template <class F>
    static void over_vectors(int nvec, F&& sweep) {
        int v = 0;
        for (; v + 4 <= nvec; v += 4) sweep(std::integral_constant<int, 4>{}, v);
        switch (nvec - v) {
            case 3: sweep(std::integral_constant<int, 3>{}, v); break;
            case 2: sweep(std::integral_constant<int, 2>{}, v); break;
            case 1: sweep(std::integral_constant<int, 1>{}, v); break;
            default: break;
        }
    }

    // ------------------------------------------------------------ product-like update, lanes over rows

    // Tiles of the update held in registers: a complex tile is
    // complex_tile_vectors vectors of rows (W rows each) by up to
    // complex_tile_columns columns, a real one real_tile_vectors by up to
    // real_tile_columns.
    static constexpr int complex_tile_vectors = W >= 8 ? 2 : 1;
    static constexpr int complex_tile_columns = 4;
    static constexpr int real_tile_vectors = 2;
    static constexpr int real_tile_columns = W >= 8 ? 8 : 4;
    template <class T>
    static constexpr int tile_rows =
        Scalar<T>::is_complex ? complex_tile_vectors * W : real_tile_vectors * W;
    template <class T>
    static constexpr int tile_columns =
        Scalar<T>::is_complex ? complex_tile_columns : real_tile_columns;

    // c(i, j) += s(kk, j) * m(i, kk) for kk = 0..kc-1 in order, over a tile of
    // tile_rows rows and Columns columns.  pa: packed multipliers, per kk
    // tile_rows real parts then tile_rows imaginary parts; sp: s rows (stride
    // P*block_columns); skip: skip flags (row stride block_columns); c: the
    // tile, column stride ldc doubles.
    template <int Columns, bool Masked>
    static void zkernel(int kc, const double* pa, const double* sp, const unsigned char* skip,
                        double* c, ptrdiff_t ldc) {
        constexpr int R = complex_tile_vectors, rows = complex_tile_vectors * W;
        V cr[Columns][R], ci[Columns][R];
        for (int j = 0; j < Columns; ++j)
            for (int r = 0; r < R; ++r) {
                const V lo = load(c + j * ldc + 2 * W * r), hi = load(c + j * ldc + 2 * W * r + W);
                cr[j][r] = zvec::real_parts<W>(lo, hi);
                ci[j][r] = zvec::imag_parts<W>(lo, hi);
            }
        for (int kk = 0; kk < kc; ++kk) {
            const double* p = pa + kk * 2 * rows;
            V ar[R], ai[R];
            for (int r = 0; r < R; ++r) {
                ar[r] = load(p + r * W);
                ai[r] = load(p + rows + r * W);
            }
            const double* srow = sp + kk * 2 * block_columns;
            for (int j = 0; j < Columns; ++j) {
                if constexpr (Masked)
                    if (skip[kk * block_columns + j]) continue;
                const double* sr = srow + j;
                const double* si = srow + block_columns + j;
                for (int r = 0; r < R; ++r)
                    zvec::zmuladd(cr[j][r], ci[j][r], sr, si, ar[r], ai[r], MulBroadcast{});
            }
        }
        for (int j = 0; j < Columns; ++j)
            for (int r = 0; r < R; ++r) {
                store(c + j * ldc + 2 * W * r, zvec::interleave_lo<W>(cr[j][r], ci[j][r]));
                store(c + j * ldc + 2 * W * r + W, zvec::interleave_hi<W>(cr[j][r], ci[j][r]));
            }
    }

    template <int Columns, bool Masked>
    static void dkernel(int kc, const double* pa, const double* sp, const unsigned char* skip,
                        double* c, ptrdiff_t ldc) {
        constexpr int R = real_tile_vectors, rows = real_tile_vectors * W;
        V acc[Columns][R];
        for (int j = 0; j < Columns; ++j)
            for (int r = 0; r < R; ++r) acc[j][r] = load(c + j * ldc + r * W);
        for (int kk = 0; kk < kc; ++kk) {
            V am[R];
            for (int r = 0; r < R; ++r) am[r] = load(pa + kk * rows + r * W);
            const double* srow = sp + kk * block_columns;
            for (int j = 0; j < Columns; ++j) {
                if constexpr (Masked)
                    if (skip[kk * block_columns + j]) continue;
                for (int r = 0; r < R; ++r) acc[j][r] = acc[j][r] + mul_bcast(srow + j, am[r]);
            }
        }
        for (int j = 0; j < Columns; ++j)
            for (int r = 0; r < R; ++r) store(c + j * ldc + r * W, acc[j][r]);
    }

    template <class T, int Columns, bool Masked>
    static void kernel(int kc, const double* pa, const double* sp, const unsigned char* skip,
                       double* c, ptrdiff_t ldc) {
        if constexpr (Scalar<T>::is_complex)
            zkernel<Columns, Masked>(kc, pa, sp, skip, c, ldc);
        else
            dkernel<Columns, Masked>(kc, pa, sp, skip, c, ldc);
    }

    // One tile of nc <= tile_columns columns and mr <= tile_rows rows at c (leading dimension
    // ldc elements).  Partial row counts go through a local tile.
    template <class T, int Columns, bool Masked>
    static void tile(int kc, int mr, const double* pa, const double* sp, const unsigned char* skip,
                     T* c, int ldc) {
        constexpr int P = Scalar<T>::parts, rows = tile_rows<T>;
        if (mr == rows) {
            kernel<T, Columns, Masked>(kc, pa, sp, skip, reinterpret_cast<double*>(c),
                                   static_cast<ptrdiff_t>(P) * ldc);
            return;
        }
        T local[Columns][rows];
        for (int j = 0; j < Columns; ++j)
            for (int i = 0; i < rows; ++i) local[j][i] = i < mr ? c[at(i, j, ldc)] : T{};
        kernel<T, Columns, Masked>(kc, pa, sp, skip, reinterpret_cast<double*>(&local[0][0]),
                                   P * rows);
        for (int j = 0; j < Columns; ++j)
            for (int i = 0; i < mr; ++i) c[at(i, j, ldc)] = local[j][i];
    }

    template <class T, int Columns>
    static void tile_any(bool masked, int kc, int mr, const double* pa, const double* sp,
                         const unsigned char* skip, T* c, int ldc) {
        if (masked)
            tile<T, Columns, true>(kc, mr, pa, sp, skip, c, ldc);
        else
            tile<T, Columns, false>(kc, mr, pa, sp, skip, c, ldc);
    }

    template <class T, int Columns = tile_columns<T>>
    static void tile_cols(int nc, bool masked, int kc, int mr, const double* pa, const double* sp,
                          const unsigned char* skip, T* c, int ldc) {
        if constexpr (Columns >= 1) {
            if (nc == Columns)
                tile_any<T, Columns>(masked, kc, mr, pa, sp, skip, c, ldc);
            else
                tile_cols<T, Columns - 1>(nc, masked, kc, mr, pa, sp, skip, c, ldc);
        }
    }

    // Rows of the update whose multipliers are not those of the matrix:
    // row `row` (relative to the update's first row) uses v[0..kc-1].
    template <class T>
    struct Patch {
        int row;
        const T* v;
    };

    // Multipliers m(rb+i, kk) = a[rb + i + kk*acol], i < mrows, packed in
    // panels of tile_rows rows (tile_rows real parts, then tile_rows imaginary parts, per kk);
    // rows past mrows are zero and patched rows take their own multipliers.
    template <class T>
    static void pack(int kc, int rb, int mrows, const T* a, ptrdiff_t acol, const Patch<T>* patch,
                     int npatch, double* pa) {
        constexpr int P = Scalar<T>::parts, rows = tile_rows<T>;
        const int npan = (mrows + rows - 1) / rows;
        for (int p = 0; p < npan; ++p) {
            const int i0 = p * rows;
            const int nr = mrows - i0 < rows ? mrows - i0 : rows;
            for (int kk = 0; kk < kc; ++kk) {
                double* dst = pa + (static_cast<ptrdiff_t>(p) * kc + kk) * P * rows;
                const T* col = a + rb + i0 + kk * acol;
                for (int r = 0; r < nr; ++r) {
                    dst[r] = Scalar<T>::re(col[r]);
                    if constexpr (P == 2) dst[rows + r] = Scalar<T>::im(col[r]);
                }
                for (int r = nr; r < rows; ++r) {
                    dst[r] = 0.0;
                    if constexpr (P == 2) dst[rows + r] = 0.0;
                }
            }
        }
        for (int t = 0; t < npatch; ++t) {
            const int i = patch[t].row - rb;
            if (i < 0 || i >= mrows) continue;
            const int p = i / rows, r = i % rows;
            for (int kk = 0; kk < kc; ++kk) {
                double* dst = pa + (static_cast<ptrdiff_t>(p) * kc + kk) * P * rows;
                dst[r] = Scalar<T>::re(patch[t].v[kk]);
                if constexpr (P == 2) dst[rows + r] = Scalar<T>::im(patch[t].v[kk]);
            }
        }
    }

    // c(i, j) += s(kk, j) * m(i, kk), i < nrows, j < ncols, kk = 0..kc-1 in
    // order per element, skipping the (kk, j) flagged in bk.skip.
    template <class T>
    static void update(int kc, int nrows, int ncols, T* c, int ldc, const T* a, ptrdiff_t acol,
                       const Patch<T>* patch, int npatch, const Block<T>& bk) {
        constexpr int P = Scalar<T>::parts, rows = tile_rows<T>, columns = tile_columns<T>;
        alignas(64) double pa[block_rows * chunk_steps * P];
        for (int rb = 0; rb < nrows; rb += block_rows) {
            const int mrows = nrows - rb < block_rows ? nrows - rb : block_rows;
            pack(kc, rb, mrows, a, acol, patch, npatch, pa);
            for (int jt = 0; jt < ncols; jt += columns) {
                const int nc = ncols - jt < columns ? ncols - jt : columns;
                bool masked = false;
                for (int kk = 0; kk < kc && bk.skips && !masked; ++kk)
                    for (int j = 0; j < nc; ++j) masked = masked || bk.skip[kk][jt + j];
                for (int it = 0; it < mrows; it += rows) {
                    const int mr = mrows - it < rows ? mrows - it : rows;
                    tile_cols<T>(nc, masked, kc, mr, pa + static_cast<ptrdiff_t>(it) * kc * P,
                                 &bk.s[0][jt], &bk.skip[0][jt], c + at(rb + it, jt, ldc), ldc);
                }
            }
        }
    }

    // ------------------------------------------------------------ block moves

    // b0[slot q][j] <- c(row[q], j).  The lanes past ncols, up to the end of
    // the last vector, get 1: never zero, so they raise no skip flag.
    template <class T>
    static void gather(int nrow, const int* row, int ncols, const T* c, int ldc, Block<T>& bk) {
        constexpr int P = Scalar<T>::parts;
        const int nlane = (ncols + W - 1) / W * W;
        for (int j = 0; j < ncols; ++j) {
            const T* cj = c + at(0, j, ldc);
            for (int q = 0; q < nrow; ++q) {
                const T x = cj[row[q]];
                bk.b0[q][j] = Scalar<T>::re(x);
                if constexpr (P == 2) bk.b0[q][block_columns + j] = Scalar<T>::im(x);
            }
        }
        for (int q = 0; q < nrow; ++q)
            for (int j = ncols; j < nlane; ++j) {
                bk.b0[q][j] = 1.0;
                if constexpr (P == 2) bk.b0[q][block_columns + j] = 1.0;
            }
    }

    template <class T>
    static T element(const double* row, int j) {
        if constexpr (Scalar<T>::is_complex)
            return {row[j], row[block_columns + j]};
        else
            return row[j];
    }

    // skip[kk][j] from the lane masks, every column of a skipped step set;
    // bk.skips tells whether any is set (then the update checks them).
    template <class T>
    static void flags(int kc, const bool* zero_pivot, int ncols, Block<T>& bk) {
        const int nvec = (ncols + W - 1) / W;
        bool skips = false;
        for (int kk = 0; kk < kc; ++kk) {
            skips = skips || (zero_pivot && zero_pivot[kk]);
            for (int v = 0; v < nvec; ++v) skips = skips || bk.any_zero[kk][v];
        }
        bk.skips = skips;
        if (!skips) return;
        for (int kk = 0; kk < kc; ++kk)
            for (int j = 0; j < ncols; ++j)
                bk.skip[kk][j] =
                    (zero_pivot && zero_pivot[kk]) || bk.zero_lanes[kk][j / W][j % W] != 0;
    }

    // ------------------------------------------------------------ steps on a block of columns

    // Steps per chunk for order n.  The triangular sweeps within a chunk
    // cost about chunk_steps/n of the work and run slower than the update, so small
    // orders take shorter chunks.
    static int steps_per_chunk(int n) { return n <= small_order ? chunk_steps / 2 : chunk_steps; }

    // Steps ch.c0 .. ch.c0+ch.kc-1 on ncols <= block_columns columns of c (n rows,
    // leading dimension ldc), whose multipliers are in a.
    template <class T>
    static void apply_chunk(const Chunk<T>& ch, const T* a, int lda, int n, T* c, int ldc,
                            int ncols) {
        const int kc = ch.kc, c0 = ch.c0, c1 = c0 + kc;
        // Cleared, so that no lane the sweeps load is stack garbage; gather then
        // sets the lanes past the last column to 1.
        Block<T> bk{};
        gather(ch.nslot, ch.slot_row, ncols, c, ldc, bk);
        const int nvec = (ncols + W - 1) / W;
        over_vectors(nvec, [&](auto g, int v0) { forward_rows<T, decltype(g)::value>(ch, bk, v0); });
        flags(kc, ch.zero_pivot, ncols, bk);
        Patch<T> patch[chunk_steps];
        int npatch = 0;
        for (int j = 0; j < ncols; ++j) {
            T* cj = c + at(0, j, ldc);
            for (int kk = 0; kk < kc; ++kk) cj[c0 + kk] = element<T>(bk.s[kk], j);
            for (int q = kc; q < ch.nslot; ++q)
                cj[ch.slot_row[q]] = element<T>(bk.b0[ch.element_in[q]], j);
        }
        for (int q = kc; q < ch.nslot; ++q)
            patch[npatch++] = {ch.slot_row[q] - c1, ch.multiplier[ch.element_in[q]]};
        if (c1 < n)
            update(kc, n - c1, ncols, c + c1, ldc, a + at(c1, c0, lda), lda, patch, npatch, bk);
    }

    // Steps k0..k1-1 of the factorisation in a on ncols columns of c.
    template <class T>
    static void apply_steps(const T* a, int lda, int n, const int* ipvt, int k0, int k1, T* c,
                            int ldc, int ncols) {
        Chunk<T> ch;
        const int step = steps_per_chunk(n);
        for (int jb = 0; jb < ncols; jb += block_columns) {
            const int nc = ncols - jb < block_columns ? ncols - jb : block_columns;
            for (int c0 = k0; c0 < k1; c0 += step) {
                prepare(a, lda, ipvt, c0, k1 - c0 < step ? k1 - c0 : step, ch);
                apply_chunk(ch, a, lda, n, c + at(0, jb, ldc), ldc, nc);
            }
        }
    }

    // U x = y on ncols <= block_columns columns of c, chunks of rows from the bottom.
    template <class T>
    static void back_substitute(const T* a, int lda, int n, T* c, int ldc, int ncols) {
        // Cleared, so that no lane the sweeps load is stack garbage; gather then
        // sets the lanes past the last column to 1.
        Block<T> bk{};
        int rows[chunk_steps];
        const int nvec = (ncols + W - 1) / W;
        const int step = steps_per_chunk(n);
        for (int r1 = n; r1 > 0;) {
            const int kc = r1 < step ? r1 : step;
            const int r0 = r1 - kc;
            for (int kk = 0; kk < kc; ++kk) rows[kk] = r1 - 1 - kk;
            gather(kc, rows, ncols, c, ldc, bk);
            over_vectors(nvec, [&](auto g, int v0) {
                backward_rows<T, decltype(g)::value>(a, lda, r1, kc, bk, v0);
            });
            flags(kc, nullptr, ncols, bk);
            for (int j = 0; j < ncols; ++j) {
                T* cj = c + at(0, j, ldc);
                for (int kk = 0; kk < kc; ++kk) cj[rows[kk]] = element<T>(bk.b0[kk], j);
            }
            if (r0 > 0) update(kc, r0, ncols, c, ldc, a + at(0, r1 - 1, lda), -static_cast<ptrdiff_t>(lda),
                               static_cast<const Patch<T>*>(nullptr), 0, bk);
            r1 = r0;
        }
    }

    // ------------------------------------------------------------ entry points

    template <class T>
    static void factor(T* a, int lda, int n, int* ipvt, int* info, int j0, int j1) {
        if (j1 - j0 <= base_columns) {
            factor_columns(a, lda, n, ipvt, info, j0, j1);
            return;
        }
        int mid = j0 + (j1 - j0) / 2;
        if (mid - j0 > chunk_steps) mid = j0 + (mid - j0) / chunk_steps * chunk_steps;
        factor(a, lda, n, ipvt, info, j0, mid);
        apply_steps(a, lda, n, ipvt, j0, mid, a + at(0, mid, lda), lda, j1 - mid);
        factor(a, lda, n, ipvt, info, mid, j1);
    }

    // The factorisation, bit for bit that of the column-at-a-time routine.
    template <class T>
    static void gefa(T* a, int lda, int n, int* ipvt, int* info) {
        *info = 0;
        if (n < 1) return;
        factor(a, lda, n, ipvt, info, 0, n);
        ipvt[n - 1] = n;
        if (Scalar<T>::is_zero(a[at(n - 1, n - 1, lda)])) *info = n;
    }

    // A x = b for nrhs columns of b, each bit for bit the one-column solve.
    // The factorisation must have every pivot nonzero.
    template <class T>
    static void solve(const T* a, int lda, int n, const int* ipvt, T* b, int ldb, int nrhs) {
        for (int jb = 0; jb < nrhs; jb += block_columns) {
            const int nc = nrhs - jb < block_columns ? nrhs - jb : block_columns;
            T* bj = b + at(0, jb, ldb);
            if (n > 1) apply_steps(a, lda, n, ipvt, 0, n - 1, bj, ldb, nc);
            back_substitute(a, lda, n, bj, ldb, nc);
        }
    }
};

}  // namespace lu_blocked
}  // namespace
}  // namespace tarnex::dense
