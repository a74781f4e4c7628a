#pragma once

// The pair-row workers' scoring over a condensed pair vector of sources_size sources, positions 64-bit: for each
// source i in [start_ind, end_ind), scores_ptr[i] = the statistic over the values of the pairs {i, j}, j != i,
// in partner order.

// Mean of absolute values, each lane summing in partner order.
void mean_pair_rows(const float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr);

// q-quantile of the values (their absolute values if absolute).
void quantile_pair_rows(const float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr,
                        double q, bool absolute);
