// Instruction-set variants of the blocked LU routines (lu_blocked.h).  Each
// variant is compiled in its own file for its instruction set; lu.cpp picks
// one at run time from the processor's features.  All variants give the same
// bits: their lanes do the same operations in the same order.
#pragma once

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

// Two doubles per vector (any processor).
LuKernels lu_kernels_generic();
#if defined(__x86_64__)
LuKernels lu_kernels_avx2();    // four doubles per vector
LuKernels lu_kernels_avx512();  // eight doubles per vector
#endif

// The variant for the processor running the call.
LuKernels lu_kernels();

}  // namespace tarnex::dense
