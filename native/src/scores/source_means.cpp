#include "scores/source_means.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "keys/key_hashing.h"
#include "scores/exact_mean.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"

namespace {

// A source's sum and count of magnitudes for one column, in one cache line with its neighbours'.
struct Cell {
    double sum = 0.0;
    std::int64_t count = 0;
};

// A thread's cells are read and written at random, so they must stay in cache: past this many bytes a thread
// (about 260 000 sources of one column, each with its first row), a grouping's sequential passes cost less.
// Measured on 10M rows, with cells of 17 bytes: 100k sources took 95 ms against the grouping's 165 ms, 500k sources
// 214 ms against 196 ms.
constexpr std::uint64_t MOST_CELL_BYTES = std::uint64_t{8} << 20;
// Keys of one column at most, a thread, for their means to be added up as they are hashed: past them the slots'
// records leave the cache, and a probe ahead of each record's miss would cost more than writing a code a row.
constexpr std::uint32_t MOST_FUSED_KEYS = 4096;
// Long loops ask whether to stop once every this many rows.
constexpr std::int64_t STOP_CHECK_ROWS = std::int64_t{1} << 16;

template <typename Source>
struct ShareScan {
    Source low = std::numeric_limits<Source>::max();
    Source high = std::numeric_limits<Source>::lowest();
    Source first{};
    Source last{};
    bool any = false;
    bool sorted = true;
    bool missing = false;
};

float value_of(const ValueColumn& column, std::int64_t i) {
    return column.type == ElementType::FLOAT64 ? static_cast<float>(static_cast<const double*>(column.data)[i])
                                               : static_cast<const float*>(column.data)[i];
}

// Whether the column's value at row i is one its scores take, and that value.
bool present_value(const ValueColumn& column, std::int64_t i, float& value) {
    if (column.missing != nullptr && column.missing[i] != 0) {
        return false;
    }
    value = value_of(column, i);
    return !(column.nan_is_missing && std::isnan(value));
}

// What a cell aggregation knows of its groups when it is done: the slots that some row took, ascending, the first
// row of each, and the means and counts of each (group, column), column after column.
struct CellResult {
    std::vector<std::size_t> group_slots;
    LargeVector<std::int64_t> first_rows;
    LargeVector<float> means;
    LargeVector<std::int64_t> counts;
    // Whether the slots came in non-decreasing order, none dropped.
    bool in_order = true;
    // The (group, column) places of means whose double sum left them in doubt: still to be summed exactly.
    std::vector<std::size_t> doubtful;
};

// The groups of the records (a slot's record: its head, then a cell a column) that some row took, with their
// first rows and their counts and means, each mean certified from its double sum or marked doubtful.
CellResult certified_means(const std::vector<Cell>& records, std::size_t column_count) {
    CellResult result;
    const std::size_t record_size = column_count + 1;
    for (std::size_t slot = 0; slot * record_size < records.size(); ++slot) {
        if (records[slot * record_size].count > 0) {
            result.group_slots.push_back(slot);
        }
    }
    const std::size_t groups = result.group_slots.size();
    result.first_rows.resize(groups);
    for (std::size_t k = 0; k < groups; ++k) {
        result.first_rows[k] = records[result.group_slots[k] * record_size].count - 1;
    }
    result.means.resize(groups * column_count);
    result.counts.resize(groups * column_count);
    for (std::size_t c = 0; c < column_count; ++c) {
        for (std::size_t k = 0; k < groups; ++k) {
            const Cell& cell = records[result.group_slots[k] * record_size + 1 + c];
            const std::size_t at = c * groups + k;
            result.counts[at] = cell.count;
            float mean = std::numeric_limits<float>::quiet_NaN();
            if (cell.count > 0 && !certified_double_sum(cell.sum, cell.count, mean)) {
                result.doubtful.push_back(at);
            }
            result.means[at] = mean;
        }
    }
    return result;
}

// Calls with(add_values) with the adder of a row's values: add_values(cells, i) adds those of row i that its
// scores take into cells[0], cells[1], ..., a cell a column. One column's values are read by an adder of its own
// type and rules, a loop with no test a row of what the column is.
template <typename With>
auto with_value_adder(const ValueColumn* columns, std::size_t column_count, const With& with) {
    const auto one_column = [&](auto value_type, auto has_missing, auto nan_is_missing) {
        using Value = decltype(value_type);
        const auto* data = static_cast<const Value*>(columns[0].data);
        const std::uint8_t* missing = columns[0].missing;
        return with([data, missing](Cell* cells, std::int64_t i) {
            if constexpr (decltype(has_missing)::value) {
                if (missing[i] != 0) {
                    return;
                }
            }
            const auto value = static_cast<float>(data[i]);
            if constexpr (decltype(nan_is_missing)::value) {
                if (std::isnan(value)) {
                    return;
                }
            }
            cells[0].sum += std::fabs(static_cast<double>(value));
            ++cells[0].count;
        });
    };
    const auto of_type = [&](auto value_type) {
        const bool has_missing = columns[0].missing != nullptr;
        if (columns[0].nan_is_missing) {
            return has_missing ? one_column(value_type, std::true_type{}, std::true_type{})
                               : one_column(value_type, std::false_type{}, std::true_type{});
        }
        return has_missing ? one_column(value_type, std::true_type{}, std::false_type{})
                           : one_column(value_type, std::false_type{}, std::false_type{});
    };
    if (column_count == 1) {
        return columns[0].type == ElementType::FLOAT64 ? of_type(double{}) : of_type(float{});
    }
    return with([columns, column_count](Cell* cells, std::int64_t i) {
        for (std::size_t c = 0; c < column_count; ++c) {
            float value = 0.0F;
            if (present_value(columns[c], i, value)) {
                cells[c].sum += std::fabs(static_cast<double>(value));
                ++cells[c].count;
            }
        }
    });
}

// One slot's record into another's: the earlier first row, the sums and counts added.
inline void merge_record(Cell* into, const Cell* from, std::size_t record_size) {
    if (into[0].count == 0) {
        into[0].count = from[0].count;
    }
    for (std::size_t c = 1; c < record_size; ++c) {
        into[c].sum += from[c].sum;
        into[c].count += from[c].count;
    }
}

// Means and counts by slot in one pass: each share of the rows is added into cells of its own, one per slot of
// [0, slots.range()], merged at the end. Slots gives slot(i) of row i (-1 for a row that is dropped), which throws
// InputChanged for a row whose keys changed since their range was taken.
template <typename Slots>
class CellAggregation {
public:
    CellAggregation(const Slots& slots, std::int64_t size, const ValueColumn* columns, int column_count, int threads)
        : slots_(slots),
          size_(size),
          columns_(columns),
          column_count_(static_cast<std::size_t>(column_count)),
          workers_(threads_for_items(size, threads, GROUPED_PAIRS_PER_THREAD)) {}

    CellResult run() {
        add();
        merge();
        return finish();
    }

private:
    std::int64_t share_begin(int share) const { return size_ * share / workers_; }

    struct ShareOrder {
        std::int64_t first = -1;
        std::int64_t last = -1;
        bool in_order = true;
    };

    // A slot's record: its first row (one more than it in the count of its head, 0 before any), then a cell a
    // column, so that a row touches one cache line for both.
    std::size_t record_size() const { return column_count_ + 1; }

    // Each share's rows into records of its own: records_[share][slot * record_size() ...].
    void add() {
        const std::size_t slot_count = static_cast<std::size_t>(slots_.range()) + 1;
        records_.resize(static_cast<std::size_t>(workers_));
        std::vector<ShareOrder> orders(static_cast<std::size_t>(workers_));
        run_worker_batches(workers_, workers_, [&](int left, int right) {
            for (int share = left; share < right; ++share) {
                const auto at = static_cast<std::size_t>(share);
                // Cleared here, on the thread that fills them, so that their pages are its own.
                records_[at].assign(slot_count * record_size(), Cell{});
                orders[at] = with_value_adder(columns_, column_count_,
                                              [&](const auto& add_values) { return add_rows(share, add_values); });
            }
        });
        std::int64_t last = -1;
        for (const ShareOrder& order : orders) {
            in_order_ = in_order_ && order.in_order && (order.first < 0 || order.first >= last);
            last = order.last < 0 ? last : order.last;
        }
    }

    // The share's rows into its records, add_values(cells, i) adding row i's values into the cells of its slot.
    template <typename AddValues>
    ShareOrder add_rows(int share, const AddValues& add_values) {
        Cell* records = records_[static_cast<std::size_t>(share)].data();
        const std::size_t record_size = this->record_size();
        const std::int64_t begin = share_begin(share);
        const std::int64_t end = share_begin(share + 1);
        ShareOrder order;
        std::int64_t previous = -1;
        std::int64_t descents = 0;
        for (std::int64_t block = begin; block < end; block += STOP_CHECK_ROWS) {
            if (stop_requested()) {
                return order;
            }
            const std::int64_t block_end = std::min(end, block + STOP_CHECK_ROWS);
            for (std::int64_t i = block; i < block_end; ++i) {
                const std::int64_t slot = slots_.slot(i);
                descents += static_cast<std::int64_t>(slot < previous);
                previous = slot < 0 ? std::numeric_limits<std::int64_t>::max() : slot;
                if (slot < 0) {
                    continue;
                }
                Cell* record = records + static_cast<std::size_t>(slot) * record_size;
                if (record[0].count == 0) {
                    record[0].count = i + 1;
                }
                add_values(record + 1, i);
            }
        }
        order.in_order = descents == 0 && previous != std::numeric_limits<std::int64_t>::max();
        order.first = begin < end ? slots_.slot(begin) : -1;
        order.last = begin < end ? previous : -1;
        return order;
    }

    // Every share's records into the first share's, a range of slots a thread.
    void merge() {
        throw_if_stop_requested();
        const auto slot_count = static_cast<std::int64_t>(slots_.range()) + 1;
        const int threads = threads_for_items(slot_count, workers_, GROUPED_PAIRS_PER_THREAD);
        const std::size_t record_size = this->record_size();
        run_worker_batches(threads, threads, [&](int left, int right) {
            for (int part = left; part < right; ++part) {
                const auto begin = static_cast<std::size_t>(slot_count * part / threads);
                const auto end = static_cast<std::size_t>(slot_count * (part + 1) / threads);
                Cell* whole = records_[0].data();
                for (std::size_t share = 1; share < records_.size(); ++share) {
                    const Cell* own = records_[share].data();
                    for (std::size_t slot = begin; slot < end; ++slot) {
                        Cell* into = whole + slot * record_size;
                        const Cell* from = own + slot * record_size;
                        merge_record(into, from, record_size);
                    }
                }
            }
        });
        records_.resize(1);
    }

    CellResult finish() {
        throw_if_stop_requested();
        CellResult result = certified_means(records_[0], column_count_);
        result.in_order = in_order_;
        if (!result.doubtful.empty()) {
            sum_exactly(result.doubtful, result);
        }
        return result;
    }

    // The doubtful means from exact sums of their values, in a second pass over the rows.
    void sum_exactly(const std::vector<std::size_t>& doubtful, CellResult& result) const {
        const std::size_t groups = result.group_slots.size();
        const std::size_t slot_count = static_cast<std::size_t>(slots_.range()) + 1;
        // Which slots hold a doubtful mean, a byte each so that the pass reads them from cache, and the index of
        // the exact sum of each doubtful (slot, column), -1 for the others.
        std::vector<std::uint8_t> doubtful_slot(slot_count, 0);
        std::vector<std::int64_t> exact_of(slot_count * column_count_, -1);
        for (std::size_t e = 0; e < doubtful.size(); ++e) {
            const std::size_t slot = result.group_slots[doubtful[e] % groups];
            doubtful_slot[slot] = 1;
            exact_of[slot * column_count_ + doubtful[e] / groups] = static_cast<std::int64_t>(e);
        }
        std::vector<std::vector<ExactAbsoluteSum>> sums(static_cast<std::size_t>(workers_));
        std::vector<std::vector<std::int64_t>> counts(static_cast<std::size_t>(workers_));
        run_worker_batches(workers_, workers_, [&](int left, int right) {
            for (int share = left; share < right; ++share) {
                std::vector<ExactAbsoluteSum>& share_sums = sums[static_cast<std::size_t>(share)];
                std::vector<std::int64_t>& share_counts = counts[static_cast<std::size_t>(share)];
                share_sums.resize(doubtful.size());
                share_counts.resize(doubtful.size());
                for (std::int64_t i = share_begin(share); i < share_begin(share + 1); ++i) {
                    const std::int64_t slot = slots_.slot(i);
                    if (slot < 0 || doubtful_slot[static_cast<std::size_t>(slot)] == 0) {
                        continue;
                    }
                    for (std::size_t c = 0; c < column_count_; ++c) {
                        const std::int64_t e = exact_of[static_cast<std::size_t>(slot) * column_count_ + c];
                        float value = 0.0F;
                        if (e >= 0 && present_value(columns_[c], i, value)) {
                            share_sums[static_cast<std::size_t>(e)].add(value);
                            ++share_counts[static_cast<std::size_t>(e)];
                        }
                    }
                }
            }
        });
        for (std::size_t e = 0; e < doubtful.size(); ++e) {
            ExactAbsoluteSum total;
            std::int64_t count = 0;
            for (std::size_t share = 0; share < sums.size(); ++share) {
                total.merge(sums[share][e]);
                count += counts[share][e];
            }
            if (count != result.counts[doubtful[e]]) {
                throw InputChanged();
            }
            result.means[doubtful[e]] = total.mean(count);
        }
    }

    const Slots& slots_;
    std::int64_t size_;
    const ValueColumn* columns_;
    std::size_t column_count_;
    int workers_;
    bool in_order_ = true;
    std::vector<std::vector<Cell>> records_;
};

// The slots of a column of sources: 0 for a row without a source when those form a group, 1 + its offset from the
// lowest source, or -1 for a row that is dropped. A source read again may have been changed by another thread
// since the scan, so one outside the scanned range is refused rather than trusted.
template <typename Source>
class SourceSlots {
public:
    explicit SourceSlots(const SourceColumn& column)
        : sources_(static_cast<const Source*>(column.data)),
          missing_(column.missing),
          missing_is_group_(column.missing_is_group) {}

    std::uint64_t range() const { return range_; }
    Source low() const { return low_; }

    std::int64_t slot(std::int64_t i) const {
        if (missing_ != nullptr && missing_[i] != 0) {
            return missing_is_group_ ? 0 : -1;
        }
        const std::uint64_t offset = static_cast<std::uint64_t>(sources_[i]) - static_cast<std::uint64_t>(low_);
        if (offset >= range_) {
            throw InputChanged();
        }
        return static_cast<std::int64_t>(offset) + 1;
    }

    // Finds the sources' range and order on up to workers threads; false when they came sorted (none missing),
    // which a grouping takes in one scan of their runs, or when their range does not fit.
    bool scan(std::int64_t size, int workers, int columns, bool& in_order) {
        const auto share_begin = [&](int share) { return size * share / workers; };
        std::vector<ShareScan<Source>> scans(static_cast<std::size_t>(workers));
        run_worker_batches(workers, workers, [&](int left, int right) {
            for (int share = left; share < right; ++share) {
                scans[static_cast<std::size_t>(share)] = scan_share(share_begin(share), share_begin(share + 1));
            }
        });
        bool any = false;
        bool sorted = true;
        Source high{};
        Source last{};
        for (const ShareScan<Source>& scan : scans) {
            sorted = sorted && scan.sorted && !scan.missing && (!any || !scan.any || last <= scan.first);
            if (scan.any) {
                low_ = any ? std::min(low_, scan.low) : scan.low;
                high = any ? std::max(high, scan.high) : scan.high;
                last = scan.last;
                any = true;
            }
        }
        const std::uint64_t span = any ? static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low_) : 0;
        in_order = sorted;
        if (sorted || !source_range_fits(span, size, columns)) {
            return false;
        }
        range_ = span + 1;
        return true;
    }

private:
    // The range and order of the sources of rows [begin, end), in locals the compiler keeps in registers, and
    // without a mask in loops it turns into vector instructions.
    ShareScan<Source> scan_share(std::int64_t begin, std::int64_t end) const {
        ShareScan<Source> scan;
        Source low = scan.low;
        Source high = scan.high;
        if (missing_ == nullptr) {
            std::int64_t descents = 0;
            for (std::int64_t i = begin; i < end; ++i) {
                low = std::min(low, sources_[i]);
                high = std::max(high, sources_[i]);
            }
            for (std::int64_t i = begin + 1; i < end; ++i) {
                descents += static_cast<std::int64_t>(sources_[i] < sources_[i - 1]);
            }
            scan.any = begin < end;
            scan.sorted = descents == 0;
            scan.first = scan.any ? sources_[begin] : Source{};
            scan.last = scan.any ? sources_[end - 1] : Source{};
        } else {
            bool sorted = true;
            bool any = false;
            Source first{};
            Source last{};
            for (std::int64_t i = begin; i < end; ++i) {
                if (missing_[i] != 0) {
                    scan.missing = true;
                    continue;
                }
                const Source source = sources_[i];
                sorted = sorted && (!any || last <= source);
                first = any ? first : source;
                last = source;
                any = true;
                low = std::min(low, source);
                high = std::max(high, source);
            }
            scan.any = any;
            scan.sorted = sorted;
            scan.first = first;
            scan.last = last;
        }
        scan.low = low;
        scan.high = high;
        return scan;
    }

    const Source* sources_;
    const std::uint8_t* missing_;
    bool missing_is_group_;
    Source low_{};
    std::uint64_t range_ = 0;
};

// The slots of rows by several columns of codes: the codes as the digits of a mixed-radix number, the first
// column's most significant, so that the slots' order is the codes' order column after column. Code 0 is a null
// key, and a row with one is dropped unless nulls form groups.
class CodeSlots {
public:
    CodeSlots(const std::vector<const std::uint32_t*>& codes, const std::vector<std::uint64_t>& radixes,
              bool nulls_form_group)
        : codes_(codes), strides_(codes.size()), nulls_form_group_(nulls_form_group) {
        std::uint64_t stride = 1;
        for (std::size_t c = codes.size(); c-- > 0;) {
            strides_[c] = stride;
            stride *= radixes[c];
        }
        range_ = stride - 1;
    }

    std::uint64_t range() const { return range_; }

    std::int64_t slot(std::int64_t i) const {
        std::uint64_t slot = 0;
        bool null = false;
        for (std::size_t c = 0; c < codes_.size(); ++c) {
            const std::uint32_t code = codes_[c][i];
            null = null || code == 0;
            slot += code * strides_[c];
        }
        return null && !nulls_form_group_ ? -1 : static_cast<std::int64_t>(slot);
    }

private:
    std::vector<const std::uint32_t*> codes_;
    std::vector<std::uint64_t> strides_;
    bool nulls_form_group_;
    std::uint64_t range_ = 0;
};

template <typename Source>
bool run_source_means(const SourceColumn& column, std::int64_t size, const ValueColumn* columns, int column_count,
                      int threads, bool want_rows, SourceMeans& result) {
    SourceSlots<Source> slots(column);
    const int workers = threads_for_items(size, threads, GROUPED_PAIRS_PER_THREAD);
    if (!slots.scan(size, workers, column_count, result.in_order)) {
        return false;
    }
    CellResult cells = CellAggregation<SourceSlots<Source>>(slots, size, columns, column_count, threads).run();
    const std::size_t groups = cells.group_slots.size();
    result.group_count = static_cast<std::int64_t>(groups);
    result.missing_group = groups > 0 && cells.group_slots[0] == 0;
    Source* group_sources = result.sources.resize<Source>(groups);
    for (std::size_t k = 0; k < groups; ++k) {
        const std::size_t slot = cells.group_slots[k];
        group_sources[k] =
            slot == 0 ? Source{} : static_cast<Source>(static_cast<std::uint64_t>(slots.low()) + slot - 1);
    }
    if (want_rows) {
        result.first_rows = std::move(cells.first_rows);
    }
    result.means = std::move(cells.means);
    result.counts = std::move(cells.counts);
    return true;
}

}  // namespace

bool source_range_fits(std::uint64_t span, std::int64_t size, int columns) {
    // A span is compared before one is added to it: keys over the whole 64-bit range would wrap their count to 0.
    if (span >= static_cast<std::uint64_t>(size)) {
        return false;
    }
    return (span + 2) * (sizeof(Cell) * (static_cast<std::uint64_t>(columns) + 1)) <= MOST_CELL_BYTES;
}

bool means_by_source(const SourceColumn& sources, std::int64_t size, const ValueColumn* columns, int column_count,
                     int threads, bool want_rows, SourceMeans& result) {
    if (size <= 0) {
        return false;
    }
    switch (sources.type) {
        case ElementType::INT32:
            return run_source_means<std::int32_t>(sources, size, columns, column_count, threads, want_rows, result);
        case ElementType::INT64:
            return run_source_means<std::int64_t>(sources, size, columns, column_count, threads, want_rows, result);
        case ElementType::UINT32:
            return run_source_means<std::uint32_t>(sources, size, columns, column_count, threads, want_rows, result);
        case ElementType::UINT64:
            return run_source_means<std::uint64_t>(sources, size, columns, column_count, threads, want_rows, result);
        default: return false;
    }
}

bool code_range_fits(const std::vector<std::uint64_t>& radixes, std::int64_t size, int columns) {
    std::uint64_t slots = 1;
    for (const std::uint64_t radix : radixes) {
        if (radix == 0 || slots > static_cast<std::uint64_t>(size) / radix) {
            return false;
        }
        slots *= radix;
    }
    return slots > 0 && source_range_fits(slots - 1, size, columns);
}

KeyedMeans means_by_codes(const std::vector<const std::uint32_t*>& codes, const std::vector<std::uint64_t>& radixes,
                          bool nulls_form_group, std::int64_t size, const ValueColumn* columns, int column_count,
                          int threads) {
    const CodeSlots slots(codes, radixes, nulls_form_group);
    CellResult cells = CellAggregation<CodeSlots>(slots, size, columns, column_count, threads).run();
    KeyedMeans result;
    result.group_count = static_cast<std::int64_t>(cells.group_slots.size());
    result.first_rows = std::move(cells.first_rows);
    result.means = std::move(cells.means);
    result.counts = std::move(cells.counts);
    result.in_order = cells.in_order;
    return result;
}

namespace {

// Thrown by a thread whose table of keys outgrew the cache, to end a pass fused with hashing.
struct TooManyKeys {};

}  // namespace

bool means_by_hashed_keys(const KeyColumn& column, bool nulls_form_group, const ValueColumn* columns, int column_count,
                          int threads, KeyedMeans& result) {
    const std::int64_t rows = column.length();
    const auto count = static_cast<std::size_t>(column_count);
    const std::size_t record_size = count + 1;
    // Each share's records by its own codes (0 for a null key), grown as its table numbers new keys, and the
    // order its codes came in; a cache line of its own, since each thread writes its share's on every row.
    struct alignas(64) Share {
        std::vector<Cell> records;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        bool ordered = true;
        bool null = false;
    };
    std::vector<Share> shares(static_cast<std::size_t>(key_shares(rows, threads)));
    HashedKeys hashed;
    try {
        hashed = with_value_adder(columns, count, [&](const auto& add_values) {
            return hash_byte_keys(column, threads, [&](int at, std::int64_t row, std::uint32_t code) {
                Share& share = shares[static_cast<std::size_t>(at)];
                if (code == 0) {
                    share.null = true;
                    if (!nulls_form_group) {
                        return;
                    }
                } else {
                    share.ordered = share.ordered && code >= share.last;
                    share.first = share.first == 0 ? code : share.first;
                    share.last = code;
                }
                const std::size_t begin = static_cast<std::size_t>(code) * record_size;
                if (begin >= share.records.size()) {
                    if (code > MOST_FUSED_KEYS) {
                        throw TooManyKeys();
                    }
                    share.records.resize(begin + record_size, Cell{});
                }
                Cell* record = share.records.data() + begin;
                if (record[0].count == 0) {
                    record[0].count = row + 1;
                }
                add_values(record + 1, row);
            });
        });
    } catch (const TooManyKeys&) {
        return false;
    }
    // Every share's records in the merged order.
    const std::size_t slots = static_cast<std::size_t>(hashed.distinct) + 1;
    std::vector<Cell> records(slots * record_size, Cell{});
    for (std::size_t at = 0; at < shares.size(); ++at) {
        const std::vector<std::uint32_t>& map = hashed.maps[at];
        const std::vector<Cell>& own = shares[at].records;
        for (std::size_t code = 0; code < map.size() && code * record_size < own.size(); ++code) {
            merge_record(records.data() + static_cast<std::size_t>(map[code]) * record_size,
                         own.data() + code * record_size, record_size);
        }
    }
    CellResult cells = certified_means(records, count);
    if (!cells.doubtful.empty()) {
        return false;
    }
    // In order when each share's codes came in ascending merged order, one share after the other, none null.
    bool in_order = true;
    std::uint32_t last = 0;
    for (std::size_t at = 0; at < shares.size(); ++at) {
        const Share& share = shares[at];
        const std::vector<std::uint32_t>& map = hashed.maps[at];
        in_order = in_order && share.ordered && !share.null && std::is_sorted(map.begin(), map.end()) &&
                   (share.first == 0 || map[share.first] >= last);
        last = share.first == 0 ? last : map[share.last];
    }
    result.group_count = static_cast<std::int64_t>(cells.group_slots.size());
    result.first_rows = std::move(cells.first_rows);
    result.means = std::move(cells.means);
    result.counts = std::move(cells.counts);
    result.in_order = in_order;
    return true;
}
