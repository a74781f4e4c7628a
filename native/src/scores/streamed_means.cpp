/*
 * Gathers running sums and counts of value columns by key, batch after batch, and gives the keys
 * in order with their means. A key's hash alone picks its partition, and during a batch one worker
 * handles a partition's table and states, so no locks are taken. Rows pass a filter that keeps
 * those of the partition, then a pipeline that finds each key's state and adds the values. Batches
 * of rows and of exported states may follow one another in any order. Finishing only reads the
 * states, listing and exporting copies them out so that they can be merged again, and clearing
 * starts afresh.
 */
#include "scores/streamed_means.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "keys/key_hashing.h"
#include "keys/key_order.h"
#include "keys/key_visitors.h"
#include "utils/float_keys.h"
#include "utils/worker_batches.h"

namespace {

// Rows between two looks at whether to stop.
constexpr std::int64_t STOP_CHECK_ROWS = 1 << 16;
// The slot of a key is asked for this many rows before it is probed, and its state this many rows before its
// values are added.
constexpr std::size_t PROBE_AHEAD = 16;
// Rows hashed before those of the partition are picked out of them.
constexpr std::size_t BLOCK_ROWS = 256;
// Partitions at most: a row's partition is held in a byte.
constexpr int MAX_PARTITIONS = 256;
// A dictionary entry whose key lies in another partition, and a null entry.
constexpr std::uint32_t NO_STATE = std::numeric_limits<std::uint32_t>::max();
// Both markers sit at the top of the 32-bit range, 4294967295 and 4294967294, so a real state,
// counted up from 0, must stay below them.
constexpr std::uint32_t NULL_ENTRY = NO_STATE - 1;

// Doubles are narrowed to float before anything else looks at them, so the NaN test and the sum
// see the same float value.
template <typename Value>
float value_at(const void* data, std::int64_t i) {
    return static_cast<float>(static_cast<const Value*>(data)[i]);
}

// One partition's share of a batch, in three stages PROBE_AHEAD rows apart so that every miss is asked for ahead of
// its use: a prefetch of the key's slot; the probe that finds the key's state, and a prefetch of the state; the
// adding of the row's values. A row whose state is known skips the first two, and may overtake rows still in them.
template <typename Table>
class RowPipeline {
public:
    using Partition = typename StreamedMeans<Table>::Partition;
    using Pending = typename Table::Pending;

    // numbers, when given, gets each row's key number: its state times partitions, plus index.
    RowPipeline(Partition& partition, const ValueColumn* columns, std::size_t column_count, std::int64_t* numbers,
                int index, int partitions)
        : partition_(partition),
          columns_(columns),
          column_count_(column_count),
          numbers_(numbers),
          index_(index),
          partitions_(partitions) {}

    // The prefetch must come before the push: the push hands an older key to probe, while this one
    // waits for its slot to arrive.
    void push_key(const Pending& item) {
        partition_.table.prefetch(item.hash());
        unprobed_.push(item, [this](const Pending& unprobed) { probe(unprobed); });
    }
    // Also the entry point for dictionary rows, whose state is already known, so they never touch
    // the table here.
    void push_state(std::int64_t row, std::uint32_t state) {
        unadded_.push(Row{row, state}, [this](const Row& unadded) { add(unadded); });
    }

    int partitions() const { return partitions_; }

    // Probes and adds every row still on its way.
    void drain() {
        // The order matters: probing the waiting keys pushes their rows into the second stage, so
        // that stage can be emptied only afterwards. The other way round, those rows would be left
        // behind unadded.
        unprobed_.drain([this](const Pending& unprobed) { probe(unprobed); });
        unadded_.drain([this](const Row& unadded) { add(unadded); });
    }

    // The state of a key, a new one when the table had not seen it.
    __attribute__((always_inline)) static std::uint32_t state_of(Partition& partition, const Pending& item,
                                                                 std::size_t column_count) {
        // The table's codes start at 1 and states at 0, so the table's first key, code 1, has
        // state 0.
        const std::uint32_t code = partition.table.code_of(item);
        // States lie key by key, the columns of one key side by side: with 3 columns, state 2
        // takes elements 6 to 8. A new key lengthens the array, which may move it, so no pointer
        // or reference to a state may be kept across a call of this function.
        const std::size_t states = static_cast<std::size_t>(partition.table.size()) * column_count;
        if (partition.states.size() < states) {
            partition.states.resize(states);
        }
        return code - 1;
    }

private:
    // A row whose key's state is known.
    struct Row {
        std::int64_t row;
        std::uint32_t state;
    };

    void probe(const Pending& item) {
        const std::uint32_t state = state_of(partition_, item, column_count_);
        // With no value columns there are no states to fetch, and the address of the last byte
        // would fall before the array.
        if (column_count_ != 0) {
            const std::size_t first = static_cast<std::size_t>(state) * column_count_;
            __builtin_prefetch(partition_.states.data() + first);
            // The second prefetch asks for the last byte of the key's states, since they may run
            // over into another cache line than their first byte.
            __builtin_prefetch(reinterpret_cast<const char*>(partition_.states.data() + first + column_count_) - 1);
        }
        push_state(item.row, state);
    }

    void add(const Row& step) const {
        // Numbers interleave the partitions: with 4 partitions, state 3 of partition 1 gets 3 * 4
        // + 1 = 13, from which 13 % 4 gives the partition and 13 / 4 the state. A key keeps its
        // number in later batches, as its state does not change. Workers write to different rows,
        // because a row belongs to one partition.
        if (numbers_ != nullptr) {
            numbers_[step.row] = static_cast<std::int64_t>(step.state) * partitions_ + index_;
        }
        const std::size_t first = static_cast<std::size_t>(step.state) * column_count_;
        for (std::size_t c = 0; c < column_count_; ++c) {
            const ValueColumn& column = columns_[c];
            // The mask is looked at before the value is read. A skipped value leaves the count as
            // it was, so a key may end up with a state whose count is 0.
            if (column.missing != nullptr && column.missing[step.row] != 0) {
                continue;
            }
            // Anything but FLOAT64 is read as float32, which holds because add_rows refuses other
            // types before a pipeline is made.
            const float value = column.type == ElementType::FLOAT64 ? value_at<double>(column.data, step.row)
                                                                    : value_at<float>(column.data, step.row);
            // When NaN does not mean missing, it goes into the state like any other value.
            if (column.nan_is_missing && std::isnan(value)) {
                continue;
            }
            partition_.states[first + c].add(value);
        }
    }

    // Held by reference and indexed anew at each use, since the states may move whenever a probe
    // meets a new key.
    Partition& partition_;
    const ValueColumn* columns_;
    std::size_t column_count_;
    std::int64_t* numbers_;
    int index_;
    int partitions_;
    ProbePipeline<Pending, PROBE_AHEAD> unprobed_;
    ProbePipeline<Row, PROBE_AHEAD> unadded_;
};

// Hands on, through pass_on, the items pushed as kept, picked out block by block without a branch on each item,
// which a row's partition, taken from its key's hash, makes unpredictable.
template <typename Item, typename PassOn>
class BlockFilter {
public:
    explicit BlockFilter(const PassOn& pass_on) : pass_on_(pass_on) {}

    // By value: an item made just before stays in registers, where through a reference its two halves were stored
    // and read back as one, which stalls on every row.
    void push(Item item, bool kept) {
        // The item is written whether kept or not, and the position moves on only for a kept one.
        // Pushing A kept, B not, C kept writes B to slot 1, where C then replaces it. As kept_
        // never exceeds seen_, which is below BLOCK_ROWS here, the write stays inside the block.
        block_[kept_] = item;
        kept_ += static_cast<std::size_t>(kept);
        if (++seen_ == BLOCK_ROWS) {
            flush();
        }
    }
    // Must be called once more after the last push, because a block that is not full is otherwise
    // never passed on.
    void flush() {
        for (std::size_t k = 0; k < kept_; ++k) {
            pass_on_(block_[k]);
        }
        kept_ = 0;
        seen_ = 0;
    }

private:
    // Only a reference, so the callable must outlive the filter; the callers declare it as a local
    // just before.
    const PassOn& pass_on_;
    Item block_[BLOCK_ROWS];
    std::size_t kept_ = 0;
    std::size_t seen_ = 0;
};

// A byte-string key's row, hashed only once it is found to be the partition's.
struct BytesRow {
    std::int64_t row;
    // Points into the chunk's own bytes, without a copy, so the batch's keys must stay in place
    // until the row has left the filter and the pipeline.
    const std::uint8_t* bytes;
    std::uint32_t size;
};

}  // namespace

// The partition count is brought into 1 to 256, so 0 gives 1 and 1000 gives 256. It stays fixed
// from then on, since both a key's partition and its number depend on it.
template <typename Table>
StreamedMeans<Table>::StreamedMeans(int columns, int partitions)
    : columns_(columns), partitions_(static_cast<std::size_t>(std::clamp(partitions, 1, MAX_PARTITIONS))) {
    if (columns < 0) {
        throw std::invalid_argument("the value columns cannot be fewer than none");
    }
}

// Runs one pipeline for each partition, and each partition's worker walks all the rows, leaving it
// to visit_rows to push only its own. False means a stop was requested: part of the batch may then
// have been added and part not, so the sums no longer stand for whole batches.
template <typename Table>
template <typename VisitRows>
bool StreamedMeans<Table>::add_rows(std::int64_t size, const ValueColumn* columns, std::int64_t* numbers,
                                    const VisitRows& visit_rows) {
    // Checked before any worker starts, so that a refused batch leaves the states as they were.
    for (int c = 0; c < columns_; ++c) {
        if (columns[c].type != ElementType::FLOAT32 && columns[c].type != ElementType::FLOAT64) {
            throw std::invalid_argument("values must be float32 or float64");
        }
    }
    const int partitions = static_cast<int>(partitions_.size());
    const auto column_count = static_cast<std::size_t>(columns_);
    run_worker_batches(partitions, partitions, [&](int left_border, int right_border) {
        for (int p = left_border; p < right_border; ++p) {
            Partition& partition = partitions_[static_cast<std::size_t>(p)];
            RowPipeline<Table> pipeline(partition, columns, column_count, numbers, p, partitions);
            // The pipeline lives across these stretches: rows still waiting at the end of one are
            // pushed on by the next, and only the last needs the drain.
            for (std::int64_t begin = 0; begin < size; begin += STOP_CHECK_ROWS) {
                if (stop_requested()) {
                    return;
                }
                visit_rows(p, partition, begin, std::min(size, begin + STOP_CHECK_ROWS), pipeline);
            }
            pipeline.drain();
        }
    });
    return !stop_requested();
}

// Each partition's worker hashes all the keys and keeps its own, so a batch is hashed as many
// times as there are partitions, with no array of owners as byte strings use.
template <>
bool StreamedMeans<WordTable>::add(const std::int64_t* keys, std::int64_t size, const ValueColumn* columns,
                                   std::int64_t* numbers) {
    return add_rows(
        size, columns, numbers,
        [keys](int index, Partition&, std::int64_t begin, std::int64_t end, RowPipeline<WordTable>& pipeline) {
            const int partitions = pipeline.partitions();
            const auto pass_on = [&](const WordTable::Pending& item) { pipeline.push_key(item); };
            BlockFilter<WordTable::Pending, decltype(pass_on)> owned(pass_on);
            for (std::int64_t i = begin; i < end; ++i) {
                // The table holds the key as an unsigned word, which export_keys turns back with
                // signed_of_word.
                const WordTable::Pending item = WordTable::pending(i, signed_order_word(keys[i]));
                owned.push(item, partition_of(item.hash(), partitions) == index);
            }
            // The filter is made anew for each stretch of rows, so what it still holds must go to
            // the pipeline before it disappears.
            owned.flush();
        });
}

// Plain chunks and dictionary chunks may be mixed in one batch: a key found in both reaches the
// same partition and the same state, because its partition comes from the hash of its bytes either
// way.
template <>
bool StreamedMeans<BytesTable>::add(const KeyColumn& keys, const ValueColumn* columns, std::int64_t* numbers) {
    for (const KeyChunk& chunk : keys.chunks) {
        if (!holds_strings(chunk)) {
            throw std::invalid_argument("keys must be strings or binary, or a dictionary of them");
        }
    }
    const auto column_count = static_cast<std::size_t>(columns_);
    const int partitions = static_cast<int>(partitions_.size());
    const std::int64_t size = keys.length();
    // With several partitions, each row's key is hashed to its partition once, the rows shared out among the
    // threads, instead of by every partition's thread; each partition then hashes only its own rows again. The
    // rows of dictionaries need no such pass.
    std::uint8_t* owners = nullptr;
    // These workers share out rows, not partitions, and finish before the adding begins, which
    // reads the owners of all rows.
    if (partitions > 1) {
        row_partitions_.resize(static_cast<std::size_t>(size));
        owners = row_partitions_.data();
        run_worker_batches(partitions, partitions, [&](int left_border, int right_border) {
            // Neighbouring shares meet at the same border, so no row is left out or taken twice:
            // 10 rows over 4 shares give the borders 0, 2, 5, 7 and 10.
            visit_chunks(keys, size * left_border / partitions, size * right_border / partitions,
                         [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first_row) {
                             // The owners of these rows are left unset; the pass below does not
                             // read them, as it goes by the entries' states instead.
                             if (chunk.layout == KeyLayout::DICTIONARY) {
                                 return;
                             }
                             // Shifted so that a position in the chunk can index it: if position 5
                             // of the chunk is row 105, the shift is 100.
                             std::uint8_t* chunk_owners = owners + (first_row - from);
                             visit_bytes(
                                 chunk, from, to,
                                 [&](std::int64_t i, const std::uint8_t* bytes, std::uint32_t key_size) {
                                     chunk_owners[i] = static_cast<std::uint8_t>(
                                         partition_of(hash_bytes(bytes, key_size).hash, partitions));
                                 },
                                 [](std::int64_t) { refuse_null_key(); });
                         });
        });
    }
    // Without that pass (one partition), every row is the partition's.
    const auto visit_rows = [&](int index, Partition& partition, std::int64_t row_begin, std::int64_t row_end,
                                RowPipeline<BytesTable>& pipeline) {
        const auto pass_on = [&](const BytesRow& row) {
            pipeline.push_key(BytesTable::pending(row.row, row.bytes, row.size));
        };
        BlockFilter<BytesRow, decltype(pass_on)> owned(pass_on);
        // Fits a byte because there are at most 256 partitions, whose indexes end at 255.
        const auto owner = static_cast<std::uint8_t>(index);
        visit_chunks(
            keys, row_begin, row_end,
            [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first_row) {
                const std::int64_t row_shift = first_row - from;
                if (chunk.layout != KeyLayout::DICTIONARY) {
                    visit_bytes(
                        chunk, from, to,
                        [&](std::int64_t i, const std::uint8_t* bytes, std::uint32_t key_size) {
                            const std::int64_t row = row_shift + i;
                            owned.push(BytesRow{row, bytes, key_size}, owners == nullptr || owners[row] == owner);
                        },
                        [](std::int64_t) { refuse_null_key(); });
                    return;
                }
                // Rows of a dictionary take their entry's state, each entry of this partition looked up once, when the
                // chunk's first row is visited. The rows still to be picked out go first; a row whose state is known
                // may still overtake rows on their way to a probe, which changes no sum and no row's number.
                owned.flush();
                const KeyChunk& entries = *chunk.dictionary;
                // The entries' states are kept in the partition, not in this call, because a chunk
                // may go on over several stretches of rows. This relies on the stretches coming in
                // ascending order, so that the one holding the chunk's first row is met first.
                if (from == 0) {
                    partition.entry_states.assign(static_cast<std::size_t>(entries.length), NO_STATE);
                    visit_bytes(
                        entries, 0, entries.length,
                        [&](std::int64_t e, const std::uint8_t* bytes, std::uint32_t key_size) {
                            const BytesTable::Pending item = BytesTable::pending(e, bytes, key_size);
                            // An entry of another partition keeps NO_STATE, and its rows are
                            // passed over here, to be added by that partition's worker.
                            if (partition_of(item.hash(), partitions) == index) {
                                partition.entry_states[static_cast<std::size_t>(e)] =
                                    RowPipeline<BytesTable>::state_of(partition, item, column_count);
                            }
                        },
                        [&](std::int64_t e) { partition.entry_states[static_cast<std::size_t>(e)] = NULL_ENTRY; });
                }
                for (std::int64_t i = from; i < to; ++i) {
                    const std::int64_t entry = entry_of(chunk, i);
                    if (entry < 0) {
                        refuse_null_key();
                    }
                    const std::uint32_t state = partition.entry_states[static_cast<std::size_t>(entry)];
                    // A null entry is refused only when a row points to it; a dictionary may hold
                    // one that no row uses.
                    if (state == NULL_ENTRY) {
                        refuse_null_key();
                    }
                    if (state != NO_STATE) {
                        pipeline.push_state(row_shift + i, state);
                    }
                }
            });
        owned.flush();
    };
    return add_rows(size, columns, numbers, visit_rows);
}

// The partitions' counts can simply be added, since a key lies in one partition only.
template <typename Table>
std::int64_t StreamedMeans<Table>::key_count() const {
    std::int64_t count = 0;
    for (const Partition& partition : partitions_) {
        count += static_cast<std::int64_t>(partition.table.size());
    }
    return count;
}

// Counts the capacity of the arrays rather than their length, as that is the memory held.
template <typename Table>
std::size_t StreamedMeans<Table>::bytes() const {
    std::size_t bytes = 0;
    for (const Partition& partition : partitions_) {
        bytes += partition.table.bytes() + partition.states.capacity() * sizeof(ExactMeanState) +
                 partition.entry_states.capacity() * sizeof(std::uint32_t);
    }
    return bytes;
}

// Gives (partition, state) pairs in the keys' order, the form in which the functions below take
// their keys. The tables' codes start at 1, hence the subtraction.
template <typename Table>
std::vector<std::pair<std::uint32_t, std::uint32_t>> StreamedMeans<Table>::sorted_keys() const {
    std::vector<const Table*> tables;
    tables.reserve(partitions_.size());
    for (const Partition& partition : partitions_) {
        tables.push_back(&partition.table);
    }
    const std::vector<KeyPlace> order = ordered_keys(tables, static_cast<int>(partitions_.size()));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        keys[k] = {order[k].table, order[k].code - 1};
    }
    return keys;
}

// One more than the highest number that can occur, not the count of keys, as uneven partitions
// leave gaps. Two partitions of 3 and 1 keys use the numbers 0, 2, 4 and 1; the limit is 3 * 2 =
// 6, and 3 and 5 belong to no key.
template <typename Table>
std::int64_t StreamedMeans<Table>::number_limit() const {
    std::int64_t largest = 0;
    for (const Partition& partition : partitions_) {
        largest = std::max(largest, static_cast<std::int64_t>(partition.table.size()));
    }
    return largest * static_cast<std::int64_t>(partitions_.size());
}

// Needs room for as many keys as are listed. The table's words are indexed from 0, by state,
// unlike the byte strings' keys, which are asked for by code.
template <>
void StreamedMeans<WordTable>::export_keys(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& listed,
                                           std::int64_t* keys) const {
    for (std::size_t k = 0; k < listed.size(); ++k) {
        keys[k] = signed_of_word(partitions_[listed[k].first].table.words()[listed[k].second]);
    }
}

template <>
void StreamedMeans<BytesTable>::export_keys(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& listed,
                                            StoredKeys& keys) const {
    // There is one offset more than keys, the first 0: keys of 2, 0 and 1 bytes give 0, 2, 2, 3.
    // An empty list leaves the single 0.
    keys.offsets.assign(1, 0);
    keys.bytes.clear();
    for (const auto& [p, number] : listed) {
        const BytesTable& table = partitions_[p].table;
        const std::uint8_t* bytes = table.key_bytes(number + 1);
        keys.bytes.insert(keys.bytes.end(), bytes, bytes + table.key_size(number + 1));
        keys.offsets.push_back(static_cast<std::int64_t>(keys.bytes.size()));
    }
}

// Maps the numbers that add gave to rows onto positions in order; ranks needs number_limit()
// elements, and numbers without a key stay -1. With 2 partitions and the order (1, 0), (0, 0),
// ranks[1] becomes 0 and ranks[0] becomes 1.
template <typename Table>
void StreamedMeans<Table>::write_ranks(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& order,
                                       std::int64_t* ranks) const {
    if (ranks == nullptr) {
        return;
    }
    std::fill(ranks, ranks + number_limit(), std::int64_t{-1});
    const auto partitions = static_cast<std::int64_t>(partitions_.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        ranks[static_cast<std::int64_t>(order[k].second) * partitions + order[k].first] = static_cast<std::int64_t>(k);
    }
}

// Keys whose means are written this many positions after their states are asked for: the states lie in key number
// order, which the keys' order visits at random.
constexpr std::size_t STATE_PREFETCH_DISTANCE = 16;

template <typename Table>
void StreamedMeans<Table>::write_means(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& order,
                                       float* means) const {
    const std::size_t count = order.size();
    const auto column_count = static_cast<std::size_t>(columns_);
    if (column_count == 0 || count == 0) {
        return;
    }
    const auto state_of = [&](std::size_t k, std::size_t c) -> const ExactMeanState& {
        const Partition& partition = partitions_[order[k].first];
        return partition.states[static_cast<std::size_t>(order[k].second) * column_count + c];
    };
    const int shares = threads_for_items(static_cast<std::int64_t>(count), static_cast<int>(partitions_.size()),
                                         std::int64_t{1} << 16);
    // Each position k writes its own elements, one per column, so the shares do not meet.
    run_worker_batches(static_cast<int>(count), shares, [&](int begin, int end) {
        for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
            // Stops short at the share's end, which also keeps the index within order.
            if (k + STATE_PREFETCH_DISTANCE < static_cast<std::size_t>(end)) {
                __builtin_prefetch(&state_of(k + STATE_PREFETCH_DISTANCE, 0));
            }
            for (std::size_t c = 0; c < column_count; ++c) {
                const ExactMeanState& state = state_of(k, c);
                // A key whose values were all missing has no mean, and gets NaN without its state
                // being asked for one.
                means[c * count + k] = state.count == 0 ? std::numeric_limits<float>::quiet_NaN() : state.mean();
            }
        }
    });
}

// One order serves all three outputs, so position k means the same key in keys, in means and as a
// rank. Nothing is changed, so more rows can be added afterwards and the results taken again.
template <>
void StreamedMeans<WordTable>::finish(std::int64_t* keys, float* means, std::int64_t* ranks) const {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> order = sorted_keys();
    export_keys(order, keys);
    write_means(order, means);
    write_ranks(order, ranks);
}

template <>
void StreamedMeans<BytesTable>::finish(StoredKeys& keys, float* means, std::int64_t* ranks) const {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> order = sorted_keys();
    export_keys(order, keys);
    write_means(order, means);
    write_ranks(order, ranks);
}

// Splits the keys into parts by hash alone, whatever partition holds them, so for the same parts
// and salt a key falls into the same part from any instance. Parts may come out empty.
template <typename Table>
std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> StreamedMeans<Table>::spill_partitions(
    int parts, std::uint64_t salt) const {
    if (parts < 1) {
        throw std::invalid_argument("a spill needs one partition at least");
    }
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> listed(static_cast<std::size_t>(parts));
    const std::uint64_t salt_word = hash_word(salt + 1);
    for (std::size_t p = 0; p < partitions_.size(); ++p) {
        const Table& table = partitions_[p].table;
        for (std::uint32_t code = 1; code <= table.size(); ++code) {
            std::uint64_t hash = 0;
            if constexpr (std::is_same_v<Table, WordTable>) {
                hash = hash_word(table.words()[code - 1]);
            } else {
                hash = hash_bytes(table.key_bytes(code), table.key_size(code)).hash;
            }
            // The hash is mixed with the salt and hashed again, so the part does not simply follow
            // the partition, which comes from the unmixed hash, and another salt spreads the same
            // keys differently.
            const int part = partition_of(hash_word(hash ^ salt_word), parts);
            listed[static_cast<std::size_t>(part)].emplace_back(static_cast<std::uint32_t>(p), code - 1);
        }
    }
    return listed;
}

// Writes column after column, in the order listed: with 5 keys, key 2 of column 1 goes to place 1
// * 5 + 2 = 7. Each sum takes its full LIMBS words, whatever width states gives, so words needs
// room for LIMBS times keys times columns.
template <typename Table>
void StreamedMeans<Table>::export_states(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& listed,
                                         const MeanStateArrays& states) const {
    const std::size_t count = listed.size();
    const auto column_count = static_cast<std::size_t>(columns_);
    for (std::size_t k = 0; k < count; ++k) {
        const Partition& partition = partitions_[listed[k].first];
        for (std::size_t c = 0; c < column_count; ++c) {
            const ExactMeanState& state =
                partition.states[static_cast<std::size_t>(listed[k].second) * column_count + c];
            const std::size_t at = c * count + k;
            std::copy(state.sum.words(), state.sum.words() + ExactAbsoluteSum::LIMBS,
                      states.words + at * ExactAbsoluteSum::LIMBS);
            states.specials[at] = state.sum.special();
            states.counts[at] = state.count;
        }
    }
}

// Adds whole states instead of values, to a key's existing state or to a new empty one, so a key
// may occur several times or be known already. As in add_rows, false means that some of the states
// may not have been merged.
template <typename Table>
template <typename KeyOf>
bool StreamedMeans<Table>::merge_rows(std::int64_t size, const MeanStateArrays& states, const KeyOf& key_of) {
    const int partitions = static_cast<int>(partitions_.size());
    const auto column_count = static_cast<std::size_t>(columns_);
    run_worker_batches(partitions, partitions, [&](int left_border, int right_border) {
        for (int p = left_border; p < right_border; ++p) {
            Partition& partition = partitions_[static_cast<std::size_t>(p)];
            for (std::int64_t i = 0; i < size; ++i) {
                if (i % STOP_CHECK_ROWS == 0 && stop_requested()) {
                    return;
                }
                const typename Table::Pending item = key_of(i);
                if (partition_of(item.hash(), partitions) != p) {
                    continue;
                }
                // The state is found first and referred to only afterwards, since finding it may
                // lengthen the array and move it.
                const std::size_t first =
                    static_cast<std::size_t>(RowPipeline<Table>::state_of(partition, item, column_count)) *
                    column_count;
                for (std::size_t c = 0; c < column_count; ++c) {
                    const std::int64_t at = static_cast<std::int64_t>(c) * size + i;
                    ExactMeanState& state = partition.states[first + c];
                    // The given sums may hold only a range of the words, width of them from
                    // first_word on, so the place is scaled by width here and not by LIMBS.
                    state.sum.merge(ExactAbsoluteSum::from_words(states.words + at * states.width, states.first_word,
                                                                 states.width, states.specials[at]));
                    state.count += states.counts[at];
                }
            }
        }
    });
    return !stop_requested();
}

template <>
bool StreamedMeans<WordTable>::add_states(const std::int64_t* keys, std::int64_t size, const MeanStateArrays& states) {
    return merge_rows(size, states,
                      [keys](std::int64_t i) { return WordTable::pending(i, signed_order_word(keys[i])); });
}

// Key i is the bytes from offsets[i] up to offsets[i + 1], so offsets needs size + 1 elements, as
// export_keys writes them.
template <>
bool StreamedMeans<BytesTable>::add_states(const std::int64_t* offsets, const std::uint8_t* bytes, std::int64_t size,
                                           const MeanStateArrays& states) {
    return merge_rows(size, states, [offsets, bytes](std::int64_t i) {
        return BytesTable::pending(i, bytes + offsets[i], static_cast<std::uint32_t>(offsets[i + 1] - offsets[i]));
    });
}

// Puts new objects in place of the old ones, so that their memory is given up along with the keys.
// The numbers of partitions and columns stay; key numbers given before no longer hold, as states
// count from 0 again.
template <typename Table>
void StreamedMeans<Table>::clear() {
    for (Partition& partition : partitions_) {
        partition = Partition{};
    }
    row_partitions_ = LargeVector<std::uint8_t>();
}

// The members are defined in this source file, so other files can link only against the tables
// instantiated here; a further kind of table needs its own line, and its own add, export_keys,
// finish and add_states.
template class StreamedMeans<WordTable>;
template class StreamedMeans<BytesTable>;
