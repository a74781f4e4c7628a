#include "scores/scores.h"

#include <algorithm>
#include <cstdint>

#include "scores/absolute_sum.h"
#include "scores/pair_rows.h"
#include "scores/selection.h"
#include "utils/cpu.h"

namespace {

// How far ahead of the end of the run being scored its successors' values are asked for: measured on runs of 8 to
// 1000 values, from 128 to 2048 floats gave the same times; without it short runs take nearly twice as long.
constexpr std::int64_t PREFETCH_DISTANCE = 128;

// Asks for the values a little ahead of the run being scored, so that they arrive while it is selected: the
// selection of a short run is over before the hardware prefetcher has caught up with the stream.
class RunPrefetcher {
public:
    RunPrefetcher(const float* data_ptr, std::int64_t end) : data_ptr_(data_ptr), end_(end) {}

    void ahead_of(std::int64_t position) {
        const std::int64_t target = std::min(position + PREFETCH_DISTANCE, end_);
        for (; next_ < target; next_ += FLOATS_PER_CACHE_LINE) {
            __builtin_prefetch(data_ptr_ + next_);
        }
    }

private:
    const float* data_ptr_;
    std::int64_t end_;
    std::int64_t next_ = 0;
};

}  // namespace

float mean(float* data_ptr, int* index_ptr, int start_ind, int end_ind, bool /*absolute*/) {
    if (start_ind >= end_ind) {
        return 0.0F;
    }
    if (index_ptr == nullptr) {
        return mean_of_range(data_ptr, start_ind, end_ind);
    }
    AbsoluteSum sum;
    for (int i = start_ind; i < end_ind; ++i) {
        if (index_ptr[i] >= 0) {
            sum.add(data_ptr[index_ptr[i]]);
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
    if (start_ind >= end_ind) {
        return 0;
    }
    RunPrefetcher prefetcher(data_ptr, ends_ind_ptr[end_ind - 1]);
    for (int k = start_ind; k < end_ind; ++k) {
        prefetcher.ahead_of(ends_ind_ptr[k]);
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
