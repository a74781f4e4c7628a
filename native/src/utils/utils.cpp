#include "utils/utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <queue>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int unary_index(int first, int second, int base) {
    if (first == second) {
        return UNDEFINED_INDEX;
    }
    if (first > second) {
        std::swap(first, second);
    }
    const int row_start = ((2 * base - 1 - first) * first) / 2;
    return row_start + (second - first - 1);
}

std::pair<int, int> paired_index(int index, int base) {
    const std::pair<int, int> undefined{UNDEFINED_INDEX, UNDEFINED_INDEX};
    if (base < 2) {
        return undefined;
    }
    const int a = 2 * base - 1;
    const int d = a * a - 8 * index;
    const double root = std::sqrt(static_cast<double>(d));
    const double row = std::floor(0.5 * (static_cast<double>(a) - root));
    // Far outside the domain the root is NaN or the row leaves the int range; converting it would be undefined.
    if (!(row >= static_cast<double>(std::numeric_limits<int>::min()) &&
          row <= static_cast<double>(std::numeric_limits<int>::max()))) {
        return undefined;
    }
    const int i = static_cast<int>(row);
    const int t = (i + 1) * (i + 2) / 2;
    const int j = ((t % base) + (index % base)) % base;
    return {i, j};
}

std::vector<int> unary_vector(int index, int base) {
    // A negative base converts to a size beyond max_size(), so the constructor throws std::length_error.
    std::vector<int> positions(static_cast<std::size_t>(base));
    for (int j = 0; j < base; ++j) {
        positions[static_cast<std::size_t>(j)] = unary_index(index, j, base);
    }
    return positions;
}

void run_worker_batches(int item_count, int process_num, const BatchWork& work, const ThreadStart& start_thread) {
    if (process_num < 1) {
        return;
    }
    if (process_num == 1 && !start_thread) {
        work(0, item_count);  // the one batch runs on the calling thread, which waits for it anyway
        return;
    }
    // One slot per batch, allocated before any thread exists, so a worker records its failure without allocating.
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(process_num));
    std::exception_ptr start_failure;
    std::queue<std::thread> threads;
    const int batch_size = item_count / process_num;
    for (int i = 0; i < process_num; ++i) {
        const int left_border = i * batch_size;
        const int right_border = i == process_num - 1 ? item_count : (i + 1) * batch_size;
        std::exception_ptr& failure = failures[static_cast<std::size_t>(i)];
        try {
            std::function<void()> task = [&work, &failure, left_border, right_border] {
                try {
                    work(left_border, right_border);
                } catch (...) {
                    failure = std::current_exception();
                }
            };
            std::thread thread = start_thread ? start_thread(std::move(task)) : std::thread(std::move(task));
            try {
                threads.push(std::move(thread));
            } catch (...) {
                thread.join();
                throw;
            }
        } catch (...) {
            start_failure = std::current_exception();
            break;
        }
    }
    while (!threads.empty()) {
        threads.front().join();
        threads.pop();
    }
    if (start_failure) {
        std::rethrow_exception(start_failure);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

namespace {

// First position in [begin, size) whose value differs from value, or size.
int find_value_end(const int* values, int begin, int size, int value) {
    int i = begin;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi32(value);
    for (; i + 8 <= size; i += 8) {
        const __m128i* block = reinterpret_cast<const __m128i*>(values + i);
        const __m128i low = _mm_cmpeq_epi32(_mm_loadu_si128(block), wanted);
        const __m128i high = _mm_cmpeq_epi32(_mm_loadu_si128(block + 1), wanted);
        if (_mm_movemask_epi8(_mm_and_si128(low, high)) != 0xFFFF) {
            break;
        }
    }
#endif
    while (i < size && values[i] == value) {
        ++i;
    }
    return i;
}

}  // namespace

namespace {

// Positions in [left_border, right_border) where a value differs from its predecessor, up to the first decrease.
struct RunBoundaries {
    std::vector<int> positions;
    std::ptrdiff_t decrease_position = -1;
};

RunBoundaries find_run_boundaries(const int* source_ind_ptr, int left_border, int right_border) {
    RunBoundaries boundaries;
    int position = std::max(left_border, 1);
    while (position < right_border) {
        const int previous = source_ind_ptr[position - 1];
        position = find_value_end(source_ind_ptr, position, right_border, previous);
        if (position == right_border) {
            break;
        }
        if (source_ind_ptr[position] < previous) {
            boundaries.decrease_position = position;
            break;
        }
        boundaries.positions.push_back(position);
        ++position;
    }
    return boundaries;
}

// Below this many pairs per thread, starting a thread costs more than grouping on the calling thread.
constexpr int PAIRS_PER_GROUPING_THREAD = 1 << 20;

}  // namespace

SourceRuns group_source_runs(const int* source_ind_ptr, int index_size, int process_num) {
    SourceRuns runs;
    if (index_size <= 0) {
        return runs;
    }
    const int chunk_count = std::max(1, std::min(process_num, index_size / PAIRS_PER_GROUPING_THREAD));
    std::vector<RunBoundaries> chunks(static_cast<std::size_t>(chunk_count));
    const auto group_chunk = [&chunks, source_ind_ptr, chunk_count, index_size](int left_border, int right_border) {
        const int chunk = left_border / (index_size / chunk_count);
        chunks[static_cast<std::size_t>(chunk)] = find_run_boundaries(source_ind_ptr, left_border, right_border);
    };
    if (chunk_count == 1) {
        group_chunk(0, index_size);
    } else {
        // One batch per chunk, each on its own thread.
        run_worker_batches(index_size, chunk_count, group_chunk);  // NOLINT(readability-suspicious-call-argument)
    }
    std::size_t run_count = 1;
    for (const RunBoundaries& chunk : chunks) {
        if (chunk.decrease_position >= 0) {
            runs.decrease_position = chunk.decrease_position;
            return runs;
        }
        run_count += chunk.positions.size();
    }
    runs.starts.reserve(run_count);
    runs.starts.push_back(0);
    for (const RunBoundaries& chunk : chunks) {
        runs.starts.insert(runs.starts.end(), chunk.positions.begin(), chunk.positions.end());
    }
    runs.ends.assign(runs.starts.begin() + 1, runs.starts.end());
    runs.ends.push_back(index_size);
    runs.sources.reserve(run_count);
    for (const int start : runs.starts) {
        runs.sources.push_back(source_ind_ptr[start]);
    }
    return runs;
}

int range(int* arr, int size) {
    for (int j = 0; j < size; ++j) {
        arr[j] = j;
    }
    return 0;
}

int inverse(int* arr, float* reverse, int* index_ptr, int size) {
    for (int k = 0; k < size; ++k) {
        const int cell = index_ptr != nullptr ? index_ptr[arr[k]] : arr[k];
        reverse[cell] = static_cast<float>(k);
    }
    return 0;
}

namespace {

// Items are (key << 32) | position; sorting them orders positions by key, ties by position.
constexpr std::size_t SMALL_SORT = 256;
// Below this many items, 8-bit digits (four passes over 256 buckets) cost less than 11-bit ones (three passes
// over 2048 buckets, whose counts alone outweigh a short row).
constexpr std::size_t WIDE_DIGIT_SORT = 4096;

// Stable LSD radix sort of items on their upper 32 bits in digits of radix_bits; spare must hold as many items.
// Passes in which every item falls in one bucket are skipped. Returns whichever buffer holds the sorted items.
template <std::size_t radix_bits>
std::uint64_t* radix_sort_items(std::uint64_t* items, std::uint64_t* spare, std::size_t size) {
    constexpr std::size_t passes = (32 + radix_bits - 1) / radix_bits;
    constexpr std::size_t buckets = std::size_t{1} << radix_bits;
    std::uint32_t counts[passes][buckets] = {};
    const auto digit = [](std::uint64_t item, std::size_t pass) {
        return static_cast<std::size_t>((item >> (32 + pass * radix_bits)) & (buckets - 1));
    };
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t pass = 0; pass < passes; ++pass) {
            ++counts[pass][digit(items[i], pass)];
        }
    }
    for (std::size_t pass = 0; pass < passes; ++pass) {
        std::uint32_t* bucket_starts = counts[pass];
        if (bucket_starts[digit(items[0], pass)] == size) {
            continue;
        }
        std::uint32_t next = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t count = bucket_starts[b];
            bucket_starts[b] = next;
            next += count;
        }
        for (std::size_t i = 0; i < size; ++i) {
            spare[bucket_starts[digit(items[i], pass)]++] = items[i];
        }
        std::swap(items, spare);
    }
    return items;
}

std::uint64_t* sort_items(std::uint64_t* items, std::uint64_t* spare, std::size_t size) {
    if (size <= SMALL_SORT) {
        std::sort(items, items + size);
        return items;
    }
    if (size < WIDE_DIGIT_SORT) {
        return radix_sort_items<8>(items, spare, size);
    }
    return radix_sort_items<11>(items, spare, size);
}

}  // namespace

int _rank_data(float* data_ptr, float* rank_ptr, int sample_size, int start_ind, int end_ind, int* sample_ind_ptr,
               int sample_ind_size) {
    const int n = sample_ind_ptr != nullptr ? sample_ind_size : sample_size;
    // A negative n converts to a size beyond max_size(): std::length_error before anything is touched.
    std::vector<int> indexes(static_cast<std::size_t>(n));
    std::vector<std::uint64_t> items(indexes.size());
    std::vector<std::uint64_t> spare(indexes.size());
    for (int i = start_ind; i < end_ind; ++i) {
        const std::int64_t row_offset = static_cast<std::int64_t>(i) * sample_size;
        const float* row = data_ptr + row_offset;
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
        inverse(indexes.data(), rank_ptr + row_offset, sample_ind_ptr, n);
    }
    return 0;
}

int rank_data(float* data_ptr, float* rank_ptr, int sample_size, int index_size, int* sample_ind_ptr,
              int sample_ind_size, int process_num) {
    run_worker_batches(index_size, process_num, [=](int left_border, int right_border) {
        _rank_data(data_ptr, rank_ptr, sample_size, left_border, right_border, sample_ind_ptr, sample_ind_size);
    });
    return 0;
}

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
int swap_elements(Element* data, int* indexes, int size) {
    std::vector<Element> scratch(static_cast<std::size_t>(size));
    gather(data, indexes, size, scratch.data());
    return 0;
}

// Source ranges up to this many values beyond the pair count are sorted by counting; wider ones by comparison.
constexpr std::int64_t COUNTING_SLACK = 1 << 16;

// A stable counting sort on the sources. Targets and values are copied aside, then written straight to their
// places: reading in order and writing to one advancing position per source is far cheaper than gathering
// from scattered positions. The sources themselves are rewritten run by run from the counts. Every temporary
// exists before the first array is rewritten.
void reorder_by_counting(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr, int lowest,
                         std::int64_t value_range) {
    const auto count = static_cast<std::size_t>(size);
    std::vector<int> next(static_cast<std::size_t>(value_range) + 1, 0);
    std::vector<int> target_scratch(count);
    std::vector<float> data_scratch(data_ptr != nullptr ? count : 0);
    const auto bucket = [source_ind_ptr, lowest](std::size_t p) {
        return static_cast<std::size_t>(static_cast<std::int64_t>(source_ind_ptr[p]) - lowest);
    };
    for (std::size_t p = 0; p < count; ++p) {
        ++next[bucket(p) + 1];
    }
    for (std::size_t b = 1; b < next.size(); ++b) {
        next[b] += next[b - 1];
    }
    std::copy_n(target_ind_ptr, count, target_scratch.begin());
    if (data_ptr != nullptr) {
        std::copy_n(data_ptr, count, data_scratch.begin());
        for (std::size_t p = 0; p < count; ++p) {
            const auto to = static_cast<std::size_t>(next[bucket(p)]++);
            target_ind_ptr[to] = target_scratch[p];
            data_ptr[to] = data_scratch[p];
        }
    } else {
        for (std::size_t p = 0; p < count; ++p) {
            target_ind_ptr[static_cast<std::size_t>(next[bucket(p)]++)] = target_scratch[p];
        }
    }
    // next[b] is now the end of bucket b, and the start of bucket b + 1.
    int begin = 0;
    for (std::size_t b = 0; b + 1 < next.size(); ++b) {
        std::fill(source_ind_ptr + begin, source_ind_ptr + next[b],
                  static_cast<int>(lowest + static_cast<std::int64_t>(b)));
        begin = next[b];
    }
}

// Sorts positions by source, then gathers all three arrays in one pass, prefetching ahead because the reads
// are scattered; each entry of indexes is replaced by its source once read, so it serves as the sources'
// scratch. Every temporary exists before the first array is rewritten.
void reorder_by_comparison(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr) {
    std::vector<int> indexes(static_cast<std::size_t>(size));
    std::vector<int> target_scratch(indexes.size());
    std::vector<float> data_scratch(data_ptr != nullptr ? indexes.size() : 0);
    range(indexes.data(), size);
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

int swap(int* data, int* indexes, int size) {
    return swap_elements(data, indexes, size);
}

int swap(float* data, int* indexes, int size) {
    return swap_elements(data, indexes, size);
}

int reorder(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr) {
    if (size < 0) {
        throw std::length_error("reorder: negative size");
    }
    if (size == 0) {
        return 0;
    }
    const auto [low, high] = std::minmax_element(source_ind_ptr, source_ind_ptr + size);
    const std::int64_t value_range = static_cast<std::int64_t>(*high) - *low + 1;
    if (value_range <= static_cast<std::int64_t>(size) + COUNTING_SLACK) {
        reorder_by_counting(source_ind_ptr, target_ind_ptr, size, data_ptr, *low, value_range);
    } else {
        reorder_by_comparison(source_ind_ptr, target_ind_ptr, size, data_ptr);
    }
    return 0;
}
