#include "common/isa.h"

namespace tarnex {

Isa host_isa() {
    // The query checks that the operating system saves the wide registers
    // too, not only that the processor has the instructions.
    static const Isa isa = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
            return Isa::avx512;
        if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
        return Isa::sse2;
    }();
    return isa;
}

}  // namespace tarnex
