/*
 * Scores runs of values or the rows of a pair vector by passing the range to the mean or the
 * quantile routine, as the statistic's kind says.
 */
#include "scores/statistic_scores.h"

#include <limits>

#include "scores/absolute_sum.h"
#include "scores/pair_rows.h"

void statistic_runs(const float* values, const int* starts, const int* ends, int first, int last, Statistic statistic,
                    bool may_be_empty, QuantileSelector& selector, float* scores) {
    if (statistic.kind == Statistic::Kind::MEAN) {
        mean_runs(values, starts, ends, first, last, scores);
    } else {
        selector.select_runs(values, starts, ends, first, last, statistic.q, false, scores);
    }
    // This pass must follow the scoring, since it overwrites what the routine above left for an
    // empty run: starts[k] = ends[k] = 7 ends as NaN. When runs cannot be empty, the loop stops at
    // its first test.
    for (int k = first; k < last && may_be_empty; ++k) {
        if (starts[k] == ends[k]) {
            scores[k] = std::numeric_limits<float>::quiet_NaN();
        }
    }
}

void statistic_pair_rows(const float* values, int sources_size, int first, int last, Statistic statistic,
                         float* scores) {
    if (statistic.kind == Statistic::Kind::MEAN) {
        mean_pair_rows(values, sources_size, first, last, scores);
    } else {
        quantile_pair_rows(values, sources_size, first, last, scores, statistic.q, false);
    }
}
