// Instruction-set variants of the blocked LU routines (lu_blocked.isa.h):
// dense/lu_kernels.isa.cpp is compiled once per target (common/isa.h) and
// defines lu_kernels<target>(); lu.cpp takes the processor's variant once.
// All variants give the same bits: their lanes do the same operations in
// the same order.
#pragma once

#include "common/isa.h"
#include "common/zcomplex.h"

namespace tarnex::dense {

struct LuKernels {
    // Factorisation, bit for bit that of the column-at-a-time routine.
    void (*zgefa)(zcomplex* a, int lda, int n, int* ipvt, int* info);
    void (*dgefa)(double* a, int lda, int n, int* ipvt, int* info);
    // A x = b for nrhs columns of b (stride ldb), each column bit for bit
    // the one-column solve; the factorisation has no zero pivot.
    void (*zsolve)(const zcomplex* a, int lda, int n, const int* ipvt, zcomplex* b, int ldb,
                   int nrhs);
    void (*dsolve)(const double* a, int lda, int n, const int* ipvt, double* b, int ldb, int nrhs);
};

// The variant for one target: two, four or eight doubles per vector.
template <Isa>
LuKernels lu_kernels();

// The variant for this processor, resolved on the first call.
const LuKernels& host_lu_kernels();

}  // namespace tarnex::dense
