#include "common/isa.h"

#include <string_view>

namespace tarnex {
namespace {

// The processor features that the targets' flags enable, and the query for
// each.  The query also checks that the operating system saves the wide
// registers, not only that the processor has the instructions.
struct Feature {
    std::string_view name;
    int (*supported)();
};
constexpr Feature features[] = {
    {"sse2", [] { return __builtin_cpu_supports("sse2"); }},
    {"avx2", [] { return __builtin_cpu_supports("avx2"); }},
    {"avx512f", [] { return __builtin_cpu_supports("avx512f"); }},
    {"avx512dq", [] { return __builtin_cpu_supports("avx512dq"); }},
    {"avx512vl", [] { return __builtin_cpu_supports("avx512vl"); }},
    {"avx512bw", [] { return __builtin_cpu_supports("avx512bw"); }},
};

constexpr const Feature* find_feature(std::string_view name) {
    for (const Feature& f : features)
        if (f.name == name) return &f;
    return nullptr;
}

// Calls f(feature) for every feature `flags` enables (-m<feature>).
template <class F>
constexpr bool each_enabled(std::string_view flags, F f) {
    while (!flags.empty()) {
        const auto end = flags.find(' ');
        const std::string_view flag = flags.substr(0, end);
        flags = end == std::string_view::npos ? std::string_view{} : flags.substr(end + 1);
        if (flag.substr(0, 2) == "-m" && flag.substr(0, 5) != "-mno-")
            if (!f(flag.substr(2))) return false;
    }
    return true;
}

constexpr bool every_feature_known() {
    for (const IsaTarget& t : isa_targets)
        if (!each_enabled(t.flags, [](std::string_view f) { return find_feature(f) != nullptr; }))
            return false;
    return true;
}
static_assert(every_feature_known(),
              "a flag of common/isa_targets.h enables a feature this file cannot query: add it");

bool supports(const IsaTarget& t) {
    return each_enabled(t.flags, [](std::string_view f) { return find_feature(f)->supported() != 0; });
}

}  // namespace

Isa host_isa() {
    static const Isa isa = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        for (int i = isa_count - 1; i > 0; --i)
            if (supports(isa_targets[i])) return Isa{i};
#endif
        return Isa{0};
    }();
    return isa;
}

}  // namespace tarnex
