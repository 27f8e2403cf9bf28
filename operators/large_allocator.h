// An allocator for the operators' large private arrays: blocks of 4 MiB
// and more are aligned to 2 MiB and offered to the kernel for transparent
// huge pages (madvise), as NumPy does for its own large arrays; the
// products stream through these arrays and gather from x, and fewer page
// walks leave more of the memory system to the data.
#pragma once

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace tarnex::tools {

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}

    static constexpr std::size_t huge = std::size_t{2} << 20;

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        void* p = nullptr;
        if (bytes >= 2 * huge) {
            const std::size_t rounded = (bytes + huge - 1) / huge * huge;
            if (posix_memalign(&p, huge, rounded) != 0) throw std::bad_alloc();
            madvise(p, rounded, MADV_HUGEPAGE);
        } else {
            p = std::malloc(bytes ? bytes : 1);
            if (p == nullptr) throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }

    template <class U>
    bool operator==(const LargeAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const LargeAllocator<U>&) const { return false; }
};

}  // namespace tarnex::tools
