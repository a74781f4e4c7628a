#pragma once

#include <cstdint>

#include "scores/pair_groups.h"
#include "scores/statistic.h"

// Scores every group of every column with every statistic, on up to threads worker threads: scores receives
// column_count * statistic_count rows of groups.group_count() floats, row c * statistic_count + s for column c
// and statistic s. Each score is what the run kernels give over the group's values that are not missing, in the
// list's order; a group without any value scores NaN. Column 0's values are the groups' own when they carry them.
// When counts is given, it receives column_count rows of group_count() counts: how many values of each group
// were scored (those not missing). Several quantiles of a column are selected from its values gathered once.
void score_groups(const PairGroups& groups, const ValueColumn* columns, int column_count, const Statistic* statistics,
                  int statistic_count, float* scores, std::int64_t* counts, int threads);

// The statistic over the condensed pair vector of sources_size sources, as the pair-row kernels give it, on up to
// threads worker threads, in batches short enough for a stop to be seen quickly.
void score_condensed(const float* data_ptr, int sources_size, Statistic statistic, float* scores_ptr, int threads);
