/*
 * Implements the exported mean and quantile entry points on top of the internal kernels. Only the
 * single-selection mean has logic of its own; the run and pair-row forms forward their arguments
 * and return 0. No state is kept here between calls, and pointers and bounds are passed on
 * unchecked, so the caller must supply valid ones.
 */
#include "pairscores/scores/scores.h"

#include "scores/absolute_sum.h"
#include "scores/pair_rows.h"
#include "scores/selection.h"

float mean(float* data_ptr, int* index_ptr, int start_ind, int end_ind, bool /*absolute*/) {
    // An empty or reversed range returns before either pointer is read.
    if (start_ind >= end_ind) {
        return 0.0F;
    }
    if (index_ptr == nullptr) {
        return mean_of_range(data_ptr, start_ind, end_ind);
    }
    // The selected values, for the double sum and, where its bound leaves the mean in doubt, the exact one.
    const auto add_selected = [&](auto& sum) {
        for (int i = start_ind; i < end_ind; ++i) {
            if (index_ptr[i] >= 0) {
                sum.add(data_ptr[index_ptr[i]]);
            }
        }
    };
    AbsoluteSum sum;
    add_selected(sum);
    float certified = 0.0F;
    if (sum.certified_mean(certified)) {
        return certified;
    }
    // The second pass walks the same selection, so the count taken by the first still fits. With
    // entries {4, -1, 2}, both passes add data_ptr[4] and data_ptr[2].
    ExactAbsoluteSum exact;
    add_selected(exact);
    return exact.mean(sum.count());
}

float quantile(float* data_ptr, int* index_ptr, int start_ind, int end_ind, float q, bool absolute) {
    QuantileSelector selector;
    return selector.select(data_ptr, index_ptr, start_ind, end_ind, q, absolute);
}

int _mean(float* data_ptr, int* starts_ind_ptr, int* ends_ind_ptr, int start_ind, int end_ind, float* scores_ptr,
          bool /*absolute*/) {
    mean_runs(data_ptr, starts_ind_ptr, ends_ind_ptr, start_ind, end_ind, scores_ptr);
    return 0;
}

int _quantile(float* data_ptr, int* starts_ind_ptr, int* ends_ind_ptr, int start_ind, int end_ind, float* scores_ptr,
              float q, bool absolute) {
    // One selector serves all the runs of this call, while quantile builds one per selection.
    QuantileSelector selector;
    selector.select_runs(data_ptr, starts_ind_ptr, ends_ind_ptr, start_ind, end_ind, q, absolute, scores_ptr);
    return 0;
}

int __mean(float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr, bool /*absolute*/) {
    mean_pair_rows(data_ptr, sources_size, start_ind, end_ind, scores_ptr);
    return 0;
}

int __quantile(float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr, float q,
               bool absolute) {
    quantile_pair_rows(data_ptr, sources_size, start_ind, end_ind, scores_ptr, q, absolute);
    return 0;
}
