#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keys/key_columns.h"
#include "keys/key_tables.h"
#include "scores/columns.h"
#include "scores/exact_mean.h"
#include "scores/mean_states.h"
#include "utils/large_buffer.h"

// Keys as the finish of byte-string means gives them: key k is bytes[offsets[k] .. offsets[k + 1]).
struct StoredKeys {
    std::vector<std::int64_t> offsets;
    std::vector<std::uint8_t> bytes;
};

// The mean of the absolute values of each key's values, over rows given batch after batch: each key keeps the exact
// sum of its magnitudes for every value column, so that the means have the bits of any other path over the same
// values, whatever the batches and the order of the rows. The keys are split by hash into
// partitions, each filled by a thread of its own; a key lies in one partition whatever the batch, and its state is
// its number in the partition's table. Table is WordTable for int64 keys and BytesTable for byte strings. With no
// value column, it only numbers the keys, for the whole input.
template <typename Table>
class StreamedMeans {
public:
    StreamedMeans(int columns, int partitions);

    // Adds the rows of a batch: the key of row i and the value of each column at i (a missing one is skipped);
    // numbers, when given, gets each row's key number, which stays the key's for every batch. Returns false when a
    // stop was asked for, with some of the rows added: the means are then of no use.
    // WordTable: keys[i] for i in [0, size).
    bool add(const std::int64_t* keys, std::int64_t size, const ValueColumn* columns, std::int64_t* numbers = nullptr);
    // BytesTable: strings or binary in any Arrow layout, or a dictionary of them (whose entries are looked up once
    // a batch), none null; throws std::invalid_argument for a null key or any other layout.
    bool add(const KeyColumn& keys, const ValueColumn* columns, std::int64_t* numbers = nullptr);

    std::int64_t key_count() const;
    // One past the largest key number: numbers are dense within each partition, not across them.
    std::int64_t number_limit() const;
    // Memory the tables and states take.
    std::size_t bytes() const;
    // Every key, ascending (byte strings bytewise, a prefix first), to keys; the mean of column c of the key at
    // position k to means[c * key_count() + k], NaN for a key none of whose values in that column was present.
    // ranks, when given, gets at n the position of the key numbered n, or -1 for a number no key has, for n in
    // [0, number_limit()).
    void finish(std::int64_t* keys, float* means, std::int64_t* ranks = nullptr) const;  // WordTable
    void finish(StoredKeys& keys, float* means, std::int64_t* ranks = nullptr) const;    // BytesTable

    // The keys, a list of (partition, key number), that lie in each of parts spill partitions. A key's spill
    // partition comes from its hash mixed with salt, apart from the partition a thread fills, so that one spill
    // partition's keys still spread over every thread; another salt splits a spill partition again.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> spill_partitions(int parts,
                                                                                       std::uint64_t salt) const;
    // The keys listed, in that order (WordTable: as int64 keys; BytesTable: key k is bytes[offsets[k] ..
    // offsets[k + 1])), and their states: those of column c at c * keys + k, words at the full width.
    void export_keys(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& listed,
                     std::int64_t* keys) const;  // WordTable
    void export_keys(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& listed,
                     StoredKeys& keys) const;  // BytesTable
    void export_states(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& listed,
                       const MeanStateArrays& states) const;
    // Merges size exported states (of column c and key k at c * size + k) into those of their keys, as though the
    // values behind them had been added. Returns false when a stop was asked for, with some merged.
    bool add_states(const std::int64_t* keys, std::int64_t size, const MeanStateArrays& states);  // WordTable
    bool add_states(const std::int64_t* offsets, const std::uint8_t* bytes, std::int64_t size,
                    const MeanStateArrays& states);  // BytesTable
    // Forgets every key and state, their memory given back.
    void clear();

    struct Partition {
        Table table;
        // Key number k's state for column c is number k * columns + c, at states[number].
        LargeVector<ExactMeanState> states;
        // The states of a dictionary's entries in this partition (others: NO_STATE), kept from batch to batch.
        std::vector<std::uint32_t> entry_states;
    };

private:
    // Adds the rows that visit_rows(partition, its state, begin, end, pipeline) hands to the partition's pipeline
    // for rows [begin, end): those of the partition's keys only, as a Pending or as a row whose state is known.
    template <typename VisitRows>
    bool add_rows(std::int64_t size, const ValueColumn* columns, std::int64_t* numbers, const VisitRows& visit_rows);
    // (partition, key number) of every key, in key order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted_keys() const;
    void write_means(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& order, float* means) const;
    // Merges the states of the rows that key_of(row) gives as a Table::Pending, each into its partition's table.
    template <typename KeyOf>
    bool merge_rows(std::int64_t size, const MeanStateArrays& states, const KeyOf& key_of);
    void write_ranks(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& order, std::int64_t* ranks) const;

    int columns_;
    std::vector<Partition> partitions_;
    // The partition of each row of the batch being added, reused from batch to batch.
    LargeVector<std::uint8_t> row_partitions_;
};

using IntegerMeans = StreamedMeans<WordTable>;
using BytesMeans = StreamedMeans<BytesTable>;
