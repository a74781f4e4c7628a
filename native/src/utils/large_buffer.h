#pragma once

#include <sys/mman.h>

#include <cstddef>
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
    // Elements aligned past what operator new gives (a cache line each) are allocated at their alignment.
    static constexpr bool OVER_ALIGNED = alignof(Element) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    LargeAllocator() = default;
    template <typename Other>
    explicit LargeAllocator(const LargeAllocator<Other>& /*other*/) {}

    // Through operator new, as every other allocation, so that a program replacing it (a test that makes each
    // allocation fail in turn) sees these too. Throws std::bad_alloc.
    Element* allocate(std::size_t size) {
        const std::size_t bytes = size * sizeof(Element);
        if (bytes >= 2 * HUGE_PAGE) {
            const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            void* memory = ::operator new (rounded, std::align_val_t{HUGE_PAGE});
            madvise(memory, rounded, MADV_HUGEPAGE);  // advice only: without huge pages it works as well
            return static_cast<Element*>(memory);
        }
        if (OVER_ALIGNED) {
            return static_cast<Element*>(::operator new (bytes == 0 ? 1 : bytes, std::align_val_t{alignof(Element)}));
        }
        return static_cast<Element*>(::operator new(bytes == 0 ? 1 : bytes));
    }

    void deallocate(Element* elements, std::size_t size) {
        if (size * sizeof(Element) >= 2 * HUGE_PAGE) {
            ::operator delete (elements, std::align_val_t{HUGE_PAGE});
        } else if (OVER_ALIGNED) {
            ::operator delete (elements, std::align_val_t{alignof(Element)});
        } else {
            ::operator delete(elements);
        }
    }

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
