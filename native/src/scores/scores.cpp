#include "scores/scores.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// The mean sums over this many double lanes: the t-th accepted value goes to lane t % MEAN_LANES, and the lanes
// are combined in one fixed order, so a result depends only on the values and their order. Independent lanes
// let the compiler vectorise the sum without reassociating it.
constexpr std::int64_t MEAN_LANES = 8;

class AbsoluteSum {
public:
    void add(float value) {
        lanes_[count_ % MEAN_LANES] += std::fabs(static_cast<double>(value));
        ++count_;
    }

    void add_range(const float* values, std::int64_t size) {
        std::int64_t i = 0;
        for (; i < size && count_ % MEAN_LANES != 0; ++i) {
            add(values[i]);
        }
        double lanes[MEAN_LANES];
        std::copy(lanes_, lanes_ + MEAN_LANES, lanes);
        for (; i + MEAN_LANES <= size; i += MEAN_LANES) {
            for (std::int64_t lane = 0; lane < MEAN_LANES; ++lane) {
                lanes[lane] += std::fabs(static_cast<double>(values[i + lane]));
            }
            count_ += MEAN_LANES;
        }
        std::copy(lanes, lanes + MEAN_LANES, lanes_);
        for (; i < size; ++i) {
            add(values[i]);
        }
    }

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

// floor(count * q) for q in [0, 1), computed exactly: q is a 24-bit integer mantissa times a power of two.
std::int64_t quantile_position(std::int64_t count, float q) {
    if (!(q > 0.0F)) {
        return 0;
    }
    if (q >= 1.0F) {
        return count - 1;
    }
    int exponent = 0;
    const float fraction = std::frexp(q, &exponent);  // q = fraction * 2^exponent, fraction in [0.5, 1)
    const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 24));
    const int shift = 24 - exponent;  // at least 24, since q < 1
    if (shift >= 63) {
        return 0;
    }
    return (count * mantissa) >> shift;
}

// Maps a float to an unsigned key whose integer order is the float order with -0 before +0 and every NaN after
// +inf, so selection works on integers with a strict weak order.
constexpr std::uint32_t SIGN_BIT = 0x80000000U;
constexpr std::uint32_t ALL_BITS = 0xFFFFFFFFU;
constexpr std::uint32_t MAGNITUDE_BITS = 0x7FFFFFFFU;
constexpr std::uint32_t INFINITY_BITS = 0x7F800000U;

inline std::uint32_t order_key(float value, std::uint32_t sign_mask) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits &= sign_mask;
    const std::uint32_t flip = (bits & SIGN_BIT) != 0 ? ALL_BITS : SIGN_BIT;
    return (bits & MAGNITUDE_BITS) > INFINITY_BITS ? ALL_BITS : bits ^ flip;
}

inline float key_value(std::uint32_t key) {
    const std::uint32_t bits = (key & SIGN_BIT) != 0 ? key & MAGNITUDE_BITS : ~key;
    float value = 0.0F;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Radix selection over the keys, most significant digit first.
constexpr int DIGIT_COUNT = 3;
constexpr int DIGIT_SHIFTS[DIGIT_COUNT] = {21, 10, 0};
constexpr std::uint32_t DIGIT_MASKS[DIGIT_COUNT] = {0x7FF, 0x7FF, 0x3FF};
constexpr std::size_t HISTOGRAM_SIZE = 0x800;
// Below this many keys a comparison selection beats another histogram pass.
constexpr std::size_t SMALL_SELECTION = 64;

struct Bucket {
    std::uint32_t digit;
    std::size_t size;
};

// The bucket of one digit that holds rank k of the keys; k becomes the rank inside that bucket.
template <typename KeyAt>
Bucket find_bucket(const KeyAt& key_at, std::size_t size, int digit, std::size_t& k) {
    std::uint32_t histogram[HISTOGRAM_SIZE] = {};
    const int shift = DIGIT_SHIFTS[digit];
    const std::uint32_t mask = DIGIT_MASKS[digit];
    for (std::size_t i = 0; i < size; ++i) {
        ++histogram[(key_at(i) >> shift) & mask];
    }
    std::size_t below = 0;
    std::uint32_t bucket = 0;
    while (k >= below + histogram[bucket]) {
        below += histogram[bucket];
        ++bucket;
    }
    k -= below;
    return {bucket, histogram[bucket]};
}

// Copies the keys whose digit is the bucket's to keys (which may be the source itself) and returns their count.
template <typename KeyAt>
std::size_t keep_bucket(const KeyAt& key_at, std::size_t size, int digit, std::uint32_t bucket, std::uint32_t* keys) {
    const int shift = DIGIT_SHIFTS[digit];
    const std::uint32_t mask = DIGIT_MASKS[digit];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t key = key_at(i);
        keys[kept] = key;
        kept += ((key >> shift) & mask) == bucket ? 1 : 0;
    }
    return kept;
}

// Selects rank k of keys[0, size) in place, starting at the given digit.
std::uint32_t select_in_place(std::uint32_t* keys, std::size_t size, std::size_t k, int digit) {
    const auto key_at = [keys](std::size_t i) { return keys[i]; };
    for (; digit < DIGIT_COUNT && size > SMALL_SELECTION; ++digit) {
        const Bucket bucket = find_bucket(key_at, size, digit, k);
        if (bucket.size != size) {
            size = keep_bucket(key_at, size, digit, bucket.digit, keys);
        }
    }
    std::nth_element(keys, keys + k, keys + size);
    return keys[k];
}

// Quantile selection with a key buffer that grows to the largest selection and is reused across calls.
class QuantileSelector {
public:
    float select(const float* data_ptr, const int* index_ptr, int start_ind, int end_ind, float q, bool absolute) {
        if (start_ind >= end_ind) {
            return 0.0F;
        }
        const std::uint32_t sign_mask = absolute ? MAGNITUDE_BITS : ALL_BITS;
        if (index_ptr == nullptr) {
            const int begin = std::max(start_ind, 0);
            if (begin >= end_ind) {
                return 0.0F;
            }
            const float* values = data_ptr + begin;
            const auto size = static_cast<std::size_t>(end_ind - begin);
            return select_from([values, sign_mask](std::size_t i) { return order_key(values[i], sign_mask); }, size, q);
        }
        std::uint32_t* keys = reserve(static_cast<std::size_t>(static_cast<std::int64_t>(end_ind) - start_ind));
        std::size_t size = 0;
        for (int i = start_ind; i < end_ind; ++i) {
            const int position = index_ptr[i];
            if (position >= 0) {
                keys[size++] = order_key(data_ptr[position], sign_mask);
            }
        }
        if (size == 0) {
            return 0.0F;
        }
        if (std::isnan(q)) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        const auto k = static_cast<std::size_t>(quantile_position(static_cast<std::int64_t>(size), q));
        return key_value(select_in_place(keys, size, k, 0));
    }

private:
    template <typename KeyAt>
    float select_from(const KeyAt& key_at, std::size_t size, float q) {
        if (std::isnan(q)) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        std::size_t k = static_cast<std::size_t>(quantile_position(static_cast<std::int64_t>(size), q));
        std::uint32_t* keys = reserve(size);
        if (size <= SMALL_SELECTION) {
            for (std::size_t i = 0; i < size; ++i) {
                keys[i] = key_at(i);
            }
            return key_value(select_in_place(keys, size, k, DIGIT_COUNT));
        }
        // The first digit reads the values in place; only its bucket is copied.
        const Bucket bucket = find_bucket(key_at, size, 0, k);
        const std::size_t kept = keep_bucket(key_at, size, 0, bucket.digit, keys);
        return key_value(select_in_place(keys, kept, k, 1));
    }

    std::uint32_t* reserve(std::size_t size) {
        if (size > capacity_) {
            keys_.reset();
            keys_.reset(new std::uint32_t[size]);
            capacity_ = size;
        }
        return keys_.get();
    }

    std::unique_ptr<std::uint32_t[]> keys_;
    std::size_t capacity_ = 0;
};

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
          bool absolute) {
    for (int k = start_ind; k < end_ind; ++k) {
        scores_ptr[k] = mean(data_ptr, nullptr, starts_ind_ptr[k], ends_ind_ptr[k], absolute);
    }
    return 0;
}

int _quantile(float* data_ptr, int* starts_ind_ptr, int* ends_ind_ptr, int start_ind, int end_ind, float* scores_ptr,
              float q, bool absolute) {
    QuantileSelector selector;
    for (int k = start_ind; k < end_ind; ++k) {
        scores_ptr[k] = selector.select(data_ptr, nullptr, starts_ind_ptr[k], ends_ind_ptr[k], q, absolute);
    }
    return 0;
}
