#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// The mean sums over this many double lanes: the t-th accepted value goes to lane t % MEAN_LANES, and the lanes
// are combined in one fixed order, so a result depends only on the values and their order. Independent lanes
// let the sum be vectorised without reassociating it.
inline constexpr std::size_t MEAN_LANES = 8;

// Adds |values[b * 8 + lane]| to lanes[lane] for every block b < blocks, block after block, on the widest vectors
// this CPU has.
void add_absolute_blocks(const float* values, std::int64_t blocks, double* lanes);

// scores_ptr[k] = the mean of the absolute values of data_ptr[max(starts_ind_ptr[k], 0), ends_ind_ptr[k]) for k in
// [start_ind, end_ind), 0 for an empty run: what AbsoluteSum gives over each run, bit for bit.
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

    void add(float value) { add_to(lanes_, count_, value); }

    // The rule add follows, for lanes and a count held elsewhere: the value's magnitude goes to lane count % 8.
    static void add_to(double* lanes, std::int64_t& count, float value) {
        lanes[static_cast<std::size_t>(count) % MEAN_LANES] += std::fabs(static_cast<double>(value));
        ++count;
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

    float mean() const {
        if (count_ == 0) {
            return 0.0F;
        }
        const double total =
            ((lanes_[0] + lanes_[1]) + (lanes_[2] + lanes_[3])) + ((lanes_[4] + lanes_[5]) + (lanes_[6] + lanes_[7]));
        return static_cast<float>(total / static_cast<double>(count_));
    }

private:
    double lanes_[MEAN_LANES] = {};
    std::int64_t count_ = 0;
};

// The mean of the absolute values of data_ptr[max(start_ind, 0), end_ind), 0 when that is empty.
inline float mean_of_range(const float* data_ptr, int start_ind, int end_ind) {
    AbsoluteSum sum;
    const int begin = start_ind < 0 ? 0 : start_ind;
    if (begin < end_ind) {
        sum.add_range(data_ptr + begin, end_ind - begin);
    }
    return sum.mean();
}
