#pragma once

#include <cstdint>

#include "scores/pair_groups.h"

enum class Statistic { MEAN, MEDIAN };

// Scores every group of every column with every statistic, on up to threads worker threads: scores receives
// column_count * statistic_count rows of groups.group_count() floats, row c * statistic_count + s for column c
// and statistic s. Each score is what the run workers give over the group's values that are not missing, in the
// list's order; a group without any value scores NaN. Column 0's values are the groups' own when they carry them.
void score_groups(const PairGroups& groups, const ValueColumn* columns, int column_count, const Statistic* statistics,
                  int statistic_count, float* scores, int threads);

// The statistic over the condensed pair vector of sources_size sources, as the pair-row workers give it, on up to
// threads worker threads, in batches short enough for a stop to be seen quickly.
void score_pair_rows(const float* data_ptr, int sources_size, Statistic statistic, float* scores_ptr, int threads);
