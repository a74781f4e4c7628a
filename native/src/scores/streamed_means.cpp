#include "scores/streamed_means.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "utils/worker_batches.h"

namespace {

constexpr std::size_t FIRST_SLOTS = 1 << 10;
// Rows between two looks at whether to stop.
constexpr std::int64_t STOP_CHECK_ROWS = 1 << 16;
// The slot of the key this many rows ahead is asked for before it is probed.
constexpr std::int64_t PROBE_AHEAD = 16;

// A mix of the key's bits in which every bit of the key moves every bit of the hash.
std::uint64_t hash_of(std::int64_t key) {
    auto bits = static_cast<std::uint64_t>(key);
    bits ^= bits >> 33;
    bits *= 0xff51afd7ed558ccdULL;
    bits ^= bits >> 33;
    bits *= 0xc4ceb9fe1a85ec53ULL;
    bits ^= bits >> 33;
    return bits;
}

// The partition of a hash, from its top 32 bits (which no slot number of a table below 2^32 slots uses), scaled
// to the partitions by a multiply rather than a division.
int partition_of(std::uint64_t hash, int partitions) {
    return static_cast<int>(((hash >> 32) * static_cast<std::uint64_t>(partitions)) >> 32);
}

template <typename Value>
float value_at(const void* data, std::int64_t i) {
    return static_cast<float>(static_cast<const Value*>(data)[i]);
}

}  // namespace

StreamedMeans::StreamedMeans(int columns, int partitions)
    : columns_(columns), partitions_(static_cast<std::size_t>(std::max(partitions, 1))) {
    if (columns < 1) {
        throw std::invalid_argument("at least one value column is needed");
    }
    for (Partition& partition : partitions_) {
        partition.slots.assign(FIRST_SLOTS, Slot{0, 0});
        partition.mask = FIRST_SLOTS - 1;
    }
}

void StreamedMeans::grow(Partition& partition) {
    const std::size_t slots = 2 * (partition.mask + 1);
    partition.slots.assign(slots, Slot{0, 0});
    partition.mask = slots - 1;
    for (std::size_t state = 0; state < partition.keys.size(); ++state) {
        const std::int64_t key = partition.keys[state];
        std::size_t slot = hash_of(key) & partition.mask;
        while (partition.slots[slot].state != 0) {
            slot = (slot + 1) & partition.mask;
        }
        partition.slots[slot] = Slot{key, static_cast<std::uint32_t>(state + 1)};
    }
}

inline std::uint32_t StreamedMeans::state_of(Partition& partition, std::int64_t key, std::uint64_t hash) const {
    std::size_t slot = hash & partition.mask;
    while (true) {
        const Slot& found = partition.slots[slot];
        if (found.state == 0) {
            break;
        }
        if (found.key == key) {
            return found.state - 1;
        }
        slot = (slot + 1) & partition.mask;
    }
    if (partition.keys.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw std::length_error("too many distinct keys");
    }
    const auto state = static_cast<std::uint32_t>(partition.keys.size());
    partition.keys.push_back(key);
    const std::size_t states = partition.keys.size() * static_cast<std::size_t>(columns_);
    partition.lanes.resize(states * MEAN_LANES, 0.0);
    partition.counts.resize(states, 0);
    partition.slots[slot] = Slot{key, state + 1};
    // At most half the slots taken, so that probes stay short.
    if (2 * partition.keys.size() > partition.mask + 1) {
        grow(partition);
    }
    return state;
}

void StreamedMeans::add_partition(Partition& partition, int index, const std::int64_t* keys, std::int64_t size,
                                  const ValueColumn* columns) const {
    const int partitions = static_cast<int>(partitions_.size());
    const auto column_count = static_cast<std::size_t>(columns_);
    // The rows of this partition, in order, with their hashes: found without a branch on each row's partition,
    // which the hash makes unpredictable.
    LargeVector<std::int64_t>& rows = partition.rows;
    LargeVector<std::uint64_t>& hashes = partition.hashes;
    if (rows.size() < static_cast<std::size_t>(size)) {
        rows.resize(static_cast<std::size_t>(size));
        hashes.resize(static_cast<std::size_t>(size));
    }
    std::int64_t owned = 0;
    for (std::int64_t i = 0; i < size; ++i) {
        const std::uint64_t hash = hash_of(keys[i]);
        rows[static_cast<std::size_t>(owned)] = i;
        hashes[static_cast<std::size_t>(owned)] = hash;
        owned += static_cast<std::int64_t>(partition_of(hash, partitions) == index);
    }
    // Three stages a row, PROBE_AHEAD rows apart, so that every miss is asked for ahead of its use: a prefetch of
    // the key's slot, then the probe that finds the key's state and a prefetch of the state, then the adding. The
    // stages keep the order of the rows, so each key's values are still added in that order.
    constexpr std::int64_t ring = 2 * PROBE_AHEAD;
    std::uint32_t states[ring];
    for (std::int64_t step = 0; step < owned + 2 * PROBE_AHEAD; ++step) {
        if (step % STOP_CHECK_ROWS == 0 && stop_requested()) {
            return;
        }
        const std::int64_t added = step - 2 * PROBE_AHEAD;
        if (added >= 0) {
            const std::int64_t row = rows[static_cast<std::size_t>(added)];
            const std::size_t first = static_cast<std::size_t>(states[added % ring]) * column_count;
            for (std::size_t c = 0; c < column_count; ++c) {
                const ValueColumn& column = columns[c];
                if (column.missing != nullptr && column.missing[row] != 0) {
                    continue;
                }
                const float value = column.type == ElementType::FLOAT64 ? value_at<double>(column.data, row)
                                                                        : value_at<float>(column.data, row);
                if (column.nan_is_missing && std::isnan(value)) {
                    continue;
                }
                AbsoluteSum::add_to(partition.lanes.data() + (first + c) * MEAN_LANES, partition.counts[first + c],
                                    value);
            }
        }
        const std::int64_t probed = step - PROBE_AHEAD;
        if (probed >= 0 && probed < owned) {
            const auto at = static_cast<std::size_t>(probed);
            const std::uint32_t state = state_of(partition, keys[rows[at]], hashes[at]);
            states[probed % ring] = state;
            const std::size_t first = static_cast<std::size_t>(state) * column_count;
            __builtin_prefetch(partition.lanes.data() + first * MEAN_LANES);
            __builtin_prefetch(partition.lanes.data() + (first + column_count) * MEAN_LANES - 1);
            __builtin_prefetch(partition.counts.data() + first);
        }
        if (step < owned) {
            __builtin_prefetch(&partition.slots[hashes[static_cast<std::size_t>(step)] & partition.mask]);
        }
    }
}

bool StreamedMeans::add(const std::int64_t* keys, std::int64_t size, const ValueColumn* columns) {
    for (int c = 0; c < columns_; ++c) {
        if (columns[c].type != ElementType::FLOAT32 && columns[c].type != ElementType::FLOAT64) {
            throw std::invalid_argument("values must be float32 or float64");
        }
    }
    const int partitions = static_cast<int>(partitions_.size());
    run_worker_batches(partitions, partitions, [&](int left_border, int right_border) {
        for (int p = left_border; p < right_border; ++p) {
            add_partition(partitions_[static_cast<std::size_t>(p)], p, keys, size, columns);
        }
    });
    return !stop_requested();
}

std::int64_t StreamedMeans::key_count() const {
    std::int64_t count = 0;
    for (const Partition& partition : partitions_) {
        count += static_cast<std::int64_t>(partition.keys.size());
    }
    return count;
}

std::size_t StreamedMeans::bytes() const {
    std::size_t bytes = 0;
    for (const Partition& partition : partitions_) {
        bytes += partition.slots.capacity() * sizeof(Slot) + partition.keys.capacity() * sizeof(std::int64_t) +
                 partition.lanes.capacity() * sizeof(double) + partition.counts.capacity() * sizeof(std::int64_t) +
                 partition.rows.capacity() * sizeof(std::int64_t) + partition.hashes.capacity() * sizeof(std::uint64_t);
    }
    return bytes;
}

void StreamedMeans::finish(std::int64_t* keys, float* means) const {
    // (key, partition, state) of every key, in key order.
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> order;
    order.reserve(static_cast<std::size_t>(key_count()));
    for (std::size_t p = 0; p < partitions_.size(); ++p) {
        const Partition& partition = partitions_[p];
        for (std::size_t state = 0; state < partition.keys.size(); ++state) {
            order.emplace_back(partition.keys[state], static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(state));
        }
    }
    std::sort(order.begin(), order.end());
    const std::size_t count = order.size();
    const auto column_count = static_cast<std::size_t>(columns_);
    for (std::size_t k = 0; k < count; ++k) {
        const auto& [key, p, state] = order[k];
        keys[k] = key;
        const Partition& partition = partitions_[p];
        for (std::size_t c = 0; c < column_count; ++c) {
            const std::size_t number = static_cast<std::size_t>(state) * column_count + c;
            const AbsoluteSum sum(partition.lanes.data() + number * MEAN_LANES, 1, partition.counts[number]);
            means[c * count + k] = sum.count() == 0 ? std::numeric_limits<float>::quiet_NaN() : sum.mean();
        }
    }
}
