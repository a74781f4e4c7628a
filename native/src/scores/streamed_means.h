#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scores/absolute_sum.h"
#include "scores/columns.h"
#include "utils/large_buffer.h"

// The mean of the absolute values of each key's values, over rows given batch after batch: each key keeps the
// state the sorted path builds over its run (AbsoluteSum, for every value column), filled in the order of the rows,
// so that the means have the bits of grouping every row stably by key first. The keys are split by hash into
// partitions, each filled by a thread of its own; a key lies in one partition whatever the batch.
class StreamedMeans {
public:
    StreamedMeans(int columns, int partitions);

    // Adds the rows [0, size) of a batch: keys[i] and the value of each column at i (a missing one is skipped).
    // Returns false when a stop was asked for, with some of the rows added: the means are then of no use.
    bool add(const std::int64_t* keys, std::int64_t size, const ValueColumn* columns);

    std::int64_t key_count() const;
    // Memory the tables and states take.
    std::size_t bytes() const;
    // Every key, ascending, to keys; the mean of column c of the key at position k to means[c * key_count() + k],
    // NaN for a key none of whose values in that column was present.
    void finish(std::int64_t* keys, float* means) const;

private:
    // Open addressing: a slot holds a key and the number of its state plus one (0 for an empty slot).
    struct Slot {
        std::int64_t key;
        std::uint32_t state;
    };
    // Key k's state for column c is number k * columns + c: its AbsoluteSum lanes, a cache line's worth, at
    // lanes[8 * number], and its count at counts[number].
    struct Partition {
        LargeVector<Slot> slots;
        std::size_t mask = 0;
        std::vector<std::int64_t> keys;
        LargeVector<double> lanes;
        LargeVector<std::int64_t> counts;
        // A batch's rows of this partition and their hashes, kept from batch to batch so that their memory is
        // cleared and mapped once.
        LargeVector<std::int64_t> rows;
        LargeVector<std::uint64_t> hashes;
    };

    static void grow(Partition& partition);
    std::uint32_t state_of(Partition& partition, std::int64_t key, std::uint64_t hash) const;
    void add_partition(Partition& partition, int index, const std::int64_t* keys, std::int64_t size,
                       const ValueColumn* columns) const;

    int columns_;
    std::vector<Partition> partitions_;
};
