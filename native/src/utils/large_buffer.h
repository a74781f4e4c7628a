#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

// Uninitialised room for size elements of a trivial type. Large buffers are aligned to 2 MiB and asked to be backed
// by huge pages: scattered writes into them then miss the TLB far less often, and the kernel clears and maps their
// memory a huge page at a time instead of faulting on every 4 KiB.
template <typename Element>
class LargeBuffer {
public:
    static constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;

    explicit LargeBuffer(std::size_t size) {
        const std::size_t bytes = size * sizeof(Element);
        if (bytes >= 2 * HUGE_PAGE) {
            const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            void* memory = std::aligned_alloc(HUGE_PAGE, rounded);
            if (memory == nullptr) {
                throw std::bad_alloc();
            }
            madvise(memory, rounded, MADV_HUGEPAGE);  // advice only: without huge pages the buffer works as well
            elements_.reset(static_cast<Element*>(memory));
        } else {
            elements_.reset(static_cast<Element*>(std::malloc(std::max<std::size_t>(bytes, 1))));
            if (elements_ == nullptr) {
                throw std::bad_alloc();
            }
        }
    }

    Element* get() const { return elements_.get(); }
    Element& operator[](std::size_t i) const { return elements_.get()[i]; }

private:
    struct Free {
        void operator()(Element* elements) const { std::free(elements); }
    };
    std::unique_ptr<Element, Free> elements_;
};
