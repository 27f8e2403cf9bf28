// Instruction-set variants of the vector kernels, chosen once per process.
//
// A kernel family is written once, in a source named `*.isa.cpp`; the build
// compiles that source once per target below (cmake/isa.cmake), with
// TARNEX_ISA set to the target's number and the target's instruction set
// enabled.  Each compilation defines the family's table of entry points for
// its target, as the specialisation of a function template declared once:
//
//     // family header
//     template <tarnex::Isa> SparseKernels sparse_kernels();
//     // sparse/products.isa.cpp
//     template <> SparseKernels sparse_kernels<tarnex::this_isa>() { return {...}; }
//
// and the family's callers take the table for the processor they run on:
//
//     const SparseKernels& k = tarnex::for_host(sparse_kernels<Isa::sse2>,
//                                               sparse_kernels<Isa::avx2>,
//                                               sparse_kernels<Isa::avx512>);
//
// (in an ordinary source: naming the variants instantiates them, which a
// per-target source must not do before its own specialisation).
//
// Tests call `sparse_kernels<Isa::avx2>()` and so on directly to run every
// variant the machine has.  All variants of a family give the same bits.
//
// A per-target source keeps its code in an anonymous namespace: an inline
// function or template instantiated there with a wider instruction set
// must not be merged by the linker with another target's copy.
#pragma once

namespace tarnex {

// Targets, narrowest first; the number is the index into a family's variants.
enum class Isa : int {
    sse2 = 0,    // x86-64 baseline (two doubles per vector)
    avx2 = 1,    // AVX2 (four doubles per vector)
    avx512 = 2,  // AVX-512 F, DQ, VL, BW (eight doubles per vector)
};

// The widest target the processor and operating system support.  The
// processor is queried on the first call only.
Isa host_isa();

// True when the processor running the call can run code built for `isa`.
inline bool host_runs(Isa isa) { return static_cast<int>(isa) <= static_cast<int>(host_isa()); }

// The entry-point table of a family for this processor, made on the first
// call and then returned from a cache (one cache per table type).
template <class Table>
const Table& for_host(Table (*sse2)(), Table (*avx2)(), Table (*avx512)()) {
    static const Table table = [&] {
        switch (host_isa()) {
            case Isa::avx512:
                return avx512();
            case Isa::avx2:
                return avx2();
            case Isa::sse2:
                break;
        }
        return sse2();
    }();
    return table;
}

#ifdef TARNEX_ISA
// The target of the per-target source being compiled.
inline constexpr Isa this_isa = static_cast<Isa>(TARNEX_ISA);
#endif

}  // namespace tarnex
