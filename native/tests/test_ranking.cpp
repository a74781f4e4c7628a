/*
 * Checks the array helpers behind ranking and pair sorting. The rank tests fill an output with a
 * sentinel, rank each row on its own and look at both the ranks and the cells that must stay
 * untouched, with all columns or a sample, in place or not, and on several threads. The reorder
 * tests sort parallel lists by source and check that each source keeps its target and value. Small
 * worked rows fix the exact results, and larger random input is compared with a stable sort or
 * checked for its properties.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "pairscores/utils/utils.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Ranks start at 0, so a negative value can only be a cell that was never written.
constexpr float SENTINEL = -7.0F;

using Floats = std::vector<float>;

// Ranks a private copy of the data into a fresh output. Without a sample, a null pointer is passed
// and all columns are ranked; cells that receive no rank come back as SENTINEL.
Floats rank_rows(Floats data, int sample_size, int rows, std::vector<int>* sample = nullptr, int process_num = 1) {
    Floats ranks(data.size(), SENTINEL);
    // An empty sample is still a sample: it needs a non-null pointer, which an empty vector does not give.
    int no_columns = 0;
    int* sample_ptr = sample == nullptr ? nullptr : sample->empty() ? &no_columns : sample->data();
    const int sample_count = sample != nullptr ? static_cast<int>(sample->size()) : 0;
    EXPECT_EQ(rank_data(data.data(), ranks.data(), sample_size, rows, sample_ptr, sample_count, process_num), 0);
    return ranks;
}

TEST(RangeAndInverse, FillAndScatter) {
    std::vector<int> arr(4, -1);
    EXPECT_EQ(range(arr.data(), 3), 0);
    EXPECT_EQ(arr, (std::vector<int>{0, 1, 2, -1}));
    EXPECT_EQ(range(arr.data(), -2), 0);
    std::vector<int> order = {2, 0, 1};
    Floats reverse(3, SENTINEL);
    // Rank k goes to cell order[k]: order {2, 0, 1} puts 0 in cell 2, 1 in cell 0 and 2 in cell 1.
    EXPECT_EQ(inverse(order.data(), reverse.data(), nullptr, 3), 0);
    EXPECT_EQ(reverse, (Floats{1, 2, 0}));
    std::vector<int> cells = {4, 4, 0};  // positions 0 and 1 both map to cell 4: the later rank stays
    Floats wide(5, SENTINEL);
    // With a cell map, rank k goes to cells[order[k]]. Ranks 1 and 2 both reach cell 4, and
    // because ranks are written in rising order, 2 remains.
    inverse(order.data(), wide.data(), cells.data(), 3);
    EXPECT_EQ(wide, (Floats{0, SENTINEL, SENTINEL, SENTINEL, 2}));
}

TEST(RankData, WorkedRows) {
    EXPECT_EQ(rank_rows({3, 1, 2}, 3, 1), (Floats{2, 0, 1}));
    const Floats tied = rank_rows({1, 1, 0}, 3, 1);
    EXPECT_EQ(tied[2], 0);
    // Tied values share no rank: they take 1 and 2 between them, and this test leaves open which
    // gets which.
    EXPECT_EQ(std::set<float>({tied[0], tied[1]}), (std::set<float>{1, 2}));
}

TEST(RankData, SampledColumnsUseTheFullRowStride) {
    std::vector<int> sample = {2, 0};
    EXPECT_EQ(rank_rows({5, 9, 1}, 3, 1, &sample), (Floats{1, SENTINEL, 0}));
    // The row length stays 3 although two columns are sampled, so the second row starts at value
    // 0, not at value 1. Column 1 is outside the sample and keeps the sentinel in both rows.
    EXPECT_EQ(rank_rows({5, 9, 1, 0, 8, 7}, 3, 2, &sample), (Floats{1, SENTINEL, 0, 0, SENTINEL, 1}));
}

TEST(RankData, DuplicatedSampleColumnKeepsTheHigherRank) {
    std::vector<int> sample = {1, 0, 1};
    // Values 4, 2, 4: column 0 (value 2) is rank 0; column 1 takes two positions and keeps the higher, 2.
    EXPECT_EQ(rank_rows({2, 4, 3}, 3, 1, &sample), (Floats{0, 2, SENTINEL}));
}

TEST(RankData, EmptySamplesAndCountsWriteNothing) {
    std::vector<int> empty;
    EXPECT_EQ(rank_rows({1, 2}, 2, 1, &empty), (Floats{SENTINEL, SENTINEL}));
    Floats none = {1, 2};
    Floats ranks(2, SENTINEL);
    // The calls in turn have no columns, no threads, no rows and a negative row count. Each counts
    // as success and returns 0.
    EXPECT_EQ(rank_data(none.data(), ranks.data(), 0, 1, nullptr, 0, 1), 0);
    EXPECT_EQ(rank_data(none.data(), ranks.data(), 2, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(rank_data(none.data(), ranks.data(), 2, 0, nullptr, 0, 2), 0);
    EXPECT_EQ(rank_data(none.data(), ranks.data(), 2, -3, nullptr, 0, 2), 0);
    EXPECT_EQ(_rank_data(none.data(), ranks.data(), 2, 1, 1, nullptr, 0), 0);
    EXPECT_EQ(ranks, (Floats{SENTINEL, SENTINEL}));
}

TEST(RankData, InPlaceEqualsSeparateAndKeepsUnsampledValues) {
    std::vector<int> sample = {3, 1, 0};
    Floats data = {0.5F, -2, 9, 4, 7, 6, 1, -1};
    const Floats separate = rank_rows(data, 4, 2, &sample);
    // Input and output are the same array, so a row's values must all be read before its ranks
    // overwrite them. Row 0 samples 4, -2 and 0.5, which rank 2, 0 and 1, while the unsampled 9
    // stays.
    rank_data(data.data(), data.data(), 4, 2, sample.data(), 3, 2);
    EXPECT_EQ(data, (Floats{1, 0, 9, 2, 2, 1, 1, 0}));
    // Cells 2 and 6 belong to the unsampled column: they hold the sentinel in one result and the
    // old value in the other, so they are left out.
    for (std::size_t cell : {0U, 1U, 3U, 4U, 5U, 7U}) {
        EXPECT_EQ(data[cell], separate[cell]) << cell;
    }
}

TEST(RankData, RowsWithNaNGetEveryRankOnceWithNaNLast) {
    // NaN compares false with everything, so a plain < is no valid ordering for a sort. The ranks
    // must still be 0 to 299, each once.
    const Floats all_nan = rank_rows(Floats(300, NaN), 300, 1);
    Floats sorted_ranks = all_nan;
    std::sort(sorted_ranks.begin(), sorted_ranks.end());
    for (std::size_t k = 0; k < sorted_ranks.size(); ++k) {
        ASSERT_EQ(sorted_ranks[k], static_cast<float>(k));
    }
    // A NaN with its sign bit set also goes last, not below -1 as an ordering by sign would place
    // it. The numbers -1, 0 and 3 take ranks 0, 1 and 2, and the two NaNs share out 3 and 4.
    EXPECT_EQ(rank_rows({NaN, 3, -NaN, -1, 0}, 5, 1)[1], 2);
    const Floats mixed = rank_rows({NaN, 3, -NaN, -1, 0}, 5, 1);
    EXPECT_EQ(std::set<float>({mixed[0], mixed[2]}), (std::set<float>{3, 4}));
    EXPECT_EQ(mixed[3], 0);
    EXPECT_EQ(mixed[4], 1);
}

TEST(RankData, MatchesAStableSortOnLargeRowsAndAnyThreadCount) {
    const int rows = 10;
    const int columns = 3001;
    std::mt19937 generator(5);
    std::uniform_int_distribution<int> few(-20, 20);
    Floats data(static_cast<std::size_t>(rows * columns));
    for (float& value : data) {
        // Only 41 different values fill 3001 columns, so each row is full of ties and the order
        // among equals is really tested.
        value = static_cast<float>(few(generator)) * 0.25F;
    }
    const Floats one = rank_rows(data, columns, rows, nullptr, 1);
    // Ten rows do not divide evenly by 3 or 7, and 13 threads are more than there are rows.
    for (int process_num : {3, 7, 13}) {
        EXPECT_EQ(rank_rows(data, columns, rows, nullptr, process_num), one) << process_num;
    }
    for (int r = 0; r < rows; ++r) {
        std::vector<int> order(static_cast<std::size_t>(columns));
        range(order.data(), columns);
        const float* row = data.data() + static_cast<std::ptrdiff_t>(r) * columns;
        std::stable_sort(order.begin(), order.end(), [row](int a, int b) { return row[a] < row[b]; });
        for (int k = 0; k < columns; ++k) {
            // The column at place k of the stable order must have rank k, so equal values are
            // ranked from left to right.
            ASSERT_EQ(one[static_cast<std::size_t>(r * columns + order[static_cast<std::size_t>(k)])],
                      static_cast<float>(k));
        }
    }
}

TEST(RankData, BatchesCoverEveryRowWhenThreadsOutnumberRows) {
    const Floats data = {3, 1, 2, 0, 5, 4, 9, 8, 7};
    EXPECT_EQ(rank_rows(data, 3, 3, nullptr, 5), rank_rows(data, 3, 3, nullptr, 1));
    EXPECT_EQ(rank_rows(data, 3, 3, nullptr, 5), (Floats{2, 0, 1, 0, 2, 1, 2, 1, 0}));
}

TEST(RankData, NegativeSampleCountThrowsAfterJoiningAndWritesNothing) {
    Floats data = {1, 2, 3, 4};
    Floats ranks(4, SENTINEL);
    std::vector<int> sample = {0};
    EXPECT_THROW(_rank_data(data.data(), ranks.data(), 2, 0, 0, sample.data(), -1), std::length_error);
    // The exception has to be carried back to the caller: one that leaves a thread's function ends
    // the whole program.
    EXPECT_THROW(rank_data(data.data(), ranks.data(), -2, 2, nullptr, 0, 3), std::length_error);
    EXPECT_EQ(ranks, Floats(4, SENTINEL));
}

TEST(Swap, GathersFromTheOldContents) {
    std::vector<int> ints = {10, 20, 30};
    std::vector<int> rotate = {2, 0, 1};
    // Element k becomes the old element at index k of the order, so {2, 0, 1} gives 30, 10, 20. An
    // index may repeat, as below, which works only if the old contents are kept until all elements
    // are gathered.
    EXPECT_EQ(swap(ints.data(), rotate.data(), 3), 0);
    EXPECT_EQ(ints, (std::vector<int>{30, 10, 20}));
    Floats floats = {0.5F, 1.5F};
    std::vector<int> repeat = {0, 0};
    EXPECT_EQ(swap(floats.data(), repeat.data(), 2), 0);
    EXPECT_EQ(floats, (Floats{0.5F, 0.5F}));
    EXPECT_EQ(swap(static_cast<float*>(nullptr), nullptr, 0), 0);
    EXPECT_THROW(swap(ints.data(), rotate.data(), -1), std::length_error);
    EXPECT_EQ(ints, (std::vector<int>{30, 10, 20}));
}

// Parallel lists in which entry p of each forms one triple. An empty values list stands for a call
// without values.
struct PairList {
    std::vector<int> sources;
    std::vector<int> targets;
    Floats values;
};

// Compares the triples as multisets, so duplicates count but the order among equal sources is
// free. A target or value separated from its source makes the sets differ.
void expect_reordered(const PairList& before, const PairList& after) {
    EXPECT_TRUE(std::is_sorted(after.sources.begin(), after.sources.end()));
    std::multiset<std::tuple<int, int, float>> expected;
    std::multiset<std::tuple<int, int, float>> actual;
    for (std::size_t p = 0; p < before.sources.size(); ++p) {
        expected.emplace(before.sources[p], before.targets[p], before.values.empty() ? 0.0F : before.values[p]);
        actual.emplace(after.sources[p], after.targets[p], after.values.empty() ? 0.0F : after.values[p]);
    }
    EXPECT_EQ(actual, expected);
}

// Takes the list by value because reorder works in place; the caller keeps the original to compare
// with.
PairList reordered(PairList list) {
    EXPECT_EQ(reorder(list.sources.data(), list.targets.data(), static_cast<int>(list.sources.size()),
                      list.values.empty() ? nullptr : list.values.data()),
              0);
    return list;
}

TEST(Reorder, WorkedExampleMovesWholeTriples) {
    const PairList before = {{2, 0, 1, 0}, {10, 11, 12, 13}, {0.5F, 0.25F, 0.75F, 1.0F}};
    const PairList after = reordered(before);
    EXPECT_EQ(after.sources, (std::vector<int>{0, 0, 1, 2}));
    expect_reordered(before, after);
}

TEST(Reorder, EdgeCases) {
    EXPECT_EQ(reorder(nullptr, nullptr, 0, nullptr), 0);
    const PairList rising = {{-5, 0, 3}, {1, 2, 3}, {7, 8, 9}};
    // Sources that already ascend must leave the targets as they were.
    EXPECT_EQ(reordered(rising).targets, rising.targets);
    const PairList without_values = {{3, -1, 3, -2}, {0, 1, 2, 3}, {}};
    const PairList after = reordered(without_values);
    EXPECT_EQ(after.sources, (std::vector<int>{-2, -1, 3, 3}));
    expect_reordered(without_values, after);
}

// Sizes on both sides of the switch to radix passes, and source ranges that take one, two and three passes (the
// last up to the whole int32 range); the radix passes are stable, so their result is fully determined.
TEST(Reorder, EveryPathSortsRandomListsAndTheRadixPassesAreStable) {
    std::mt19937 generator(9);
    for (int size : {255, 256, 5000}) {
        for (std::int64_t spread :
             {std::int64_t{1}, std::int64_t{100}, std::int64_t{30000}, std::int64_t{1} << 22, std::int64_t{1} << 31}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " spread " << spread);
            // Drawn as 64-bit numbers because a spread of 2^31 does not fit in an int, though each
            // draw from -2^31 to 2^31 - 1 does.
            std::uniform_int_distribution<std::int64_t> source(-spread, spread - 1);
            for (bool with_values : {true, false}) {
                PairList before;
                for (int p = 0; p < size; ++p) {
                    before.sources.push_back(static_cast<int>(source(generator)));
                    // Targets record the original position, so among equal sources rising targets
                    // prove that the sort was stable.
                    before.targets.push_back(p);
                    if (with_values) {
                        before.values.push_back(static_cast<float>(p) * 0.5F);
                    }
                }
                if (spread == std::int64_t{1} << 31) {
                    // Random draws would hardly hit both ends of int32. Planting them forces the
                    // full span of 2^32 - 1, which overflows a signed 32-bit difference.
                    before.sources[0] = std::numeric_limits<int>::min();
                    before.sources[1] = std::numeric_limits<int>::max();
                }
                const PairList after = reordered(before);
                expect_reordered(before, after);
                // Shorter lists are checked only for order and whole triples, since stability is
                // promised only from 256 entries up.
                if (size >= 256) {
                    for (std::size_t p = 1; p < after.sources.size(); ++p) {
                        if (after.sources[p] == after.sources[p - 1]) {
                            ASSERT_LT(after.targets[p - 1], after.targets[p]);
                        }
                    }
                }
            }
        }
    }
}

TEST(Reorder, NegativeSizeThrowsAndChangesNothing) {
    std::vector<int> sources = {1, 0};
    std::vector<int> targets = {5, 6};
    EXPECT_THROW(reorder(sources.data(), targets.data(), -1, nullptr), std::length_error);
    EXPECT_EQ(sources, (std::vector<int>{1, 0}));
    EXPECT_EQ(targets, (std::vector<int>{5, 6}));
}

}  // namespace
