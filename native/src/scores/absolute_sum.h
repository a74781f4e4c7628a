#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "scores/exact_mean.h"

// A double sum of magnitudes runs over this many lanes: the t-th value goes to lane t % MEAN_LANES, so that the sum
// is vectorised. Any order of adding is as good, since a mean is rounded from the exact sum (exact_mean.h); the
// lanes only have to stay within the error bound that certifies it, which every summation order does.
inline constexpr std::size_t MEAN_LANES = 8;

// Adds |values[b * 8 + lane]| to lanes[lane] for every block b < blocks, block after block, on the widest vectors
// this CPU has.
void add_absolute_blocks(const float* values, std::int64_t blocks, double* lanes);

// scores_ptr[k] = the mean of the absolute values of data_ptr[max(starts_ind_ptr[k], 0), ends_ind_ptr[k]) for k in
// [start_ind, end_ind), 0 for an empty run, correctly rounded.
void mean_runs(const float* data_ptr, const int* starts_ind_ptr, const int* ends_ind_ptr, int start_ind, int end_ind,
               float* scores_ptr);

class AbsoluteSum {
public:
    AbsoluteSum() = default;
    // The state after count values whose lane sums are lanes[0], lanes[stride], ... lanes[7 * stride].
    AbsoluteSum(const double* lanes, std::size_t stride, std::int64_t count) : count_(count) {
        for (std::size_t lane = 0; lane < MEAN_LANES; ++lane) {
            lanes_[lane] = lanes[lane * stride];
        }
    }

    void add(float value) {
        lanes_[static_cast<std::size_t>(count_) % MEAN_LANES] += std::fabs(static_cast<double>(value));
        ++count_;
    }

    void add_range(const float* values, std::int64_t size) {
        std::int64_t i = 0;
        for (; i < size && static_cast<std::size_t>(count_) % MEAN_LANES != 0; ++i) {
            add(values[i]);
        }
        constexpr auto lane_count = static_cast<std::int64_t>(MEAN_LANES);
        const std::int64_t blocks = (size - i) / lane_count;
        if (blocks > 0) {
            add_absolute_blocks(values + i, blocks, lanes_);
            i += blocks * lane_count;
            count_ += blocks * lane_count;
        }
        for (; i < size; ++i) {
            add(values[i]);
        }
    }

    std::int64_t count() const { return count_; }

    // The sum of the magnitudes added, within double_sum_error(count()) of the exact one.
    double total() const {
        return ((lanes_[0] + lanes_[1]) + (lanes_[2] + lanes_[3])) +
               ((lanes_[4] + lanes_[5]) + (lanes_[6] + lanes_[7]));
    }

    // The correctly rounded mean (0 for no values) where the sum's error bound settles it; false where the values
    // must be summed exactly.
    bool certified_mean(float& mean) const {
        if (count_ == 0) {
            mean = 0.0F;
            return true;
        }
        return certified_double_sum(total(), count_, mean);
    }

private:
    double lanes_[MEAN_LANES] = {};
    std::int64_t count_ = 0;
};

// The mean of the absolute values of data_ptr[max(start_ind, 0), end_ind), 0 when that is empty.
inline float mean_of_range(const float* data_ptr, int start_ind, int end_ind) {
    const int begin = start_ind < 0 ? 0 : start_ind;
    return begin < end_ind ? correctly_rounded_mean(data_ptr + begin, end_ind - begin) : 0.0F;
}
