#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scores/columns.h"
#include "utils/large_buffer.h"

// Below this many pairs a thread, grouping and scoring run on fewer threads: the package's calls go through more
// passes than the module's, each of which pays for starting its threads.
inline constexpr std::int64_t GROUPED_PAIRS_PER_THREAD = 1 << 16;

// The source of each group as the source column holds it: its bytes, in the column's own type.
class GroupSources {
public:
    // Appends a source given as the bits of its type, which it keeps the low bits of.
    template <typename Source>
    void append(std::uint64_t bits) {
        const auto source = static_cast<Source>(bits);
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof source);
        std::memcpy(bytes_.data() + at, &source, sizeof source);
    }
    // Room for count sources in all (their values unset), to be written through the pointer.
    template <typename Source>
    Source* resize(std::size_t count) {
        bytes_.resize(count * sizeof(Source));
        return reinterpret_cast<Source*>(bytes_.data());
    }
    template <typename Source>
    Source at(std::size_t k) const {
        Source source{};
        std::memcpy(&source, bytes_.data() + k * sizeof source, sizeof source);
        return source;
    }
    const unsigned char* bytes() const { return bytes_.data(); }
    std::size_t byte_size() const { return bytes_.size(); }
    bool operator==(const GroupSources& other) const { return bytes_ == other.bytes_; }

private:
    LargeVector<unsigned char> bytes_;
};

// The pairs grouped by source, ascending, each group's pairs in the order of the list.
struct PairGroups {
    // Group k covers the grouped positions [bounds[k], bounds[k + 1]).
    LargeVector<int> bounds;
    // The row of the list at each grouped position; empty when the rows already lie in grouped order.
    LargeVector<int> order;
    // Whether group 0 holds the pairs without a source.
    bool missing_group = false;
    // The source of each group (0 for the group without a source).
    GroupSources sources;
    // When the grouping moved one column's values with the pairs instead of their rows: those values in grouped
    // order, rounded to float32. Then there is no order, and no row to read a group's source from.
    LargeVector<float> values;
    // Whether a group may hold no pair at all (a row of a CSR matrix may); a grouping of pairs never makes one.
    bool may_have_empty_groups = false;

    std::int64_t group_count() const { return bounds.empty() ? 0 : static_cast<std::int64_t>(bounds.size()) - 1; }
    bool rows_known() const { return values.empty(); }
    // A row of group k (its first), from which a caller can read the group's source; only when rows_known().
    std::int64_t first_row(std::int64_t k) const {
        const int position = bounds[static_cast<std::size_t>(k)];
        return order.empty() ? position : order[static_cast<std::size_t>(position)];
    }
};

// Groups rows [0, size) by source on up to threads worker threads, stably. Sources already in non-decreasing order
// (and none missing) are grouped by their runs, found in one scan; others are sorted by a counting pass over
// their range, or by radix passes over the bits it needs. When carried is
// given (a column without a missing mask) and every row has a source, the sort moves its values instead of the
// rows, so that scoring it needs no gather.
PairGroups group_pairs(const SourceColumn& sources, int size, int threads, const ValueColumn* carried = nullptr);

// Groups rows [0, size) as group_pairs does when their sources are already in non-decreasing order and none is
// missing, and returns true; otherwise returns false, having read no further than the first decrease.
bool group_sorted_pairs(const SourceColumn& sources, int size, int threads, PairGroups& groups);

// Groups rows [0, size) by their codes as group_pairs does, for codes known to be dense: every row's code lies in
// [0, group_count) and every such code is some row's, but for rows whose dropped mask is set, which are left out
// and whose codes are not read. Takes no scan for the codes' range.
PairGroups group_dense_codes(const std::int32_t* codes, const std::uint8_t* dropped, int size, std::int64_t group_count,
                             int threads, const ValueColumn* carried = nullptr);

// Groups given by their bounds alone, rows in order (the row pointers of a CSR matrix). Throws
// std::invalid_argument when the bounds decrease or reach past values_size.
template <typename Bound>
PairGroups groups_of_bounds(const Bound* bounds, std::int64_t group_count, std::int64_t values_size);
