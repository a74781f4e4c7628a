#pragma once

#include "scores/statistic.h"
#include "utils/source_runs.h"

// Scores the source runs of a sorted pair list, grouped chunk by chunk (group_source_runs), one chunk a thread:
// each chunk's runs are scored where they were found, so a run's bounds are read where they were written and every
// pair is read once. Writes each run's source (as a float) to sources_ptr and its score to scores_ptr, chunk after
// chunk; with no statistic (null) every score is NaN.
void score_source_runs(const SourceRuns<int>& runs, const float* data_ptr, const Statistic* statistic,
                       float* sources_ptr, float* scores_ptr);
