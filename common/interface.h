// The boundary between the public interface (include/tarnex.h), whose
// double complex is the caller's type, and the library's own zcomplex.
// The exported routines are defined against the public declarations, so
// the compiler checks every definition against them, and convert their
// arrays here.
#pragma once

#include "common/zcomplex.h"
#include "tarnex/types.h"

namespace tarnex {

static_assert(sizeof(tarnex_zcomplex) == sizeof(zcomplex) &&
                  alignof(tarnex_zcomplex) == alignof(zcomplex),
              "the public double complex is two doubles, real part first");

inline zcomplex* zptr(tarnex_zcomplex* p) { return reinterpret_cast<zcomplex*>(p); }
inline const zcomplex* zptr(const tarnex_zcomplex* p) {
    return reinterpret_cast<const zcomplex*>(p);
}

}  // namespace tarnex
