#pragma once

// The one switch between a statistic's two ways of scoring: the mean of absolute values, or the quantile of the
// signed values; over runs of values, and over the pair rows of a condensed pair vector.

#include "scores/selection.h"
#include "scores/statistic.h"

// scores[k] = the statistic over the run [starts[k], ends[k]) of values for k in [first, last); NaN for an empty
// run, which has no value, when runs may be empty. The selector is the calling worker's, reused across its batches.
void statistic_runs(const float* values, const int* starts, const int* ends, int first, int last, Statistic statistic,
                    bool may_be_empty, QuantileSelector& selector, float* scores);

// scores[i] = the statistic over the values of the pairs {i, j}, j != i, for each source i in [first, last) of a
// condensed pair vector of sources_size sources.
void statistic_pair_rows(const float* values, int sources_size, int first, int last, Statistic statistic,
                         float* scores);
