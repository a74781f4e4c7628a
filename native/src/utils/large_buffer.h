#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace large_blocks {

inline constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;
// Arrays of this many bytes or more are large blocks.
inline constexpr std::size_t LEAST_BLOCK_BYTES = 2 * HUGE_PAGE;

// The bytes a large block of at least bytes takes: the next power of two (up to 1 GiB, whole huge pages past it),
// so that a block freed by one call fits the same array of the next. The pages past what an array writes are never
// touched: they take address space, but no memory.
std::size_t block_bytes(std::size_t bytes);

// A freed block of at least bytes bytes (as block_bytes gives them), kept for reuse, or nullptr. Its memory is mapped
// already, where the kernel clears every page of a fresh block as it is first written: a few percent of a call over
// 10M rows. The block is of that size where one is kept, else the smallest larger one, lent (give_back knows its
// size). When none is that large, every kept block is freed, and so are the pages of lent blocks past what their
// arrays write: blocks are kept and taken one for one, so the memory in use and kept together never grows past what
// was once in use.
void* take(std::size_t bytes);
// Frees a block of bytes bytes, or keeps it for reuse, its pages given back to the kernel only if memory
// runs short.
void give_back(void* memory, std::size_t bytes);
// How many bytes of freed blocks are kept at most (0: none, each is freed at once); returns the former limit.
std::size_t keep_at_most(std::size_t bytes);

}  // namespace large_blocks

// Allocates arrays of trivial elements for the package's large temporaries. Elements are left uninitialised when
// no value is given (a resize does not clear memory that is about to be written anyway), and large arrays are
// aligned to 2 MiB and asked to be backed by huge pages: scattered writes into them then miss the TLB far less
// often, and the kernel clears and maps their memory a huge page at a time instead of faulting on every 4 KiB.
// Large arrays freed are kept for the next ones (see large_blocks).
template <typename Element>
struct LargeAllocator {
    using value_type = Element;
    // Elements aligned past what operator new gives (a cache line each) are allocated at their alignment.
    static constexpr bool OVER_ALIGNED = alignof(Element) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    LargeAllocator() = default;
    template <typename Other>
    explicit LargeAllocator(const LargeAllocator<Other>& /*other*/) {}

    // Through operator new, as every other allocation, so that a program replacing it (a test that makes each
    // allocation fail in turn) sees these too. Throws std::bad_alloc.
    Element* allocate(std::size_t size) {
        const std::size_t bytes = size * sizeof(Element);
        if (bytes >= large_blocks::LEAST_BLOCK_BYTES) {
            const std::size_t block = large_blocks::block_bytes(bytes);
            if (void* kept = large_blocks::take(block)) {
                return static_cast<Element*>(kept);
            }
            void* memory = ::operator new (block, std::align_val_t{large_blocks::HUGE_PAGE});
            madvise(memory, block, MADV_HUGEPAGE);  // advice only: without huge pages it works as well
            return static_cast<Element*>(memory);
        }
        if (OVER_ALIGNED) {
            return static_cast<Element*>(::operator new (bytes == 0 ? 1 : bytes, std::align_val_t{alignof(Element)}));
        }
        return static_cast<Element*>(::operator new(bytes == 0 ? 1 : bytes));
    }

    void deallocate(Element* elements, std::size_t size) {
        const std::size_t bytes = size * sizeof(Element);
        if (bytes >= large_blocks::LEAST_BLOCK_BYTES) {
            large_blocks::give_back(elements, large_blocks::block_bytes(bytes));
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
