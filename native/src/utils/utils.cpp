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

#include "utils/cpu.h"
#include "utils/lane_permutations.h"

#if defined(__x86_64__)
#include <immintrin.h>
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

// The vector scan compares this many positions at a time and may write as many entries past the last run.
constexpr int CHANGE_BLOCK = 8;

constexpr int SCAN_PREFETCH_DISTANCE = 512;
// The vector scan takes this many blocks (a cache line's worth, twice) at a time.
constexpr int CHANGE_GROUP = 4;

// A chunk's run buffers start with room for at most this many runs, and for a run per position once they fill:
// room for a run per position from the start would be fresh memory from the kernel on every call (too large for
// the allocator to keep), and most lists have far fewer runs.
constexpr int FIRST_RUN_ROOM = 1 << 22;
// Entries past the room that one step of the vector scan may write.
constexpr int RUN_SLACK = CHANGE_BLOCK * CHANGE_GROUP;

// The room a chunk's buffers start with: FIRST_RUN_ROOM runs, or one per position when changes at evenly spread
// positions of the chunk say that it holds more than half as many runs.
int first_run_room(const int* source_ind_ptr, int left_border, int right_border) {
    constexpr std::int64_t probes = 64;
    const std::int64_t room = right_border - left_border;
    if (room <= FIRST_RUN_ROOM) {
        return static_cast<int>(room);
    }
    std::int64_t changes = 0;
    for (std::int64_t p = 0; p < probes; ++p) {
        const std::int64_t i = left_border + (2 * p + 1) * room / (2 * probes);
        changes += static_cast<std::int64_t>(source_ind_ptr[i] != source_ind_ptr[i - 1]);
    }
    return changes * room / probes > FIRST_RUN_ROOM / 2 ? static_cast<int>(room) : FIRST_RUN_ROOM;
}

// Gives a chunk's buffers room for capacity runs, keeping the runs recorded.
void make_room(ChunkRuns& runs, int capacity) {
    const auto entries = static_cast<std::size_t>(capacity) + 1 + RUN_SLACK;
    std::unique_ptr<int[]> bounds(new int[entries]);
    std::unique_ptr<int[]> sources(new int[entries]);
    std::copy_n(runs.bounds.get(), runs.size, bounds.get());
    std::copy_n(runs.sources.get(), runs.size, sources.get());
    runs.bounds = std::move(bounds);
    runs.sources = std::move(sources);
    runs.capacity = capacity;
}

// Appends runs to a chunk's buffers. A scan keeps one in locals, so that the compiler need not reload the buffer
// pointers and the count after every store into the buffers.
class RunAppender {
public:
    explicit RunAppender(ChunkRuns& runs) : runs_(runs) { load(); }
    RunAppender(const RunAppender&) = delete;
    RunAppender& operator=(const RunAppender&) = delete;
    ~RunAppender() { runs_.size = size_; }

    // Makes room for count more runs: at once for as many as the chunk can hold, so that a chunk copies its runs at
    // most once.
    void reserve(int count) {
        if (size_ + count > capacity_) {
            runs_.size = size_;
            make_room(runs_, std::max(runs_.most_runs, size_ + count));
            load();
        }
    }

    void record(int position, int source) {
        reserve(1);
        bounds_[size_] = position;
        sources_[size_] = source;
        ++size_;
    }

#if defined(__x86_64__)
    // Records the lanes of changes (a mask of eight bits) of the block at position as two whole vectors,
    // compressed by one permutation; the caller has reserved room for the block.
    __attribute__((target("avx2"))) void record_block(int position, __m256i sources, unsigned changes) {
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(LANE_PERMUTATIONS.lanes[changes]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bounds_ + size_),
                            _mm256_add_epi32(_mm256_set1_epi32(position), order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sources_ + size_), _mm256_permutevar8x32_epi32(sources, order));
        size_ += __builtin_popcount(changes);
    }
#endif

private:
    void load() {
        bounds_ = runs_.bounds.get();
        sources_ = runs_.sources.get();
        size_ = runs_.size;
        capacity_ = runs_.capacity;
    }

    ChunkRuns& runs_;
    int* bounds_ = nullptr;
    int* sources_ = nullptr;
    int size_ = 0;
    int capacity_ = 0;
};

// Records every change in [begin, end), begin >= 1; returns the first decrease, or -1.
std::ptrdiff_t scan_changes_scalar(const int* source_ind_ptr, int begin, int end, RunAppender& appender) {
    for (int i = begin; i < end; ++i) {
        const int current = source_ind_ptr[i];
        const int previous = source_ind_ptr[i - 1];
        if (current < previous) {
            return i;
        }
        if (current != previous) {
            appender.record(i, current);
        }
    }
    return -1;
}

#if defined(__x86_64__)
// Compares eight values with their predecessors at a time; most blocks of a long run hold no change at all.
__attribute__((target("avx2"))) std::ptrdiff_t scan_changes_avx2(const int* source_ind_ptr, int begin, int end,
                                                                 RunAppender& appender) {
    constexpr int group = CHANGE_GROUP * CHANGE_BLOCK;
    int i = begin;
    for (; i + group <= end; i += group) {
        // Asks for the sources SCAN_PREFETCH_DISTANCE ahead, once a cache line: the loop's loads alone keep too few
        // misses in flight to stream at the memory's pace.
        if (i + SCAN_PREFETCH_DISTANCE < end) {
            __builtin_prefetch(source_ind_ptr + i + SCAN_PREFETCH_DISTANCE);
            __builtin_prefetch(source_ind_ptr + i + SCAN_PREFETCH_DISTANCE + 16);
        }
        __m256i current[CHANGE_GROUP];
        __m256i previous[CHANGE_GROUP];
        __m256i all_equal = _mm256_set1_epi32(-1);
        for (int b = 0; b < CHANGE_GROUP; ++b) {
            const int at = i + b * CHANGE_BLOCK;
            current[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source_ind_ptr + at));
            previous[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source_ind_ptr + at - 1));
            all_equal = _mm256_and_si256(all_equal, _mm256_cmpeq_epi32(current[b], previous[b]));
        }
        // Inside a long run: the one branch of the group, taken alike group after group.
        if (_mm256_movemask_ps(_mm256_castsi256_ps(all_equal)) == 0xFF) {
            continue;
        }
        // Otherwise every block is recorded without a branch on its changes, which short runs make unpredictable.
        appender.reserve(group);
        for (int b = 0; b < CHANGE_GROUP; ++b) {
            const int at = i + b * CHANGE_BLOCK;
            const auto decreases = static_cast<unsigned>(
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(previous[b], current[b]))));
            if (decreases != 0) {
                return at + __builtin_ctz(decreases);
            }
            const auto changes = static_cast<unsigned>(_mm256_movemask_ps(
                                     _mm256_castsi256_ps(_mm256_cmpeq_epi32(current[b], previous[b])))) ^
                                 0xFFU;
            appender.record_block(at, current[b], changes);
        }
    }
    return scan_changes_scalar(source_ind_ptr, i, end, appender);
}
#endif

std::ptrdiff_t scan_changes(const int* source_ind_ptr, int begin, int end, ChunkRuns& runs) {
    RunAppender appender(runs);
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        return scan_changes_avx2(source_ind_ptr, begin, end, appender);
    }
#endif
    return scan_changes_scalar(source_ind_ptr, begin, end, appender);
}

// First position in [begin, size) whose value differs from its predecessor's, or size.
int next_change(const int* source_ind_ptr, int begin, int size) {
    const int value = source_ind_ptr[begin - 1];
    int i = begin;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi32(value);
    for (; i + 8 <= size; i += 8) {
        const __m128i* block = reinterpret_cast<const __m128i*>(source_ind_ptr + i);
        const __m128i low = _mm_cmpeq_epi32(_mm_loadu_si128(block), wanted);
        const __m128i high = _mm_cmpeq_epi32(_mm_loadu_si128(block + 1), wanted);
        if (_mm_movemask_epi8(_mm_and_si128(low, high)) != 0xFFFF) {
            break;
        }
    }
#endif
    while (i < size && source_ind_ptr[i] == value) {
        ++i;
    }
    return i;
}

// The runs that start in [left_border, right_border); the last may end past right_border. Returns the first
// decrease, or -1.
std::ptrdiff_t group_chunk(const int* source_ind_ptr, int index_size, int left_border, int right_border,
                           ChunkRuns& runs) {
    runs.most_runs = right_border - left_border;
    make_room(runs, first_run_room(source_ind_ptr, left_border, right_border));
    int begin = left_border;
    if (left_border == 0) {
        RunAppender(runs).record(0, source_ind_ptr[0]);
        begin = 1;
    }
    const std::ptrdiff_t decrease = scan_changes(source_ind_ptr, begin, right_border, runs);
    if (decrease >= 0) {
        return decrease;
    }
    if (runs.size == 0) {
        return -1;  // the chunk lies inside a run that started before it
    }
    const int end = next_change(source_ind_ptr, right_border, index_size);
    if (end < index_size && source_ind_ptr[end] < source_ind_ptr[end - 1]) {
        return end;
    }
    runs.bounds[static_cast<std::size_t>(runs.size)] = end;
    return -1;
}

}  // namespace

std::size_t SourceRuns::run_count() const {
    std::size_t count = 0;
    for (const ChunkRuns& chunk : chunks) {
        count += static_cast<std::size_t>(chunk.size);
    }
    return count;
}

SourceRuns group_source_runs(const int* source_ind_ptr, int index_size, int chunk_count) {
    SourceRuns runs;
    if (index_size <= 0) {
        return runs;
    }
    chunk_count = std::clamp(chunk_count, 1, index_size);
    runs.chunks.resize(static_cast<std::size_t>(chunk_count));
    std::vector<std::ptrdiff_t> decreases(static_cast<std::size_t>(chunk_count), -1);
    const int batch_size = index_size / chunk_count;
    const auto group = [&](int left_border, int right_border) {
        const auto chunk = static_cast<std::size_t>(left_border / batch_size);
        decreases[chunk] = group_chunk(source_ind_ptr, index_size, left_border, right_border, runs.chunks[chunk]);
    };
    // One batch of positions per chunk, each on its own thread.
    run_worker_batches(index_size, chunk_count, group);  // NOLINT(readability-suspicious-call-argument)
    for (const std::ptrdiff_t decrease : decreases) {
        if (decrease >= 0) {
            runs.decrease_position = decrease;
            runs.chunks.clear();
            break;
        }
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

namespace {

// Asks for the next row's values, and for its rank cells to be written, while this row is ranked: both are read
// or written in an order the hardware prefetcher cannot follow (the sample's columns; the ranks' positions).
void prefetch_next_row(const float* values, const float* ranks, int sample_size) {
    for (std::int64_t c = 0; c < sample_size; c += FLOATS_PER_CACHE_LINE) {
        __builtin_prefetch(values + c, 0, 2);
        __builtin_prefetch(ranks + c, 1, 2);
    }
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

// Digits of at most this many bits keep a pass's buckets few enough that its scattered writes stay in cache;
// three passes of up to MAX_RADIX_BITS cover any int32 range.
constexpr int PREFERRED_RADIX_BITS = 8;
constexpr int MAX_RADIX_BITS = 11;
constexpr int MAX_RADIX_PASSES = 3;
// Below this many pairs the passes' counts cost more than a comparison sort.
constexpr int RADIX_REORDER = 256;

// A stable LSD radix sort of the pairs on their sources, in passes of equal digits chosen from the sources' range.
// The first pass reads the caller's arrays and the last writes them, so that every other pass moves the pairs
// between two buffers of this function's own; both exist before the first array is rewritten.
template <bool with_values>
void reorder_by_radix(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr, int lowest,
                      std::uint64_t value_range) {
    using Item = PairItem<with_values>;
    int key_bits = 1;
    while (key_bits < 32 && (std::uint64_t{1} << key_bits) < value_range) {
        ++key_bits;
    }
    int passes = (key_bits + PREFERRED_RADIX_BITS - 1) / PREFERRED_RADIX_BITS;
    passes = std::min(passes, MAX_RADIX_PASSES);
    const int digit_bits = (key_bits + passes - 1) / passes;
    const std::uint32_t digit_mask = (std::uint32_t{1} << digit_bits) - 1;
    const auto count = static_cast<std::size_t>(size);
    // One pass writes the buffer it does not read; a single pass needs one buffer to stage the pairs in.
    const std::size_t buffer_count = passes == 1 ? 1 : static_cast<std::size_t>(std::min(passes - 1, 2));
    std::unique_ptr<Item[]> buffers[2];
    for (std::size_t b = 0; b < buffer_count; ++b) {
        buffers[b].reset(new Item[count]);  // uninitialised: each pass writes every item before the next reads it
    }
    std::uint32_t starts[MAX_RADIX_PASSES][std::size_t{1} << MAX_RADIX_BITS] = {};
    const auto key_of = [source_ind_ptr, lowest](std::size_t p) {
        return static_cast<std::uint32_t>(static_cast<std::uint32_t>(source_ind_ptr[p]) -
                                          static_cast<std::uint32_t>(lowest));
    };
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint32_t key = key_of(p);
        for (int pass = 0; pass < passes; ++pass) {
            ++starts[pass][(key >> (pass * digit_bits)) & digit_mask];
        }
    }
    for (int pass = 0; pass < passes; ++pass) {
        std::uint32_t next = 0;
        for (std::uint32_t& bucket : starts[pass]) {
            const std::uint32_t bucket_count = bucket;
            bucket = next;
            next += bucket_count;
        }
    }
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
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint32_t key = key_of(p);
        read_input(p, key, buffers[0][starts[0][key & digit_mask]++]);
    }
    if (passes == 1) {
        for (std::size_t p = 0; p < count; ++p) {
            write_output(p, buffers[0][p]);
        }
        return;
    }
    for (int pass = 1; pass < passes; ++pass) {
        const Item* from = buffers[static_cast<std::size_t>(pass - 1) % 2].get();
        std::uint32_t* bucket_starts = starts[pass];
        const int shift = pass * digit_bits;
        if (pass == passes - 1) {
            for (std::size_t p = 0; p < count; ++p) {
                write_output(bucket_starts[(from[p].key >> shift) & digit_mask]++, from[p]);
            }
        } else {
            Item* to = buffers[static_cast<std::size_t>(pass) % 2].get();
            for (std::size_t p = 0; p < count; ++p) {
                to[bucket_starts[(from[p].key >> shift) & digit_mask]++] = from[p];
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
    if (size < RADIX_REORDER) {
        reorder_by_comparison(source_ind_ptr, target_ind_ptr, size, data_ptr);
        return 0;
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
    return 0;
}
