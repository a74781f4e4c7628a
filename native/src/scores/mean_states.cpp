/*
 * Computes means of magnitudes by group and column in a way that does not depend on how the rows
 * were split up. One function turns rows into states, another adds states together by group, and
 * the last turns each state into a float. Building states first sums in plain doubles, then makes
 * a second pass over the rows for just those states whose double may have rounded. Both routes end
 * in the same fixed-point words, so merging is integer addition and needs no knowledge of which
 * route was taken.
 */
#include "scores/mean_states.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "utils/float_keys.h"
#include "utils/large_buffer.h"

namespace {

// A group's magnitudes summed in a double, with the smallest exponent among them: the sum is exact while it stays
// below 2^53 units of the last place of that exponent, since every partial sum is then a whole number of those
// units, which a double holds. Infinities and NaN are kept aside, as the largest magnitude's bits among them.
struct DoubleState {
    double sum = 0.0;
    std::int64_t count = 0;
    std::uint32_t special = 0;
    // 0xFF means no nonzero finite value has been added; add never stores it, since that exponent
    // field belongs to infinities and NaN.
    std::uint32_t lowest_exponent = 0xFFU;

    void add(float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // Without the sign, the bits of two floats compare as their magnitudes do, with infinity
        // above every finite value and NaN above infinity.
        bits &= MAGNITUDE_BITS;
        ++count;
        if (bits >= INFINITY_BITS) {
            // Taking the larger bits lets a NaN win over an infinity, whatever the order of the
            // values.
            special = std::max(special, bits);
        } else if (bits != 0) {
            // Zeros are counted but kept out of here: their exponent field of 0 would lower the
            // limit in exact() although they add nothing to the sum.
            lowest_exponent = std::min(lowest_exponent, bits >> 23);
            sum += static_cast<double>(std::fabs(value));
        }
    }
    // Testing the final sum is enough because magnitudes never make it fall: had a partial sum
    // reached the limit, the total would be there too. With 1.0 as the smallest value, field 127
    // gives a unit of 2^-23, so sums below 2^30 pass.
    bool exact() const {
        // The last place of a float32 of exponent field e (subnormals: 1) is 2^(e - 150).
        const int unit = static_cast<int>(std::max(lowest_exponent, 1U)) - 150;
        return lowest_exponent == 0xFFU || sum < std::ldexp(1.0, 53 + unit);
    }
};

constexpr std::uint32_t NO_SLOT = std::numeric_limits<std::uint32_t>::max();

// Writes an exact sum held in a double, a whole number of 2^-149, as the words of an ExactAbsoluteSum.
void write_whole_units(double sum, std::uint64_t* words) {
    std::fill(words, words + ExactAbsoluteSum::LIMBS, std::uint64_t{0});
    if (sum == 0.0) {
        return;
    }
    int exponent = 0;
    // frexp gives a fraction in [0.5, 1), so scaling by 2^53 makes a whole number without losing a
    // bit.
    auto significand = static_cast<std::uint64_t>(std::ldexp(std::frexp(sum, &exponent), 53));
    // sum = significand 2^(exponent - 53) = significand 2^shift units.
    int shift = exponent - 53 + 149;
    if (shift < 0) {
        significand >>= -shift;  // the bits shifted out are 0, the sum being whole units
        shift = 0;
    }
    // The 53-bit significand moves up by at most 63 bits, so it spans at most two words. For a sum
    // of 1.0 the shift is 97: word is 1 and 2^52 moves up 33 bits to 2^85, which sets bit 21 of
    // words[2], bit 149 overall.
    const UnsignedWide units = static_cast<UnsignedWide>(significand) << (shift % 64);
    const int word = shift / 64;
    words[word] = static_cast<std::uint64_t>(units);
    if (word + 1 < ExactAbsoluteSum::LIMBS) {
        words[word + 1] = static_cast<std::uint64_t>(units >> 64);
    }
}

// Doubles are rounded to float32 before the NaN test and the sums, so both passes see the same
// values.
float value_of(const ValueColumn& column, std::int64_t i) {
    return column.type == ElementType::FLOAT64 ? static_cast<float>(static_cast<const double*>(column.data)[i])
                                               : static_cast<const float*>(column.data)[i];
}

ExactMeanState state_at(const MeanStateArrays& states, std::int64_t at) {
    ExactMeanState state;
    state.sum = ExactAbsoluteSum::from_words(states.words + at * states.width, states.first_word, states.width,
                                             states.specials[at]);
    state.count = states.counts[at];
    return state;
}

}  // namespace

void group_mean_states(const std::int32_t* codes, const std::uint8_t* dropped, std::int64_t size,
                       const ValueColumn* columns, int column_count, std::int64_t groups,
                       const MeanStateArrays& states) {
    const auto state_count = static_cast<std::size_t>(groups * column_count);
    LargeVector<DoubleState> sums(state_count, DoubleState{});
    // Both passes go through this one loop, so they skip exactly the same rows and values. A row's
    // dropped flag is tested before its code is used as an index.
    const auto visit_values = [&](const auto& add) {
        for (std::int64_t i = 0; i < size; ++i) {
            if (dropped != nullptr && dropped[i] != 0) {
                continue;
            }
            // While summing, the columns of one group lie side by side, so a row touches
            // neighbouring states; the output order is column by column instead.
            const std::int64_t first = static_cast<std::int64_t>(codes[i]) * column_count;
            for (int c = 0; c < column_count; ++c) {
                const ValueColumn& column = columns[c];
                if (column.missing != nullptr && column.missing[i] != 0) {
                    continue;
                }
                const float value = value_of(column, i);
                if (!(column.nan_is_missing && std::isnan(value))) {
                    add(static_cast<std::size_t>(first + c), value);
                }
            }
        }
    };
    visit_values([&](std::size_t at, float value) { sums[at].add(value); });
    // The rare states whose double sum may have rounded are summed again exactly, from their rows.
    std::vector<std::uint32_t> exact_slot(state_count, NO_SLOT);
    std::uint32_t inexact = 0;
    for (std::size_t at = 0; at < state_count; ++at) {
        if (!sums[at].exact()) {
            exact_slot[at] = inexact++;
        }
    }
    std::vector<ExactAbsoluteSum> exact_sums(inexact);
    if (inexact > 0) {
        visit_values([&](std::size_t at, float value) {
            if (exact_slot[at] != NO_SLOT) {
                exact_sums[exact_slot[at]].add(value);
            }
        });
    }
    constexpr int WORDS = ExactAbsoluteSum::LIMBS;
    for (int c = 0; c < column_count; ++c) {
        for (std::int64_t k = 0; k < groups; ++k) {
            const std::size_t from = static_cast<std::size_t>(k * column_count + c);
            const DoubleState& state = sums[from];
            // Moves from group-major to column-major order: with 2 columns and 3 groups, column 1
            // of group 1 goes from index 3 to index 4.
            const std::int64_t at = c * groups + k;
            std::uint64_t* words = states.words + at * WORDS;
            if (exact_slot[from] == NO_SLOT) {
                write_whole_units(state.sum, words);
            } else {
                const std::uint64_t* exact = exact_sums[exact_slot[from]].words();
                std::copy(exact, exact + WORDS, words);
            }
            // The special bits and the count come from the first pass even when the words come
            // from the second.
            states.specials[at] = state.special;
            states.counts[at] = state.count;
        }
    }
}

void merge_mean_states(const std::int32_t* codes, std::int64_t rows, int column_count, const MeanStateArrays& from,
                       std::int64_t groups, const MeanStateArrays& into) {
    constexpr int WORDS = ExactAbsoluteSum::LIMBS;
    const std::int64_t states = groups * column_count;
    // Rows accumulate into these states, so they must start from zero, and into must not share
    // memory with from, which would be wiped before it is read.
    std::fill(into.words, into.words + states * WORDS, std::uint64_t{0});
    std::fill(into.specials, into.specials + states, std::uint32_t{0});
    std::fill(into.counts, into.counts + states, std::int64_t{0});
    for (int c = 0; c < column_count; ++c) {
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t at = c * rows + r;
            const std::int64_t to = c * groups + codes[r];
            // The source may hold a narrower window of words, hence its own stride and first word,
            // while the destination steps by the full width.
            ExactAbsoluteSum::add_words(into.words + to * WORDS, from.words + at * from.width, from.first_word,
                                        from.width);
            into.specials[to] = std::max(into.specials[to], from.specials[at]);
            into.counts[to] += from.counts[at];
        }
    }
}

// Here count is the number of states, groups times columns, not a number of values.
void finish_mean_states(const MeanStateArrays& states, std::int64_t count, float* means) {
    for (std::int64_t at = 0; at < count; ++at) {
        const ExactMeanState state = state_at(states, at);
        means[at] = state.count == 0 ? std::numeric_limits<float>::quiet_NaN() : state.mean();
    }
}
