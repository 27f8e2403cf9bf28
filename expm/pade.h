// The dense exponential exp(t H) of a small complex matrix through the
// library's zgpadm_ (Pade degree 6), for tarnex_tools._native.expm and
// expm_first_column.  Never reaches one of zgpadm_'s process-ending stops:
// sizes, finiteness and the norm are checked first.
#pragma once

#include <cstdint>

#include "common/zcomplex.h"

namespace tarnex::pade {

inline constexpr int degree = 6;
// 4 m^2 + degree + 1 must fit zgpadm_'s 32-bit workspace length.
inline constexpr std::int64_t max_order = 23170;
// Below this ||t H||_inf, exp(t H) is I + t H to double precision (zgpadm_
// would stop on a zero norm); above the other, zgpadm_'s squares overflow.
inline constexpr double tiny_norm = 1e-200;
inline constexpr double huge_norm = 1e150;

enum class Status { ok, order_too_large, not_finite, norm_too_large };

// exp(t H) (full) or its first column.
//   m       in   order, 0 <= m
//   h       in   H, column-major, leading dimension m
//   t       in   the factor; t with a zero imaginary part multiplies as a real
//   full    in   the whole matrix (m*m elements, column-major) or column 1 (m)
//   out     out  the result
//   norm    out  ||t H||_inf (row sums of moduli), for the caller's message
// Returns Status::ok, or why nothing was computed.  Allocates the
// workspace (4 m^2 + 7 elements) and t H.  O(m^3 log ||t H||).
Status exponential(std::int64_t m, const zcomplex* h, zcomplex t, bool full, zcomplex* out,
                   double* norm);

}  // namespace tarnex::pade
