#pragma once

// Gathers in place: data[i] becomes the old data[indexes[i]] for i in [0, size). Throws std::length_error for a
// negative size, before anything changes.
void gather_in_place(int* data, const int* indexes, int size);
void gather_in_place(float* data, const int* indexes, int size);

// Sorts a pair list in place by source (non-decreasing), moving each pair's target and value (data_ptr may be
// null) with it. Lists of fewer than 256 pairs are sorted by comparison, in no promised order among equal
// sources; longer ones by stable radix passes. Every temporary is obtained before the first array changes, so an
// allocation failure leaves the arrays as they were. Throws std::length_error for a negative size.
void sort_pairs_by_source(int* source_ind_ptr, int* target_ind_ptr, int size, float* data_ptr);
