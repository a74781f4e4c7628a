#pragma once

#include <cstdint>
#include <vector>

#include "keys/key_columns.h"
#include "scores/columns.h"
#include "scores/pair_groups.h"
#include "utils/large_buffer.h"

// Means and counts of every source's values in one pass over the rows, in any order, with no grouping: each thread
// adds its share of the rows into sums of its own, one per source of the sources' range, and the sums are merged
// at the end. A mean is correctly rounded, so the order in which its values are met does not matter; the rare
// source whose double sum cannot prove its mean is summed again exactly, in a second pass over its rows.
struct SourceMeans {
    // The source of each group, ascending, in the column's type (0 for the group without a source).
    GroupSources sources;
    // Whether group 0 holds the pairs without a source.
    bool missing_group = false;
    // Whether the rows were in non-decreasing order of source, none missing.
    bool in_order = false;
    // The first row of each group, when asked for.
    LargeVector<std::int64_t> first_rows;
    // Column c's mean of group k at means[c * groups + k] (NaN for a group without a value), its count of values
    // at counts[c * groups + k].
    LargeVector<float> means;
    LargeVector<std::int64_t> counts;
    std::int64_t group_count = 0;
};

// Whether means_by_source takes sources spanning span (the highest less the lowest) for size rows: fewer sources
// than rows, and each thread's sums small enough to stay in cache, or a grouping costs less.
bool source_range_fits(std::uint64_t span, std::int64_t size, int columns);

// The means and counts of the columns' values by source over rows [0, size), on up to threads worker threads;
// false (and nothing done beyond a scan of the sources) when their range does not fit, or there are no rows. Throws
// InputChanged when another thread changed the sources between the scan and the pass. Without want_means only the
// counts are taken (the means are NaN), and values are read only where they may be missing.
bool means_by_source(const SourceColumn& sources, std::int64_t size, const ValueColumn* columns, int column_count,
                     int threads, bool want_rows, SourceMeans& result, bool want_means = true);

// Means and counts by the keys of several columns given as codes (code 0 a null key), in one pass like
// means_by_source: the groups in the codes' order, column after column.
struct KeyedMeans {
    std::int64_t group_count = 0;
    // Whether the rows came in the groups' order, none dropped.
    bool in_order = false;
    // The first row of each group.
    LargeVector<std::int64_t> first_rows;
    // As in SourceMeans.
    LargeVector<float> means;
    LargeVector<std::int64_t> counts;
};

// Whether means_by_codes takes codes of these radixes (column c's codes in [0, radixes[c])) for size rows: fewer
// combinations than rows, and few enough for each thread's sums to stay in cache.
bool code_range_fits(const std::vector<std::uint64_t>& radixes, std::int64_t size, int columns);

// The means and counts of the columns' values by the rows' codes over rows [0, size), which code_range_fits
// accepts, on up to threads worker threads. A row with a null key (code 0) in any column is dropped unless
// nulls_form_group. want_means as means_by_source takes it.
KeyedMeans means_by_codes(const std::vector<const std::uint32_t*>& codes, const std::vector<std::uint64_t>& radixes,
                          bool nulls_form_group, std::int64_t size, const ValueColumn* columns, int column_count,
                          int threads, bool want_means = true);

// Means and counts by the keys of one column of byte strings in any layout but a dictionary (strings, binary,
// fixed-size binary, 16-byte integers), in one pass fused with their hashing: no code is written for a row. A null
// key forms a group of its own, first, when nulls_form_group; otherwise its row is dropped. Without want_means only
// the counts are taken, and values are read only where they may be missing. False, and the work lost, once a
// thread has met too many keys on fewer than LEAST_PARKING_SHARES shares, or when some mean is left in doubt by its
// double sum: the codes' pass then takes them, and sums that one exactly.
bool means_by_hashed_keys(const KeyColumn& column, bool nulls_form_group, const ValueColumn* columns, int column_count,
                          bool want_means, int threads, KeyedMeans& result);
