#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

// Marks the functions that the shared object exports to native callers.
#define SCORES_API __attribute__((visibility("default")))

// Position given for a source paired with itself; consumers skip negative positions.
const int UNDEFINED_INDEX = -1;

// Position of the pair {first, second} in the condensed pair vector of base sources (row by row, i < j), or
// UNDEFINED_INDEX when first == second. 32-bit arithmetic, exact for base <= 46341.
SCORES_API int unary_index(int first, int second, int base);

// The pair (i, j), i < j, at position index of the condensed pair vector of base sources; (-1, -1) for
// UNDEFINED_INDEX and for base < 2, which has no pairs. Exact for 2 <= base <= 23170.
SCORES_API std::pair<int, int> paired_index(int index, int base);

// Element j is unary_index(index, j, base) for j in [0, base): the positions of all pairs of source index, in
// partner order. Throws std::length_error for a negative base.
SCORES_API std::vector<int> unary_vector(int index, int base);

// Writes arr[j] = j for j in [0, size); returns 0.
SCORES_API int range(int* arr, int size);

// Writes the float k to reverse[m(arr[k])] for k = 0 .. size - 1 in order, m being index_ptr (or the identity
// when it is null), so a cell hit twice keeps the higher k; returns 0.
SCORES_API int inverse(int* arr, float* reverse, int* index_ptr, int size);

// Ranks rows [start_ind, end_ind) of a row-major matrix with sample_size columns: the sampled cells of each row
// (the columns sample_ind_ptr[0 .. sample_ind_size), or all columns when it is null) get their 0-based ordinal
// rank among the row's sampled values, as floats, in the same cells of rank_ptr. NaN ranks after every number;
// ties are ranked in sample order. Other cells are left alone; rank_ptr may equal data_ptr. Returns 0; throws
// std::length_error for a negative sample count.
SCORES_API int _rank_data(float* data_ptr, float* rank_ptr, int sample_size, int start_ind, int end_ind,
                          int* sample_ind_ptr, int sample_ind_size);

// _rank_data over rows [0, index_size) on process_num worker threads (none below 1); every thread has ended when
// it returns or rethrows a worker's failure. Returns 0.
SCORES_API int rank_data(float* data_ptr, float* rank_ptr, int sample_size, int index_size, int* sample_ind_ptr,
                         int sample_ind_size, int process_num);

// Gathers in place: data[i] becomes the old data[indexes[i]] for i in [0, size); returns 0. Throws
// std::length_error for a negative size, before anything changes.
SCORES_API int swap(int* data, int* indexes, int size);
SCORES_API int swap(float* data, int* indexes, int size);

// Sorts a pair list in place by source index (non-decreasing), moving each pair's target and value (data_ptr
// may be null) with it; the order among equal sources is unspecified (a list of 256 pairs or more, sorted by
// radix passes, keeps its input order). Every temporary is obtained before the first array changes, so an
// allocation failure leaves the arrays as they were. Returns 0.
SCORES_API int reorder(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr);

inline constexpr std::uint32_t SIGN_BIT = 0x80000000U;
inline constexpr std::uint32_t ALL_BITS = 0xFFFFFFFFU;
inline constexpr std::uint32_t MAGNITUDE_BITS = 0x7FFFFFFFU;
inline constexpr std::uint32_t INFINITY_BITS = 0x7F800000U;
inline constexpr std::uint32_t QUIET_NAN_BIT = 0x00400000U;

// Maps a float to an unsigned key whose integer order is the float order with -0 before +0 and every NaN after
// +inf, so sorting and selection work on integers with a strict weak order. sign_mask clears the sign bit when
// absolute values are wanted. Written with arithmetic rather than conditionals so that the compiler neither
// branches nor stops vectorising.
inline std::uint32_t order_key(float value, std::uint32_t sign_mask = ALL_BITS) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits &= sign_mask;
    const std::uint32_t flip = (0U - (bits >> 31)) | SIGN_BIT;
    const std::uint32_t nan = 0U - static_cast<std::uint32_t>((bits & MAGNITUDE_BITS) > INFINITY_BITS);
    return (bits ^ flip) | nan;
}

// Work of one worker batch: the half-open range [left_border, right_border) of items.
using BatchWork = std::function<void(int left_border, int right_border)>;
// Starts a thread running the task; std::thread's constructor by default.
using ThreadStart = std::function<std::thread(std::function<void()> task)>;

// Cuts [0, item_count) into process_num contiguous batches of item_count / process_num items (the last takes
// the remainder) and runs work on each in its own thread. Every started thread is joined before this returns or
// throws; a failed thread start is re-thrown first, then the first failure of a worker in batch order. Does
// nothing for process_num < 1. A single batch runs on the calling thread unless start_thread is given.
void run_worker_batches(int item_count, int process_num, const BatchWork& work,
                        const ThreadStart& start_thread = nullptr);

// The source runs that start in one chunk of positions of a non-decreasing int array: run k holds the value
// sources[k] over [bounds[k], bounds[k + 1]), so bounds and bounds + 1 are its starts and ends. The chunk's last
// run may end past the chunk.
struct ChunkRuns {
    std::unique_ptr<int[]> sources;
    std::unique_ptr<int[]> bounds;  // size + 1 entries, or none when no run starts in the chunk
    int size = 0;
    int capacity = 0;   // runs the buffers have room for (and a few entries more)
    int most_runs = 0;  // runs the chunk can hold: one per position

    int* starts() const { return bounds.get(); }
    int* ends() const { return bounds.get() + 1; }
};

// Maximal runs of equal values in a non-decreasing int array, chunk by chunk in array order.
struct SourceRuns {
    std::vector<ChunkRuns> chunks;
    // First position whose value is below its predecessor's, or -1 when the array is non-decreasing; the chunks
    // are empty unless it is -1.
    std::ptrdiff_t decrease_position = -1;

    std::size_t run_count() const;
};

// Groups source_ind_ptr[0, index_size) into source runs, in chunk_count chunks of positions (the worker batches
// of index_size), each scanned on its own thread; the runs do not depend on the split.
SourceRuns group_source_runs(const int* source_ind_ptr, int index_size, int chunk_count = 1);
