#include "scores/mean_states.h"

#include <cmath>
#include <limits>

#include "utils/large_buffer.h"

namespace {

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

// Writes the states, column c of group k at (k * column_count + c) of each, in the arrays' order.
void write_states(const LargeVector<ExactMeanState>& states, int column_count, std::int64_t groups,
                  const MeanStateArrays& into) {
    constexpr int WORDS = ExactAbsoluteSum::LIMBS;
    for (int c = 0; c < column_count; ++c) {
        for (std::int64_t k = 0; k < groups; ++k) {
            const ExactMeanState& state = states[static_cast<std::size_t>(k * column_count + c)];
            const std::int64_t at = c * groups + k;
            std::copy(state.sum.words(), state.sum.words() + WORDS, into.words + at * WORDS);
            into.specials[at] = state.sum.special();
            into.counts[at] = state.count;
        }
    }
}

}  // namespace

void group_mean_states(const std::int32_t* codes, const std::uint8_t* dropped, std::int64_t size,
                       const ValueColumn* columns, int column_count, std::int64_t groups,
                       const MeanStateArrays& states) {
    LargeVector<ExactMeanState> sums(static_cast<std::size_t>(groups * column_count), ExactMeanState{});
    for (std::int64_t i = 0; i < size; ++i) {
        if (dropped != nullptr && dropped[i] != 0) {
            continue;
        }
        ExactMeanState* group = sums.data() + static_cast<std::int64_t>(codes[i]) * column_count;
        for (int c = 0; c < column_count; ++c) {
            const ValueColumn& column = columns[c];
            if (column.missing != nullptr && column.missing[i] != 0) {
                continue;
            }
            const float value = value_of(column, i);
            if (!(column.nan_is_missing && std::isnan(value))) {
                group[c].add(value);
            }
        }
    }
    write_states(sums, column_count, groups, states);
}

void merge_mean_states(const std::int32_t* codes, std::int64_t rows, int column_count, const MeanStateArrays& from,
                       std::int64_t groups, const MeanStateArrays& into) {
    LargeVector<ExactMeanState> sums(static_cast<std::size_t>(groups * column_count), ExactMeanState{});
    for (int c = 0; c < column_count; ++c) {
        for (std::int64_t r = 0; r < rows; ++r) {
            const ExactMeanState state = state_at(from, c * rows + r);
            ExactMeanState& group =
                sums[static_cast<std::size_t>(static_cast<std::int64_t>(codes[r]) * column_count + c)];
            group.sum.merge(state.sum);
            group.count += state.count;
        }
    }
    write_states(sums, column_count, groups, into);
}

void finish_mean_states(const MeanStateArrays& states, std::int64_t count, float* means) {
    for (std::int64_t at = 0; at < count; ++at) {
        const ExactMeanState state = state_at(states, at);
        means[at] = state.count == 0 ? std::numeric_limits<float>::quiet_NaN() : state.mean();
    }
}
