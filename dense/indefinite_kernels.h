// Instruction-set variants of the indefinite factor and solves: the build
// compiles dense/indefinite.isa.cpp once per target (common/isa.h), each
// defining indefinite_kernels<target>(); indefinite.cpp takes the
// processor's variant once.  All variants give the same bits.
#pragma once

#include "common/isa.h"
#include "common/zcomplex.h"

namespace tarnex::dense {

// The routines of one element type and symmetry.  Arguments as for the
// internal entry points of dense/lapack.h.
template <class T>
struct IndefiniteRoutines {
    void (*factor)(T* a, int lda, int n, int* kpvt, int* info);
    void (*solve)(const T* a, int lda, int n, const int* kpvt, T* b);
    // The nrhs columns of b (stride ldb), each bit for bit as `solve` does
    // it; the factorisation has no zero pivot.
    void (*solve_columns)(const T* a, int lda, int n, const int* kpvt, T* b, int ldb, int nrhs);
};

struct IndefiniteKernels {
    IndefiniteRoutines<double> real_symmetric;
    IndefiniteRoutines<zcomplex> complex_symmetric;
    IndefiniteRoutines<zcomplex> hermitian;
};

template <Isa>
IndefiniteKernels indefinite_kernels();

// The variant for this processor, resolved on the first call.
const IndefiniteKernels& host_indefinite_kernels();

}  // namespace tarnex::dense
