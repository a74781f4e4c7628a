/*
 * Checks the numbering of unordered pairs and the per-source statistics computed over it. A pair
 * (i, j) with i < j has one position in a flat array that runs row by row; unary_index computes
 * it, paired_index goes back, and unary_vector lists the positions of one source against all
 * others. The later tests feed such flat arrays to the mean and quantile workers and compare their
 * scores with the list-form kernels run over unary_vector. They also pin down which score cells a
 * batch may write.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pairscores/scores/scores.h"
#include "pairscores/utils/utils.h"

namespace {

using Pair = std::pair<int, int>;

TEST(UnaryIndex, NumbersPairsRowByRow) {
    // base 4: (0,1) (0,2) (0,3) (1,2) (1,3) (2,3)
    int expected = 0;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            EXPECT_EQ(unary_index(i, j, 4), expected);
            EXPECT_EQ(unary_index(j, i, 4), expected);
            ++expected;
        }
    }
    // The order of the two members does not matter: this is pair (1, 2), after the three pairs of
    // row 0.
    EXPECT_EQ(unary_index(2, 1, 4), 3);
}

// The result may not depend on the base, even where the base is negative or too large for its
// pairs to be numbered in an int.
TEST(UnaryIndex, SelfPairIsUndefinedForEveryBase) {
    for (int base : {INT_MIN, -5, 0, 1, 4, 46341, INT_MAX}) {
        for (int k : {0, 3, -2, INT_MAX}) {
            EXPECT_EQ(unary_index(k, k, base), UNDEFINED_INDEX);
        }
    }
}

TEST(UnaryIndex, LastPairAtTheLargestBase) {
    // 46341 * 46340 is 2147441940, which still fits in an int; with a base one larger, the product
    // would overflow.
    EXPECT_EQ(unary_index(46339, 46340, 46341), 46341 * 46340 / 2 - 1);
    EXPECT_EQ(unary_index(0, 1, 2), 0);
}

TEST(PairedIndex, WorkedTableForBaseFour) {
    const std::vector<Pair> expected = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (int index = 0; index < 6; ++index) {
        EXPECT_EQ(paired_index(index, 4), expected[static_cast<std::size_t>(index)]) << index;
    }
}

TEST(PairedIndex, IsTheInverseOfUnaryIndexForSmallBases) {
    for (int base = 2; base <= 120; ++base) {
        int position = 0;
        for (int i = 0; i < base; ++i) {
            for (int j = i + 1; j < base; ++j, ++position) {
                ASSERT_EQ(unary_index(i, j, base), position);
                ASSERT_EQ(paired_index(position, base), Pair(i, j)) << "base " << base;
            }
        }
    }
}

TEST(PairedIndex, IsTheInverseAtEveryRowStartAndEndOfTheLargestBase) {
    const int base = 23170;
    for (int i = 0; i + 1 < base; ++i) {
        // The first and last column of a row are where a row number that is off by one shows. In
        // the last row both are the same pair.
        for (int j : {i + 1, base - 1}) {
            const int position = unary_index(i, j, base);
            ASSERT_EQ(paired_index(position, base), Pair(i, j)) << i << " " << j;
        }
    }
    EXPECT_EQ(paired_index(base * (base - 1) / 2 - 1, base), Pair(base - 2, base - 1));
}

TEST(PairedIndex, UndefinedIndexGivesUndefinedPairForEveryBase) {
    for (int base = 2; base <= 23170; ++base) {
        ASSERT_EQ(paired_index(UNDEFINED_INDEX, base), Pair(-1, -1)) << base;
    }
}

TEST(PairedIndex, BasesWithoutPairsDoNotFault) {
    // Fewer than two items make no pair, so each index, even 0, has to give the undefined pair.
    for (int base : {1, 0, -1, INT_MIN}) {
        for (int index : {0, 5, -1, INT_MIN, INT_MAX}) {
            EXPECT_EQ(paired_index(index, base), Pair(-1, -1));
        }
    }
    // Outside the domain the result is what the formula gives, with wrapping 32-bit arithmetic: far outside it
    // the square root is of a negative number, and one past the last position runs into a row that is no row.
    EXPECT_EQ(paired_index(INT_MAX, 3), Pair(-1, 1));
    EXPECT_EQ(paired_index(3, 3), Pair(2, 0));
}

struct VectorCase {
    int index;
    int base;
    std::vector<int> expected;
};

TEST(UnaryVector, WorkedTables) {
    // Entry j is the position of the pair (index, j), and the source's own entry is -1. For source
    // 1 of 4 that gives (0,1) = 0, itself = -1, (1,2) = 3 and (1,3) = 4. Base 0 gives an empty
    // list even for index 7.
    const std::vector<VectorCase> cases = {
        {0, 4, {-1, 0, 1, 2}},
        {1, 4, {0, -1, 3, 4}},
        {2, 4, {1, 3, -1, 5}},
        {3, 4, {2, 4, 5, -1}},
        {2, 5, {1, 4, -1, 7, 8}},
        {4, 5, {3, 6, 8, 9, -1}},
        {0, 2, {-1, 0}},
        {1, 2, {0, -1}},
        {0, 1, {-1}},
        {7, 0, {}},
    };
    for (const VectorCase& c : cases) {
        EXPECT_EQ(unary_vector(c.index, c.base), c.expected) << c.index << " of " << c.base;
    }
}

TEST(UnaryVector, NegativeBaseThrowsLengthError) {
    EXPECT_THROW(unary_vector(0, -1), std::length_error);
    EXPECT_THROW(unary_vector(0, INT_MIN), std::length_error);
}

// The pair-row workers must give exactly what the list-form kernels give over unary_vector.
void expect_workers_match_list_form(int n, int start_ind, int end_ind) {
    std::mt19937 generator(static_cast<unsigned>(n));
    std::normal_distribution<float> normal(0.0F, 3.0F);
    std::vector<float> data(static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2);
    for (float& value : data) {
        value = normal(generator);
    }
    // The draws have a standard deviation of 3, so no score comes near -123, and a source outside
    // [start_ind, end_ind) must still hold it afterwards.
    const float sentinel = -123;
    std::vector<float> means(static_cast<std::size_t>(n), sentinel);
    std::vector<float> medians(static_cast<std::size_t>(n), sentinel);
    EXPECT_EQ(__mean(data.data(), n, start_ind, end_ind, means.data(), false), 0);
    EXPECT_EQ(__quantile(data.data(), n, start_ind, end_ind, medians.data(), QMEDIAN, false), 0);
    for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (i < start_ind || i >= end_ind) {
            ASSERT_EQ(means[at], sentinel);
            ASSERT_EQ(medians[at], sentinel);
            continue;
        }
        std::vector<int> targets = unary_vector(i, n);
        // The comparison is exact, so both forms must round alike; a different order of summation
        // in just one of them can break it.
        ASSERT_EQ(means[at], mean(data.data(), targets.data(), 0, n, false)) << "source " << i;
        ASSERT_EQ(medians[at], quantile(data.data(), targets.data(), 0, n, QMEDIAN, false)) << "source " << i;
    }
}

TEST(PairRowWorkers, MatchListFormKernelsAcrossTiles) {
    expect_workers_match_list_form(20, 0, 20);  // every row selected in registers
    expect_workers_match_list_form(34, 0, 34);
    expect_workers_match_list_form(300, 0, 300);
    expect_workers_match_list_form(300, 37, 250);
    // The flat array has 199990000 floats here, about 800 MB, so only the last ten sources are
    // scored.
    expect_workers_match_list_form(20000, 19990, 20000);
}

TEST(PairRowWorkers, WorkedExamples) {
    std::vector<float> three = {1, 5, 2};
    std::vector<float> scores(3, -1);
    __mean(three.data(), 3, 0, 3, scores.data(), false);
    // The flat array holds (0,1) = 1, (0,2) = 5 and (1,2) = 2. Source 0 averages 1 and 5, source 1
    // averages 1 and 2, source 2 averages 5 and 2.
    EXPECT_EQ(scores, (std::vector<float>{3, 1.5, 3.5}));
    __quantile(three.data(), 3, 0, 3, scores.data(), QMEDIAN, false);
    // With two values the median is the upper one, not their midpoint: 1 and 5 give 5.
    EXPECT_EQ(scores, (std::vector<float>{5, 2, 5}));

    std::vector<float> two = {-3};
    __mean(two.data(), 2, 0, 2, scores.data(), false);
    // The mean of the single value -3 comes out as 3, while the median below keeps the sign. The
    // third cell still holds 5 from the earlier call, as n is 2.
    EXPECT_EQ(scores, (std::vector<float>{3, 3, 5}));
    __quantile(two.data(), 2, 0, 2, scores.data(), QMEDIAN, false);
    EXPECT_EQ(scores, (std::vector<float>{-3, -3, 5}));

    // One item has no pairs, so the data may be null and the score is 0.
    __mean(nullptr, 1, 0, 1, scores.data(), false);
    __quantile(nullptr, 1, 0, 1, scores.data() + 1, QMEDIAN, false);
    EXPECT_EQ(scores, (std::vector<float>{0, 0, 5}));
}

TEST(PairRowWorkers, BatchWritesOnlyItsOwnSources) {
    std::vector<float> three = {1, 5, 2};
    std::vector<float> scores(3, -1);
    __mean(three.data(), 3, 1, 3, scores.data(), false);
    // Scores are stored at the source's own number, not counted from the start of the batch, so
    // cell 0 stays -1.
    EXPECT_EQ(scores, (std::vector<float>{-1, 1.5, 3.5}));
    __quantile(three.data(), 3, 2, 2, scores.data(), QMEDIAN, false);
    EXPECT_EQ(scores, (std::vector<float>{-1, 1.5, 3.5}));
}

}  // namespace
