#include "scores/source_means.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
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
// Long loops ask whether to stop once every this many rows.
constexpr std::int64_t STOP_CHECK_ROWS = std::int64_t{1} << 16;
// Sources checked for their order a block at a time: the compare of a block is vector code, and unsorted ones are
// given up within a block of their first descent.
constexpr std::int64_t ORDER_BLOCK = 4096;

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
// first rows and their counts and means, each mean certified from its double sum or marked doubtful (or left NaN
// without want_means).
CellResult certified_means(const std::vector<Cell>& records, std::size_t column_count, bool want_means) {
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
            if (want_means && cell.count > 0 && !certified_double_sum(cell.sum, cell.count, mean)) {
                result.doubtful.push_back(at);
            }
            result.means[at] = mean;
        }
    }
    return result;
}

// Calls with(add_values) with the adder of a row's values: add_values(cells, i) adds those of row i that its
// scores take into cells[0], cells[1], ..., a cell a column. One column's values are read by an adder of its own
// type and rules, a loop with no test a row of what the column is; without want_means, by none where all are
// present.
template <typename With>
auto with_value_adder(const ValueColumn* columns, std::size_t column_count, bool want_means, const With& with) {
    // Counts alone of a column whose every value is present need no value read.
    if (!want_means && column_count == 1 && columns[0].missing == nullptr && !columns[0].nan_is_missing) {
        return with([](Cell* cells, std::int64_t /*row*/) { ++cells[0].count; });
    }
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
    CellAggregation(const Slots& slots, std::int64_t size, const ValueColumn* columns, int column_count, int threads,
                    bool want_means)
        : slots_(slots),
          size_(size),
          columns_(columns),
          column_count_(static_cast<std::size_t>(column_count)),
          workers_(threads_for_items(size, threads, GROUPED_PAIRS_PER_THREAD)),
          want_means_(want_means) {}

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
                orders[at] = with_value_adder(columns_, column_count_, want_means_,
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
        CellResult result = certified_means(records_[0], column_count_, want_means_);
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
    bool want_means_;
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
            // Sorted sources are told by one pass, which stops within a block of the first descent: their range is
            // their ends, and the grouping of sorted runs takes them. Only others are scanned for their range.
            const Source* sources = sources_;
            bool sorted = true;
            for (std::int64_t block = begin + 1; block < end && sorted; block += ORDER_BLOCK) {
                const std::int64_t block_end = std::min(end, block + ORDER_BLOCK);
                int descents = 0;
                for (std::int64_t i = block; i < block_end; ++i) {
                    descents |= static_cast<int>(sources[i] < sources[i - 1]);
                }
                sorted = descents == 0;
            }
            scan.any = begin < end;
            scan.sorted = sorted;
            scan.first = scan.any ? sources[begin] : Source{};
            scan.last = scan.any ? sources[end - 1] : Source{};
            if (sorted) {
                scan.low = scan.any ? scan.first : low;
                scan.high = scan.any ? scan.last : high;
                return scan;
            }
            for (std::int64_t i = begin; i < end; ++i) {
                low = std::min(low, sources[i]);
                high = std::max(high, sources[i]);
            }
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
                      int threads, bool want_rows, SourceMeans& result, bool want_means) {
    SourceSlots<Source> slots(column);
    const int workers = threads_for_items(size, threads, GROUPED_PAIRS_PER_THREAD);
    if (!slots.scan(size, workers, column_count, result.in_order)) {
        return false;
    }
    CellResult cells =
        CellAggregation<SourceSlots<Source>>(slots, size, columns, column_count, threads, want_means).run();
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
                     int threads, bool want_rows, SourceMeans& result, bool want_means) {
    return size > 0 && holds_integers(sources) && visit_sources(sources, [&](const auto* data) {
               using Source = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
               return run_source_means<Source>(sources, size, columns, column_count, threads, want_rows, result,
                                               want_means);
           });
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
                          int threads, bool want_means) {
    const CodeSlots slots(codes, radixes, nulls_form_group);
    CellResult cells = CellAggregation<CodeSlots>(slots, size, columns, column_count, threads, want_means).run();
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

// The rows of a group, first and last; -1 before any.
struct RowSpan {
    std::int64_t first = -1;
    std::int64_t last = -1;
};

// A group's sum and count of one column's magnitudes, and the bits of its least nonzero magnitude, less one. Every
// magnitude is a whole multiple of that one's unit in the last place, and so is every partial sum of them, in any
// order: a double sum below 2^53 such units never rounded. Most sums of float32 magnitudes are exact so, and an exact
// sum settles its mean even on a float32 rounding midpoint, where no error bound can.
struct TrackedCell {
    double sum = 0.0;
    std::uint32_t count = 0;
    std::uint32_t least_bits = std::numeric_limits<std::uint32_t>::max();
};

inline void add_tracked(TrackedCell& cell, float magnitude) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &magnitude, sizeof bits);
    cell.sum += static_cast<double>(magnitude);
    // A zero wraps around to the largest word, and leaves the least as it was.
    cell.least_bits = std::min(cell.least_bits, bits - 1U);
}

// Whether the cell's double sum is its exact sum.
bool exact_sum(const TrackedCell& cell) {
    if (!std::isfinite(cell.sum)) {
        return false;
    }
    if (cell.least_bits == std::numeric_limits<std::uint32_t>::max()) {
        return true;
    }
    // A float32 of exponent field e has its last place at 2^(e - 150); a subnormal at 2^-149.
    const int exponent_field = static_cast<int>((cell.least_bits + 1U) >> 23U);
    return std::ldexp(cell.sum, 150 - std::max(exponent_field, 1)) < 0x1p53;
}

// Where total / count lies against midpoint, total being exact: above (1), on it (0) or below (-1).
int side_of_midpoint(double total, double count, double midpoint) {
    const double product = midpoint * count;
    const double error = std::fma(midpoint, count, -product);
    // Exact: the product and total, both near the quotient times count, lie within a factor of 2 of each other.
    const double difference = total - product;
    return difference > error ? 1 : difference < error ? -1 : 0;
}

bool odd_float(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 1U) != 0;
}

// The float32 nearest (ties to even) to total / count, for an exact finite total: the quotient's double rounding
// leaves the nearest float32 or its neighbour, which the midpoints on either side tell apart.
float mean_of_exact_sum(double total, std::int64_t count) {
    if (total == 0.0) {
        return 0.0F;
    }
    const auto divisor = static_cast<double>(count);
    const auto nearest = static_cast<float>(total / divisor);
    if (nearest > 0.0F) {
        const float below = std::nextafter(nearest, 0.0F);
        const int side = side_of_midpoint(total, divisor, (static_cast<double>(below) + nearest) / 2);
        if (side < 0 || (side == 0 && odd_float(nearest))) {
            return below;
        }
    }
    const float above = std::nextafter(nearest, std::numeric_limits<float>::infinity());
    if (std::isfinite(above)) {
        const int side = side_of_midpoint(total, divisor, (static_cast<double>(above) + nearest) / 2);
        if (side > 0 || (side == 0 && odd_float(nearest))) {
            return above;
        }
    }
    return nearest;
}

inline void merge_cell(Cell& into, const Cell& from) {
    into.sum += from.sum;
    into.count += from.count;
}

inline void merge_cell(TrackedCell& into, const TrackedCell& from) {
    into.sum += from.sum;
    into.least_bits = std::min(into.least_bits, from.least_bits);
    into.count += from.count;
}

// A cell's mean, false when its sum leaves it in doubt.
bool settled_mean(const Cell& cell, float& mean) {
    return certified_double_sum(cell.sum, cell.count, mean);
}

bool settled_mean(const TrackedCell& cell, float& mean) {
    if (exact_sum(cell)) {
        mean = mean_of_exact_sum(cell.sum, cell.count);
        return true;
    }
    return certified_double_sum(cell.sum, cell.count, mean);
}

// A table's groups by its codes (0 for a null key), grown as the table numbers new keys: the span of each and a
// cell a column. A cache line of its own, since a thread writes it on every row.
template <typename Cells>
struct alignas(64) TableGroups {
    std::vector<RowSpan> spans;
    std::vector<Cells> cells;
    bool null = false;
    // Whether the groups have outgrown the cache, and each row's group is asked for some rows ahead.
    bool past_cache = false;
};

// A row a table numbered, with what it carries, on its way to its group.
template <typename Payload>
struct NumberedRow {
    std::int64_t row;
    std::uint32_t code;
    Payload payload;
};

// The rows a table numbered last, added to their groups some rows later. A cache line of its own, since a thread
// writes it on every row.
template <typename Payload>
struct alignas(64) NumberedRows {
    ProbePipeline<NumberedRow<Payload>> rows;
};

// Whether the rows came in the groups' order, none dropped: the groups' spans, ascending by key, tile the rows.
// A row lies within its group's span, so spans that tile the rows leave no room for a row of another group.
bool spans_tile_rows(const std::vector<RowSpan>& spans, const std::vector<std::size_t>& group_slots,
                     std::int64_t rows) {
    std::int64_t next = 0;
    for (const std::size_t slot : group_slots) {
        if (spans[slot].first != next) {
            return false;
        }
        next = spans[slot].last + 1;
    }
    return next == rows;
}

// Groups below this many a thread are merged on fewer threads: every thread reads every share's groups.
constexpr std::int64_t SLOTS_MERGED_PER_THREAD = 1 << 14;

// means_by_hashed_keys with payload_of(row) read for each row as it is hashed, and add_row(cells, row, payload)
// adding the row's values into its group's cells, of type Cells, a cell a column.
template <typename Cells, typename PayloadOf, typename AddRow>
bool hashed_means(const KeyColumn& column, bool nulls_form_group, std::size_t column_count, bool want_means,
                  int threads, const PayloadOf& payload_of, const AddRow& add_row, KeyedMeans& result) {
    const std::int64_t rows = column.length();
    const auto shares = static_cast<std::size_t>(key_shares(rows, threads));
    const bool parks = shares >= static_cast<std::size_t>(LEAST_PARKING_SHARES);
    using Payload = decltype(payload_of(std::int64_t{0}));
    std::vector<TableGroups<Cells>> groups(shares + KEY_PARTITIONS);
    std::vector<NumberedRows<Payload>> numbered(groups.size());
    const std::size_t group_bytes = sizeof(RowSpan) + column_count * sizeof(Cells);
    // A row into its group's span and cells, which were asked for as it was numbered.
    const auto add_numbered = [&](std::size_t table, const NumberedRow<Payload>& numbered_row) {
        TableGroups<Cells>& own = groups[table];
        const std::int64_t row = numbered_row.row;
        RowSpan& span = own.spans[numbered_row.code];
        if (table < shares) {
            // A share's table takes a key's rows in row order.
            span.first = span.first < 0 ? row : span.first;
            span.last = row;
        } else {
            // A partition's rows come in no order.
            span.first = span.first < 0 ? row : std::min(span.first, row);
            span.last = std::max(span.last, row);
        }
        add_row(own.cells.data() + std::size_t{numbered_row.code} * column_count, row, numbered_row.payload);
    };
    const auto on_row = [&](int table, std::int64_t row, std::uint32_t code, const Payload& payload) {
        const auto index = static_cast<std::size_t>(table);
        TableGroups<Cells>& own = groups[index];
        if (!parks && code > MOST_SHARE_KEYS) {
            throw TooManyKeys();
        }
        if (code == 0) {
            own.null = true;
            if (!nulls_form_group) {
                return;
            }
        }
        if (code >= own.spans.size()) {
            const std::size_t size = std::max<std::size_t>(2 * own.spans.size(), std::size_t{code} + 1);
            own.spans.resize(size);
            own.cells.resize(size * column_count);
            own.past_cache = size * group_bytes > CACHED_TABLE_BYTES;
        }
        const NumberedRow<Payload> numbered_row{row, code, payload};
        if (!own.past_cache) {
            add_numbered(index, numbered_row);
            return;
        }
        // Groups only grow, so the rows added at once all come before those that wait: a share's table still takes
        // a key's rows in row order.
        __builtin_prefetch(own.spans.data() + code);
        __builtin_prefetch(own.cells.data() + std::size_t{code} * column_count);
        numbered[index].rows.push(numbered_row, [&](const NumberedRow<Payload>& ready) { add_numbered(index, ready); });
    };
    HashedKeys hashed;
    try {
        hashed = hash_byte_keys(column, threads, payload_of, on_row);
    } catch (const TooManyKeys&) {
        return false;
    }
    throw_if_stop_requested();
    for (std::size_t table = 0; table < numbered.size(); ++table) {
        numbered[table].rows.drain([&](const NumberedRow<Payload>& ready) { add_numbered(table, ready); });
    }
    // Every table's groups in the merged order: the partitions' tables hold disjoint keys, and are taken on their
    // threads at once; the shares' after them.
    const std::size_t slots = static_cast<std::size_t>(hashed.distinct) + 1;
    std::vector<RowSpan> spans(slots);
    std::vector<Cells> cells(slots * column_count);
    // The groups of a table whose merged slots lie in [first_slot, end_slot).
    const auto merge_table = [&](std::size_t table, std::size_t first_slot, std::size_t end_slot) {
        const std::vector<std::uint32_t>& map = hashed.maps[table];
        const TableGroups<Cells>& own = groups[table];
        for (std::size_t code = 0; code < map.size() && code < own.spans.size(); ++code) {
            const RowSpan& from = own.spans[code];
            const std::size_t slot = map[code];
            if (from.first < 0 || slot < first_slot || slot >= end_slot) {
                continue;
            }
            RowSpan& into = spans[slot];
            into.first = into.first < 0 ? from.first : std::min(into.first, from.first);
            into.last = std::max(into.last, from.last);
            for (std::size_t c = 0; c < column_count; ++c) {
                merge_cell(cells[slot * column_count + c], own.cells[code * column_count + c]);
            }
        }
    };
    const auto partitions = static_cast<int>(hashed.maps.size() - shares);
    run_worker_batches(partitions, threads, [&](int left, int right) {
        for (int partition = left; partition < right; ++partition) {
            merge_table(shares + static_cast<std::size_t>(partition), 0, slots);
        }
    });
    // Each thread merges the shares' groups of a range of slots, share after share: every group's cells are merged
    // in the order one thread would merge them.
    const int merging = threads_for_items(static_cast<std::int64_t>(slots), threads, SLOTS_MERGED_PER_THREAD);
    run_worker_batches(static_cast<int>(slots), merging, [&](int first_slot, int end_slot) {
        for (std::size_t share = 0; share < shares; ++share) {
            merge_table(share, static_cast<std::size_t>(first_slot), static_cast<std::size_t>(end_slot));
        }
    });
    std::vector<std::size_t> group_slots;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        if (spans[slot].first >= 0) {
            group_slots.push_back(slot);
        }
    }
    const std::size_t group_count = group_slots.size();
    result.first_rows.resize(group_count);
    result.means.resize(group_count * column_count);
    result.counts.resize(group_count * column_count);
    for (std::size_t k = 0; k < group_count; ++k) {
        result.first_rows[k] = spans[group_slots[k]].first;
        for (std::size_t c = 0; c < column_count; ++c) {
            const Cells& cell = cells[group_slots[k] * column_count + c];
            const std::size_t at = c * group_count + k;
            result.counts[at] = cell.count;
            float mean = std::numeric_limits<float>::quiet_NaN();
            if (want_means && cell.count > 0 && !settled_mean(cell, mean)) {
                return false;
            }
            result.means[at] = mean;
        }
    }
    const bool dropped = !nulls_form_group && std::any_of(groups.begin(), groups.end(),
                                                          [](const TableGroups<Cells>& own) { return own.null; });
    result.group_count = static_cast<std::int64_t>(group_count);
    result.in_order = !dropped && spans_tile_rows(spans, group_slots, rows);
    return true;
}

// A value as a row hands it on: its magnitude, or -1 when the row has no value the scores take.
float carried_value(const ValueColumn& column, std::int64_t row) {
    float value = 0.0F;
    return present_value(column, row, value) ? std::fabs(value) : -1.0F;
}

}  // namespace

bool means_by_hashed_keys(const KeyColumn& column, bool nulls_form_group, const ValueColumn* columns, int column_count,
                          bool want_means, int threads, KeyedMeans& result) {
    const auto count = static_cast<std::size_t>(column_count);
    if (count != 1) {
        // The row's values are read where its group is added up.
        return with_value_adder(columns, count, want_means, [&](const auto& add_values) {
            return hashed_means<Cell>(
                column, nulls_form_group, count, want_means, threads, [](std::int64_t) { return NoPayload{}; },
                [&](Cell* cells, std::int64_t row, NoPayload) { add_values(cells, row); }, result);
        });
    }
    const ValueColumn& values = columns[0];
    if (!want_means && values.missing == nullptr && !values.nan_is_missing) {
        // Every row counts, and no value is read.
        return hashed_means<TrackedCell>(
            column, nulls_form_group, count, want_means, threads, [](std::int64_t) { return NoPayload{}; },
            [](TrackedCell* cells, std::int64_t, NoPayload) { ++cells[0].count; }, result);
    }
    // One column's values travel with their rows, so that a parked row's value is not read at random.
    const auto add_carried = [want_means](TrackedCell* cells, std::int64_t, float value) {
        if (!std::signbit(value)) {
            if (want_means) {
                add_tracked(cells[0], value);
            }
            ++cells[0].count;
        }
    };
    if (values.missing == nullptr && !values.nan_is_missing) {
        // Every value present: read in its own type, with no test a row.
        const auto magnitudes = [&](auto value_type) {
            const auto* data = static_cast<const decltype(value_type)*>(values.data);
            return hashed_means<TrackedCell>(
                column, nulls_form_group, count, want_means, threads,
                [data](std::int64_t row) { return std::fabs(static_cast<float>(data[row])); }, add_carried, result);
        };
        return values.type == ElementType::FLOAT64 ? magnitudes(double{}) : magnitudes(float{});
    }
    return hashed_means<TrackedCell>(
        column, nulls_form_group, count, want_means, threads,
        [&values](std::int64_t row) { return carried_value(values, row); }, add_carried, result);
}
