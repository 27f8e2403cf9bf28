// The process-wide sparse matrix store `cmat_` and its byte layout.
#pragma once

#include <cstddef>

#include "common/zcomplex.h"

namespace tarnex::sparse {

// Number of stored entries the store holds.
inline constexpr int capacity = 50000;

// The store, member after member with nothing between them.  The layout is
// part of the exported interface: native code addresses `cmat_` by these
// byte offsets.
struct Store {
    zcomplex a[capacity];  // values
    int ia[capacity];      // rows, or row start positions (compressed row)
    int ja[capacity];      // columns, or column start positions (compressed column)
    int nz;                // number of entries (coordinate layout only)
    int n;                 // order
};
static_assert(sizeof(Store) == 1200008);
static_assert(offsetof(Store, ia) == 800000);
static_assert(offsetof(Store, ja) == 1000000);
static_assert(offsetof(Store, nz) == 1200000);
static_assert(offsetof(Store, n) == 1200004);

}  // namespace tarnex::sparse

extern "C" {
// The store itself; zero when the library is loaded.
extern tarnex::sparse::Store cmat_;

// y = A*x with A read from `cmat_` in coordinate, compressed-row and
// compressed-column layout.  Nothing is checked.
void zgcoov_(const tarnex::zcomplex* x, tarnex::zcomplex* y);
void zgcrsv_(const tarnex::zcomplex* x, tarnex::zcomplex* y);
void zgccsv_(const tarnex::zcomplex* x, tarnex::zcomplex* y);

// Calls setup(a, ia, ja, nz, n) once with the addresses of the store's members.
using cmat_setup_fn = void (*)(char*, char*, char*, char*, char*);
void f2pyinitcmat_(cmat_setup_fn setup);
}
