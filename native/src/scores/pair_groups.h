#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "utils/large_buffer.h"

// Below this many pairs a thread, grouping and scoring run on fewer threads: starting one costs more than it saves.
inline constexpr std::int64_t MIN_PAIRS_PER_THREAD = 1 << 16;

// The threads worth starting for pairs pairs, at most threads and at least one.
inline int threads_for_pairs(std::int64_t pairs, int threads) {
    return static_cast<int>(std::clamp<std::int64_t>(pairs / MIN_PAIRS_PER_THREAD, 1, std::max(threads, 1)));
}

// Element types of the columns that the package reads in place.
enum class ElementType { FLOAT32, FLOAT64, INT32, INT64, UINT32, UINT64 };

// The source of every pair, read in place: integers of any of the four widths and signs.
struct SourceColumn {
    const void* data = nullptr;
    ElementType type = ElementType::INT32;
    // Nonzero marks a pair without a source; null when every pair has one.
    const std::uint8_t* missing = nullptr;
    // Pairs without a source form one group of their own, ahead of every other; otherwise they are dropped.
    bool missing_is_group = false;
};

// The values of every pair, read in place: float32, or float64 rounded to float32 as each is read (as a cast to
// float32 rounds it).
struct ValueColumn {
    const void* data = nullptr;
    ElementType type = ElementType::FLOAT32;
    // Nonzero marks a missing value, which the column's scores skip; null when none is missing.
    const std::uint8_t* missing = nullptr;
    // A NaN value is missing too (pandas' rule); otherwise it is a value like any other.
    bool nan_is_missing = false;
};

// The pairs grouped by source, ascending, each group's pairs in the order of the list.
struct PairGroups {
    // Group k covers the grouped positions [bounds[k], bounds[k + 1]).
    std::vector<int> bounds;
    // The row of the list at each grouped position; empty when the rows already lie in grouped order.
    LargeVector<int> order;
    // Whether group 0 holds the pairs without a source.
    bool missing_group = false;
    // The source of each group, as its bits in the source column's type (0 for the group without a source).
    std::vector<std::uint64_t> sources;
    // When the grouping moved one column's values with the pairs instead of their rows: those values in grouped
    // order, rounded to float32. Then there is no order, and no row to read a group's source from.
    LargeVector<float> values;

    std::int64_t group_count() const { return bounds.empty() ? 0 : static_cast<std::int64_t>(bounds.size()) - 1; }
    bool rows_known() const { return values.empty(); }
    // A row of group k (its first), from which a caller can read the group's source; only when rows_known().
    std::int64_t first_row(std::int64_t k) const {
        const int position = bounds[static_cast<std::size_t>(k)];
        return order.empty() ? position : order[static_cast<std::size_t>(position)];
    }
};

// Groups rows [0, size) by source on up to threads worker threads, stably. Sources already in non-decreasing order
// (and none missing) are recognised in the same scan that finds their range and are grouped by their runs;
// others are sorted by a counting pass over the range, or by radix passes over the bits it needs. When carried is
// given (a column without a missing mask) and every row has a source, the sort moves its values instead of the
// rows, so that scoring it needs no gather.
PairGroups group_pairs(const SourceColumn& sources, int size, int threads, const ValueColumn* carried = nullptr);

// Groups given by their bounds alone, rows in order (the row pointers of a CSR matrix). Throws
// std::invalid_argument when the bounds decrease or reach past values_size.
template <typename Bound>
PairGroups groups_of_bounds(const Bound* bounds, std::int64_t group_count, std::int64_t values_size);
