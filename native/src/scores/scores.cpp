#include "scores/scores.h"

#include <algorithm>
#include <cstdint>

#include "scores/absolute_sum.h"
#include "scores/pair_rows.h"
#include "scores/selection.h"

namespace {

// Runs up to this long arrive through the hardware prefetcher's sequential stream; longer ones are asked for
// while the run before them is selected.
constexpr int PREFETCHED_RUN = 256;

void prefetch_run(const float* data_ptr, int start_ind, int end_ind) {
    if (start_ind >= 0 && end_ind - start_ind > PREFETCHED_RUN) {
        prefetch_values(data_ptr + start_ind, static_cast<std::int64_t>(end_ind) - start_ind);
    }
}

}  // namespace

float mean(float* data_ptr, int* index_ptr, int start_ind, int end_ind, bool /*absolute*/) {
    if (start_ind >= end_ind) {
        return 0.0F;
    }
    AbsoluteSum sum;
    if (index_ptr == nullptr) {
        const int begin = std::max(start_ind, 0);
        if (begin < end_ind) {
            sum.add_range(data_ptr + begin, end_ind - begin);
        }
    } else {
        for (int i = start_ind; i < end_ind; ++i) {
            if (index_ptr[i] >= 0) {
                sum.add(data_ptr[index_ptr[i]]);
            }
        }
    }
    return sum.mean();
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
    QuantileSelector selector;
    for (int k = start_ind; k < end_ind; ++k) {
        if (k + 1 < end_ind) {
            prefetch_run(data_ptr, starts_ind_ptr[k + 1], ends_ind_ptr[k + 1]);
        }
        scores_ptr[k] = selector.select(data_ptr, nullptr, starts_ind_ptr[k], ends_ind_ptr[k], q, absolute);
    }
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
