#pragma once

#include <cstdint>
#include <vector>

#include "scores/columns.h"
#include "utils/large_buffer.h"

// The means (and counts) of sources in no order, scored in one pass over the rows with no grouping: every source
// has an accumulator of the lanes the sorted path sums in, filled in row order, so that each mean has the bits of
// a stable sort by source followed by the sorted path.
struct UnsortedMeans {
    // The sources present, ascending (the group of the rows without a source first, when they form one), as
    // their bits in the source column's type (0 for that group).
    std::vector<std::uint64_t> sources;
    // The first row of each.
    std::vector<std::int64_t> first_rows;
    bool missing_group = false;
    // column_count rows of sources.size() means (NaN for a source without a value) and of counts.
    LargeVector<float> means;
    LargeVector<std::int64_t> counts;
};

// Sources whose range holds at most this many values (and at most a few per row) are scored this way; wider ones
// take the grouping. Measured on 10M rows: at 100k sources the scan matched the grouping, at 1M (whose
// accumulators no longer stay in cache) it took three times as long.
inline constexpr std::uint64_t MOST_UNSORTED_MEAN_SOURCES = std::uint64_t{1} << 17;

// The range [lowest, lowest + range) of the sources' keys (their order-preserving unsigned form), when it is worth
// scoring them by scanning: the pairs are in no order and the range is narrow enough for an accumulator per value.
bool worth_scanning(std::uint64_t range, std::int64_t size);

// Scores rows [0, size) as above on up to threads worker threads, each owning a share of the sources' range and
// reading every row. lowest and range are those of the sources' keys, as the grouping's scan found them; sources
// read again outside them (written by another thread since) are clamped into them.
UnsortedMeans score_unsorted_means(const SourceColumn& sources, int size, std::uint64_t lowest, std::uint64_t range,
                                   const ValueColumn* columns, int column_count, bool want_means, int threads);
