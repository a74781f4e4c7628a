#pragma once

// ranks[columns[order[k]]] = k for k in [0, size) (ranks[order[k]] when columns is null): writes the rank of
// each cell that order lists, in rank order, so a cell listed twice keeps the higher rank.
void scatter_ranks(const int* order, float* ranks, const int* columns, int size);

// Ranks rows [start_ind, end_ind) of a row-major matrix with sample_size columns: the sampled cells of each row
// (the columns sample_ind_ptr[0 .. sample_ind_size), or all columns when it is null) get their 0-based ordinal
// rank among the row's sampled values, as floats, in the same cells of rank_ptr. NaN ranks after every number;
// ties are ranked in sample order. Other cells are left alone; rank_ptr may equal data_ptr, since a row is read
// whole before its ranks are written. Throws std::length_error for a negative sample count.
void rank_rows(const float* data_ptr, float* rank_ptr, int sample_size, int start_ind, int end_ind,
               const int* sample_ind_ptr, int sample_ind_size);

// rank_rows over rows [0, index_size) on process_num worker threads (none below 1); every thread has ended when
// it returns or rethrows a worker's failure.
void rank_rows_on_threads(const float* data_ptr, float* rank_ptr, int sample_size, int index_size,
                          const int* sample_ind_ptr, int sample_ind_size, int process_num);
