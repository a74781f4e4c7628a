#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "keys/key_codes.h"
#include "keys/key_hashing.h"
#include "scores/grouped_scores.h"
#include "scores/pair_groups.h"
#include "scores/source_means.h"
#include "scores/streamed_means.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"
#include "pairscores/scores/scores.h"

namespace {

// The bits of each float, so that scores compare bit for bit (NaN included).
std::vector<std::uint32_t> bits_of(const float* values, std::size_t size) {
    std::vector<std::uint32_t> bits(size);
    std::memcpy(bits.data(), values, size * sizeof(float));
    return bits;
}

struct Keyed {
    std::uint64_t key;
    int row;
};

TEST(RadixSort, IsStableOnOneThreadAndOnSeveral) {
    std::mt19937_64 random(7);
    for (const std::size_t size : {std::size_t{3}, std::size_t{300}, std::size_t{5000}, std::size_t{70000}}) {
        for (const int key_bits : {1, 9, 23, 64}) {
            std::vector<Keyed> items(size);
            for (std::size_t i = 0; i < size; ++i) {
                const std::uint64_t mask = key_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << key_bits) - 1;
                items[i] = {random() & mask & 0xFF00FF00FF00FFFFULL, static_cast<int>(i)};
            }
            std::vector<Keyed> expected = items;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
            const auto key_of = [](const Keyed& item) { return item.key; };
            for (const int threads : {0, 1, 3}) {
                std::vector<Keyed> sorting = items;
                std::vector<Keyed> spare(size);
                const Keyed* sorted =
                    threads == 0 ? radix_sort(sorting.data(), spare.data(), size, key_bits, key_of)
                                 : parallel_radix_sort(sorting.data(), spare.data(), size, key_bits, key_of, threads);
                for (std::size_t i = 0; i < size; ++i) {
                    ASSERT_EQ(sorted[i].row, expected[i].row) << size << " items, " << key_bits << " bits";
                }
            }
        }
    }
}

// The groups a stable sort gives: bounds and the row at every grouped position, missing rows first or dropped.
template <typename Source>
PairGroups reference_groups(const std::vector<Source>& sources, const std::vector<std::uint8_t>& missing,
                            bool missing_is_group) {
    std::vector<int> rows;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (missing.empty() || missing[i] == 0) {
            rows.push_back(static_cast<int>(i));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
        return sources[static_cast<std::size_t>(a)] < sources[static_cast<std::size_t>(b)];
    });
    PairGroups groups;
    if (missing_is_group && std::count(missing.begin(), missing.end(), 1) > 0) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (missing[i] != 0) {
                groups.order.push_back(static_cast<int>(i));
            }
        }
        groups.bounds.push_back(0);
        groups.missing_group = true;
    }
    const auto first = groups.order.size();
    groups.order.insert(groups.order.end(), rows.begin(), rows.end());
    for (std::size_t p = first; p < groups.order.size(); ++p) {
        if (p == first || sources[static_cast<std::size_t>(groups.order[p])] !=
                              sources[static_cast<std::size_t>(groups.order[p - 1])]) {
            groups.bounds.push_back(static_cast<int>(p));
        }
    }
    groups.bounds.push_back(static_cast<int>(groups.order.size()));
    return groups;
}

template <typename Source>
void expect_groups_of(const std::vector<Source>& sources, ElementType type, const std::vector<std::uint8_t>& missing,
                      bool missing_is_group) {
    const PairGroups expected = reference_groups(sources, missing, missing_is_group);
    SourceColumn column;
    column.data = sources.data();
    column.type = type;
    column.missing = missing.empty() ? nullptr : missing.data();
    column.missing_is_group = missing_is_group;
    for (const int threads : {1, 2, 7}) {
        const PairGroups groups = group_pairs(column, static_cast<int>(sources.size()), threads);
        ASSERT_EQ(groups.bounds, expected.bounds);
        ASSERT_EQ(groups.missing_group, expected.missing_group);
        ASSERT_EQ(groups.group_count(), expected.group_count());
        for (std::int64_t k = 0; k < groups.group_count(); ++k) {
            ASSERT_EQ(groups.first_row(k), expected.first_row(k));
        }
        if (!groups.order.empty()) {
            ASSERT_EQ(std::vector<int>(groups.order.begin(), groups.order.begin() + groups.bounds.back()),
                      std::vector<int>(expected.order.begin(), expected.order.begin() + expected.bounds.back()));
        }
    }
}

// The input a counting pass reads may change between its count and its placing (another thread writing it): the
// pass must neither write outside its output nor leave a position unwritten, whatever buckets it is told.
TEST(CountingPass, ClampsBucketsAndThrowsWhenTheyChangeBetweenCountAndPlace) {
    const std::size_t size = 50000;
    const std::size_t buckets = 16;
    struct Case {
        std::size_t moved_to;  // the bucket every third item is told on its later reads
        bool changes;          // whether its first read said another bucket
    };
    for (const Case& test : {Case{buckets - 1, false}, Case{std::size_t{1} << 40, false}, Case{buckets - 1, true},
                             Case{std::size_t{1} << 40, true}}) {
        for (const int threads : {1, 3}) {
            std::vector<std::atomic<int>> reads(size);
            const auto bucket_of = [&](std::size_t i) {
                const bool first = reads[i].fetch_add(1, std::memory_order_relaxed) == 0;
                if (i % 3 != 0 || (first && test.changes)) {
                    return i % buckets;
                }
                return test.moved_to;
            };
            std::vector<int> placed(size, -1);
            const auto place = [&](std::size_t i, std::size_t position) {
                ASSERT_LT(position, size);
                // A changed input may place two items at one position, on two threads: the pass throws, and what
                // it placed is never read, so only a pass of unchanged buckets keeps its places.
                if (!test.changes) {
                    placed[position] = static_cast<int>(i);
                }
            };
            if (test.changes) {
                EXPECT_THROW(parallel_counting_pass(size, buckets, threads, bucket_of, place), InputChanged);
            } else {
                const std::vector<std::uint32_t> starts =
                    parallel_counting_pass(size, buckets, threads, bucket_of, place);
                EXPECT_EQ(starts.back(), size);
                EXPECT_EQ(std::count(placed.begin(), placed.end(), -1), 0);
                std::size_t before_last = 0;
                for (std::size_t i = 0; i < size; ++i) {
                    before_last += static_cast<std::size_t>(i % 3 != 0 && i % buckets != buckets - 1);
                }
                EXPECT_EQ(starts[buckets - 1], before_last);
            }
        }
    }
}

TEST(GroupPairs, EveryPathGivesTheGroupsOfAStableSort) {
    std::mt19937_64 random(11);
    constexpr std::size_t size = 200000;
    // Ranges for a counting pass, packed radix passes and wide radix passes.
    for (const std::uint64_t range :
         {std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{1} << 30, std::uint64_t{1} << 62}) {
        std::vector<std::int64_t> wide(size);
        for (auto& source : wide) {
            source = static_cast<std::int64_t>(random() % range) - (std::int64_t{1} << 61);
        }
        std::vector<std::uint8_t> missing(size, 0);
        for (std::size_t i = 0; i < size; i += 97) {
            missing[i] = 1;
        }
        expect_groups_of(wide, ElementType::INT64, {}, false);
        expect_groups_of(wide, ElementType::INT64, missing, false);
        expect_groups_of(wide, ElementType::INT64, missing, true);
        std::vector<std::uint64_t> unsigned_sources(wide.begin(), wide.end());
        expect_groups_of(unsigned_sources, ElementType::UINT64, {}, false);
        std::vector<std::int32_t> narrow(size);
        std::transform(wide.begin(), wide.end(), narrow.begin(),
                       [](std::int64_t source) { return static_cast<std::int32_t>(source % 100000); });
        expect_groups_of(narrow, ElementType::INT32, {}, false);
        std::sort(narrow.begin(), narrow.end());
        expect_groups_of(narrow, ElementType::INT32, {}, false);
        std::sort(wide.begin(), wide.end());
        expect_groups_of(wide, ElementType::INT64, {}, false);
        std::vector<std::uint32_t> sorted_unsigned(narrow.begin(), narrow.end());
        std::sort(sorted_unsigned.begin(), sorted_unsigned.end());
        expect_groups_of(sorted_unsigned, ElementType::UINT32, {}, false);
    }
    // Every source missing: no group at all, or one group of them all.
    const std::vector<std::int64_t> sources(10, 3);
    const std::vector<std::uint8_t> all_missing(10, 1);
    expect_groups_of(sources, ElementType::INT64, all_missing, false);
    expect_groups_of(sources, ElementType::INT64, all_missing, true);
}

// Dense codes grouped without a scan of their range give the groups of a stable sort, group k holding code k: for
// codes few enough for a counting pass and too many for one, in order and not, with rows dropped (one of them the
// last row), with every row dropped, and with a column's values moved instead of the rows.
TEST(GroupDenseCodes, GiveTheGroupsOfAStableSortOfTheCodes) {
    std::mt19937_64 random(5);
    constexpr std::size_t size = 120001;
    struct Case {
        std::int64_t group_count;
        bool sorted;
        bool dropping;
    };
    for (const Case& test :
         {Case{1, false, false}, Case{37, false, false}, Case{37, false, true}, Case{4096, false, true},
          Case{4097, false, false}, Case{70000, false, true}, Case{70000, true, false}, Case{37, true, true}}) {
        const auto groups_wanted = static_cast<std::size_t>(test.group_count);
        // Every code is a row's (the first rows take each once, then any), and no row so placed is dropped.
        std::vector<std::int32_t> codes(size);
        std::vector<std::uint8_t> dropped(test.dropping ? size : 0, 0);
        for (std::size_t i = 0; i < size; ++i) {
            codes[i] = static_cast<std::int32_t>(i < groups_wanted ? i : random() % groups_wanted);
        }
        if (test.sorted) {
            std::sort(codes.begin(), codes.end());
        } else {
            std::shuffle(codes.begin(), codes.end(), random);
        }
        if (test.dropping) {
            std::vector<std::size_t> first_of(groups_wanted, size);
            for (std::size_t i = size; i-- > 0;) {
                first_of[static_cast<std::size_t>(codes[i])] = i;
            }
            for (std::size_t i = 0; i < size; ++i) {
                const bool pick = i % 13 == 0 || i == size - 1;
                dropped[i] = static_cast<std::uint8_t>(pick && first_of[static_cast<std::size_t>(codes[i])] != i);
            }
            ASSERT_GT(std::count(dropped.begin(), dropped.end(), 1), 1000);
        }
        const PairGroups expected = reference_groups(codes, dropped, false);
        ASSERT_EQ(expected.group_count(), test.group_count);
        std::vector<double> values(size);
        for (std::size_t i = 0; i < size; ++i) {
            values[i] = static_cast<double>(i) * 0.25 - 1000.0;
        }
        ValueColumn value_column;
        value_column.data = values.data();
        value_column.type = ElementType::FLOAT64;
        const std::uint8_t* mask = dropped.empty() ? nullptr : dropped.data();
        for (const int threads : {1, 3, 7}) {
            const std::string where = std::to_string(test.group_count) + " codes" + (test.sorted ? ", sorted" : "") +
                                      (test.dropping ? ", some dropped, " : ", ") + std::to_string(threads) +
                                      " threads";
            const PairGroups groups =
                group_dense_codes(codes.data(), mask, static_cast<int>(size), test.group_count, threads);
            ASSERT_EQ(groups.group_count(), test.group_count) << where;
            ASSERT_EQ(groups.bounds, expected.bounds) << where;
            ASSERT_FALSE(groups.missing_group) << where;
            for (std::int64_t k = 0; k < groups.group_count(); ++k) {
                ASSERT_EQ(groups.sources.at<std::int32_t>(static_cast<std::size_t>(k)), k) << where;
                ASSERT_EQ(groups.first_row(k), expected.first_row(k)) << where;
            }
            if (!groups.order.empty()) {
                ASSERT_EQ(std::vector<int>(groups.order.begin(), groups.order.begin() + groups.bounds.back()),
                          std::vector<int>(expected.order.begin(), expected.order.end()))
                    << where;
            }
            const PairGroups carried =
                group_dense_codes(codes.data(), mask, static_cast<int>(size), test.group_count, threads, &value_column);
            ASSERT_EQ(carried.bounds, expected.bounds) << where;
            if (!carried.rows_known()) {
                for (std::size_t p = 0; p < expected.order.size(); ++p) {
                    ASSERT_EQ(carried.values[p],
                              static_cast<float>(values[static_cast<std::size_t>(expected.order[p])]))
                        << where << ", position " << p;
                }
            }
        }
    }
    // Every row dropped: no group.
    const std::vector<std::int32_t> codes(10, 0);
    const std::vector<std::uint8_t> all_dropped(10, 1);
    for (const int threads : {1, 3}) {
        const PairGroups groups = group_dense_codes(codes.data(), all_dropped.data(), 10, 0, threads);
        EXPECT_EQ(groups.group_count(), 0);
    }
}

TEST(ScoreGroups, GivesTheRunWorkersScoresOverTheValuesThatAreNotMissing) {
    std::mt19937 random(5);
    std::normal_distribution<double> normal;
    constexpr int size = 100000;
    std::vector<std::int64_t> sources(size);
    std::vector<double> values(size);
    std::vector<std::uint8_t> missing(size, 0);
    for (int i = 0; i < size; ++i) {
        sources[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(random() % 3000) * 5;
        values[static_cast<std::size_t>(i)] = i % 31 == 0 ? std::nan("") : normal(random) * 1e3;
        missing[static_cast<std::size_t>(i)] = i % 17 == 0 ? 1 : 0;
    }
    SourceColumn column;
    column.data = sources.data();
    column.type = ElementType::INT64;
    const PairGroups groups = group_pairs(column, size, 2);
    ValueColumn value_column;
    value_column.data = values.data();
    value_column.type = ElementType::FLOAT64;
    value_column.missing = missing.data();
    value_column.nan_is_missing = true;
    const Statistic statistics[] = {Statistic::mean(), Statistic::quantile(0.5)};
    const auto group_count = static_cast<std::size_t>(groups.group_count());
    std::vector<float> scores(2 * group_count);
    score_groups(groups, &value_column, 1, statistics, 2, scores.data(), nullptr, 3);
    for (std::size_t k = 0; k < group_count; ++k) {
        std::vector<float> kept;
        for (int p = groups.bounds[k]; p < groups.bounds[k + 1]; ++p) {
            const auto row = static_cast<std::size_t>(groups.order[static_cast<std::size_t>(p)]);
            if (missing[row] == 0 && !std::isnan(values[row])) {
                kept.push_back(static_cast<float>(values[row]));
            }
        }
        int bounds[] = {0, static_cast<int>(kept.size())};
        float expected[2];
        _mean(kept.data(), bounds, bounds + 1, 0, 1, expected, false);
        _quantile(kept.data(), bounds, bounds + 1, 0, 1, expected + 1, QMEDIAN, false);
        for (std::size_t s = 0; s < 2; ++s) {
            const float score = scores[s * group_count + k];
            if (kept.empty()) {
                EXPECT_TRUE(std::isnan(score));
            } else {
                EXPECT_EQ(bits_of(&score, 1), bits_of(&expected[s], 1)) << "group " << k;
            }
        }
    }
}

// Means and counts by source in one pass equal the grouping's, bit for bit: sources of every type and sign, rows
// without a source dropped or grouped first, values missing by mask or as NaN, two columns, hard means next to a
// float32 midpoint (summed again exactly), any thread count; each group's first row. Sorted rows, and a range
// wider than the cells may take, are left to the grouping.
template <typename Source>
void expect_means_of_the_grouping(const std::vector<Source>& sources, const std::vector<std::uint8_t>& missing,
                                  bool missing_is_group, ElementType type, int threads) {
    const auto size = static_cast<int>(sources.size());
    std::mt19937 random(static_cast<unsigned>(size));
    std::normal_distribution<double> normal;
    std::vector<double> first(sources.size());
    std::vector<float> second(sources.size());
    std::vector<std::uint8_t> second_missing(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        first[i] = i % 31 == 0 ? std::nan("") : normal(random) * std::pow(10.0, static_cast<double>(i % 50) - 25.0);
        // Three values of a hard mean, (1 + (1 + 2^-23) + 2^-100) / 3 rounded from 0.5 + 2^-25 + 2^-102 by 4 / 3.
        const float hard[] = {1.0F, 1.0F + 0x1p-23F, 0x1p-100F, 0.0F};
        second[i] = hard[i % 4];
        second_missing[i] = static_cast<std::uint8_t>(i % 7 == 0);
    }
    SourceColumn column;
    column.data = sources.data();
    column.type = type;
    column.missing = missing.empty() ? nullptr : missing.data();
    column.missing_is_group = missing_is_group;
    ValueColumn columns[2];
    columns[0].data = first.data();
    columns[0].type = ElementType::FLOAT64;
    columns[0].nan_is_missing = true;
    columns[1].data = second.data();
    columns[1].missing = second_missing.data();
    SourceMeans means;
    const bool sorted = missing.empty() && std::is_sorted(sources.begin(), sources.end());
    // Sorted rows are left to the grouping's runs.
    ASSERT_EQ(means_by_source(column, size, columns, 2, threads, true, means), !sorted);
    if (sorted) {
        return;
    }
    const PairGroups groups = group_pairs(column, size, threads);
    const auto group_count = static_cast<std::size_t>(groups.group_count());
    ASSERT_EQ(means.group_count, groups.group_count());
    EXPECT_EQ(means.missing_group, groups.missing_group);
    EXPECT_TRUE(means.sources == groups.sources);
    const Statistic statistics[] = {Statistic::mean()};
    std::vector<float> scores(2 * group_count);
    std::vector<std::int64_t> counts(2 * group_count);
    score_groups(groups, columns, 2, statistics, 1, scores.data(), counts.data(), threads);
    EXPECT_EQ(bits_of(means.means.data(), means.means.size()), bits_of(scores.data(), scores.size()));
    EXPECT_TRUE(std::equal(counts.begin(), counts.end(), means.counts.begin()));
    for (std::size_t k = 0; k < group_count; ++k) {
        EXPECT_EQ(means.first_rows[k], groups.first_row(static_cast<std::int64_t>(k))) << "group " << k;
    }
    EXPECT_FALSE(means.in_order);
}

TEST(SourceMeans, EqualTheGroupingsMeansAndCountsBitForBit) {
    std::mt19937_64 random(3);
    const int size = 50000;
    std::vector<std::int64_t> wide(size);
    std::vector<std::uint32_t> narrow(size);
    std::vector<std::uint8_t> missing(size);
    for (int i = 0; i < size; ++i) {
        wide[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(random() % 2000) - 1000;
        narrow[static_cast<std::size_t>(i)] = 0xFFFFF000U + static_cast<std::uint32_t>(random() % 3000);
        missing[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(random() % 13 == 0);
    }
    for (const int threads : {1, 2, 3, 7}) {
        expect_means_of_the_grouping(wide, {}, false, ElementType::INT64, threads);
        expect_means_of_the_grouping(wide, missing, false, ElementType::INT64, threads);
        expect_means_of_the_grouping(wide, missing, true, ElementType::INT64, threads);
        expect_means_of_the_grouping(narrow, missing, true, ElementType::UINT32, threads);
        std::vector<std::int64_t> sorted = wide;
        std::sort(sorted.begin(), sorted.end());
        expect_means_of_the_grouping(sorted, {}, false, ElementType::INT64, threads);
        // One descent, to a new lowest source, blocks into a thread's share of sorted rows.
        std::vector<std::int64_t> late_descent = sorted;
        late_descent[20000] = sorted.front() - 7;
        expect_means_of_the_grouping(late_descent, {}, false, ElementType::INT64, threads);
    }
    // Sources spread too far for the cells, up to the whole 64-bit range, whose count of sources wraps to 0: the
    // grouping's to do.
    const std::vector<std::vector<std::int64_t>> spreads = {
        {0, std::int64_t{1} << 40, -5},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0}};
    for (const std::vector<std::int64_t>& spread : spreads) {
        SourceColumn column;
        column.data = spread.data();
        column.type = ElementType::INT64;
        std::vector<float> values(3, 1.0F);
        ValueColumn value;
        value.data = values.data();
        SourceMeans means;
        EXPECT_FALSE(means_by_source(column, 3, &value, 1, 2, false, means));
    }
}

// The one-pass means by two columns of codes equal, bit for bit, those of a grouping by their combination, with a
// row holding a null code (0) in either column dropped or kept, on any thread count; each group's first row, and
// whether the rows came in order.
TEST(KeyedMeans, EqualTheGroupingsOfTheCombinedCodesBitForBit) {
    std::mt19937 random(5);
    const int size = 40000;
    const std::uint64_t radixes[] = {13, 40};
    std::vector<std::uint32_t> first(size);
    std::vector<std::uint32_t> second(size);
    std::vector<float> values(size);
    for (int i = 0; i < size; ++i) {
        const auto at = static_cast<std::size_t>(i);
        first[at] = static_cast<std::uint32_t>(random() % radixes[0]);
        second[at] = 1 + static_cast<std::uint32_t>(random() % (radixes[1] - 1));
        second[at] = i % 17 == 0 ? 0 : second[at];
        // A hard mean in every group: ones and the float32 just above one, with a tiny value between them.
        const float hard[] = {1.0F, 1.0F + 0x1p-23F, 0x1p-100F};
        values[at] = hard[random() % 3];
    }
    ValueColumn column;
    column.data = values.data();
    for (const bool sorted : {false, true}) {
        if (sorted) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
            for (std::size_t i = 0; i < first.size(); ++i) {
                pairs.emplace_back(first[i], std::max(second[i], 1U));
            }
            std::sort(pairs.begin(), pairs.end());
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                first[i] = pairs[i].first;
                second[i] = pairs[i].second;
            }
        }
        for (const bool nulls_form_group : {false, true}) {
            std::vector<std::int64_t> combined(size);
            std::vector<std::uint8_t> dropped(size);
            for (std::size_t i = 0; i < combined.size(); ++i) {
                combined[i] = static_cast<std::int64_t>(first[i] * radixes[1] + second[i]);
                dropped[i] = static_cast<std::uint8_t>(!nulls_form_group && (first[i] == 0 || second[i] == 0));
            }
            SourceColumn sources;
            sources.data = combined.data();
            sources.type = ElementType::INT64;
            sources.missing = dropped.data();
            const PairGroups groups = group_pairs(sources, size, 1);
            const auto group_count = static_cast<std::size_t>(groups.group_count());
            const Statistic mean = Statistic::mean();
            std::vector<float> scores(group_count);
            std::vector<std::int64_t> counts(group_count);
            score_groups(groups, &column, 1, &mean, 1, scores.data(), counts.data(), 1);
            for (const int threads : {1, 2, 3, 7}) {
                const KeyedMeans keyed = means_by_codes({first.data(), second.data()}, {radixes[0], radixes[1]},
                                                        nulls_form_group, size, &column, 1, threads);
                ASSERT_EQ(keyed.group_count, groups.group_count());
                EXPECT_EQ(bits_of(keyed.means.data(), keyed.means.size()), bits_of(scores.data(), scores.size()));
                EXPECT_TRUE(std::equal(counts.begin(), counts.end(), keyed.counts.begin()));
                for (std::size_t k = 0; k < group_count; ++k) {
                    EXPECT_EQ(keyed.first_rows[k], groups.first_row(static_cast<std::int64_t>(k))) << "group " << k;
                }
                // Sorted rows come in order unless a row is dropped: those with a first code of 0.
                EXPECT_EQ(keyed.in_order, sorted && nulls_form_group) << threads << " threads";
            }
        }
    }
    EXPECT_TRUE(code_range_fits({13, 40}, size, 1));
    EXPECT_FALSE(code_range_fits({std::uint64_t{1} << 33, std::uint64_t{1} << 33}, size, 1));
    EXPECT_FALSE(code_range_fits({200, 201}, size, 1));  // more combinations than rows
}

// A column of strings in the int32-offsets layout, holding its own buffers; an empty key is a null one.
struct StringColumn {
    std::vector<std::int32_t> offsets{0};
    std::string bytes;
    std::vector<std::uint8_t> validity;
    KeyColumn column;

    explicit StringColumn(const std::vector<std::string>& keys) : validity((keys.size() + 7) / 8, 0) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            bytes += keys[i];
            offsets.push_back(static_cast<std::int32_t>(bytes.size()));
            validity[i / 8] = static_cast<std::uint8_t>(validity[i / 8] | (keys[i].empty() ? 0 : 1) << (i % 8));
        }
        KeyChunk chunk;
        chunk.length = static_cast<std::int64_t>(keys.size());
        chunk.layout = KeyLayout::OFFSETS32;
        chunk.order = KeyOrder::BYTES;
        chunk.values = offsets.data();
        chunk.validity = validity.data();
        chunk.bytes = reinterpret_cast<const std::uint8_t*>(bytes.data());
        chunk.bytes_size = static_cast<std::int64_t>(bytes.size());
        column.chunks.push_back(chunk);
    }
};

// Means and counts by a column of strings hashed with their keys equal those of the pass by its codes, bit for
// bit, with counts alone as with means; or, for many keys on few threads, the pass is given up.
void expect_hashed_as_by_codes(const KeyColumn& column, bool nulls_form_group, const ValueColumn& value,
                               const std::vector<int>& thread_counts, bool in_order) {
    const std::int64_t size = column.length();
    const ColumnCodes codes = encode_column(column, 1, true);
    const KeyedMeans by_codes =
        means_by_codes({codes.codes.data()}, {std::uint64_t{codes.distinct} + 1}, nulls_form_group, size, &value, 1, 1);
    // Counts alone by the codes, their values read only where some may be missing.
    const KeyedMeans counted = means_by_codes({codes.codes.data()}, {std::uint64_t{codes.distinct} + 1},
                                              nulls_form_group, size, &value, 1, 2, false);
    ASSERT_EQ(counted.group_count, by_codes.group_count);
    EXPECT_TRUE(counted.counts == by_codes.counts);
    EXPECT_TRUE(counted.first_rows == by_codes.first_rows);
    EXPECT_EQ(counted.in_order, by_codes.in_order);
    for (const int threads : thread_counts) {
        for (const bool want_means : {true, false}) {
            KeyedMeans hashed;
            const bool given_up = key_shares(size, threads) < LEAST_PARKING_SHARES && codes.distinct > MOST_SHARE_KEYS;
            ASSERT_NE(means_by_hashed_keys(column, nulls_form_group, &value, 1, want_means, threads, hashed), given_up)
                << threads << " threads";
            if (given_up) {
                continue;
            }
            ASSERT_EQ(hashed.group_count, by_codes.group_count);
            if (want_means) {
                EXPECT_EQ(bits_of(hashed.means.data(), hashed.means.size()),
                          bits_of(by_codes.means.data(), by_codes.means.size()))
                    << threads << " threads";
            }
            EXPECT_TRUE(std::equal(by_codes.counts.begin(), by_codes.counts.end(), hashed.counts.begin()))
                << threads << " threads";
            EXPECT_TRUE(std::equal(by_codes.first_rows.begin(), by_codes.first_rows.end(), hashed.first_rows.begin()))
                << threads << " threads";
            EXPECT_EQ(hashed.in_order, by_codes.in_order) << threads << " threads";
            EXPECT_EQ(hashed.in_order, in_order) << threads << " threads";
        }
    }
}

// Means added up as a column of strings is hashed equal those of the pass by its codes, bit for bit, with null
// keys dropped or kept, on any thread count, sorted or not: with few keys, which each thread's table takes, and
// with many, whose rows the threads park in partitions once their tables are full (the keys met before and after
// merged from both tables). Values missing, or NaN taken as missing, count for nothing.
TEST(KeyedMeans, HashedWithTheirKeysEqualThoseByCodes) {
    const int size = 300000;
    std::mt19937 random(11);
    std::normal_distribution<double> normal;
    std::vector<double> values(size);
    std::vector<std::uint8_t> value_missing(size);
    for (int i = 0; i < size; ++i) {
        values[static_cast<std::size_t>(i)] = i % 31 == 0 ? std::nan("") : normal(random);
        value_missing[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 37 == 0);
    }
    ValueColumn value;
    value.data = values.data();
    value.type = ElementType::FLOAT64;
    ValueColumn value_with_missing = value;
    value_with_missing.missing = value_missing.data();
    value_with_missing.nan_is_missing = true;
    for (const int distinct : {300, 20000}) {
        std::vector<std::string> keys(size);
        for (int i = 0; i < size; ++i) {
            // Keys of up to 8 bytes, up to 16 and longer, which tables and parked rows hold in different ways.
            const auto key = random() % static_cast<unsigned>(distinct);
            const std::string tail = key % 3 == 0 ? "" : key % 3 == 1 ? "-tail" : "-a-longer-tail";
            keys[static_cast<std::size_t>(i)] = i % 23 == 0 ? std::string() : "key" + std::to_string(key) + tail;
        }
        for (const bool sorted : {false, true}) {
            std::vector<std::string> ordered = keys;
            if (sorted) {
                std::sort(ordered.begin(), ordered.end());
                ordered.erase(std::remove(ordered.begin(), ordered.end(), std::string()), ordered.end());
                ordered.resize(keys.size(), ordered.back());
            }
            const StringColumn column(ordered);
            for (const bool nulls_form_group : {false, true}) {
                SCOPED_TRACE(std::to_string(distinct) + " keys, sorted " + std::to_string(sorted) + ", nulls kept " +
                             std::to_string(nulls_form_group));
                expect_hashed_as_by_codes(column.column, nulls_form_group, value_with_missing, {1, 2, 3, 7}, sorted);
            }
        }
    }
    // Rows whose first and last keys are the least and the greatest, out of order between them.
    expect_hashed_as_by_codes(StringColumn({"a", "b", "a", "b"}).column, true, value_with_missing, {1}, false);
    expect_hashed_as_by_codes(StringColumn({"a", "a", "b", "b"}).column, true, value_with_missing, {1}, true);
    // Each thread's rows in order, but not the threads': the second half's keys below the first's.
    std::vector<std::string> halves(size, "b");
    std::fill(halves.begin() + size / 2, halves.end(), "a");
    expect_hashed_as_by_codes(StringColumn(halves).column, true, value_with_missing, {1, 2}, false);
}

// Keys that all fall in one partition, over one round of parked rows and several, and more threads than rows.
TEST(KeyedMeans, HashedInOnePartitionOrOnMoreThreadsThanRows) {
    std::vector<std::string> candidates;
    for (int k = 0; candidates.size() < 2 * std::size_t{MOST_SHARE_KEYS}; ++k) {
        const std::string key = "one" + std::to_string(k);
        if (hash_bytes(reinterpret_cast<const std::uint8_t*>(key.data()), static_cast<std::uint32_t>(key.size())).hash %
                KEY_PARTITIONS ==
            5) {
            candidates.push_back(key);
        }
    }
    const auto size = static_cast<int>(5 * KEY_ROUND_ROWS_PER_SHARE + 1234);
    std::vector<std::string> keys(static_cast<std::size_t>(size));
    std::vector<float> values(static_cast<std::size_t>(size));
    std::mt19937 random(5);
    for (int i = 0; i < size; ++i) {
        keys[static_cast<std::size_t>(i)] = candidates[random() % candidates.size()];
        values[static_cast<std::size_t>(i)] = static_cast<float>(random() % 1000) / 8.0F;
    }
    ValueColumn value;
    value.data = values.data();
    const StringColumn column(keys);
    expect_hashed_as_by_codes(column.column, false, value, {4, 7}, false);
    const StringColumn few(std::vector<std::string>(keys.begin(), keys.begin() + 5));
    expect_hashed_as_by_codes(few.column, false, value, {64}, false);
}

// A mean on a float32 rounding midpoint, whose exact double sum settles it, ties to even either way; a sum the
// double rounds is settled by its error bound, or, next to a midpoint, given up to the exact pass.
TEST(KeyedMeans, HashedMeansOnAMidpointTieToEven) {
    const struct {
        std::vector<float> values;
        float mean;  // NaN: given up
    } cases[] = {
        {{1.0F, 1.0F + 0x1p-23F}, 1.0F},                        // 1 + 2^-24: down to the even 1
        {{1.0F + 0x1p-23F, 1.0F + 0x1p-22F}, 1.0F + 0x1p-22F},  // 1 + 3 2^-24: up to the even 1 + 2^-22
        {{0x1p100F, 0x1p-100F}, 0x1p99F},                       // 2^99 + 2^-101, the sum rounded
        {{0x1p-149F, 0.0F}, 0.0F},                              // 2^-150, half the least subnormal: down to 0
        {{0x1p-149F, 0x1p-148F}, 0x1p-148F},                    // 3 2^-150: up to the even 2^-148
        // 1/2 + 2^-25 + 2^-82, just past a midpoint that the rounded sum lands on
        {{1.0F, 1.0F + 0x1p-23F, 0x1p-80F, 0.0F}, std::numeric_limits<float>::quiet_NaN()},
        // 1 + 2^-24 + 2^-58 / 3: the double sum drops the 2^-58 of the least value, 2^59.6 of its units below it
        {{3.0F, 0x1.7ffp-23F, 0x1.000002p-35F}, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const auto& one : cases) {
        const StringColumn column(std::vector<std::string>(one.values.size(), "one"));
        ValueColumn value;
        value.data = one.values.data();
        KeyedMeans hashed;
        const bool settled = means_by_hashed_keys(column.column, false, &value, 1, true, 1, hashed);
        ASSERT_EQ(settled, !std::isnan(one.mean)) << one.values[0] << " " << one.values[1];
        if (settled) {
            EXPECT_EQ(bits_of(hashed.means.data(), 1), bits_of(&one.mean, 1)) << one.values[0] << " " << one.values[1];
        }
    }
}

TEST(InterruptWatch, StopsTheWorkersAndThrowsOnceEveryOneHasEnded) {
    std::atomic<int> polls{0};
    std::atomic<int> stopped{0};
    const InterruptWatch watch([&] { return ++polls >= 2; });
    const auto work = [&](int, int) {
        while (!stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++stopped;
    };
    EXPECT_THROW(run_worker_batches(4, 2, work), Interrupted);
    EXPECT_EQ(stopped.load(), 2);
    // Once stopped, the watch lets nothing more start.
    EXPECT_THROW(run_worker_batches(4, 1, [](int, int) { FAIL(); }), Interrupted);
}

TEST(InterruptWatch, ChangesNothingWhenNothingIsPending) {
    const InterruptWatch watch([] { return false; });
    std::atomic<int> batches{0};
    run_worker_batches(10, 3, [&](int, int) { ++batches; });
    EXPECT_EQ(batches.load(), 3);
    EXPECT_FALSE(stop_requested());
}

TEST(GroupPairs, CarriedValuesScoreAsTheRowsTheyCameFrom) {
    std::mt19937_64 random(3);
    constexpr int size = 150000;
    for (const std::uint64_t range : {std::uint64_t{500}, std::uint64_t{1} << 31, std::uint64_t{1} << 62}) {
        std::vector<std::int64_t> sources(size);
        std::vector<double> values(size);
        for (int i = 0; i < size; ++i) {
            sources[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(random() % range) - 7;
            values[static_cast<std::size_t>(i)] = static_cast<double>(random() % 100000) / 7.0 - 5000.0;
        }
        values[17] = std::nan("");
        SourceColumn column;
        column.data = sources.data();
        column.type = ElementType::INT64;
        ValueColumn value_column;
        value_column.data = values.data();
        value_column.type = ElementType::FLOAT64;
        value_column.nan_is_missing = true;
        const PairGroups by_rows = group_pairs(column, size, 2);
        const PairGroups carried = group_pairs(column, size, 2, &value_column);
        ASSERT_TRUE(by_rows.rows_known());
        ASSERT_FALSE(carried.rows_known());
        ASSERT_EQ(carried.bounds, by_rows.bounds);
        ASSERT_EQ(carried.sources, by_rows.sources);
        for (std::int64_t k = 0; k < by_rows.group_count(); ++k) {
            ASSERT_EQ(by_rows.sources.at<std::int64_t>(static_cast<std::size_t>(k)),
                      sources[static_cast<std::size_t>(by_rows.first_row(k))]);
        }
        const Statistic statistics[] = {Statistic::mean(), Statistic::quantile(0.5)};
        const auto scores_of = [&](const PairGroups& groups) {
            std::vector<float> scores(2 * static_cast<std::size_t>(groups.group_count()));
            score_groups(groups, &value_column, 1, statistics, 2, scores.data(), nullptr, 3);
            return scores;
        };
        const std::vector<float> expected = scores_of(by_rows);
        const std::vector<float> scores = scores_of(carried);
        ASSERT_EQ(bits_of(scores.data(), scores.size()), bits_of(expected.data(), expected.size()));
    }
}

// The key k as a byte string whose order is k's: its offset from the lowest key, zero-padded, then a tail of a
// length that varies with k, so that keys are on both sides of 16 bytes.
std::string key_string(std::int64_t key) {
    const std::string digits = std::to_string(key + 6000000000000LL);
    return std::string(13 - digits.size(), '0') + digits +
           std::string(static_cast<std::size_t>(key % 23 + 22) % 23, 'x');
}

// A batch's keys as a byte-string key column, in one of three layouts: one chunk of int32 offsets, a dictionary of
// the batch's distinct keys, or two chunks of int64 offsets.
struct ByteKeyBatch {
    std::string bytes;
    std::vector<std::int32_t> offsets32;
    std::vector<std::int64_t> offsets64;
    std::vector<std::int32_t> indices;
    KeyColumn column;

    ByteKeyBatch(const std::int64_t* keys, std::size_t rows, int layout) {
        if (layout == 1) {
            std::vector<std::int64_t> distinct(keys, keys + rows);
            std::sort(distinct.begin(), distinct.end(), std::greater<>());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            offsets32.push_back(0);
            for (const std::int64_t key : distinct) {
                bytes += key_string(key);
                offsets32.push_back(static_cast<std::int32_t>(bytes.size()));
            }
            for (std::size_t i = 0; i < rows; ++i) {
                indices.push_back(static_cast<std::int32_t>(
                    std::lower_bound(distinct.begin(), distinct.end(), keys[i], std::greater<>()) - distinct.begin()));
            }
            KeyChunk chunk;
            chunk.length = static_cast<std::int64_t>(rows);
            chunk.layout = KeyLayout::DICTIONARY;
            chunk.width = 4;
            chunk.values = indices.data();
            chunk.dictionary = std::make_shared<KeyChunk>(
                string_chunk(KeyLayout::OFFSETS32, offsets32.data(), static_cast<std::int64_t>(distinct.size()), 0));
            column.chunks.push_back(chunk);
            return;
        }
        offsets32.push_back(0);
        offsets64.push_back(0);
        for (std::size_t i = 0; i < rows; ++i) {
            bytes += key_string(keys[i]);
            offsets32.push_back(static_cast<std::int32_t>(bytes.size()));
            offsets64.push_back(static_cast<std::int64_t>(bytes.size()));
        }
        const auto length = static_cast<std::int64_t>(rows);
        if (layout == 0) {
            column.chunks.push_back(string_chunk(KeyLayout::OFFSETS32, offsets32.data(), length, 0));
        } else {
            column.chunks.push_back(string_chunk(KeyLayout::OFFSETS64, offsets64.data(), length / 3, 0));
            column.chunks.push_back(
                string_chunk(KeyLayout::OFFSETS64, offsets64.data(), length - length / 3, length / 3));
        }
    }

    KeyChunk string_chunk(KeyLayout layout, const void* offsets, std::int64_t length, std::int64_t offset) const {
        KeyChunk chunk;
        chunk.length = length;
        chunk.offset = offset;
        chunk.layout = layout;
        chunk.order = KeyOrder::BYTES;
        chunk.values = offsets;
        chunk.bytes = reinterpret_cast<const std::uint8_t*>(bytes.data());
        chunk.bytes_size = static_cast<std::int64_t>(bytes.size());
        return chunk;
    }
};

// Batches of rows in any order, added on one partition or several, keyed by int64 numbers or by byte strings in
// every layout: the means of every key's values, as the sorted path gives them over the key's values gathered, NaN and
// masked values skipped, and NaN for a key left with none; the tables grow past their first size on the way, and the
// keys come out in their order. Each row's key number, asked for with means or without (no value column), leads through
// the ranks to the row's key.
TEST(StreamedMeans, GiveTheMeansOfEachKeysValuesInRowOrderWhateverTheBatchesAndPartitions) {
    std::mt19937_64 random(11);
    const std::size_t size = 60000;
    std::vector<std::int64_t> keys(size);
    std::vector<double> first(size);
    std::vector<float> second(size);
    std::vector<std::uint8_t> masked(size);
    std::uniform_int_distribution<std::int64_t> key_of(-5000, 5000);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t i = 0; i < size; ++i) {
        keys[i] = key_of(random) * 1000003;
        first[i] = i % 17 == 0 ? std::nan("") : normal(random) * std::pow(10.0, static_cast<double>(i % 40) - 20.0);
        second[i] = static_cast<float>(normal(random));
        masked[i] = static_cast<std::uint8_t>(i % 5 == 0 || keys[i] == 0);
    }
    std::vector<std::int64_t> distinct(keys);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::vector<float>> expected(2 * distinct.size());
    for (std::size_t i = 0; i < size; ++i) {
        const auto k =
            static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), keys[i]) - distinct.begin());
        if (!std::isnan(first[i])) {
            expected[2 * k].push_back(static_cast<float>(first[i]));
        }
        if (masked[i] == 0) {
            expected[2 * k + 1].push_back(second[i]);
        }
    }
    std::vector<float> wanted(2 * distinct.size());
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        for (std::size_t c = 0; c < 2; ++c) {
            const std::vector<float>& values = expected[2 * k + c];
            wanted[c * distinct.size() + k] =
                values.empty() ? std::numeric_limits<float>::quiet_NaN()
                               : correctly_rounded_mean(values.data(), static_cast<std::int64_t>(values.size()));
        }
    }
    StoredKeys distinct_strings;
    distinct_strings.offsets.push_back(0);
    for (const std::int64_t key : distinct) {
        const std::string bytes = key_string(key);
        distinct_strings.bytes.insert(distinct_strings.bytes.end(), bytes.begin(), bytes.end());
        distinct_strings.offsets.push_back(static_cast<std::int64_t>(distinct_strings.bytes.size()));
    }
    const auto columns_at = [&](std::size_t begin, ValueColumn* columns) {
        columns[0].data = first.data() + begin;
        columns[0].type = ElementType::FLOAT64;
        columns[0].nan_is_missing = true;
        columns[1].data = second.data() + begin;
        columns[1].missing = masked.data() + begin;
    };
    for (const int partitions : {1, 3}) {
        for (const std::size_t batch : {size, std::size_t{7001}}) {
            IntegerMeans integers(2, partitions);
            BytesMeans strings(2, partitions);
            IntegerMeans numbering(0, partitions);
            std::vector<std::int64_t> string_numbers(size, -1);
            std::vector<std::int64_t> integer_numbers(size, -1);
            int layout = 0;
            for (std::size_t begin = 0; begin < size; begin += batch) {
                const std::size_t rows = std::min(batch, size - begin);
                ValueColumn columns[2];
                columns_at(begin, columns);
                ASSERT_TRUE(integers.add(keys.data() + begin, static_cast<std::int64_t>(rows), columns));
                ASSERT_TRUE(numbering.add(keys.data() + begin, static_cast<std::int64_t>(rows), nullptr,
                                          integer_numbers.data() + begin));
                const ByteKeyBatch byte_keys(keys.data() + begin, rows, layout++ % 3);
                ASSERT_TRUE(strings.add(byte_keys.column, columns, string_numbers.data() + begin));
            }
            ASSERT_EQ(integers.key_count(), static_cast<std::int64_t>(distinct.size()));
            ASSERT_EQ(strings.key_count(), static_cast<std::int64_t>(distinct.size()));
            std::vector<std::int64_t> found(distinct.size());
            std::vector<float> scores(2 * distinct.size());
            integers.finish(found.data(), scores.data());
            EXPECT_EQ(found, distinct);
            EXPECT_EQ(bits_of(scores.data(), scores.size()), bits_of(wanted.data(), wanted.size()));
            StoredKeys found_strings;
            std::vector<std::int64_t> string_ranks(static_cast<std::size_t>(strings.number_limit()));
            strings.finish(found_strings, scores.data(), string_ranks.data());
            EXPECT_EQ(found_strings.offsets, distinct_strings.offsets);
            EXPECT_EQ(found_strings.bytes, distinct_strings.bytes);
            EXPECT_EQ(bits_of(scores.data(), scores.size()), bits_of(wanted.data(), wanted.size()));
            std::vector<std::int64_t> integer_ranks(static_cast<std::size_t>(numbering.number_limit()));
            numbering.finish(found.data(), nullptr, integer_ranks.data());
            EXPECT_EQ(found, distinct);
            for (std::size_t i = 0; i < size; ++i) {
                for (const auto& [numbers, ranks] :
                     {std::pair{&string_numbers, &string_ranks}, std::pair{&integer_numbers, &integer_ranks}}) {
                    const std::int64_t number = (*numbers)[i];
                    ASSERT_TRUE(number >= 0 && number < static_cast<std::int64_t>(ranks->size())) << i;
                    const std::int64_t rank = (*ranks)[static_cast<std::size_t>(number)];
                    ASSERT_TRUE(rank >= 0 && distinct[static_cast<std::size_t>(rank)] == keys[i]) << i;
                }
            }
        }
    }
}

// A key's states as a spill takes them out of the means: their keys and MeanStateArrays over buffers of their own.
struct SpilledStates {
    std::vector<std::int64_t> keys;
    StoredKeys strings;
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> specials;
    std::vector<std::int64_t> counts;

    MeanStateArrays arrays() {
        MeanStateArrays states;
        states.words = words.data();
        states.specials = specials.data();
        states.counts = counts.data();
        return states;
    }
};

// Takes every state of means out into parts spill partitions (by salt), one SpilledStates each, and clears means.
template <typename Means>
void spill_states(Means& means, int parts, std::uint64_t salt, std::vector<std::vector<SpilledStates>>& into) {
    const auto listed = means.spill_partitions(parts, salt);
    for (std::size_t part = 0; part < listed.size(); ++part) {
        SpilledStates spilled;
        spilled.words.resize(listed[part].size() * ExactAbsoluteSum::LIMBS);
        spilled.specials.resize(listed[part].size());
        spilled.counts.resize(listed[part].size());
        if constexpr (std::is_same_v<Means, IntegerMeans>) {
            spilled.keys.resize(listed[part].size());
            means.export_keys(listed[part], spilled.keys.data());
        } else {
            means.export_keys(listed[part], spilled.strings);
        }
        means.export_states(listed[part], spilled.arrays());
        into[part].push_back(std::move(spilled));
    }
    means.clear();
}

// The states of a one-column means spilled every few batches, by hash partition, and merged back a partition at a
// time into the emptied means: every key's mean has the bits of one pass over every row, for int64 and byte-string
// keys, on one partition or several, whatever the number of spill partitions; each key lies in one of them.
// Another salt splits a spill partition's keys among several.
TEST(StreamedMeans, SpilledStatesMergeBackPartitionByPartitionToTheBitsOfOnePass) {
    std::mt19937_64 random(5);
    const std::size_t size = 40000;
    const std::size_t batch = 3001;
    std::vector<std::int64_t> keys(size);
    std::vector<float> values(size);
    std::uniform_int_distribution<std::int64_t> key_of(-3000, 3000);
    std::normal_distribution<float> normal(0.0F, 1.0F);
    for (std::size_t i = 0; i < size; ++i) {
        keys[i] = key_of(random) * 7919;
        values[i] = i % 13 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                : normal(random) * std::ldexp(1.0F, static_cast<int>(i % 60) - 30);
    }
    ValueColumn column;
    IntegerMeans whole(1, 2);
    column.data = values.data();
    ASSERT_TRUE(whole.add(keys.data(), static_cast<std::int64_t>(size), &column));
    std::vector<std::int64_t> distinct(static_cast<std::size_t>(whole.key_count()));
    std::vector<float> wanted(distinct.size());
    whole.finish(distinct.data(), wanted.data());
    const auto merged_back = [&](auto& means, int parts) {
        std::vector<std::vector<SpilledStates>> spilled(static_cast<std::size_t>(parts));
        for (std::size_t begin = 0; begin < size; begin += batch) {
            const std::size_t rows = std::min(batch, size - begin);
            column.data = values.data() + begin;
            if constexpr (std::is_same_v<std::decay_t<decltype(means)>, IntegerMeans>) {
                EXPECT_TRUE(means.add(keys.data() + begin, static_cast<std::int64_t>(rows), &column));
            } else {
                const ByteKeyBatch byte_keys(keys.data() + begin, rows, static_cast<int>(begin / batch % 3));
                EXPECT_TRUE(means.add(byte_keys.column, &column));
            }
            if (begin / batch % 4 == 3) {
                spill_states(means, parts, 0, spilled);
                EXPECT_EQ(means.key_count(), 0);
            }
        }
        spill_states(means, parts, 0, spilled);
        // Each key's mean by its position among the distinct keys, from the one partition that holds it.
        std::vector<float> means_found(distinct.size(), -1.0F);
        for (std::vector<SpilledStates>& part : spilled) {
            for (SpilledStates& states : part) {
                const auto count = static_cast<std::int64_t>(states.counts.size());
                if constexpr (std::is_same_v<std::decay_t<decltype(means)>, IntegerMeans>) {
                    EXPECT_TRUE(means.add_states(states.keys.data(), count, states.arrays()));
                } else {
                    EXPECT_TRUE(means.add_states(states.strings.offsets.data(), states.strings.bytes.data(), count,
                                                 states.arrays()));
                }
            }
            std::vector<float> part_means(static_cast<std::size_t>(means.key_count()));
            std::vector<std::int64_t> positions;
            if constexpr (std::is_same_v<std::decay_t<decltype(means)>, IntegerMeans>) {
                std::vector<std::int64_t> found(part_means.size());
                means.finish(found.data(), part_means.data());
                for (const std::int64_t key : found) {
                    positions.push_back(std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin());
                }
            } else {
                StoredKeys found;
                means.finish(found, part_means.data());
                for (std::size_t k = 0; k < part_means.size(); ++k) {
                    const std::string key(found.bytes.begin() + found.offsets[k],
                                          found.bytes.begin() + found.offsets[k + 1]);
                    const auto at = std::find_if(distinct.begin(), distinct.end(),
                                                 [&](std::int64_t number) { return key_string(number) == key; });
                    positions.push_back(at - distinct.begin());
                }
            }
            means.clear();
            for (std::size_t k = 0; k < positions.size(); ++k) {
                const auto position = static_cast<std::size_t>(positions[k]);
                EXPECT_EQ(means_found.at(position), -1.0F) << "a key in two spill partitions";
                means_found.at(position) = part_means[k];
            }
        }
        EXPECT_EQ(bits_of(means_found.data(), means_found.size()), bits_of(wanted.data(), wanted.size()));
    };
    for (const int partitions : {1, 3}) {
        for (const int parts : {1, 4}) {
            IntegerMeans integers(1, partitions);
            merged_back(integers, parts);
            BytesMeans strings(1, partitions);
            merged_back(strings, parts);
        }
    }
    const auto first = whole.spill_partitions(4, 0);
    const auto again = whole.spill_partitions(4, 1);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> first_part(first[0].begin(), first[0].end());
    std::sort(first_part.begin(), first_part.end());
    int split_into = 0;
    for (const auto& part : again) {
        split_into += static_cast<int>(std::any_of(part.begin(), part.end(), [&](const auto& key) {
            return std::binary_search(first_part.begin(), first_part.end(), key);
        }));
    }
    EXPECT_EQ(split_into, 4);
}

// Byte-string keys are read as untrusted input: a null key, a dictionary index or an offset outside the buffers
// is refused, and so is a key column of numbers.
TEST(StreamedMeans, RefuseNullKeysAndKeysOutsideTheirBuffers) {
    const std::int64_t keys[] = {5, 7, 5};
    const float values[] = {1.0F, 2.0F, 3.0F};
    ValueColumn column;
    column.data = values;
    ByteKeyBatch nulls(keys, 3, 0);
    const std::uint8_t validity = 0b101;
    nulls.column.chunks[0].validity = &validity;
    ByteKeyBatch dictionary(keys, 3, 1);
    dictionary.indices[1] = 2;
    ByteKeyBatch offsets(keys, 3, 0);
    offsets.offsets32[2] = 1 << 20;
    KeyColumn numbers;
    numbers.chunks.emplace_back();
    numbers.chunks[0].length = 3;
    numbers.chunks[0].values = keys;
    for (const KeyColumn* bad : {&nulls.column, &dictionary.column, &offsets.column, &numbers}) {
        BytesMeans means(1, 2);
        EXPECT_THROW(means.add(*bad, &column), std::invalid_argument);
    }
}

}  // namespace
