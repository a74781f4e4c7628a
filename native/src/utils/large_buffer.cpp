#include "utils/large_buffer.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <new>

namespace large_blocks {

namespace {

// Freed blocks kept past a call: enough for the temporaries of a call over a hundred million rows.
constexpr std::size_t DEFAULT_KEPT_BYTES = std::size_t{1} << 30;
// Blocks up to this many bytes are rounded to a power of two: a fixed bound, not the limit, which may change
// between a block's allocation and its return, while both must round alike.
constexpr std::size_t MOST_ROUNDED_BYTES = DEFAULT_KEPT_BYTES;
constexpr std::size_t MOST_KEPT_BLOCKS = 64;
// Kept blocks lent out at once, at most, to arrays smaller than they are.
constexpr std::size_t MOST_LENT_BLOCKS = 64;

struct Block {
    void* memory;
    std::size_t bytes;
};

// A kept block an array of fewer bytes took: the array writes its first taken bytes, never the pages past them.
struct LentBlock {
    Block block;
    std::size_t taken;
    bool tail_given_back;
};

// Of fixed size: giving a block back allocates nothing, so it cannot fail where a vector is freed.
struct KeptBlocks {
    std::mutex mutex;
    std::array<Block, MOST_KEPT_BLOCKS> blocks{};  // oldest first
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t limit = DEFAULT_KEPT_BYTES;
    // Kept blocks taken by smaller arrays, by their own size, which the arrays do not know.
    std::array<LentBlock, MOST_LENT_BLOCKS> lent{};
    std::size_t lent_count = 0;
};

// Never destroyed: a vector freed while the program exits may still give its block back. The blocks stay
// reachable from here, so no leak checker counts them.
KeptBlocks& kept() {
    static KeptBlocks* const kept_blocks = [] {
        auto* blocks = new KeptBlocks;
        // A fork waits for the lock, so that the child's copy of the blocks is whole and its lock is free: a child
        // forked while another thread held it would wait for it forever.
        pthread_atfork([] { kept().mutex.lock(); }, [] { kept().mutex.unlock(); }, [] { kept().mutex.unlock(); });
        return blocks;
    }();
    return *kept_blocks;
}

void remove(KeptBlocks& kept_blocks, std::size_t index) {
    kept_blocks.bytes -= kept_blocks.blocks[index].bytes;
    std::copy(kept_blocks.blocks.begin() + static_cast<std::ptrdiff_t>(index) + 1,
              kept_blocks.blocks.begin() + static_cast<std::ptrdiff_t>(kept_blocks.count),
              kept_blocks.blocks.begin() + static_cast<std::ptrdiff_t>(index));
    --kept_blocks.count;
}

// Frees the oldest blocks until at most limit bytes and count blocks are kept; the lock is held.
void trim(KeptBlocks& kept_blocks, std::size_t limit, std::size_t count) {
    while (kept_blocks.count > 0 && (kept_blocks.bytes > limit || kept_blocks.count > count)) {
        ::operator delete (kept_blocks.blocks[0].memory, std::align_val_t{HUGE_PAGE});
        remove(kept_blocks, 0);
    }
}

}  // namespace

std::size_t block_bytes(std::size_t bytes) {
    if (bytes > MOST_ROUNDED_BYTES) {
        // Too large to be kept by default: rounded to whole huge pages only, so as to reserve no address space it
        // does not use.
        return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    }
    std::size_t block = LEAST_BLOCK_BYTES;
    while (block < bytes) {
        block <<= 1;
    }
    return block;
}

void* take(std::size_t bytes) {
    KeptBlocks& kept_blocks = kept();
    const std::lock_guard<std::mutex> lock(kept_blocks.mutex);
    // The newest block of the size: its pages are the likeliest to be still mapped and in cache.
    for (std::size_t index = kept_blocks.count; index-- > 0;) {
        if (kept_blocks.blocks[index].bytes == bytes) {
            void* memory = kept_blocks.blocks[index].memory;
            remove(kept_blocks, index);
            return memory;
        }
    }
    // Else the smallest larger one (the newest of them), lent: a call's arrays change sizes from one step to the
    // next, and a block of one step's serves the next's as well. Only the pages the array writes are taken.
    std::size_t smallest = kept_blocks.count;
    for (std::size_t index = kept_blocks.count; index-- > 0;) {
        const std::size_t size = kept_blocks.blocks[index].bytes;
        if (size > bytes && (smallest == kept_blocks.count || size < kept_blocks.blocks[smallest].bytes)) {
            smallest = index;
        }
    }
    if (smallest < kept_blocks.count && kept_blocks.lent_count < MOST_LENT_BLOCKS) {
        const Block block = kept_blocks.blocks[smallest];
        remove(kept_blocks, smallest);
        kept_blocks.lent[kept_blocks.lent_count++] = LentBlock{block, bytes, false};
        return block.memory;
    }
    // A new block: kept blocks would only add to the memory that it takes, and so would the pages of lent blocks
    // past what their arrays write, which are given back to the kernel at once (a later array that writes them
    // takes them afresh). Sizes are multiples of a huge page, and so are the pages given back.
    trim(kept_blocks, 0, 0);
    for (std::size_t index = 0; index < kept_blocks.lent_count; ++index) {
        LentBlock& lent = kept_blocks.lent[index];
        if (!lent.tail_given_back) {
            madvise(static_cast<char*>(lent.block.memory) + lent.taken, lent.block.bytes - lent.taken, MADV_DONTNEED);
            lent.tail_given_back = true;
        }
    }
    return nullptr;
}

void give_back(void* memory, std::size_t bytes) {
    KeptBlocks& kept_blocks = kept();
    const std::lock_guard<std::mutex> lock(kept_blocks.mutex);
    for (std::size_t index = 0; index < kept_blocks.lent_count; ++index) {
        if (kept_blocks.lent[index].block.memory == memory) {
            bytes = kept_blocks.lent[index].block.bytes;
            kept_blocks.lent[index] = kept_blocks.lent[--kept_blocks.lent_count];
            break;
        }
    }
    if (bytes > kept_blocks.limit) {
        ::operator delete (memory, std::align_val_t{HUGE_PAGE});
        return;
    }
    // The kernel may take the pages back without asking when memory runs short; until then, writing them costs no
    // fault. Their bytes are left as they are, as a new array's are.
    madvise(memory, bytes, MADV_FREE);
    trim(kept_blocks, kept_blocks.limit - bytes, MOST_KEPT_BLOCKS - 1);
    kept_blocks.blocks[kept_blocks.count++] = Block{memory, bytes};
    kept_blocks.bytes += bytes;
}

std::size_t keep_at_most(std::size_t bytes) {
    KeptBlocks& kept_blocks = kept();
    const std::lock_guard<std::mutex> lock(kept_blocks.mutex);
    const std::size_t former = kept_blocks.limit;
    kept_blocks.limit = bytes;
    trim(kept_blocks, bytes, MOST_KEPT_BLOCKS);
    return former;
}

}  // namespace large_blocks
