#include "scores/exact_mean.h"

#include <cmath>

#include "scores/absolute_sum.h"

namespace {

constexpr int SIGNIFICAND_BITS = 24;
// The sum counts units of 2^-149.
constexpr int UNIT_EXPONENT = -149;

struct Limbs {
    std::uint64_t words[ExactAbsoluteSum::LIMBS];

    int bit_length() const {
        for (int i = ExactAbsoluteSum::LIMBS - 1; i >= 0; --i) {
            if (words[i] != 0) {
                return 64 * i + 64 - __builtin_clzll(words[i]);
            }
        }
        return 0;
    }
    bool bit(int at) const { return ((words[at / 64] >> (at % 64)) & 1U) != 0; }
    bool any_below(int at) const {
        for (int i = 0; i < at / 64; ++i) {
            if (words[i] != 0) {
                return true;
            }
        }
        return at % 64 != 0 && (words[at / 64] & ((std::uint64_t{1} << (at % 64)) - 1)) != 0;
    }
    // Bits [at, at + 24) as an integer.
    std::uint64_t significand_at(int at) const {
        const int word = at / 64;
        const int offset = at % 64;
        std::uint64_t bits = words[word] >> offset;
        if (offset != 0 && word + 1 < ExactAbsoluteSum::LIMBS) {
            bits |= words[word + 1] << (64 - offset);
        }
        return bits & ((std::uint64_t{1} << SIGNIFICAND_BITS) - 1);
    }
    // The sum as a double (in units), within three roundings of 2^-53 and the 2^-64 of the words left out: four
    // units of 2^-53 of the sum.
    double approximate() const {
        for (int i = ExactAbsoluteSum::LIMBS - 1; i >= 0; --i) {
            if (words[i] != 0) {
                const double top = std::ldexp(static_cast<double>(words[i]), 64 * i);
                return i == 0 ? top : top + std::ldexp(static_cast<double>(words[i - 1]), 64 * (i - 1));
            }
        }
        return 0.0;
    }
};

// The float32 nearest to sum / count, ties to even, by long division: every float32 magnitude is a whole number
// of units, so the integer quotient and the remainder decide the rounding.
float divided_exactly(const Limbs& sum, std::uint64_t count) {
    Limbs quotient{};
    UnsignedWide remainder = 0;
    for (int i = ExactAbsoluteSum::LIMBS - 1; i >= 0; --i) {
        const UnsignedWide part = (remainder << 64) | sum.words[i];
        quotient.words[i] = static_cast<std::uint64_t>(part / count);
        remainder = part % count;
    }
    const bool fraction = remainder != 0;
    const int length = quotient.bit_length();
    std::uint64_t significand = 0;
    int shift = 0;
    bool round_up = false;
    if (length <= SIGNIFICAND_BITS) {
        // Units are the float32 spacing here: round the fraction itself.
        significand = quotient.words[0];
        const UnsignedWide twice = remainder * 2;
        round_up = twice > count || (twice == count && (significand & 1U) != 0);
    } else {
        shift = length - SIGNIFICAND_BITS;
        significand = quotient.significand_at(shift);
        if (quotient.bit(shift - 1)) {
            round_up = fraction || quotient.any_below(shift - 1) || (significand & 1U) != 0;
        }
    }
    significand += round_up ? 1U : 0U;
    return static_cast<float>(std::ldexp(static_cast<double>(significand), shift + UNIT_EXPONENT));
}

}  // namespace

float ExactAbsoluteSum::mean(std::int64_t count) const {
    if (special_ > INFINITY_BITS) {
        float nan = 0.0F;
        const std::uint32_t bits = special_ | QUIET_NAN_BIT;
        std::memcpy(&nan, &bits, sizeof nan);
        return nan;
    }
    if (special_ == INFINITY_BITS) {
        return HUGE_VALF;
    }
    if (count <= 0) {
        return 0.0F;
    }
    Limbs sum{};
    std::copy(limbs_, limbs_ + LIMBS, sum.words);
    float mean = 0.0F;
    if (certified_mean(std::ldexp(sum.approximate(), UNIT_EXPONENT), count, 4, mean)) {
        return mean;
    }
    return divided_exactly(sum, static_cast<std::uint64_t>(count));
}

float exact_mean(const float* values, std::int64_t size) {
    ExactAbsoluteSum exact;
    exact.add_range(values, size);
    return exact.mean(size);
}

float correctly_rounded_mean(const float* values, std::int64_t size) {
    AbsoluteSum sum;
    sum.add_range(values, size);
    float mean = 0.0F;
    return sum.certified_mean(mean) ? mean : exact_mean(values, size);
}
