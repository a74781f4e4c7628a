#include "utils/reorder.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "utils/radix_sort.h"

namespace {

// data[i] = old data[indexes[i]], through scratch, which holds size elements.
template <typename Element>
void gather(Element* data, const int* indexes, int size, Element* scratch) {
    for (int i = 0; i < size; ++i) {
        scratch[i] = data[indexes[i]];
    }
    std::copy(scratch, scratch + size, data);
}

template <typename Element>
void gather_elements(Element* data, const int* indexes, int size) {
    std::vector<Element> scratch(static_cast<std::size_t>(size));
    gather(data, indexes, size, scratch.data());
}

// A pair on its way through the radix passes: its source less the lowest source, its target and, when the list
// has values, its value.
template <bool with_values>
struct PairItem {
    std::uint32_t key;
    int target;
    float value;
};

template <>
struct PairItem<false> {
    std::uint32_t key;
    int target;
};

// Below this many pairs the passes' counts cost more than a comparison sort.
constexpr int RADIX_REORDER = 256;

// A stable LSD radix sort of the pairs on their sources, in the passes that the sources' range needs. The first
// pass reads the caller's arrays and the last writes them, so that every other pass moves the pairs between two
// buffers of this function's own; both exist before the first array is rewritten.
template <bool with_values>
void reorder_by_radix(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr, int lowest,
                      std::uint64_t value_range) {
    using Item = PairItem<with_values>;
    const auto count = static_cast<std::size_t>(size);
    const RadixDigits digits(key_bits_of(value_range), count);
    const int passes = digits.passes;
    // One pass writes the buffer it does not read; a single pass needs one buffer to stage the pairs in.
    const std::size_t buffer_count = passes == 1 ? 1 : static_cast<std::size_t>(std::min(passes - 1, 2));
    std::unique_ptr<Item[]> buffers[2];
    for (std::size_t b = 0; b < buffer_count; ++b) {
        buffers[b].reset(new Item[count]);  // uninitialised: each pass writes every item before the next reads it
    }
    const auto key_of = [source_ind_ptr, lowest](std::size_t p) {
        return static_cast<std::uint32_t>(static_cast<std::uint32_t>(source_ind_ptr[p]) -
                                          static_cast<std::uint32_t>(lowest));
    };
    std::vector<std::uint32_t> starts;
    radix_bucket_starts(digits, count, key_of, starts);
    const auto pass_starts = [&](int pass) {
        return starts.data() + static_cast<std::size_t>(pass) * digits.buckets();
    };
    // Fields are stored one by one: an item built aside and copied whole would be read back before its narrower
    // stores have left the store buffer, a stall on every pair.
    const auto read_input = [&](std::size_t p, std::uint32_t key, Item& to) {
        to.key = key;
        to.target = target_ind_ptr[p];
        if constexpr (with_values) {
            to.value = data_ptr[p];
        }
    };
    const auto write_output = [&](std::size_t to, const Item& item) {
        source_ind_ptr[to] = static_cast<int>(item.key + static_cast<std::uint32_t>(lowest));
        target_ind_ptr[to] = item.target;
        if constexpr (with_values) {
            data_ptr[to] = item.value;
        }
    };
    std::uint32_t* first_starts = pass_starts(0);
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint32_t key = key_of(p);
        read_input(p, key, buffers[0][first_starts[digits.digit(key, 0)]++]);
    }
    if (passes == 1) {
        for (std::size_t p = 0; p < count; ++p) {
            write_output(p, buffers[0][p]);
        }
        return;
    }
    for (int pass = 1; pass < passes; ++pass) {
        const Item* from = buffers[static_cast<std::size_t>(pass - 1) % 2].get();
        std::uint32_t* bucket_starts = pass_starts(pass);
        if (pass == passes - 1) {
            for (std::size_t p = 0; p < count; ++p) {
                write_output(bucket_starts[digits.digit(from[p].key, pass)]++, from[p]);
            }
        } else {
            Item* to = buffers[static_cast<std::size_t>(pass) % 2].get();
            for (std::size_t p = 0; p < count; ++p) {
                to[bucket_starts[digits.digit(from[p].key, pass)]++] = from[p];
            }
        }
    }
}

// Sorts positions by source, then gathers all three arrays in one pass, prefetching ahead because the reads
// are scattered; each entry of indexes is replaced by its source once read, so it serves as the sources'
// scratch. Every temporary exists before the first array is rewritten.
void reorder_by_comparison(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr) {
    std::vector<int> indexes(static_cast<std::size_t>(size));
    std::vector<int> target_scratch(indexes.size());
    std::vector<float> data_scratch(data_ptr != nullptr ? indexes.size() : 0);
    std::iota(indexes.begin(), indexes.end(), 0);
    std::sort(indexes.begin(), indexes.end(),
              [source_ind_ptr](int a, int b) { return source_ind_ptr[a] < source_ind_ptr[b]; });
    constexpr int prefetch_distance = 16;
    for (int i = 0; i < size; ++i) {
        if (i + prefetch_distance < size) {
            const int ahead = indexes[static_cast<std::size_t>(i) + prefetch_distance];
            __builtin_prefetch(target_ind_ptr + ahead);
            __builtin_prefetch(source_ind_ptr + ahead);
            if (data_ptr != nullptr) {
                __builtin_prefetch(data_ptr + ahead);
            }
        }
        const int from = indexes[static_cast<std::size_t>(i)];
        indexes[static_cast<std::size_t>(i)] = source_ind_ptr[from];
        target_scratch[static_cast<std::size_t>(i)] = target_ind_ptr[from];
        if (data_ptr != nullptr) {
            data_scratch[static_cast<std::size_t>(i)] = data_ptr[from];
        }
    }
    std::copy(indexes.begin(), indexes.end(), source_ind_ptr);
    std::copy(target_scratch.begin(), target_scratch.end(), target_ind_ptr);
    if (data_ptr != nullptr) {
        std::copy(data_scratch.begin(), data_scratch.end(), data_ptr);
    }
}

}  // namespace

void gather_in_place(int* data, const int* indexes, int size) {
    gather_elements(data, indexes, size);
}

void gather_in_place(float* data, const int* indexes, int size) {
    gather_elements(data, indexes, size);
}

void sort_pairs_by_source(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr) {
    if (size < 0) {
        throw std::length_error("reorder: negative size");
    }
    if (size == 0) {
        return;
    }
    if (size < RADIX_REORDER) {
        reorder_by_comparison(source_ind_ptr, target_ind_ptr, size, data_ptr);
        return;
    }
    int low = source_ind_ptr[0];
    int high = low;
    for (int p = 1; p < size; ++p) {  // a loop the compiler vectorises, unlike std::minmax_element
        low = std::min(low, source_ind_ptr[p]);
        high = std::max(high, source_ind_ptr[p]);
    }
    const auto value_range = static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - low + 1);
    if (data_ptr != nullptr) {
        reorder_by_radix<true>(source_ind_ptr, target_ind_ptr, size, data_ptr, low, value_range);
    } else {
        reorder_by_radix<false>(source_ind_ptr, target_ind_ptr, size, data_ptr, low, value_range);
    }
}
