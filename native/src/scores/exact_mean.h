#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utils/float_keys.h"

// 128-bit arithmetic of the exact sums, a GCC extension.
__extension__ typedef unsigned __int128 UnsignedWide;

// A mean of absolute values is the float32 nearest (ties to even) to the exact quotient of the sum of the float32
// magnitudes by their count. It depends on the multiset of values alone, so that any order of adding them, any
// split among threads, batches or partitions, and any path gives the same bits.

// The float32 nearest to the exact mean, from an approximate double sum of non-negative values whose error is at
// most error_units 2^-53 of the sum, when that bound proves it; false when the interval around the quotient may
// hold a float32 rounding midpoint, and the sum must be taken exactly. An infinite sum is the mean as it stands; a
// NaN one is left to the exact sum too.
//
// Where the quotient is a normal float32, its distance from the nearest midpoint, in units of its own last place,
// is that of its low 29 bits from 2^28; the bound, with the quotient's own rounding, spans at most error_units + 8
// such units. Below, the float32 spacing is fixed, and the interval's two ends are rounded instead.
inline bool certified_mean(double total, std::int64_t count, std::int64_t error_units, float& mean) {
    const double quotient = total / static_cast<double>(count);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &quotient, sizeof bits);
    mean = static_cast<float>(quotient);
    const std::uint64_t exponent = (bits >> 52) & 0x7FFU;
    if (exponent == 0x7FFU) {
        // An infinite quotient stands; a NaN's bits are those of whichever NaN the sum met first, so the exact sum
        // gives the NaN every order gives.
        return (bits & ((std::uint64_t{1} << 52) - 1)) == 0;
    }
    if (exponent >= 1023 - 126) {
        constexpr std::int64_t MIDPOINT = std::int64_t{1} << 28;
        const auto low = static_cast<std::int64_t>(bits & ((std::uint64_t{1} << 29) - 1));
        const std::int64_t distance = low > MIDPOINT ? low - MIDPOINT : MIDPOINT - low;
        return distance > error_units + 16;
    }
    const double margin = quotient * (static_cast<double>(error_units) * 0x1p-53 + 0x1p-50);
    return static_cast<float>(quotient - margin) == static_cast<float>(quotient + margin);
}

// The error bound of a double sum of count non-negative float32 magnitudes added in any order, in units of 2^-53
// of the sum: every value meets at most count - 1 roundings of 2^-53, and 1 / (1 - count 2^-53) < 1 + 2^-12 for
// the counts it is used on. Past DOUBLE_SUM_LIMIT values, sums are exact.
inline constexpr std::int64_t DOUBLE_SUM_LIMIT = std::int64_t{1} << 40;
inline std::int64_t double_sum_error(std::int64_t count) {
    return count + (count >> 12) + 1;
}

// certified_mean of a double sum of count (at least 1) magnitudes added in any order.
inline bool certified_double_sum(double total, std::int64_t count, float& mean) {
    return count < DOUBLE_SUM_LIMIT && certified_mean(total, count, double_sum_error(count), mean);
}

// The exact sum of float32 magnitudes, as an integer count of 2^-149 (the smallest subnormal): a magnitude is its
// 24-bit significand shifted left by its exponent, at most 2^277, so six 64-bit limbs hold the sum of up to 2^107
// values. Infinities and NaN are kept aside, as the largest magnitude's bits among them.
class ExactAbsoluteSum {
public:
    static constexpr int LIMBS = 6;

    void add(float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        bits &= MAGNITUDE_BITS;
        if (bits >= INFINITY_BITS) {
            special_ = std::max(special_, bits);
            return;
        }
        const std::uint32_t exponent = bits >> 23;
        std::uint64_t significand = bits & 0x7FFFFFU;
        unsigned shift = 0;
        if (exponent != 0) {
            significand |= 0x800000U;
            shift = exponent - 1;
        }
        // The shifted significand lies within limbs limb and limb + 1, added as one 128-bit number; a carry out of
        // them goes on up.
        const unsigned limb = shift / 64;
        UnsignedWide pair = 0;
        std::memcpy(&pair, limbs_ + limb, sizeof pair);
        const UnsignedWide addend = static_cast<UnsignedWide>(significand) << (shift % 64);
        pair += addend;
        std::memcpy(limbs_ + limb, &pair, sizeof pair);
        if (pair < addend) {
            for (unsigned i = limb + 2; i < LIMBS && ++limbs_[i] == 0; ++i) {
            }
        }
    }

    void add_range(const float* values, std::int64_t size) {
        for (std::int64_t i = 0; i < size; ++i) {
            add(values[i]);
        }
    }

    void merge(const ExactAbsoluteSum& other) {
        add_words(limbs_, other.limbs_, 0, LIMBS);
        special_ = std::max(special_, other.special_);
    }

    // Adds to the LIMBS words of a sum at into the words [first, first + count) of another (its others 0),
    // carrying up.
    static void add_words(std::uint64_t* into, const std::uint64_t* words, int first, int count) {
        unsigned carry = 0;
        for (int i = first; i < LIMBS && (i < first + count || carry != 0); ++i) {
            const std::uint64_t before = into[i];
            into[i] += (i < first + count ? words[i - first] : 0) + carry;
            carry = static_cast<unsigned>(into[i] < before || (carry != 0 && into[i] == before));
        }
    }

    // The correctly rounded mean of count values, 0 for none.
    float mean(std::int64_t count) const;

    // The sum as it travels between processes: its words, least significant first, and the bits of the largest
    // infinity or NaN magnitude met (0 for none). from_words makes it again from words [first, first + count) of
    // them, the others 0.
    const std::uint64_t* words() const { return limbs_; }
    std::uint32_t special() const { return special_; }
    static ExactAbsoluteSum from_words(const std::uint64_t* words, int first, int count, std::uint32_t special) {
        ExactAbsoluteSum sum;
        std::copy(words, words + count, sum.limbs_ + first);
        sum.special_ = special;
        return sum;
    }

    bool operator==(const ExactAbsoluteSum& other) const {
        return special_ == other.special_ && std::equal(limbs_, limbs_ + LIMBS, other.limbs_);
    }

private:
    std::uint64_t limbs_[LIMBS] = {};
    std::uint32_t special_ = 0;
};

// An exact sum with its count, a cache line together: the state of a source whose values arrive in any order.
struct alignas(64) ExactMeanState {
    ExactAbsoluteSum sum;
    std::int64_t count = 0;

    void add(float value) {
        sum.add(value);
        ++count;
    }
    float mean() const { return sum.mean(count); }
};

// The correctly rounded mean of the magnitudes of values[0, size), 0 for none, from a double sum certified by its
// error bound, or exactly where the bound does not settle it.
float correctly_rounded_mean(const float* values, std::int64_t size);

// The exact mean of the magnitudes of values[0, size), summed in integers.
float exact_mean(const float* values, std::int64_t size);

// The same as correctly_rounded_mean, for a double sum total of the values already taken in any order; values are
// read again only when the bound does not settle the mean.
inline float correctly_rounded_mean(double total, const float* values, std::int64_t size) {
    float mean = 0.0F;
    return size > 0 && certified_double_sum(total, size, mean) ? mean : exact_mean(values, size);
}
