#include "utils/source_runs.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "utils/cpu.h"
#include "utils/lane_permutations.h"
#include "utils/worker_batches.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
    using Scan = std::ptrdiff_t (*)(const int*, int, int, RunAppender&);
#if defined(__x86_64__)
    static const Scan scan = widest_kernel<Scan>(scan_changes_scalar, scan_changes_avx2);
#else
    static const Scan scan = scan_changes_scalar;
#endif
    return scan(source_ind_ptr, begin, end, appender);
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
