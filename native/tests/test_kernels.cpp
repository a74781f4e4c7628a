#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "scores/exact_mean.h"
#include "scores/mean_states.h"
#include "scores/selection.h"
#include "pairscores/scores/scores.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Reference quantile: a full sort with NaN after every number.
float sorted_quantile(std::vector<float> values, float q) {
    std::sort(values.begin(), values.end(), [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    const auto position = static_cast<std::size_t>(std::floor(static_cast<double>(values.size()) * q));
    return values[std::min(position, values.size() - 1)];
}

void expect_same_value(float expected, float actual) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_EQ(expected, actual);
    }
}

TEST(Mean, EmptySelectionsGiveZero) {
    std::vector<float> data = {5, 6};
    std::vector<int> positions = {UNDEFINED_INDEX, -7};
    EXPECT_EQ(mean(data.data(), nullptr, 1, 1, false), 0.0F);
    EXPECT_EQ(mean(data.data(), nullptr, 2, 0, false), 0.0F);
    EXPECT_EQ(mean(data.data(), nullptr, -3, 0, false), 0.0F);
    EXPECT_EQ(mean(data.data(), positions.data(), 0, 2, false), 0.0F);
}

TEST(Mean, IsOverAbsoluteValuesWhateverTheFlag) {
    std::vector<float> data = {-2, 4};
    EXPECT_EQ(mean(data.data(), nullptr, 0, 2, false), 3.0F);
    EXPECT_EQ(mean(data.data(), nullptr, 0, 2, true), 3.0F);
}

TEST(Mean, RangeFormSkipsNegativePositionsAndListFormSkipsUndefined) {
    std::vector<float> data = {1, 3, 100};
    EXPECT_EQ(mean(data.data(), nullptr, -2, 2, false), 2.0F);
    std::vector<int> positions = {2, UNDEFINED_INDEX, 0, 1};
    EXPECT_EQ(mean(data.data(), positions.data(), 1, 4, false), 2.0F);
}

TEST(Mean, NaNAndInfinityPropagate) {
    std::vector<float> data = {1, NaN, 2, INF};
    EXPECT_TRUE(std::isnan(mean(data.data(), nullptr, 0, 3, false)));
    EXPECT_EQ(mean(data.data(), nullptr, 2, 4, false), INF);
}

TEST(Mean, ListAndRangeFormsAgreeExactlyAtEveryLaneOffset) {
    std::mt19937 generator(7);
    std::normal_distribution<float> normal(0.0F, 1000.0F);
    std::vector<float> data(1000);
    for (float& value : data) {
        value = normal(generator);
    }
    for (int start = 0; start < 20; ++start) {
        std::vector<int> positions;
        for (int p = start; p < 1000; ++p) {
            positions.push_back(p);
            if (p % 5 == 0) {
                positions.push_back(UNDEFINED_INDEX);
            }
        }
        const float from_range = mean(data.data(), nullptr, start, 1000, false);
        EXPECT_EQ(from_range, mean(data.data(), positions.data(), 0, static_cast<int>(positions.size()), false));
        double exact = 0;
        for (int p = start; p < 1000; ++p) {
            exact += std::fabs(static_cast<double>(data[static_cast<std::size_t>(p)]));
        }
        EXPECT_FLOAT_EQ(static_cast<float>(exact / (1000 - start)), from_range);
    }
}

TEST(Mean, CountsExactlyPastTwoToTheTwentyFour) {
    // 2^24 ones then 2^23 fours: a single-precision count would stop at 2^24 and give 3.
    const std::size_t ones = std::size_t{1} << 24;
    std::vector<float> data(ones + ones / 2, 4.0F);
    std::fill_n(data.begin(), ones, 1.0F);
    EXPECT_EQ(mean(data.data(), nullptr, 0, static_cast<int>(data.size()), false), 2.0F);
}

// Means whose exact value lies next to a float32 rounding midpoint, where a double sum rounds the wrong way: each
// is the float32 nearest to the exact mean, from the range form, the list form, the run worker, the pair rows and
// the exact sum alike.
struct MeanCase {
    const char* name;
    std::vector<float> values;
    float expected;
};

class MeanTable : public testing::TestWithParam<MeanCase> {};

TEST_P(MeanTable, IsTheFloatNearestTheExactMean) {
    std::vector<float> values = GetParam().values;
    const float expected = GetParam().expected;
    const int size = static_cast<int>(values.size());
    std::vector<int> positions(values.size());
    for (int p = 0; p < size; ++p) {
        positions[static_cast<std::size_t>(p)] = size - 1 - p;
    }
    std::sort(values.begin(), values.end());
    do {
        EXPECT_EQ(mean(values.data(), nullptr, 0, size, false), expected);
        EXPECT_EQ(mean(values.data(), positions.data(), 0, size, false), expected);
        float run_mean = 0.0F;
        std::vector<int> starts = {0};
        std::vector<int> ends = {size};
        _mean(values.data(), starts.data(), ends.data(), 0, 1, &run_mean, false);
        EXPECT_EQ(run_mean, expected);
        ExactAbsoluteSum exact;
        exact.add_range(values.data(), size);
        EXPECT_EQ(exact.mean(size), expected);
    } while (std::next_permutation(values.begin(), values.end()));
    // Source 0 of a condensed vector of size + 1 sources has the values as its pairs.
    std::vector<float> condensed(static_cast<std::size_t>(size * (size + 1) / 2), 7.0F);
    std::copy(values.begin(), values.end(), condensed.begin());
    float source_mean = 0.0F;
    __mean(condensed.data(), size + 1, 0, 1, &source_mean, false);
    EXPECT_EQ(source_mean, expected);
}

constexpr float HALF_UP = 0.5F + 0x1p-24F;
INSTANTIATE_TEST_SUITE_P(
    Mean, MeanTable,
    testing::Values(
        // (2 + 2^-23 + 2^-100) / 4 lies 2^-102 above the midpoint 0.5 + 2^-25; the double sum loses 2^-100 and
        // ties to the even 0.5.
        MeanCase{"above_a_midpoint", {1.0F, 1.0F + 0x1p-23F, 0x1p-100F, 0.0F}, HALF_UP},
        MeanCase{"above_a_midpoint_by_a_subnormal", {1.0F, -1.0F - 0x1p-23F, 0x1p-149F, -0.0F}, HALF_UP},
        MeanCase{"an_exact_tie_goes_to_even", {1.0F, 1.0F + 0x1p-23F, 0.0F, 0.0F}, 0.5F},
        MeanCase{"subnormals_only", {0x1p-149F, 0x1p-149F, 0x1p-148F}, 0x1p-149F},
        MeanCase{"a_subnormal_tie_goes_to_even", {0x1p-149F, 0x1p-148F}, 0x1p-148F},
        MeanCase{"a_subnormal_below_a_midpoint", {0x1p-149F, 0x1p-148F, 0x1p-149F, 0x1p-149F}, 0x1p-149F},
        MeanCase{"every_binade", {0x1p-149F, 0x1p127F, 0x1p-126F, 1.0F, -0x1p127F}, 0x1.99999ap125F},
        MeanCase{"infinity", {1.0F, -std::numeric_limits<float>::infinity(), 2.0F}, INF}),
    [](const testing::TestParamInfo<MeanCase>& param) { return param.param.name; });

// The exact sums of parts merge into the exact sum of the whole, and every order and split of random values of
// every magnitude, the hard cases' kind among them, gives the same mean from the double sum and from the exact one.
TEST(Mean, ExactSumsMergeAndAgreeWithTheCertifiedDoubleSum) {
    std::mt19937_64 generator(5);
    std::uniform_int_distribution<std::uint32_t> bits_of(0, 0x7F7FFFFFU);
    std::uniform_int_distribution<int> size_of(1, 300);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<float> values(static_cast<std::size_t>(size_of(generator)));
        const std::uint32_t band = bits_of(generator);
        for (float& value : values) {
            // Values within a few binades of each other, or of any magnitude at all.
            const std::uint32_t near = std::min((band & 0x7F000000U) | (bits_of(generator) & 0x01FFFFFFU), 0x7F7FFFFFU);
            const std::uint32_t bits = trial % 2 == 0 ? bits_of(generator) : near;
            std::memcpy(&value, &bits, sizeof value);
        }
        const auto size = static_cast<std::int64_t>(values.size());
        ExactAbsoluteSum whole;
        whole.add_range(values.data(), size);
        const std::size_t cut = values.size() / 3;
        ExactAbsoluteSum first;
        ExactAbsoluteSum second;
        first.add_range(values.data() + cut, size - static_cast<std::int64_t>(cut));
        second.add_range(values.data(), static_cast<std::int64_t>(cut));
        first.merge(second);
        ASSERT_TRUE(first == whole);
        EXPECT_EQ(correctly_rounded_mean(values.data(), size), whole.mean(size));
        std::shuffle(values.begin(), values.end(), generator);
        EXPECT_EQ(correctly_rounded_mean(values.data(), size), whole.mean(size));
    }
}

// Mean states of rows in groups, taken in two parts of the rows and merged through words trimmed to the ones the
// sums use, give every group the means of its values taken whole: NaN for a group of missing values only.
TEST(MeanStates, PartsMergedThroughTrimmedWordsGiveTheWholeMeans) {
    std::mt19937_64 generator(11);
    std::uniform_int_distribution<std::int32_t> group_of(0, 5);
    std::normal_distribution<double> normal(0.0, 1e3);
    constexpr std::int64_t SIZE = 4001;
    constexpr std::int64_t GROUPS = 7;  // group 6 gets no value
    std::vector<std::int32_t> codes(SIZE);
    std::vector<double> values(SIZE);
    std::vector<std::uint8_t> missing(SIZE);
    for (std::int64_t i = 0; i < SIZE; ++i) {
        codes[static_cast<std::size_t>(i)] = group_of(generator);
        values[static_cast<std::size_t>(i)] = normal(generator);
        missing[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 5 == 0);
    }
    constexpr int WORDS = ExactAbsoluteSum::LIMBS;
    struct Held {
        std::vector<std::uint64_t> words = std::vector<std::uint64_t>(GROUPS * WORDS);
        std::vector<std::uint32_t> specials = std::vector<std::uint32_t>(GROUPS);
        std::vector<std::int64_t> counts = std::vector<std::int64_t>(GROUPS);
        MeanStateArrays arrays() { return {words.data(), 0, WORDS, specials.data(), counts.data()}; }
    };
    const auto states_of = [&](std::int64_t begin, std::int64_t end, Held& held) {
        ValueColumn column{values.data() + begin, ElementType::FLOAT64, missing.data() + begin, true};
        group_mean_states(codes.data() + begin, nullptr, end - begin, &column, 1, GROUPS, held.arrays());
    };
    Held whole;
    Held first;
    Held second;
    states_of(0, SIZE, whole);
    states_of(0, 1234, first);
    states_of(1234, SIZE, second);
    // Both parts' states, one row each, with only words 1 and 2 (all these sums use) sent.
    std::vector<std::int32_t> merge_codes;
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> specials;
    std::vector<std::int64_t> counts;
    for (Held* part : {&second, &first}) {
        for (std::int64_t k = 0; k < GROUPS; ++k) {
            merge_codes.push_back(static_cast<std::int32_t>(k));
            const std::uint64_t* sum = part->words.data() + k * WORDS;
            ASSERT_EQ(sum[0] | sum[3] | sum[4] | sum[5], 0U);
            words.insert(words.end(), sum + 1, sum + 3);
            specials.push_back(part->specials[static_cast<std::size_t>(k)]);
            counts.push_back(part->counts[static_cast<std::size_t>(k)]);
        }
    }
    Held merged;
    const MeanStateArrays sent{words.data(), 1, 2, specials.data(), counts.data()};
    merge_mean_states(merge_codes.data(), 2 * GROUPS, 1, sent, GROUPS, merged.arrays());
    EXPECT_EQ(merged.words, whole.words);
    EXPECT_EQ(merged.counts, whole.counts);
    std::vector<float> means(GROUPS);
    finish_mean_states(merged.arrays(), GROUPS, means.data());
    for (std::int32_t k = 0; k < GROUPS - 1; ++k) {
        std::vector<float> group;
        for (std::int64_t i = 0; i < SIZE; ++i) {
            if (codes[static_cast<std::size_t>(i)] == k && missing[static_cast<std::size_t>(i)] == 0) {
                group.push_back(static_cast<float>(values[static_cast<std::size_t>(i)]));
            }
        }
        EXPECT_EQ(means[static_cast<std::size_t>(k)],
                  exact_mean(group.data(), static_cast<std::int64_t>(group.size())));
    }
    EXPECT_TRUE(std::isnan(means[GROUPS - 1]));
}

// Group states hold each group's exact sum, whether its double sum is exact (values within a few binades of each
// other) or not (values of any magnitude, subnormals, zeros, infinities and NaN among them).
TEST(MeanStates, HoldTheExactSumsOfValuesOfEveryMagnitude) {
    std::mt19937_64 generator(13);
    std::uniform_int_distribution<std::uint32_t> bits_of(0, 0x7FFFFFFFU);
    std::uniform_int_distribution<std::int32_t> group_of(0, 39);
    constexpr std::int64_t SIZE = 20000;
    constexpr std::int64_t GROUPS = 40;
    std::vector<std::int32_t> codes(SIZE);
    std::vector<float> values(SIZE);
    std::vector<ExactMeanState> expected(GROUPS);
    for (std::int64_t i = 0; i < SIZE; ++i) {
        const std::int32_t group = group_of(generator);
        // Groups below 20 hold values within one binade; the others any bits at all, often a few special ones.
        const std::uint32_t bits =
            group < 20 ? 0x3F800000U | (bits_of(generator) & 0x7FFFFFU)
                       : (i % 97 == 0 ? 0x7F800000U | (bits_of(generator) & 0x7FU) : bits_of(generator) % 0x7F800000U);
        std::memcpy(&values[static_cast<std::size_t>(i)], &bits, sizeof bits);
        codes[static_cast<std::size_t>(i)] = group;
        expected[static_cast<std::size_t>(group)].add(values[static_cast<std::size_t>(i)]);
    }
    std::vector<std::uint64_t> words(GROUPS * ExactAbsoluteSum::LIMBS);
    std::vector<std::uint32_t> specials(GROUPS);
    std::vector<std::int64_t> counts(GROUPS);
    const MeanStateArrays states{words.data(), 0, ExactAbsoluteSum::LIMBS, specials.data(), counts.data()};
    const ValueColumn column{values.data(), ElementType::FLOAT32, nullptr, false};
    group_mean_states(codes.data(), nullptr, SIZE, &column, 1, GROUPS, states);
    std::vector<float> means(GROUPS);
    finish_mean_states(states, GROUPS, means.data());
    for (std::int64_t k = 0; k < GROUPS; ++k) {
        const ExactMeanState& want = expected[static_cast<std::size_t>(k)];
        const ExactAbsoluteSum got =
            ExactAbsoluteSum::from_words(words.data() + k * ExactAbsoluteSum::LIMBS, 0, ExactAbsoluteSum::LIMBS,
                                         specials[static_cast<std::size_t>(k)]);
        EXPECT_TRUE(got == want.sum) << "group " << k;
        EXPECT_EQ(counts[static_cast<std::size_t>(k)], want.count);
        const float mean = want.mean();
        std::uint32_t got_bits = 0;
        std::uint32_t want_bits = 0;
        std::memcpy(&got_bits, &means[static_cast<std::size_t>(k)], sizeof got_bits);
        std::memcpy(&want_bits, &mean, sizeof want_bits);
        EXPECT_EQ(got_bits, want_bits) << "group " << k;
    }
}

TEST(Mean, ExactSumsCarryAcrossTheirWords) {
    // 2^40 copies of the largest float, merged up by doubling: the sum needs the top words, and its mean is exact.
    ExactAbsoluteSum sum;
    sum.add(std::numeric_limits<float>::max());
    for (int doubling = 0; doubling < 40; ++doubling) {
        const ExactAbsoluteSum half = sum;
        sum.merge(half);
    }
    EXPECT_EQ(sum.mean(std::int64_t{1} << 40), std::numeric_limits<float>::max());
    sum.add(0x1p-149F);
    EXPECT_EQ(sum.mean((std::int64_t{1} << 40) + 1), std::numeric_limits<float>::max());
    ExactAbsoluteSum nan;
    nan.add(1.0F);
    nan.add(std::numeric_limits<float>::quiet_NaN());
    nan.add(INF);
    EXPECT_TRUE(std::isnan(nan.mean(3)));
    EXPECT_EQ(ExactAbsoluteSum{}.mean(0), 0.0F);
}

struct QuantileCase {
    const char* name;
    std::vector<float> values;
    float q;
    bool absolute;
    float expected;
};

class QuantileTable : public testing::TestWithParam<QuantileCase> {};

TEST_P(QuantileTable, SelectsTheSortedPosition) {
    const QuantileCase& c = GetParam();
    std::vector<float> data = c.values;
    expect_same_value(c.expected, quantile(data.data(), nullptr, 0, static_cast<int>(data.size()), c.q, c.absolute));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuantileTable,
    testing::Values(QuantileCase{"signed_middle", {-5, 1, 2}, 0.5F, false, 1},
                    QuantileCase{"absolute_middle", {-5, 1, 2}, 0.5F, true, 2},
                    QuantileCase{"even_count_takes_upper", {4, 1, 3, 2}, 0.5F, false, 3},
                    QuantileCase{"single_value", {-7}, 0.5F, false, -7},
                    QuantileCase{"two_values_take_larger", {1, -2}, 0.5F, false, 1},
                    QuantileCase{"q_zero_smallest", {3, -1, 2}, 0.0F, false, -1},
                    QuantileCase{"q_one_largest", {3, -1, 2}, 1.0F, false, 3},
                    QuantileCase{"q_above_one_largest", {3, -1, 2}, 7.5F, false, 3},
                    QuantileCase{"q_negative_smallest", {3, -1, 2}, -0.5F, false, -1},
                    QuantileCase{"q_nan", {3, -1, 2}, NaN, false, NaN},
                    QuantileCase{"nan_sorts_last", {NaN, 2, 1}, 0.5F, false, 2},
                    QuantileCase{"nan_is_largest", {NaN, 2, 1}, 1.0F, false, NaN},
                    QuantileCase{"all_nan", {NaN, NaN}, 0.0F, false, NaN},
                    QuantileCase{"infinities", {INF, -INF, 0}, 0.0F, false, -INF},
                    QuantileCase{"tiny_q", {3, -1, 2}, 1e-30F, false, -1},
                    QuantileCase{"q_just_below_one", {1, 2, 3, 4}, 0.99999994F, false, 4},
                    QuantileCase{"subnormal_q", {3, -1, 2}, 1e-40F, false, -1},
                    // 10 * 0.3F is a little above 3: position 3, the fourth value
                    QuantileCase{"q_above_its_decimal", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 0.3F, false, 3},
                    QuantileCase{"q_quarter", {9, 8, 7, 6, 5, 4, 3, 2}, 0.25F, false, 4}),
    [](const testing::TestParamInfo<QuantileCase>& case_info) { return std::string(case_info.param.name); });

TEST(Quantile, EmptySelectionsGiveZeroEvenForNaNQ) {
    std::vector<float> data = {5};
    std::vector<int> positions = {UNDEFINED_INDEX};
    EXPECT_EQ(quantile(data.data(), nullptr, 1, 1, NaN, false), 0.0F);
    EXPECT_EQ(quantile(data.data(), nullptr, -2, 0, 0.5F, false), 0.0F);
    EXPECT_EQ(quantile(data.data(), positions.data(), 0, 1, NaN, false), 0.0F);
}

TEST(Quantile, ListFormSkipsUndefinedPositions) {
    std::vector<float> data = {9, -5, 1, 2};
    std::vector<int> positions = {UNDEFINED_INDEX, 1, 2, UNDEFINED_INDEX, 3};
    EXPECT_EQ(quantile(data.data(), positions.data(), 0, 5, 0.5F, false), 1.0F);
}

// Sizes on both sides of every path switch (in-register selection, vector widths, partition passes), and
// distributions with ties, NaN, huge magnitudes and signed zeros.
TEST(Quantile, MatchesAFullSortOnRandomSelections) {
    std::mt19937 generator(11);
    const std::vector<std::size_t> sizes = {1,  2,  3,  7,  8,  9,   15,  16,  17,   31,   32,    33,
                                            48, 49, 63, 64, 65, 200, 255, 256, 1000, 4097, 100003};
    for (std::size_t size : sizes) {
        for (int distribution = 0; distribution < 5; ++distribution) {
            std::vector<float> data(size);
            std::normal_distribution<float> normal(0.0F, 1.0F);
            std::uniform_int_distribution<int> few(-3, 3);
            for (std::size_t i = 0; i < size; ++i) {
                switch (distribution) {
                    case 0: data[i] = normal(generator); break;
                    case 1: data[i] = static_cast<float>(few(generator)); break;
                    case 2: data[i] = 1.0F + static_cast<float>(few(generator)) * 1e-7F; break;
                    case 3: data[i] = few(generator) == 0 ? NaN : normal(generator) * 1e30F; break;
                    default: data[i] = -0.0F; break;
                }
            }
            for (float q : {0.0F, 0.05F, 0.25F, 0.5F, 0.9F, 0.99F, 1.0F}) {
                for (bool absolute : {false, true}) {
                    std::vector<float> expected_values = data;
                    if (absolute) {
                        for (float& value : expected_values) {
                            value = std::fabs(value);
                        }
                    }
                    SCOPED_TRACE(testing::Message() << "size " << size << " distribution " << distribution << " q " << q
                                                    << " absolute " << absolute);
                    expect_same_value(sorted_quantile(expected_values, q),
                                      quantile(data.data(), nullptr, 0, static_cast<int>(size), q, absolute));
                }
            }
        }
    }
}

// Long selections first keep the keys between two keys of an evenly spread sample; when the sample misleads, the
// answer lies outside that band and the selection starts again over every value.
TEST(Quantile, IsExactWhenTheSpreadSampleMisleads) {
    for (std::size_t size : {std::size_t{256}, std::size_t{1000}, std::size_t{5003}}) {
        std::vector<float> data(size);
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<float>(i % 7) + 10.0F;
        }
        // Zeros at exactly the positions a spread sample of 64 takes, and larger values everywhere else.
        for (std::size_t s = 0; s < 64; ++s) {
            data[(2 * s + 1) * size / 128] = 0.0F;
        }
        for (float q : {0.05F, 0.5F, 0.95F}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " q " << q);
            expect_same_value(sorted_quantile(data, q),
                              quantile(data.data(), nullptr, 0, static_cast<int>(size), q, false));
        }
    }
}

TEST(Quantile, PositionIsExactPastTwoToTheTwentyFour) {
    // The middle of 2^24 + 3 values is position 2^23 + 1; a single-precision count would pick 2^23 + 2.
    const std::size_t size = (std::size_t{1} << 24) + 3;
    std::vector<float> data(size, 1.0F);
    std::fill_n(data.begin(), (std::size_t{1} << 23) + 2, 0.0F);
    EXPECT_EQ(quantile(data.data(), nullptr, 0, static_cast<int>(size), QMEDIAN, false), 0.0F);
}

// floor(count * q) read off a float's own 24-bit mantissa, the way a float q was positioned before positions took
// doubles: every float q must land where it did.
std::int64_t float_position(std::int64_t count, float q) {
    if (!(q > 0.0F)) {
        return 0;
    }
    if (q >= 1.0F) {
        return count - 1;
    }
    int exponent = 0;
    const float fraction = std::frexp(q, &exponent);  // q = fraction * 2^exponent, fraction in [0.5, 1)
    const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 24));
    const int shift = 24 - exponent;
    return shift >= 63 ? 0 : (count * mantissa) >> shift;
}

TEST(Quantile, PositionOfADoubleIsExactAndAFloatLandsWhereItDid) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (int trial = 0; trial < 100000; ++trial) {
        const auto count = static_cast<std::int64_t>(random() % (std::uint64_t{1} << 38)) + 1;
        const float q = trial % 10 == 0 ? std::ldexp(1.0F, -static_cast<int>(random() % 140)) : unit(random);
        ASSERT_EQ(quantile_position(count, q), float_position(count, q)) << count << " " << q;
    }
    // A double's own bits, past a float's: 10 * 0.9 (a little more than 9) is position 9, where 0.9f gives 8.
    EXPECT_EQ(quantile_position(10, 0.9), 9);
    EXPECT_EQ(quantile_position(10, static_cast<double>(0.9F)), 8);
    EXPECT_EQ(quantile_position(5, 0.6), 2);  // 0.6 is a little less than 3/5
    // Counts near 2^62 with a 53-bit q: the product needs 115 bits.
    const std::int64_t huge = (std::int64_t{1} << 62) - 1;
    EXPECT_EQ(quantile_position(huge, 0.5), (std::int64_t{1} << 61) - 1);
    EXPECT_EQ(quantile_position(huge, 1.0 - std::ldexp(1.0, -53)), huge - 512);  // huge - 2^9 + 2^-53
    EXPECT_EQ(quantile_position(huge, std::ldexp(1.0, -62)), 0);
    EXPECT_EQ(quantile_position(huge, std::ldexp(1.0, -61)), 1);
    EXPECT_EQ(quantile_position(7, std::nan("")), 0);
    EXPECT_EQ(quantile_position(7, 1.5), 6);
}

TEST(RunWorkers, WriteExactlyTheirBatch) {
    std::vector<float> data = {1, -2, 4, 0, 2, 7, -1, 5};
    std::vector<int> starts = {0, 2, 5, 6, 7};
    std::vector<int> ends = {2, 5, 6, 7, 8};
    const float sentinel = -99;
    std::vector<float> means(5, sentinel);
    std::vector<float> medians(5, sentinel);
    EXPECT_EQ(_mean(data.data(), starts.data(), ends.data(), 2, 5, means.data(), false), 0);
    EXPECT_EQ(_quantile(data.data(), starts.data(), ends.data(), 1, 4, medians.data(), QMEDIAN, false), 0);
    EXPECT_EQ(means, (std::vector<float>{sentinel, sentinel, 7, 1, 5}));
    EXPECT_EQ(medians, (std::vector<float>{sentinel, 2, 7, -1, sentinel}));
    EXPECT_EQ(_mean(data.data(), starts.data(), ends.data(), 3, 3, means.data(), false), 0);
    EXPECT_EQ(means, (std::vector<float>{sentinel, sentinel, 7, 1, 5}));
    // A NaN q gives NaN for every run with a value, and 0 for an empty one.
    std::vector<int> nan_starts = {0, 2, 2};
    std::vector<int> nan_ends = {2, 2, 3};
    std::vector<float> nan_medians(3, sentinel);
    _quantile(data.data(), nan_starts.data(), nan_ends.data(), 0, 3, nan_medians.data(), NaN, false);
    EXPECT_TRUE(std::isnan(nan_medians[0]) && std::isnan(nan_medians[2]));
    EXPECT_EQ(nan_medians[1], 0.0F);
}

std::uint32_t bits_of(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(RunWorkers, RunsOfOneValueScoreBitForBitAsTheKernels) {
    const float signalling_nan = std::numeric_limits<float>::signaling_NaN();
    std::vector<float> data = {NaN,  -0.0F, -3.5F,          INF,   -INF, 1e-45F, 2.0F, -NaN,
                               7.0F, 0.0F,  signalling_nan, -1.0F, 5.0F};
    const int size = static_cast<int>(data.size());
    // Every run holds one value, at consecutive positions (scored eight at a time) or after a negative start,
    // which reads from position 0.
    for (int first_start : {0, -4}) {
        std::vector<int> starts;
        std::vector<int> ends;
        for (int k = 0; k < size; ++k) {
            starts.push_back(k == 0 ? first_start : k);
            ends.push_back(k + 1);
        }
        for (bool absolute : {false, true}) {
            std::vector<float> means(data.size());
            std::vector<float> medians(data.size());
            _mean(data.data(), starts.data(), ends.data(), 0, size, means.data(), absolute);
            _quantile(data.data(), starts.data(), ends.data(), 0, size, medians.data(), QMEDIAN, absolute);
            for (int k = 0; k < size; ++k) {
                SCOPED_TRACE(testing::Message() << "run " << k << " first start " << first_start);
                const auto run = static_cast<std::size_t>(k);
                // Two positions of which only the first is defined take the list form's general path.
                std::vector<int> positions = {k, UNDEFINED_INDEX};
                EXPECT_EQ(bits_of(means[run]), bits_of(mean(data.data(), positions.data(), 0, 2, absolute)));
                EXPECT_EQ(bits_of(medians[run]),
                          bits_of(quantile(data.data(), positions.data(), 0, 2, QMEDIAN, absolute)));
            }
        }
    }
}

TEST(RunWorkers, QuantileWorkerReusesItsBufferAcrossRunsOfAnySize) {
    std::mt19937 generator(3);
    std::normal_distribution<float> normal(0.0F, 1.0F);
    std::vector<int> starts;
    std::vector<int> ends;
    std::vector<float> data;
    for (int length : {5000, 1, 70, 3, 10000, 64, 2}) {
        starts.push_back(static_cast<int>(data.size()));
        for (int i = 0; i < length; ++i) {
            data.push_back(normal(generator));
        }
        ends.push_back(static_cast<int>(data.size()));
    }
    std::vector<float> scores(starts.size());
    _quantile(data.data(), starts.data(), ends.data(), 0, static_cast<int>(starts.size()), scores.data(), QMEDIAN,
              false);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::vector<float> run(data.begin() + starts[k], data.begin() + ends[k]);
        EXPECT_EQ(scores[k], sorted_quantile(run, QMEDIAN)) << "run " << k;
    }
}

}  // namespace
