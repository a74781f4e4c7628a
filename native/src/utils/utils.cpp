#include "utils/utils.h"

#include <exception>
#include <queue>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

SourceRuns group_source_runs(const int* source_ind_ptr, int index_size) {
    SourceRuns runs;
    int start = 0;
    while (start < index_size) {
        const int source = source_ind_ptr[start];
        if (!runs.sources.empty() && source < runs.sources.back()) {
            runs.decrease_position = start;
            break;
        }
        const int end = find_value_end(source_ind_ptr, start + 1, index_size, source);
        runs.sources.push_back(source);
        runs.starts.push_back(start);
        runs.ends.push_back(end);
        start = end;
    }
    return runs;
}
