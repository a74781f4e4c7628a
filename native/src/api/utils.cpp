/*
 * Exports the index, rank, gather and sort helpers under their public names, each handing its work
 * to an internal routine and returning 0. A failure therefore reaches the caller as an exception,
 * not as a return code.
 */
#include "pairscores/utils/utils.h"

#include <numeric>

#include "utils/reorder.h"
#include "utils/row_ranking.h"

int range(int* arr, int size) {
    // A negative size would put the end before arr, and std::iota, which stops only on meeting its
    // end, would run past the array.
    if (size > 0) {
        std::iota(arr, arr + size, 0);
    }
    return 0;
}

int inverse(int* arr, float* reverse, int* index_ptr, int size) {
    scatter_ranks(arr, reverse, index_ptr, size);
    return 0;
}

int _rank_data(float* data_ptr, float* rank_ptr, int sample_size, int start_ind, int end_ind, int* sample_ind_ptr,
               int sample_ind_size) {
    rank_rows(data_ptr, rank_ptr, sample_size, start_ind, end_ind, sample_ind_ptr, sample_ind_size);
    return 0;
}

int rank_data(float* data_ptr, float* rank_ptr, int sample_size, int index_size, int* sample_ind_ptr,
              int sample_ind_size, int process_num) {
    rank_rows_on_threads(data_ptr, rank_ptr, sample_size, index_size, sample_ind_ptr, sample_ind_size, process_num);
    return 0;
}

int swap(int* data, int* indexes, int size) {
    gather_in_place(data, indexes, size);
    return 0;
}

int swap(float* data, int* indexes, int size) {
    gather_in_place(data, indexes, size);
    return 0;
}

int reorder(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr) {
    sort_pairs_by_source(source_ind_ptr, target_ind_ptr, size, data_ptr);
    return 0;
}
