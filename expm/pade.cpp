/*
 * Scales H by t, measures the row-sum norm of the product, then either writes I + t H directly or
 * hands the product to zgpadm_ and copies the answer out of its workspace. The order, finiteness
 * and norm checks come first and each returns a status, with out untouched.
 */
#include "expm/pade.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tarnex/expm.h"

namespace tarnex::pade {

Status exponential(std::int64_t m, const zcomplex* h, zcomplex t, bool full, zcomplex* out,
                   double* norm) {
    *norm = 0.0;
    if (m > max_order) return Status::order_too_large;
    if (!std::isfinite(t.re) || !std::isfinite(t.im)) return Status::not_finite;
    const std::size_t mm = static_cast<std::size_t>(m * m);
    for (std::size_t k = 0; k < mm; ++k)
        if (!std::isfinite(h[k].re) || !std::isfinite(h[k].im)) return Status::not_finite;
    // t H, in the plain formula for a complex t.
    std::vector<zcomplex> th(mm);
    const double tr = t.re, ti = t.im;
    for (std::size_t k = 0; k < mm; ++k) {
        const double hr = h[k].re, hi = h[k].im;
        th[k] = ti == 0.0 ? zcomplex{hr * tr, hi * tr} : zcomplex{hr * tr - hi * ti, hr * ti + hi * tr};
    }
    double largest = 0.0;
    for (std::int64_t i = 0; i < m; ++i) {
        double row = 0.0;
        for (std::int64_t j = 0; j < m; ++j) row += std::hypot(th[i + j * m].re, th[i + j * m].im);
        largest = std::max(largest, row);
    }
    *norm = largest;
    if (!(largest < huge_norm)) return Status::norm_too_large;
    const std::int64_t count = full ? m * m : m;
    // An order of 0 also ends here: the norm stays 0, count is 0 and nothing is written.
    if (largest < tiny_norm) {
        for (std::int64_t k = 0; k < count; ++k) out[k] = th[k];
        // For the first column alone, out holds just m elements, so only its entry 0 gets the 1.
        for (std::int64_t i = 0; i < m && (full || i == 0); ++i) out[i + i * m].re += 1.0;
        return Status::ok;
    }
    const int order = static_cast<int>(m), deg = degree;
    // Cannot overflow int: at order 23170 this is 2147395607, below 2147483647.
    const int lwork = 4 * order * order + degree + 1;
    std::vector<zcomplex> work(static_cast<std::size_t>(lwork));
    std::vector<int> ipiv(static_cast<std::size_t>(m));
    // zgpadm_ takes a real factor, so the complex t is already inside th and the factor passed is
    // 1.
    const double one = 1.0;
    int expstart = 0, nsquare = 0, info = 0;
    zgpadm_(&deg, &order, &one, reinterpret_cast<const tarnex_zcomplex*>(th.data()), &order,
            reinterpret_cast<tarnex_zcomplex*>(work.data()), &lwork, ipiv.data(), &expstart, &nsquare,
            &info);
    // expstart is 1-based; the block is column-major, so its first m elements are column 1.
    const zcomplex* e = work.data() + (expstart - 1);
    for (std::int64_t k = 0; k < count; ++k) out[k] = e[k];
    return Status::ok;
}

}  // namespace tarnex::pade
