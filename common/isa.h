// Instruction-set variants of the vector kernels, chosen once per process.
//
// A kernel family is written once, in a source named `*.isa.cpp`; the build
// compiles that source once per target of common/isa_targets.h
// (cmake/isa.cmake), with TARNEX_ISA set to the target's index and the
// target's instruction set enabled.  Each compilation defines the family's
// table of entry points for its target, as the specialisation of a function
// template declared once:
//
//     // sparse/products.h
//     template <tarnex::Isa> ProductKernels product_kernels();
//     // sparse/products.isa.cpp
//     template <> ProductKernels product_kernels<tarnex::this_isa>() { return {...}; }
//
// The family is named to the functions below by a lambda that gives the
// variant of any target:
//
//     const ProductKernels& k =
//         tarnex::for_host([]<tarnex::Isa isa> { return product_kernels<isa>; });
//
// (in an ordinary source: naming the variants instantiates them, which a
// per-target source must not do before its own specialisation).  Tests run
// every variant the machine has through `variants` and `host_runs`.  All
// variants of a family give the same bits.
//
// A per-target source keeps its code in an anonymous namespace: an inline
// function or template instantiated there with a wider instruction set
// must not be merged by the linker with another target's copy.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/isa_targets.h"

namespace tarnex {

// A target: its index in isa_targets, narrowest first.
enum class Isa : int {};

inline constexpr int isa_count = static_cast<int>(std::size(isa_targets));

constexpr const IsaTarget& target(Isa isa) { return isa_targets[static_cast<int>(isa)]; }

// The widest target the processor and operating system support.  The
// processor is queried on the first call only.
Isa host_isa();

// True when the processor running the call can run code built for `isa`.
inline bool host_runs(Isa isa) { return static_cast<int>(isa) <= static_cast<int>(host_isa()); }

// One target's variant of a family: the function that makes its table.
template <class Table>
struct IsaVariant {
    Isa isa;
    std::string_view name;
    Table (*make)();
};

// Every target's variant of the family, narrowest first.  `family` is a
// lambda `[]<Isa isa> { return family_kernels<isa>; }`.
template <class Family>
constexpr auto variants(Family family) {
    using Make = decltype(family.template operator()<Isa{}>());
    using Table = decltype(std::declval<Make>()());
    return [&]<int... i>(std::integer_sequence<int, i...>) {
        return std::array<IsaVariant<Table>, isa_count>{
            IsaVariant<Table>{Isa{i}, isa_targets[i].name, family.template operator()<Isa{i}>()}...};
    }(std::make_integer_sequence<int, isa_count>{});
}

// The family's table for this processor, made on the first call and then
// returned from a cache (one per family).
template <class Family>
const auto& for_host(Family family) {
    static const auto table = variants(family)[static_cast<int>(host_isa())].make();
    return table;
}

#ifdef TARNEX_ISA
// The target of the per-target source being compiled, and its vector width:
// the one place a kernel learns how wide its registers are.
inline constexpr Isa this_isa = Isa{TARNEX_ISA};
inline constexpr int vector_doubles = target(this_isa).doubles;
inline constexpr int vector_bytes = 8 * vector_doubles;
#endif

}  // namespace tarnex
