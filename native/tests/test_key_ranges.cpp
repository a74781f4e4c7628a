#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "utils/key_ranges.h"

namespace {

// Each row's range the slow way, then the rows stably sorted by it: what a partition must give.
template <typename Key>
std::vector<std::int64_t> expected_order(const std::vector<Key>& keys, const std::vector<Key>& bounds,
                                         std::vector<std::int64_t>& counts) {
    std::vector<int> ranges(keys.size());
    counts.assign(bounds.size() + 1, 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ranges[i] = static_cast<int>(std::count_if(bounds.begin(), bounds.end(), [&](Key b) { return keys[i] >= b; }));
        ++counts[static_cast<std::size_t>(ranges[i])];
    }
    std::vector<std::int64_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return ranges[static_cast<std::size_t>(a)] < ranges[static_cast<std::size_t>(b)];
    });
    return order;
}

template <typename Key>
void check_partition(const std::vector<Key>& keys, const std::vector<Key>& bounds, int threads) {
    const auto size = static_cast<int>(keys.size());
    std::vector<std::int64_t> rows(keys.size());
    std::iota(rows.begin(), rows.end(), std::int64_t{0});
    std::vector<std::uint8_t> narrow(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        narrow[i] = static_cast<std::uint8_t>(i * 37);
    }
    std::vector<std::int64_t> moved_rows(keys.size());
    std::vector<std::uint8_t> moved_narrow(keys.size());
    std::vector<Key> moved_keys(keys.size());
    const RowColumns columns{{rows.data(), narrow.data(), keys.data()},
                             {moved_rows.data(), moved_narrow.data(), moved_keys.data()},
                             {8, 1, static_cast<int>(sizeof(Key))}};
    std::vector<std::int64_t> counts(bounds.size() + 1, -1);
    partition_by_ranges(keys.data(), size, bounds.data(), static_cast<int>(bounds.size()), columns, counts.data(),
                        threads);
    std::vector<std::int64_t> expected_counts;
    const std::vector<std::int64_t> order = expected_order(keys, bounds, expected_counts);
    EXPECT_EQ(moved_rows, order);
    EXPECT_EQ(counts, expected_counts);
    for (std::size_t p = 0; p < order.size(); ++p) {
        const auto row = static_cast<std::size_t>(order[p]);
        ASSERT_EQ(moved_narrow[p], narrow[row]);
        // Equal, or both NaN.
        ASSERT_TRUE(moved_keys[p] == keys[row] || (moved_keys[p] != moved_keys[p] && keys[row] != keys[row]));
    }
}

TEST(KeyRanges, SplitRowsStablyWithTheirColumns) {
    std::mt19937_64 random(11);
    for (const int size : {0, 1, 5000, 70000}) {
        std::vector<std::int64_t> keys(static_cast<std::size_t>(size));
        for (auto& key : keys) {
            key = static_cast<std::int64_t>(random() % 2000) - 1000;  // many repeats, bounds among the keys
        }
        for (const std::vector<std::int64_t>& bounds :
             {std::vector<std::int64_t>{}, std::vector<std::int64_t>{0}, std::vector<std::int64_t>{-900, -3, 4, 999}}) {
            for (const int threads : {1, 2, 3}) {
                check_partition(keys, bounds, threads);
            }
        }
    }
}

TEST(KeyRanges, EveryKeyTypeAndNaNInTheFirstRange) {
    std::mt19937 random(5);
    std::vector<double> doubles(3000);
    for (auto& key : doubles) {
        key = std::uniform_real_distribution<double>(-1, 1)(random);
    }
    doubles[17] = std::numeric_limits<double>::quiet_NaN();
    check_partition(doubles, {-0.5, 0.0, 0.25}, 2);
    check_partition(std::vector<float>(doubles.begin(), doubles.end()), {-0.5F, 0.0F, 0.25F}, 2);
    std::vector<std::uint64_t> wide(3000);
    for (auto& key : wide) {
        key = random() * (std::uint64_t{1} << 40);
    }
    check_partition(wide, {std::uint64_t{1} << 60, std::uint64_t{1} << 62}, 2);
    check_partition(std::vector<std::int32_t>{5, -1, 7, 5, -9}, {std::int32_t{5}}, 1);
    check_partition(std::vector<std::uint32_t>{5, 1, 7, 5, 9}, {std::uint32_t{2}, std::uint32_t{8}}, 2);
}

}  // namespace
