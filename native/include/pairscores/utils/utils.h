#pragma once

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
