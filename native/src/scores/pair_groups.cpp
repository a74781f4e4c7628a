#include "scores/pair_groups.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/cpu.h"
#include "utils/float_keys.h"
#include "utils/radix_sort.h"
#include "utils/source_runs.h"
#include "utils/worker_batches.h"

namespace {

// A counting pass sorts over the whole range of the sources when it has at most this many buckets, few enough for
// the pass's scattered writes to stay in cache; wider ranges take radix passes. Every thread counts into buckets
// of its own.
constexpr std::uint64_t MOST_COUNTING_BUCKETS = std::uint64_t{1} << 12;

// Maps every source dtype onto unsigned 64-bit keys in the same order.
template <typename Source>
std::uint64_t key_of(Source source) {
    if constexpr (std::is_same_v<Source, std::int32_t>) {
        return static_cast<std::uint32_t>(source) ^ 0x80000000U;
    } else if constexpr (std::is_same_v<Source, std::int64_t>) {
        return signed_order_word(source);
    } else {
        return static_cast<std::uint64_t>(source);
    }
}

// The bits of the source whose key is key, as the source column holds them.
template <typename Source>
std::uint64_t source_bits(std::uint64_t key) {
    if constexpr (std::is_same_v<Source, std::int32_t>) {
        return static_cast<std::uint32_t>(key) ^ 0x80000000U;
    } else if constexpr (std::is_same_v<Source, std::int64_t>) {
        return key ^ WORD_SIGN_BIT;
    } else {
        return key;
    }
}

// Calls read(values) with the column's values as float or double.
template <typename Read>
void with_values(const ValueColumn& column, const Read& read) {
    if (column.type == ElementType::FLOAT64) {
        read(static_cast<const double*>(column.data));
    } else {
        read(static_cast<const float*>(column.data));
    }
}

std::uint32_t float_bits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bits_float(std::uint32_t bits) {
    float value = 0.0F;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// What one scan learns of a share of the rows.
struct KeyScan {
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t highest = 0;
    std::int64_t missing = 0;
    bool empty = true;
};

// Positions a step of the scan covers between two looks at whether to stop.
constexpr int SCAN_STEP = 1 << 16;

// Range and missing rows of rows [begin, end).
template <typename Source>
__attribute__((always_inline)) inline KeyScan scan_keys_inline(const Source* sources, const std::uint8_t* missing,
                                                               int begin, int end) {
    KeyScan scan;
    if (begin >= end) {
        return scan;
    }
    std::uint64_t lowest = scan.lowest;
    std::uint64_t highest = 0;
    std::int64_t missing_count = 0;
    for (int step = begin; step < end; step += SCAN_STEP) {
        if (stop_requested()) {
            return scan;
        }
        const int step_end = std::min(step + SCAN_STEP, end);
        if (missing == nullptr) {
            for (int i = step; i < step_end; ++i) {
                const std::uint64_t key = key_of(sources[i]);
                lowest = std::min(lowest, key);
                highest = std::max(highest, key);
            }
            continue;
        }
        for (int i = step; i < step_end; ++i) {
            if (missing[i] != 0) {
                ++missing_count;
                continue;
            }
            const std::uint64_t key = key_of(sources[i]);
            lowest = std::min(lowest, key);
            highest = std::max(highest, key);
        }
    }
    scan.lowest = lowest;
    scan.highest = highest;
    scan.missing = missing_count;
    scan.empty = missing_count == end - begin;
    return scan;
}

// The same scan compiled for AVX2, whose 64-bit compares make its range loop vector code.
template <typename Source>
__attribute__((target("avx2"))) KeyScan scan_keys_avx2(const Source* sources, const std::uint8_t* missing, int begin,
                                                       int end) {
    return scan_keys_inline(sources, missing, begin, end);
}

template <typename Source>
KeyScan scan_keys_scalar(const Source* sources, const std::uint8_t* missing, int begin, int end) {
    return scan_keys_inline(sources, missing, begin, end);
}

template <typename Source>
KeyScan scan_keys(const Source* sources, const std::uint8_t* missing, int begin, int end) {
    using Scan = KeyScan (*)(const Source*, const std::uint8_t*, int, int);
    static const Scan scan = widest_kernel<Scan>(scan_keys_scalar<Source>, scan_keys_avx2<Source>);
    return scan(sources, missing, begin, end);
}

// Groups by one counting pass over the buckets of the keys' range, moving the rows, or the carried column's values
// when it is given. The rows without a source go to bucket 0 when they form a group, or to a last bucket that no
// group covers when they are dropped.
template <typename Source>
PairGroups group_by_counting(const Source* sources, const SourceColumn& column, int size, std::uint64_t lowest,
                             std::uint64_t range, bool has_missing, int threads, const ValueColumn* carried) {
    const std::uint64_t offset = has_missing && column.missing_is_group ? 1 : 0;
    const std::uint64_t dropped_bucket = range + offset;
    const auto buckets = static_cast<std::size_t>(dropped_bucket + 1);
    const std::uint8_t* missing = column.missing;
    const auto bucket_of = [=](std::size_t i) {
        if (missing != nullptr && missing[i] != 0) {
            return static_cast<std::size_t>(offset == 1 ? 0 : dropped_bucket);
        }
        return static_cast<std::size_t>(key_of(sources[i]) - lowest + offset);
    };
    const auto count = static_cast<std::size_t>(size);
    PairGroups groups;
    std::vector<std::uint32_t> starts;
    if (carried != nullptr) {
        groups.values.resize(count);
        float* values = groups.values.data();
        with_values(*carried, [&](const auto* data) {
            starts = parallel_counting_pass(count, buckets, threads, bucket_of,
                                            [values, data](std::size_t i, std::size_t position) {
                                                values[position] = static_cast<float>(data[i]);
                                            });
        });
    } else {
        groups.order.resize(count);
        int* order = groups.order.data();
        starts = parallel_counting_pass(
            count, buckets, threads, bucket_of,
            [order](std::size_t i, std::size_t position) { order[position] = static_cast<int>(i); });
    }
    for (std::size_t b = 0; b + 1 < buckets; ++b) {
        if (starts[b + 1] > starts[b]) {
            groups.bounds.push_back(static_cast<int>(starts[b]));
            groups.sources.append<Source>(b < offset ? 0 : source_bits<Source>(b - offset + lowest));
        }
    }
    groups.bounds.push_back(static_cast<int>(starts[buckets - 1]));
    groups.missing_group = offset == 1;
    return groups;
}

// A row on its way through the radix passes, its key narrowed to the range.
struct WideItem {
    std::uint64_t key;
    std::uint32_t row;
};

// Rows of at most 32 key bits travel as one word, the key above the row's number.
std::uint64_t key_of_item(std::uint64_t item) {
    return item >> 32;
}
std::uint64_t key_of_item(const WideItem& item) {
    return item.key;
}

// Groups by radix sorting count items (made by make_item(c) from the c-th row to group, key_of_row(c) being its
// key, narrowed, of key_bits bits), then reads off, on the same threads, each group's start and source and, through
// store(p, item), what the items carry to grouped position p. Positions before the first are already taken (a
// group of the rows without a source).
template <typename Source, typename Item, typename KeyOfRow, typename MakeItem, typename Store>
void group_sorted(PairGroups& groups, std::size_t first, std::size_t count, int key_bits, std::uint64_t range,
                  std::uint64_t lowest, const KeyOfRow& key_of_row, const MakeItem& make_item, const Store& store,
                  int threads) {
    std::vector<std::vector<int>> starts(static_cast<std::size_t>(threads));
    std::vector<std::vector<std::uint64_t>> keys(static_cast<std::size_t>(threads));
    // Each share's first and last key: a row read once for its partition and once for its item may have been
    // changed in between by another thread, and its item then lies in a partition not its own, out of order, or
    // outside the keys' range [0, range) (0: all 2^64 keys). Such an item is told by a key below the one before it, or
    // past the range.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ends(static_cast<std::size_t>(threads));
    partitioned_radix_sort<Item>(
        count, key_bits, key_of_row, make_item, [](const Item& item) { return key_of_item(item); }, threads,
        [&](int share, const Item* sorted, std::size_t begin, std::size_t end) {
            std::vector<int>& found = starts[static_cast<std::size_t>(share)];
            std::vector<std::uint64_t>& found_keys = keys[static_cast<std::size_t>(share)];
            for (std::size_t p = begin; p < end; ++p) {
                if (p % STOP_CHECK_ITEMS == 0 && stop_requested()) {
                    return;
                }
                store(p, sorted[p]);
                const std::uint64_t key = key_of_item(sorted[p]);
                // A share starts at a partition of its own, whose keys no earlier partition holds, so its first
                // item starts a group; the item before it is another thread's.
                if (p == begin || key != key_of_item(sorted[p - 1])) {
                    if ((p != begin && key < key_of_item(sorted[p - 1])) || (range != 0 && key >= range)) {
                        throw InputChanged();
                    }
                    found.push_back(static_cast<int>(first + p));
                    found_keys.push_back(source_bits<Source>(key + lowest));
                }
            }
            if (begin < end) {
                ends[static_cast<std::size_t>(share)] = {key_of_item(sorted[begin]), key_of_item(sorted[end - 1])};
            }
        });
    // The shares' partitions hold disjoint keys, in order.
    const std::pair<std::uint64_t, std::uint64_t>* previous = nullptr;
    for (std::size_t share = 0; share < starts.size(); ++share) {
        if (starts[share].empty()) {
            continue;
        }
        if (previous != nullptr && ends[share].first <= previous->second) {
            throw InputChanged();
        }
        previous = &ends[share];
    }
    for (std::size_t share = 0; share < starts.size(); ++share) {
        groups.bounds.insert(groups.bounds.end(), starts[share].begin(), starts[share].end());
        for (const std::uint64_t bits : keys[share]) {
            groups.sources.append<Source>(bits);
        }
    }
    groups.bounds.push_back(static_cast<int>(first + count));
}

// Groups the rows by radix sorting, moving their numbers: rows_of(c) is the c-th row to group.
template <typename Source, typename KeyOfRow, typename RowOf>
void group_sorted_rows(PairGroups& groups, std::size_t count, int key_bits, std::uint64_t range, std::uint64_t lowest,
                       const KeyOfRow& key_of_row, const RowOf& row_of, int threads) {
    const std::size_t first = groups.order.size();
    groups.order.resize(first + count);
    int* order = groups.order.data() + first;
    if (key_bits <= 32) {
        group_sorted<Source, std::uint64_t>(
            groups, first, count, key_bits, range, lowest, key_of_row,
            [&](std::size_t c) { return (key_of_row(c) << 32) | static_cast<std::uint32_t>(row_of(c)); },
            [order](std::size_t p, std::uint64_t item) {
                order[p] = static_cast<int>(static_cast<std::uint32_t>(item));
            },
            threads);
    } else {
        group_sorted<Source, WideItem>(
            groups, first, count, key_bits, range, lowest, key_of_row,
            [&](std::size_t c) {
                return WideItem{key_of_row(c), static_cast<std::uint32_t>(row_of(c))};
            },
            [order](std::size_t p, const WideItem& item) { order[p] = static_cast<int>(item.row); }, threads);
    }
}

// Groups every row by radix sorting, moving the carried column's values rounded to float32.
template <typename Source, typename KeyOfRow>
void group_sorted_values(PairGroups& groups, std::size_t count, int key_bits, std::uint64_t range, std::uint64_t lowest,
                         const KeyOfRow& key_of_row, const ValueColumn& carried, int threads) {
    groups.values.resize(count);
    float* values = groups.values.data();
    with_values(carried, [&](const auto* data) {
        if (key_bits <= 32) {
            group_sorted<Source, std::uint64_t>(
                groups, 0, count, key_bits, range, lowest, key_of_row,
                [&](std::size_t c) { return (key_of_row(c) << 32) | float_bits(static_cast<float>(data[c])); },
                [values](std::size_t p, std::uint64_t item) {
                    values[p] = bits_float(static_cast<std::uint32_t>(item));
                },
                threads);
        } else {
            // The word that holds a row's number in a wide item holds its value instead.
            group_sorted<Source, WideItem>(
                groups, 0, count, key_bits, range, lowest, key_of_row,
                [&](std::size_t c) {
                    return WideItem{key_of_row(c), float_bits(static_cast<float>(data[c]))};
                },
                [values](std::size_t p, const WideItem& item) { values[p] = bits_float(item.row); }, threads);
        }
    });
}

// Sorts the rows by radix passes over the bits of the keys' range; the rows without a source, in their order, make
// the first group or are left out.
template <typename Source>
PairGroups group_by_radix(const Source* sources, const SourceColumn& column, int size, std::uint64_t lowest,
                          std::uint64_t range, int threads, const ValueColumn* carried) {
    const int key_bits = range == 0 ? 64 : key_bits_of(range);  // a range of 0 is all 2^64 keys
    const std::uint8_t* missing = column.missing;
    PairGroups groups;
    const auto key_of_row = [sources, lowest](std::size_t row) { return key_of(sources[row]) - lowest; };
    if (missing == nullptr) {
        const auto count = static_cast<std::size_t>(size);
        if (carried != nullptr) {
            group_sorted_values<Source>(groups, count, key_bits, range, lowest, key_of_row, *carried, threads);
        } else {
            group_sorted_rows<Source>(
                groups, count, key_bits, range, lowest, key_of_row,
                [](std::size_t row) { return static_cast<int>(row); }, threads);
        }
        return groups;
    }
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        if (missing[i] == 0) {
            rows.push_back(i);
        } else if (column.missing_is_group) {
            groups.order.push_back(i);
        }
    }
    groups.missing_group = !groups.order.empty();
    if (groups.missing_group) {
        groups.bounds.push_back(0);
        groups.sources.append<Source>(0);
    }
    group_sorted_rows<Source>(
        groups, rows.size(), key_bits, range, lowest,
        [&](std::size_t c) { return key_of_row(static_cast<std::size_t>(rows[c])); },
        [&](std::size_t c) { return rows[c]; }, threads);
    return groups;
}

// Groups sorted sources by their runs: the runs' bounds and sources laid end to end, chunk by chunk, each chunk's
// on a thread of its own. The first chunk's bounds stay where they are, the others' follow them.
template <typename Source>
PairGroups groups_of_runs(SourceRuns<Source>& runs, int size) {
    PairGroups groups;
    const std::size_t count = runs.run_count();
    groups.bounds = std::move(runs.chunks[0].bounds);
    groups.bounds.resize(count + 1);
    Source* group_sources = groups.sources.resize<Source>(count);
    std::vector<std::size_t> firsts(runs.chunks.size() + 1, 0);
    for (std::size_t c = 0; c < runs.chunks.size(); ++c) {
        firsts[c + 1] = firsts[c] + static_cast<std::size_t>(runs.chunks[c].size);
    }
    const auto chunk_count = static_cast<int>(runs.chunks.size());
    run_worker_batches(chunk_count, chunk_count, [&](int left_border, int right_border) {
        for (int c = left_border; c < right_border; ++c) {
            const ChunkRuns<Source>& chunk = runs.chunks[static_cast<std::size_t>(c)];
            const std::size_t first = firsts[static_cast<std::size_t>(c)];
            if (c > 0) {
                std::copy_n(chunk.starts(), chunk.size, groups.bounds.begin() + static_cast<std::ptrdiff_t>(first));
            }
            std::copy_n(chunk.sources.data(), chunk.size, group_sources + first);
        }
    });
    groups.bounds[count] = size;
    return groups;
}

// Groups sources whose keys lie in [lowest, lowest + range) (a range of 0 is all 2^64 keys), some missing when
// has_missing: by one counting pass when the range is narrow, else by radix passes over its bits.
template <typename Source>
PairGroups group_by_range(const Source* sources, const SourceColumn& column, int size, std::uint64_t lowest,
                          std::uint64_t range, bool has_missing, int threads, const ValueColumn* carried) {
    // Values travel with the pairs only when every pair has a source and a value to carry.
    const ValueColumn* moved = carried != nullptr && carried->missing == nullptr && !has_missing ? carried : nullptr;
    if (range != 0 && range <= MOST_COUNTING_BUCKETS) {
        return group_by_counting(sources, column, size, lowest, range, has_missing, threads, moved);
    }
    return group_by_radix(sources, column, size, lowest, range, threads, moved);
}

// What a caller knows of the sources' keys without a scan: all lie in [lowest, lowest + range), and some are missing
// when has_missing.
struct KnownRange {
    std::uint64_t lowest;
    std::uint64_t range;
    bool has_missing;
};

// Sorted sources are grouped by the scan that finds them sorted; a scan of others stops at their first decrease.
template <typename Source>
bool group_if_sorted(const Source* sources, const SourceColumn& column, int size, int threads, PairGroups& groups) {
    if (column.missing != nullptr) {
        return false;
    }
    SourceRuns<Source> runs =
        group_source_runs(sources, size, threads_for_items(size, threads, GROUPED_PAIRS_PER_THREAD));
    if (runs.decrease_position >= 0) {
        return false;
    }
    groups = groups_of_runs(runs, size);
    return true;
}

template <typename Source>
PairGroups group_typed(const Source* sources, const SourceColumn& column, int size, int threads,
                       const ValueColumn* carried, const KnownRange* known = nullptr) {
    threads = threads_for_items(size, threads, GROUPED_PAIRS_PER_THREAD);
    PairGroups sorted;
    if (group_if_sorted(sources, column, size, threads, sorted)) {
        return sorted;
    }
    if (known != nullptr) {
        return group_by_range(sources, column, size, known->lowest, known->range, known->has_missing, threads, carried);
    }
    std::vector<KeyScan> scans(static_cast<std::size_t>(threads));
    const int batch_size = size / threads;
    run_worker_batches(size, threads, [&](int left_border, int right_border) {
        scans[static_cast<std::size_t>(left_border / batch_size)] =
            scan_keys(sources, column.missing, left_border, right_border);
    });
    KeyScan whole;
    for (const KeyScan& scan : scans) {
        whole.missing += scan.missing;
        if (!scan.empty) {
            whole.lowest = std::min(whole.lowest, scan.lowest);
            whole.highest = std::max(whole.highest, scan.highest);
            whole.empty = false;
        }
    }
    // One bucket per key, but for no key at all (every source missing).
    const std::uint64_t range = whole.empty ? 1 : whole.highest - whole.lowest + 1;
    const std::uint64_t lowest = whole.empty ? 0 : whole.lowest;
    return group_by_range(sources, column, size, lowest, range, whole.missing > 0, threads, carried);
}

}  // namespace

bool group_sorted_pairs(const SourceColumn& sources, int size, int threads, PairGroups& groups) {
    return size > 0 && visit_sources(sources, [&](const auto* data) {
               return group_if_sorted(data, sources, size, threads, groups);
           });
}

PairGroups group_pairs(const SourceColumn& sources, int size, int threads, const ValueColumn* carried) {
    if (size <= 0) {
        return {};
    }
    return visit_sources(sources, [&](const auto* data) { return group_typed(data, sources, size, threads, carried); });
}

PairGroups group_dense_codes(const std::int32_t* codes, const std::uint8_t* dropped, int size, std::int64_t group_count,
                             int threads, const ValueColumn* carried) {
    if (size <= 0) {
        return {};
    }
    SourceColumn column;
    column.type = ElementType::INT32;
    column.data = codes;
    column.missing = dropped;
    column.missing_is_group = false;
    // No group at all (every row dropped) is one empty bucket. Codes count from 0, which key_of puts at 2^31.
    const KnownRange known{key_of(std::int32_t{0}), static_cast<std::uint64_t>(std::max<std::int64_t>(group_count, 1)),
                           dropped != nullptr};
    return group_typed(codes, column, size, threads, carried, &known);
}

template <typename Bound>
PairGroups groups_of_bounds(const Bound* bounds, std::int64_t group_count, std::int64_t values_size) {
    PairGroups groups;
    if (group_count <= 0) {
        return groups;
    }
    const auto most = static_cast<std::int64_t>(std::numeric_limits<int>::max());
    groups.may_have_empty_groups = true;
    groups.bounds.resize(static_cast<std::size_t>(group_count) + 1);
    for (std::int64_t k = 0; k <= group_count; ++k) {
        const auto bound = static_cast<std::int64_t>(bounds[k]);
        // Against the bound already taken, not the input again, which another thread may have changed since.
        if (bound < 0 || bound > values_size || bound > most ||
            (k > 0 && bound < groups.bounds[static_cast<std::size_t>(k) - 1])) {
            throw std::invalid_argument("indptr must rise from 0 to at most the number of stored values (" +
                                        std::to_string(values_size) + "), but indptr[" + std::to_string(k) +
                                        "] = " + std::to_string(bound));
        }
        groups.bounds[static_cast<std::size_t>(k)] = static_cast<int>(bound);
    }
    return groups;
}

template PairGroups groups_of_bounds(const std::int32_t*, std::int64_t, std::int64_t);
template PairGroups groups_of_bounds(const std::int64_t*, std::int64_t, std::int64_t);
