#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

// Allocates arrays of trivial elements for the package's large temporaries. Elements are left uninitialised when
// no value is given (a resize does not clear memory that is about to be written anyway), and large arrays are
// aligned to 2 MiB and asked to be backed by huge pages: scattered writes into them then miss the TLB far less
// often, and the kernel clears and maps their memory a huge page at a time instead of faulting on every 4 KiB.
template <typename Element>
struct LargeAllocator {
    using value_type = Element;
    static constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;

    LargeAllocator() = default;
    template <typename Other>
    explicit LargeAllocator(const LargeAllocator<Other>& /*other*/) {}

    Element* allocate(std::size_t size) {
        const std::size_t bytes = size * sizeof(Element);
        void* memory = nullptr;
        if (bytes >= 2 * HUGE_PAGE) {
            const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            memory = std::aligned_alloc(HUGE_PAGE, rounded);
            if (memory != nullptr) {
                madvise(memory, rounded, MADV_HUGEPAGE);  // advice only: without huge pages it works as well
            }
        } else {
            memory = std::malloc(bytes == 0 ? 1 : bytes);
        }
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<Element*>(memory);
    }

    void deallocate(Element* elements, std::size_t /*size*/) { std::free(elements); }

    template <typename Object>
    void construct(Object* object) {
        ::new (static_cast<void*>(object)) Object;  // default-initialised: uninitialised for trivial types
    }
    template <typename Object, typename... Arguments>
    void construct(Object* object, Arguments&&... arguments) {
        ::new (static_cast<void*>(object)) Object(std::forward<Arguments>(arguments)...);
    }

    template <typename Other>
    bool operator==(const LargeAllocator<Other>& /*other*/) const {
        return true;
    }
    template <typename Other>
    bool operator!=(const LargeAllocator<Other>& /*other*/) const {
        return false;
    }
};

template <typename Element>
using LargeVector = std::vector<Element, LargeAllocator<Element>>;
