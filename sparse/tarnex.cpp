// The sparse matrix store `cmat_` and the three exported products y = A*x
// over it.  The loops live in products.isa.cpp, one variant per instruction
// set, chosen once per process; the public header documents the arguments.
// The products check nothing: native callers keep the store consistent
// with the layout they read.  (From Python a checked plan is run instead;
// see sparse/product_plan.h.)
#include <cstddef>

#include "common/export.h"
#include "sparse/products.h"
#include "tarnex/sparse.h"

// The layout is part of the exported interface: native code addresses the
// members of `cmat_` by these byte offsets.
static_assert(sizeof(tarnex_zcomplex) == 16);
static_assert(sizeof(tarnex_cmat) == 1200008);
static_assert(offsetof(tarnex_cmat, ia) == 800000);
static_assert(offsetof(tarnex_cmat, ja) == 1000000);
static_assert(offsetof(tarnex_cmat, nz) == 1200000);
static_assert(offsetof(tarnex_cmat, n) == 1200004);

namespace tarnex::sparse {

const ProductKernels& host_product_kernels() {
    return for_host([]<Isa isa> { return product_kernels<isa>; });
}

}  // namespace tarnex::sparse

namespace {

const double* doubles(const tarnex_zcomplex* p) { return reinterpret_cast<const double*>(p); }
double* doubles(tarnex_zcomplex* p) { return reinterpret_cast<double*>(p); }

}  // namespace

extern "C" {

// The store, zero when the library is loaded.
TARNEX_EXPORT tarnex_cmat cmat_{};

TARNEX_EXPORT void zgcoov_(const tarnex_zcomplex* x, tarnex_zcomplex* y) {
    tarnex::sparse::host_product_kernels().coordinate(cmat_, doubles(x), doubles(y));
}

TARNEX_EXPORT void zgcrsv_(const tarnex_zcomplex* x, tarnex_zcomplex* y) {
    tarnex::sparse::host_product_kernels().compressed_row(cmat_, doubles(x), doubles(y));
}

TARNEX_EXPORT void zgccsv_(const tarnex_zcomplex* x, tarnex_zcomplex* y) {
    tarnex::sparse::host_product_kernels().compressed_column(cmat_, doubles(x), doubles(y));
}

}  // extern "C"
