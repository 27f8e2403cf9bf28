#include "binding/tools/pade.h"

#include <cmath>
#include <vector>

#include "tarnex/expm.h"

namespace tarnex::tools::pade {

Status exponential(std::int64_t m, const zdouble* h, zdouble t, bool full, zdouble* out,
                   double* norm) {
    *norm = 0.0;
    if (m > max_order) return Status::order_too_large;
    if (!std::isfinite(t.real()) || !std::isfinite(t.imag())) return Status::not_finite;
    const std::size_t mm = static_cast<std::size_t>(m * m);
    for (std::size_t k = 0; k < mm; ++k)
        if (!std::isfinite(h[k].real()) || !std::isfinite(h[k].imag())) return Status::not_finite;
    // t H, in the plain formula for a complex t.
    std::vector<zdouble> th(mm);
    const double tr = t.real(), ti = t.imag();
    for (std::size_t k = 0; k < mm; ++k) {
        const double hr = h[k].real(), hi = h[k].imag();
        th[k] = ti == 0.0 ? zdouble(hr * tr, hi * tr) : zdouble(hr * tr - hi * ti, hr * ti + hi * tr);
    }
    double largest = 0.0;
    for (std::int64_t i = 0; i < m; ++i) {
        double row = 0.0;
        for (std::int64_t j = 0; j < m; ++j) row += std::abs(th[i + j * m]);
        largest = std::max(largest, row);
    }
    *norm = largest;
    if (!(largest < huge_norm)) return Status::norm_too_large;
    const std::int64_t count = full ? m * m : m;
    if (largest < tiny_norm) {
        for (std::int64_t k = 0; k < count; ++k) out[k] = th[k];
        for (std::int64_t i = 0; i < m && (full || i == 0); ++i) out[i + i * m] += 1.0;
        return Status::ok;
    }
    const int order = static_cast<int>(m), deg = degree;
    const int lwork = 4 * order * order + degree + 1;
    std::vector<zdouble> work(static_cast<std::size_t>(lwork));
    std::vector<int> ipiv(static_cast<std::size_t>(m));
    const double one = 1.0;
    int expstart = 0, nsquare = 0, info = 0;
    zgpadm_(&deg, &order, &one, reinterpret_cast<const tarnex_zcomplex*>(th.data()), &order,
            reinterpret_cast<tarnex_zcomplex*>(work.data()), &lwork, ipiv.data(), &expstart, &nsquare,
            &info);
    const zdouble* e = work.data() + (expstart - 1);
    for (std::int64_t k = 0; k < count; ++k) out[k] = e[k];
    return Status::ok;
}

}  // namespace tarnex::tools::pade
