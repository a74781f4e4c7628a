#include "utils/row_ranking.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "utils/cpu.h"
#include "utils/float_keys.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"

void scatter_ranks(const int* order, float* ranks, const int* columns, int size) {
    for (int k = 0; k < size; ++k) {
        const int cell = columns != nullptr ? columns[order[k]] : order[k];
        ranks[cell] = static_cast<float>(k);
    }
}

namespace {

// Rows of at most this many values are sorted by comparison: the radix passes' bucket counts outweigh them.
constexpr std::size_t SMALL_SORT = 256;

// Items are (key << 32) | position; sorting them orders positions by key, ties by position. Returns whichever
// buffer holds the sorted items.
std::uint64_t* sort_items(std::uint64_t* items, std::uint64_t* spare, std::size_t size) {
    if (size <= SMALL_SORT) {
        std::sort(items, items + size);
        return items;
    }
    return radix_sort(items, spare, size, 32, [](std::uint64_t item) { return item >> 32; });
}

// Asks for the next row's values, and for its rank cells to be written, while this row is ranked: both are read
// or written in an order the hardware prefetcher cannot follow (the sample's columns; the ranks' positions).
void prefetch_next_row(const float* values, const float* ranks, int sample_size) {
    for (std::int64_t c = 0; c < sample_size; c += FLOATS_PER_CACHE_LINE) {
        __builtin_prefetch(values + c, 0, 2);
        __builtin_prefetch(ranks + c, 1, 2);
    }
}

}  // namespace

void rank_rows(const float* data_ptr, float* rank_ptr, int sample_size, int start_ind, int end_ind,
               const int* sample_ind_ptr, int sample_ind_size) {
    const int n = sample_ind_ptr != nullptr ? sample_ind_size : sample_size;
    // A negative n converts to a size beyond max_size(): std::length_error before anything is touched.
    std::vector<int> indexes(static_cast<std::size_t>(n));
    std::vector<std::uint64_t> items(indexes.size());
    std::vector<std::uint64_t> spare(indexes.size());
    for (int i = start_ind; i < end_ind; ++i) {
        const std::int64_t row_offset = static_cast<std::int64_t>(i) * sample_size;
        const float* row = data_ptr + row_offset;
        if (i + 1 < end_ind) {
            prefetch_next_row(data_ptr + row_offset + sample_size, rank_ptr + row_offset + sample_size, sample_size);
        }
        for (int p = 0; p < n; ++p) {
            const int column = sample_ind_ptr != nullptr ? sample_ind_ptr[p] : p;
            items[static_cast<std::size_t>(p)] =
                (static_cast<std::uint64_t>(order_key(row[column])) << 32) | static_cast<std::uint32_t>(p);
        }
        const std::uint64_t* sorted = sort_items(items.data(), spare.data(), items.size());
        for (std::size_t k = 0; k < indexes.size(); ++k) {
            indexes[k] = static_cast<int>(static_cast<std::uint32_t>(sorted[k]));
        }
        // The whole row has been read; only now are its rank cells written, so ranking in place is safe.
        scatter_ranks(indexes.data(), rank_ptr + row_offset, sample_ind_ptr, n);
    }
}

void rank_rows_on_threads(const float* data_ptr, float* rank_ptr, int sample_size, int index_size,
                          const int* sample_ind_ptr, int sample_ind_size, int process_num) {
    run_worker_batches(index_size, process_num, [=](int left_border, int right_border) {
        rank_rows(data_ptr, rank_ptr, sample_size, left_border, right_border, sample_ind_ptr, sample_ind_size);
    });
}
