#include "utils/source_runs.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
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
// The vector scan takes this many blocks (a cache line's worth of int32 sources, twice) at a time.
constexpr int CHANGE_GROUP = 4;

// A chunk's run buffers start with room for at most this many runs, and for a run per position once they fill:
// room for a run per position from the start would be fresh memory from the kernel on every call (too large for
// the allocator to keep, and cleared by the kernel a huge page at a time), and most lists have far fewer runs.
constexpr int FIRST_RUN_ROOM = 1 << 16;
// Entries past the room that one step of the vector scan may write.
constexpr int RUN_SLACK = CHANGE_BLOCK * CHANGE_GROUP;

// The room a chunk's buffers start with: FIRST_RUN_ROOM runs, or one per position when changes at evenly spread
// positions of the chunk say that it holds more than half as many runs.
template <typename Source>
int first_run_room(const Source* sources, int left_border, int right_border) {
    constexpr std::int64_t probes = 64;
    const std::int64_t room = right_border - left_border;
    if (room <= FIRST_RUN_ROOM) {
        return static_cast<int>(room);
    }
    std::int64_t changes = 0;
    for (std::int64_t p = 0; p < probes; ++p) {
        const std::int64_t i = left_border + (2 * p + 1) * room / (2 * probes);
        changes += static_cast<std::int64_t>(sources[i] != sources[i - 1]);
    }
    return changes * room / probes > FIRST_RUN_ROOM / 2 ? static_cast<int>(room) : FIRST_RUN_ROOM;
}

// Gives a chunk's buffers room for capacity runs, keeping the runs recorded.
template <typename Source>
void make_room(ChunkRuns<Source>& runs, int capacity) {
    const auto entries = static_cast<std::size_t>(capacity) + 1 + RUN_SLACK;
    runs.bounds.resize(entries);
    runs.sources.resize(entries);
    runs.capacity = capacity;
}

#if defined(__x86_64__)
// Sources as signed lanes of a vector, so that signed compares order them: unsigned ones with their top bit flipped.
template <typename Source>
__attribute__((target("avx2"))) inline __m256i ordered_lanes(const Source* at) {
    const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    if constexpr (std::is_unsigned_v<Source> && sizeof(Source) == 4) {
        return _mm256_xor_si256(lanes, _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min()));
    } else if constexpr (std::is_unsigned_v<Source>) {
        return _mm256_xor_si256(lanes, _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min()));
    } else {
        return lanes;
    }
}

// All ones in each lane where left equals right (or, when greater, where left is above right).
template <typename Source, bool greater>
__attribute__((target("avx2"))) inline __m256i compare_lanes(__m256i left, __m256i right) {
    if constexpr (sizeof(Source) == 4) {
        return greater ? _mm256_cmpgt_epi32(left, right) : _mm256_cmpeq_epi32(left, right);
    } else {
        return greater ? _mm256_cmpgt_epi64(left, right) : _mm256_cmpeq_epi64(left, right);
    }
}

// One bit per source of the vector: its lane's top bit.
template <typename Source>
__attribute__((target("avx2"))) inline unsigned lane_bits(__m256i lanes) {
    if constexpr (sizeof(Source) == 4) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes)));
    } else {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(lanes)));
    }
}

// A block of CHANGE_BLOCK sources and their predecessors, as one vector of each for 32-bit sources or two for
// 64-bit ones.
template <typename Source>
struct SourceBlock {
    static constexpr std::size_t VECTORS = CHANGE_BLOCK * sizeof(Source) / 32;
    __m256i current[VECTORS];
    __m256i previous[VECTORS];

    __attribute__((target("avx2"))) explicit SourceBlock(const Source* at) {
        constexpr std::size_t per_vector = 32 / sizeof(Source);
        for (std::size_t v = 0; v < VECTORS; ++v) {
            current[v] = ordered_lanes(at + v * per_vector);
            previous[v] = ordered_lanes(at + v * per_vector - 1);
        }
    }

    // A bit per position of the block, set where the source differs from its predecessor / is below it.
    __attribute__((target("avx2"))) unsigned changes() const {
        constexpr std::size_t per_vector = 32 / sizeof(Source);
        unsigned equal = 0;
        for (std::size_t v = 0; v < VECTORS; ++v) {
            equal |= lane_bits<Source>(compare_lanes<Source, false>(current[v], previous[v])) << (v * per_vector);
        }
        return equal ^ 0xFFU;
    }
    __attribute__((target("avx2"))) unsigned decreases() const {
        constexpr std::size_t per_vector = 32 / sizeof(Source);
        unsigned below = 0;
        for (std::size_t v = 0; v < VECTORS; ++v) {
            below |= lane_bits<Source>(compare_lanes<Source, true>(previous[v], current[v])) << (v * per_vector);
        }
        return below;
    }
    // All ones where the whole block equals its predecessors, folded into all_equal.
    __attribute__((target("avx2"))) __m256i fold_equal(__m256i all_equal) const {
        for (std::size_t v = 0; v < VECTORS; ++v) {
            all_equal = _mm256_and_si256(all_equal, compare_lanes<Source, false>(current[v], previous[v]));
        }
        return all_equal;
    }
};
#endif

// Appends runs to a chunk's buffers. A scan keeps one in locals, so that the compiler need not reload the buffer
// pointers and the count after every store into the buffers.
template <typename Source>
class RunAppender {
public:
    explicit RunAppender(ChunkRuns<Source>& runs) : runs_(runs) { load(); }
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

    void record(int position, Source source) {
        reserve(1);
        bounds_[size_] = position;
        sources_[size_] = source;
        ++size_;
    }

#if defined(__x86_64__)
    // Records the positions of changes (a mask of eight bits) of the block at position, without a branch on them:
    // the positions as one whole vector compressed by one permutation, and their sources likewise, in one vector
    // for 32-bit sources or in two halves of four for 64-bit ones. The caller has reserved room for the block.
    __attribute__((target("avx2"))) void record_block(int position, const Source* block, unsigned changes) {
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(LANE_PERMUTATIONS.lanes[changes]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bounds_ + size_),
                            _mm256_add_epi32(_mm256_set1_epi32(position), order));
        if constexpr (sizeof(Source) == 4) {
            const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sources_ + size_),
                                _mm256_permutevar8x32_epi32(lanes, order));
            size_ += __builtin_popcount(changes);
        } else {
            for (int half = 0; half < 2; ++half) {
                const unsigned half_changes = (changes >> (4 * half)) & 0xFU;
                // The first four lanes of a four-bit mask's order are lanes 0 to 3; each 64-bit lane l moves as the
                // 32-bit lanes 2l and 2l + 1.
                const __m256i lanes = _mm256_cvtepi32_epi64(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(LANE_PERMUTATIONS.lanes[half_changes])));
                const __m256i low = _mm256_slli_epi64(lanes, 1);
                const __m256i words =
                    _mm256_or_si256(low, _mm256_slli_epi64(_mm256_add_epi64(low, _mm256_set1_epi64x(1)), 32));
                const __m256i half_sources = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 4 * half));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(sources_ + size_),
                                    _mm256_permutevar8x32_epi32(half_sources, words));
                size_ += __builtin_popcount(half_changes);
            }
        }
    }
#endif

private:
    void load() {
        bounds_ = runs_.bounds.data();
        sources_ = runs_.sources.data();
        size_ = runs_.size;
        capacity_ = runs_.capacity;
    }

    ChunkRuns<Source>& runs_;
    int* bounds_ = nullptr;
    Source* sources_ = nullptr;
    int size_ = 0;
    int capacity_ = 0;
};

// Records every change in [begin, end), begin >= 1; returns the first decrease, or -1.
template <typename Source>
std::ptrdiff_t scan_changes_scalar(const Source* sources, int begin, int end, RunAppender<Source>& appender) {
    for (int i = begin; i < end; ++i) {
        const Source current = sources[i];
        const Source previous = sources[i - 1];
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
// Compares a block of sources with their predecessors at a time; most blocks of a long run hold no change at all.
template <typename Source>
__attribute__((target("avx2"))) std::ptrdiff_t scan_changes_avx2(const Source* sources, int begin, int end,
                                                                 RunAppender<Source>& appender) {
    constexpr int group = CHANGE_GROUP * CHANGE_BLOCK;
    // Bytes of sources between two prefetches: a cache line.
    constexpr int line = 64 / static_cast<int>(sizeof(Source));
    int i = begin;
    for (; i + group <= end; i += group) {
        // Asks for the sources SCAN_PREFETCH_DISTANCE ahead, a cache line at a time: the loop's loads alone keep too
        // few misses in flight to stream at the memory's pace.
        if (i + SCAN_PREFETCH_DISTANCE < end) {
            for (int ahead = 0; ahead < group; ahead += line) {
                __builtin_prefetch(sources + i + SCAN_PREFETCH_DISTANCE + ahead);
            }
        }
        __m256i all_equal = _mm256_set1_epi32(-1);
        for (int b = 0; b < CHANGE_GROUP; ++b) {
            all_equal = SourceBlock<Source>(sources + i + b * CHANGE_BLOCK).fold_equal(all_equal);
        }
        // Inside a long run: the one branch of the group, taken alike group after group.
        if (_mm256_movemask_epi8(all_equal) == -1) {
            continue;
        }
        // Otherwise every block is recorded without a branch on its changes, which short runs make unpredictable.
        appender.reserve(group);
        for (int b = 0; b < CHANGE_GROUP; ++b) {
            const int at = i + b * CHANGE_BLOCK;
            const SourceBlock<Source> block(sources + at);
            const unsigned decreases = block.decreases();
            if (decreases != 0) {
                return at + __builtin_ctz(decreases);
            }
            appender.record_block(at, sources + at, block.changes());
        }
    }
    return scan_changes_scalar(sources, i, end, appender);
}
#endif

template <typename Source>
std::ptrdiff_t scan_changes(const Source* sources, int begin, int end, ChunkRuns<Source>& runs) {
    RunAppender<Source> appender(runs);
    using Scan = std::ptrdiff_t (*)(const Source*, int, int, RunAppender<Source>&);
#if defined(__x86_64__)
    static const Scan scan = widest_kernel<Scan>(scan_changes_scalar<Source>, scan_changes_avx2<Source>);
#else
    static const Scan scan = scan_changes_scalar<Source>;
#endif
    return scan(sources, begin, end, appender);
}

// First position in [begin, size) whose value differs from its predecessor's, or size.
template <typename Source>
int next_change(const Source* sources, int begin, int size) {
    const Source value = sources[begin - 1];
    int i = begin;
    // Whole blocks first, each compared without a branch per source.
    for (; i + CHANGE_BLOCK <= size; i += CHANGE_BLOCK) {
        bool equal = true;
        for (int j = 0; j < CHANGE_BLOCK; ++j) {
            equal &= sources[i + j] == value;
        }
        if (!equal) {
            break;
        }
    }
    while (i < size && sources[i] == value) {
        ++i;
    }
    return i;
}

// The runs that start in [left_border, right_border); the last may end past right_border. Returns the first
// decrease, or -1.
template <typename Source>
std::ptrdiff_t group_chunk(const Source* sources, int size, int left_border, int right_border,
                           ChunkRuns<Source>& runs) {
    runs.most_runs = right_border - left_border;
    make_room(runs, first_run_room(sources, left_border, right_border));
    int begin = left_border;
    if (left_border == 0) {
        RunAppender<Source>(runs).record(0, sources[0]);
        begin = 1;
    }
    const std::ptrdiff_t decrease = scan_changes(sources, begin, right_border, runs);
    if (decrease >= 0) {
        return decrease;
    }
    if (runs.size == 0) {
        return -1;  // the chunk lies inside a run that started before it
    }
    const int end = next_change(sources, right_border, size);
    if (end < size && sources[end] < sources[end - 1]) {
        return end;
    }
    runs.bounds[static_cast<std::size_t>(runs.size)] = end;
    return -1;
}

}  // namespace

template <typename Source>
SourceRuns<Source> group_source_runs(const Source* sources, int size, int chunk_count) {
    SourceRuns<Source> runs;
    if (size <= 0) {
        return runs;
    }
    chunk_count = std::clamp(chunk_count, 1, size);
    runs.chunks.resize(static_cast<std::size_t>(chunk_count));
    std::vector<std::ptrdiff_t> decreases(static_cast<std::size_t>(chunk_count), -1);
    const int batch_size = size / chunk_count;
    const auto group = [&](int left_border, int right_border) {
        const auto chunk = static_cast<std::size_t>(left_border / batch_size);
        decreases[chunk] = group_chunk(sources, size, left_border, right_border, runs.chunks[chunk]);
    };
    // One batch of positions per chunk, each on its own thread.
    run_worker_batches(size, chunk_count, group);  // NOLINT(readability-suspicious-call-argument)
    for (const std::ptrdiff_t decrease : decreases) {
        if (decrease >= 0) {
            runs.decrease_position = decrease;
            runs.chunks.clear();
            break;
        }
    }
    return runs;
}

template SourceRuns<std::int32_t> group_source_runs(const std::int32_t*, int, int);
template SourceRuns<std::int64_t> group_source_runs(const std::int64_t*, int, int);
template SourceRuns<std::uint32_t> group_source_runs(const std::uint32_t*, int, int);
template SourceRuns<std::uint64_t> group_source_runs(const std::uint64_t*, int, int);
