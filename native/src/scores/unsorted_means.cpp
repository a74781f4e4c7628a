/*
 * Scores columns of values by source without sorting: a source's key, less the lowest key, picks a
 * slot that accumulates its absolute values. The threads share no slot: each reads all rows and
 * updates just the slots between its own two cuts, so rows reach a slot in ascending order and no
 * locks are needed. The first column also records each slot's first row, which settles the sources
 * present and the layout of the results. Later columns clear the accumulators and reuse that
 * record.
 */
#include "scores/unsorted_means.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scores/absolute_sum.h"
#include "scores/source_keys.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"

namespace {

// How many rows ahead the scan asks for an accumulator: measured on 100k sources in no order, where each row's
// accumulator misses the cache.
constexpr int MEAN_PREFETCH_ROWS = 16;

// A source's accumulator: the lanes of its absolute values so far and how many there were.
struct MeanLanes {
    double lanes[MEAN_LANES];
    // Counts values added, not rows met, and also picks the lane of the next value.
    std::int64_t count;
};

}  // namespace

// Refuses a range of 0, as the scoring computes range - 1. With 1000 rows the limit is 4 * 1000 +
// 4096 = 8096 values; from 31744 rows on, the fixed cap of 131072 is the tighter one.
bool worth_scanning(std::uint64_t range, std::int64_t size) {
    return range != 0 && range <= MOST_UNSORTED_MEAN_SOURCES && range <= 4 * static_cast<std::uint64_t>(size) + 4096;
}

UnsortedMeans score_unsorted_means(const SourceColumn& sources, int size, std::uint64_t lowest, std::uint64_t range,
                                   const ValueColumn* columns, int column_count, bool want_means, int threads) {
    UnsortedMeans result;
    const std::uint8_t* missing = sources.missing;
    // Slot 0 holds the rows without a source when they form a group.
    const std::uint64_t offset = missing != nullptr && sources.missing_is_group ? 1 : 0;
    const auto slots = static_cast<std::size_t>(range + offset);
    // Inclusive, because lowest + range could wrap to 0 when the keys reach the top of 64 bits.
    const std::uint64_t highest = lowest + (range - 1);
    threads = threads_for_items(size, threads, 1 << 16);
    // Each thread owns the slots [cuts[t], cuts[t + 1]) and reads every row for them.
    std::vector<std::size_t> cuts(static_cast<std::size_t>(threads) + 1);
    for (int t = 0; t <= threads; ++t) {
        // Multiplying before dividing spreads the remainder: 10 slots on 4 threads are cut at 0,
        // 2, 5, 7 and 10.
        cuts[static_cast<std::size_t>(t)] = slots * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
    }
    // -1 marks a slot that no row has reached.
    LargeVector<std::int32_t> first_rows(slots, -1);
    LargeVector<MeanLanes> lanes(slots);
    std::size_t present = 0;
    for (int c = 0; c < column_count; ++c) {
        const ValueColumn& column = columns[c];
        // The allocator leaves new elements uninitialised, and a previous column's sums would
        // otherwise carry over.
        std::fill(lanes.begin(), lanes.end(), MeanLanes{});
        with_sources(sources, [&](const auto* keys) {
            with_values(column, [&](const auto* values) {
                run_worker_batches(threads, threads, [&](int share, int) {
                    const std::size_t own_begin = cuts[static_cast<std::size_t>(share)];
                    const std::size_t own_end = cuts[static_cast<std::size_t>(share) + 1];
                    MeanLanes* own = lanes.data();
                    std::int32_t* first = first_rows.data();
                    const bool mark_rows = c == 0;
                    for (int step = 0; step < size; step += static_cast<int>(STOP_CHECK_ITEMS)) {
                        if (stop_requested()) {
                            return;
                        }
                        const int step_end = std::min(size, step + static_cast<int>(STOP_CHECK_ITEMS));
                        for (int i = step; i < step_end; ++i) {
                            // The accumulators are met in no order: ask for the one of a row further on, so that
                            // their cache misses overlap.
                            if (i + MEAN_PREFETCH_ROWS < size) {
                                const std::uint64_t ahead = key_of(keys[i + MEAN_PREFETCH_ROWS]);
                                // Clamped as the real access is, so the address stays inside the
                                // array even if the row ahead has no source. The 1 asks for the
                                // line in order to write it.
                                __builtin_prefetch(own + (std::clamp(ahead, lowest, highest) - lowest + offset), 1);
                            }
                            std::size_t slot = 0;
                            if (missing != nullptr && missing[i] != 0) {
                                if (offset == 0) {
                                    continue;
                                }
                            } else {
                                // With lowest 100 and a missing group, key 103 goes to slot 103 -
                                // 100 + 1 = 4.
                                slot = static_cast<std::size_t>(std::clamp(key_of(keys[i]), lowest, highest) - lowest) +
                                       offset;
                            }
                            // This test must come before any write: it is what keeps two threads
                            // out of one slot.
                            if (slot < own_begin || slot >= own_end) {
                                continue;
                            }
                            // Marked before the value is examined, so a source with nothing but
                            // missing values is still listed, with count 0.
                            if (mark_rows && first[slot] < 0) {
                                first[slot] = i;
                            }
                            if (column.missing != nullptr && column.missing[i] != 0) {
                                continue;
                            }
                            const auto value = static_cast<float>(values[i]);
                            // Where NaN is not missing, it is added and counted, and makes its
                            // lane NaN.
                            if (column.nan_is_missing && std::isnan(value)) {
                                continue;
                            }
                            MeanLanes& state = own[slot];
                            // Values take the lanes in turn, so the rounding of the sums depends
                            // on the rows being met in order.
                            state.lanes[static_cast<std::size_t>(state.count) % MEAN_LANES] +=
                                std::fabs(static_cast<double>(value));
                            ++state.count;
                        }
                    }
                });
            });
        });
        if (c == 0) {
            for (std::size_t slot = 0; slot < slots; ++slot) {
                if (first_rows[slot] >= 0) {
                    // Undoes the slot mapping: slot 4 with offset 1 and lowest 100 is key 103
                    // again.
                    result.sources.push_back(slot < offset ? 0 : source_bits_of_key(sources, slot - offset + lowest));
                    result.first_rows.push_back(first_rows[slot]);
                }
            }
            present = result.sources.size();
            result.means.resize(want_means ? present * static_cast<std::size_t>(column_count) : 0);
            result.counts.resize(present * static_cast<std::size_t>(column_count));
        }
        // Numbers the present slots in the order in which result.sources was filled.
        std::size_t k = 0;
        for (std::size_t slot = 0; slot < slots; ++slot) {
            if (first_rows[slot] < 0) {
                continue;
            }
            const MeanLanes& state = lanes[slot];
            // With 3 sources present, the second source of column 2 is at 2 * 3 + 1 = 7.
            const std::size_t at = static_cast<std::size_t>(c) * present + k;
            if (want_means) {
                result.means[at] = state.count == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                    : AbsoluteSum(state.lanes, 1, state.count).mean();
            }
            result.counts[at] = state.count;
            ++k;
        }
    }
    // The group is reported when at least one row fell into slot 0, not merely because it was
    // allowed.
    result.missing_group = offset == 1 && first_rows[0] >= 0;
    return result;
}
