#include "utils/key_ranges.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "utils/cpu.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"

namespace {

// Keys are ranged a block at a time, bound after bound, so that the comparisons run as vector code.
constexpr int RANGE_BLOCK = 2048;

// Counts as wide as the keys, so that a compare and its count fill the same vector lanes.
template <typename Key>
using RangeCount = std::conditional_t<sizeof(Key) == 8, std::int64_t, std::int32_t>;

// The range of each of length keys: how many of the bounds are at or below it.
template <typename Key>
__attribute__((always_inline)) inline void range_block(const Key* keys, int length, const Key* bounds, int bound_count,
                                                       RangeCount<Key>* block) {
    std::fill(block, block + length, RangeCount<Key>{0});
    for (int b = 0; b < bound_count; ++b) {
        const Key bound = bounds[b];
        for (int i = 0; i < length; ++i) {
            block[i] += static_cast<RangeCount<Key>>(keys[i] >= bound);
        }
    }
}

// The same loop compiled for AVX2, whose 64-bit compares the baseline lacks.
template <typename Key>
__attribute__((target("avx2"))) void range_block_avx2(const Key* keys, int length, const Key* bounds, int bound_count,
                                                      RangeCount<Key>* block) {
    range_block(keys, length, bounds, bound_count, block);
}

template <typename Key>
void range_block_scalar(const Key* keys, int length, const Key* bounds, int bound_count, RangeCount<Key>* block) {
    range_block(keys, length, bounds, bound_count, block);
}

// Writes each row of a column of Word elements to its destination.
template <typename Word>
void scatter_column(const void* from, void* to, const std::uint32_t* destination, int begin, int end) {
    const auto* words = static_cast<const Word*>(from);
    auto* moved = static_cast<Word*>(to);
    for (int i = begin; i < end; ++i) {
        moved[destination[i]] = words[i];
    }
}

void scatter_column(const void* from, void* to, int width, const std::uint32_t* destination, int begin, int end) {
    switch (width) {
        case 1: scatter_column<std::uint8_t>(from, to, destination, begin, end); break;
        case 2: scatter_column<std::uint16_t>(from, to, destination, begin, end); break;
        case 4: scatter_column<std::uint32_t>(from, to, destination, begin, end); break;
        default: scatter_column<std::uint64_t>(from, to, destination, begin, end); break;
    }
}

}  // namespace

template <typename Key>
void partition_by_ranges(const Key* keys, int size, const Key* bounds, int bound_count, const RowColumns& columns,
                         std::int64_t* counts, int threads) {
    std::vector<std::uint16_t> ranges(static_cast<std::size_t>(size));
    const int workers = std::clamp(threads, 1, std::max(1, size / RANGE_BLOCK));
    using RangeBlock = void (*)(const Key*, int, const Key*, int, RangeCount<Key>*);
    static const RangeBlock range_of_block = widest_kernel<RangeBlock>(range_block_scalar<Key>, range_block_avx2<Key>);
    run_worker_batches(size, workers, [&](int left_border, int right_border) {
        std::array<RangeCount<Key>, RANGE_BLOCK> block{};
        for (int begin = left_border; begin < right_border && !stop_requested(); begin += RANGE_BLOCK) {
            const int length = std::min(right_border - begin, RANGE_BLOCK);
            range_of_block(keys + begin, length, bounds, bound_count, block.data());
            std::copy(block.begin(), block.begin() + length, ranges.begin() + begin);
        }
    });
    throw_if_stop_requested();
    // Where each row goes, found in one stable counting pass; then each column moves in a pass of its own.
    std::vector<std::uint32_t> destination(static_cast<std::size_t>(size));
    const std::vector<std::uint32_t> starts = parallel_counting_pass(
        static_cast<std::size_t>(size), static_cast<std::size_t>(bound_count) + 1, workers,
        [&](std::size_t i) { return ranges[i]; },
        [&](std::size_t i, std::size_t position) { destination[i] = static_cast<std::uint32_t>(position); });
    throw_if_stop_requested();
    run_worker_batches(size, workers, [&](int left_border, int right_border) {
        for (std::size_t c = 0; c < columns.width.size(); ++c) {
            scatter_column(columns.from[c], columns.to[c], columns.width[c], destination.data(), left_border,
                           right_border);
        }
    });
    throw_if_stop_requested();
    for (int r = 0; r <= bound_count; ++r) {
        counts[r] = starts[static_cast<std::size_t>(r) + 1] - starts[static_cast<std::size_t>(r)];
    }
}

template void partition_by_ranges(const std::int32_t*, int, const std::int32_t*, int, const RowColumns&, std::int64_t*,
                                  int);
template void partition_by_ranges(const std::int64_t*, int, const std::int64_t*, int, const RowColumns&, std::int64_t*,
                                  int);
template void partition_by_ranges(const std::uint32_t*, int, const std::uint32_t*, int, const RowColumns&,
                                  std::int64_t*, int);
template void partition_by_ranges(const std::uint64_t*, int, const std::uint64_t*, int, const RowColumns&,
                                  std::int64_t*, int);
template void partition_by_ranges(const float*, int, const float*, int, const RowColumns&, std::int64_t*, int);
template void partition_by_ranges(const double*, int, const double*, int, const RowColumns&, std::int64_t*, int);
