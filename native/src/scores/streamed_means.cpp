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

// The partition of a hash: its top bits, which no slot number of a table below 2^40 slots uses.
int partition_of(std::uint64_t hash, int partitions) {
    return static_cast<int>((hash >> 40) % static_cast<std::uint64_t>(partitions));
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
        partition.slot_keys.resize(FIRST_SLOTS);
        partition.slot_states.assign(FIRST_SLOTS, 0);
        partition.mask = FIRST_SLOTS - 1;
    }
}

void StreamedMeans::grow(Partition& partition) const {
    const std::size_t slots = 2 * (partition.mask + 1);
    partition.slot_keys.assign(slots, 0);
    partition.slot_states.assign(slots, 0);
    partition.mask = slots - 1;
    for (std::size_t state = 0; state < partition.keys.size(); ++state) {
        const std::int64_t key = partition.keys[state];
        std::size_t slot = hash_of(key) & partition.mask;
        while (partition.slot_states[slot] != 0) {
            slot = (slot + 1) & partition.mask;
        }
        partition.slot_keys[slot] = key;
        partition.slot_states[slot] = static_cast<std::uint32_t>(state + 1);
    }
}

std::uint32_t StreamedMeans::state_of(Partition& partition, std::int64_t key, std::uint64_t hash) const {
    std::size_t slot = hash & partition.mask;
    while (true) {
        const std::uint32_t state = partition.slot_states[slot];
        if (state == 0) {
            break;
        }
        if (partition.slot_keys[slot] == key) {
            return state - 1;
        }
        slot = (slot + 1) & partition.mask;
    }
    if (partition.keys.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw std::length_error("too many distinct keys");
    }
    const auto state = static_cast<std::uint32_t>(partition.keys.size());
    partition.keys.push_back(key);
    partition.sums.resize(partition.sums.size() + static_cast<std::size_t>(columns_));
    partition.slot_keys[slot] = key;
    partition.slot_states[slot] = state + 1;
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
    for (std::int64_t i = 0; i < size; ++i) {
        if (i % STOP_CHECK_ROWS == 0 && stop_requested()) {
            return;
        }
        if (i + PROBE_AHEAD < size) {
            const std::uint64_t ahead = hash_of(keys[i + PROBE_AHEAD]);
            if (partition_of(ahead, partitions) == index) {
                __builtin_prefetch(&partition.slot_states[ahead & partition.mask]);
                __builtin_prefetch(&partition.slot_keys[ahead & partition.mask]);
            }
        }
        const std::int64_t key = keys[i];
        const std::uint64_t hash = hash_of(key);
        if (partition_of(hash, partitions) != index) {
            continue;
        }
        // The state first: finding it may add one, and so move every state.
        const std::size_t state = state_of(partition, key, hash);
        AbsoluteSum* sums = partition.sums.data() + state * column_count;
        for (std::size_t c = 0; c < column_count; ++c) {
            const ValueColumn& column = columns[c];
            if (column.missing != nullptr && column.missing[i] != 0) {
                continue;
            }
            const float value = column.type == ElementType::FLOAT64 ? value_at<double>(column.data, i)
                                                                    : value_at<float>(column.data, i);
            if (column.nan_is_missing && std::isnan(value)) {
                continue;
            }
            sums[c].add(value);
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
        bytes += partition.slot_keys.capacity() * sizeof(std::int64_t) +
                 partition.slot_states.capacity() * sizeof(std::uint32_t) +
                 partition.keys.capacity() * sizeof(std::int64_t) + partition.sums.capacity() * sizeof(AbsoluteSum);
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
        const AbsoluteSum* sums = partitions_[p].sums.data() + static_cast<std::size_t>(state) * column_count;
        for (std::size_t c = 0; c < column_count; ++c) {
            means[c * count + k] = sums[c].count() == 0 ? std::numeric_limits<float>::quiet_NaN() : sums[c].mean();
        }
    }
}
