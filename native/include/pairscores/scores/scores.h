#pragma once

#include "../utils/utils.h"

// Score names accepted by the entry points, and the quantile that "median" stands for.
inline constexpr char MEAN[] = "mean";
inline constexpr char MEDIAN[] = "median";
inline constexpr float QMEDIAN = 0.5F;

// A selection is [start_ind, end_ind): the positions themselves when index_ptr is null (range form), else the
// entries index_ptr[start_ind .. end_ind) (list form). Negative positions are skipped. An empty selection gives 0.

// Mean of the absolute values of a selection, summed in double precision and rounded once to float. The flag
// is accepted for symmetry with quantile and has no effect: the mean is always over absolute values.
SCORES_API float mean(float* data_ptr, int* index_ptr, int start_ind, int end_ind, bool absolute);

// Element floor(count * q) of the selection's values (their absolute values if absolute) sorted ascending, NaN
// after every number. q >= 1 gives the largest value, q < 0 the smallest, a NaN q gives NaN.
SCORES_API float quantile(float* data_ptr, int* index_ptr, int start_ind, int end_ind, float q, bool absolute);

// Writes scores_ptr[k] = mean over the source run [starts_ind_ptr[k], ends_ind_ptr[k]) for k in
// [start_ind, end_ind); returns 0.
SCORES_API int _mean(float* data_ptr, int* starts_ind_ptr, int* ends_ind_ptr, int start_ind, int end_ind,
                     float* scores_ptr, bool absolute);

// Writes scores_ptr[k] = q-quantile of the source run k for k in [start_ind, end_ind); returns 0.
SCORES_API int _quantile(float* data_ptr, int* starts_ind_ptr, int* ends_ind_ptr, int start_ind, int end_ind,
                         float* scores_ptr, float q, bool absolute);

// Pair-row workers over a condensed pair vector of sources_size sources: for each source i in
// [start_ind, end_ind), scores_ptr[i] = the kernel over the values of the pairs {i, j}, j != i, in partner order,
// exactly as the list form over unary_vector(i, sources_size) gives it. Positions are 64-bit, so any
// sources_size whose vector fits in memory is read correctly. Return 0.
SCORES_API int __mean(float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr, bool absolute);
SCORES_API int __quantile(float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr, float q,
                          bool absolute);
