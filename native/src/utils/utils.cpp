#include "utils/utils.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <queue>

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
        run_worker_batches(index_size, chunk_count, group_chunk);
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
