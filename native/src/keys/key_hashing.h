#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "keys/key_columns.h"
#include "keys/key_tables.h"
#include "keys/key_visitors.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"

// Keys hashed on every thread into a table of its own for its share of the rows, each row handed on with its
// thread's code for its key as it is numbered; the tables are then merged into one numbering of the distinct keys
// in ascending order. A thread whose table outgrows its cache stops probing it and parks each of its further rows
// in a partition by its key's hash instead; each partition is then numbered by a table of its own on one thread,
// so that those tables hold disjoint keys, each about a partition's share of them.

// Below this many rows a thread, keys are hashed on fewer threads: a thread costs more to start than it saves.
inline constexpr std::int64_t KEY_ROWS_PER_THREAD = 1 << 16;

// A table of at most this many bytes stays in a core's own cache.
inline constexpr std::size_t CACHED_TABLE_BYTES = std::size_t{1} << 18;

// The threads that hash rows keys: share s covers rows [s * rows / shares ...), as run_worker_batches cuts them.
inline int key_shares(std::int64_t rows, int threads) {
    return threads_for_items(rows, threads, KEY_ROWS_PER_THREAD);
}

// The partition, of partitions, of a key by its hash's low 32 bits (a table places a key by its high bits), scaled
// by a multiply rather than a division.
inline int partition_of(std::uint64_t hash, int partitions) {
    return static_cast<int>(((hash & std::uint64_t{0xffffffff}) * static_cast<std::uint64_t>(partitions)) >> 32);
}

// Partitions of the rows that a thread parks once its table is full, by partition_of.
inline constexpr std::uint64_t KEY_PARTITIONS = 64;

// Keys a thread's own table numbers, at most, before the thread parks its further rows: a table of this many
// stays in its core's cache.
inline constexpr std::uint32_t MOST_SHARE_KEYS = 4096;

// On fewer key shares than this (key_shares), no thread parks its rows: a table a thread costs little to merge
// then, and parking its rows costs more than the probes it saves. Means fused with hashing, 10M rows: on 2 threads,
// 100k 12-byte keys took 220 ms by codes and 375 ms parked; on 4, 169 against 207 ms, but 715 against 573 ms for
// 625k 16-byte keys; on 8, 218 against 187 ms, and 852 against 477 ms.
inline constexpr int LEAST_PARKING_SHARES = 4;

// Rows a share parks in a round, about: the partitions are emptied after each round and filled again in the next,
// so that their memory is not cleared and mapped anew for every row. A share that parks nothing takes all its rows
// in the first round.
inline constexpr std::int64_t KEY_ROUND_ROWS_PER_SHARE = std::int64_t{1} << 18;

// Rows a share stages for each partition before it moves them on.
inline constexpr std::size_t STAGED_ROWS = 8;

// How the tables' codes map to the merged numbering: tables 0 ... shares - 1 are the shares', and when some share
// parked rows, the next KEY_PARTITIONS are the partitions'.
struct HashedKeys {
    // maps[table][code]: the rank (from 1) in ascending key order of the key that table numbered code; 0 stays 0
    // (a null key).
    std::vector<std::vector<std::uint32_t>> maps;
    std::uint32_t distinct = 0;
    bool has_null = false;
};

// Merges the tables (taking the first one's keys over) into one numbering of their keys in ascending order, as
// HashedKeys::maps gives it; many keys are merged by ranges of keys on up to threads threads.
template <typename Table>
std::vector<std::vector<std::uint32_t>> merged_ranks(std::vector<Table>& tables, std::uint32_t& distinct, int threads);

// What hash_rows hands on with a row when its caller reads nothing of the row as it is hashed.
struct NoPayload {};

// A parked row: its key and its payload, if it has one.
template <typename Parked, typename Payload>
struct ParkedRow {
    Parked key;
    Payload payload;
    static ParkedRow of(const Parked& key, const Payload& payload) { return {key, payload}; }
};

template <typename Parked>
struct ParkedRow<Parked, NoPayload> {
    Parked key;
    static constexpr NoPayload payload{};
    static ParkedRow of(const Parked& key, NoPayload /*payload*/) { return {key}; }
};

// Keys a share's table numbers before it parks its further rows, where a sample of the rows shows the keys to be
// few: past about a core's share of the last cache level. Parking pays only where the keys are many; where they
// are few, not parking at all does. 10M rows on 8 threads, means: 100k 12-byte keys took 79 ms parked past
// MOST_SHARE_KEYS keys, 88 past 2^15, 101 past 2^16 and 66 past 2^17 (so never); 1M 16-byte keys 159, 185, 219 and
// 241 ms. Numbering the keys for the other scores: 1M keys 214 ms parked early, 247 past 2^17.
inline constexpr std::uint32_t MOST_UNPARKED_SHARE_KEYS = std::uint32_t{1} << 17;
// Rows sampled to tell many keys from few: blocks spread over the column, which in any order but a sorted one are a
// fair sample of its keys.
inline constexpr std::int64_t SAMPLED_KEY_BLOCKS = 64;
inline constexpr std::int64_t SAMPLED_KEY_BLOCK_ROWS = 1024;
// Keys are many where more than this share of the sampled keys differ: 100k keys drawn at random give about 73% of
// 65 536 rows, 1M keys 97%.
inline constexpr double MANY_KEYS_SHARE = 0.9;

// The bound on a share's own keys (hash_rows' most_share_keys) for keys of column hashed on threads threads, as
// Table numbers them through visit_keys: none parks on fewer than LEAST_PARKING_SHARES shares; on more, a share parks
// past MOST_SHARE_KEYS keys where a sample of the rows shows many distinct keys, else past MOST_UNPARKED_SHARE_KEYS.
template <typename Table, typename VisitKeys>
std::uint32_t parking_bound(const KeyColumn& column, int threads, const VisitKeys& visit_keys) {
    const std::int64_t rows = column.length();
    if (key_shares(rows, threads) < LEAST_PARKING_SHARES) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    Table sample;
    std::int64_t sampled = 0;
    for (std::int64_t block = 0; block < SAMPLED_KEY_BLOCKS; ++block) {
        const std::int64_t begin = rows * block / SAMPLED_KEY_BLOCKS;
        const std::int64_t end = std::min(rows, begin + SAMPLED_KEY_BLOCK_ROWS);
        visit_chunks(column, begin, end, [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t) {
            visit_keys(
                chunk, from, to,
                [&](std::int64_t i, auto... key) {
                    sample.code_of(Table::pending(i, key...));
                    ++sampled;
                },
                [](std::int64_t) {});
        });
    }
    const bool many = static_cast<double>(sample.size()) > MANY_KEYS_SHARE * static_cast<double>(sampled);
    return many ? MOST_SHARE_KEYS : MOST_UNPARKED_SHARE_KEYS;
}

// Hashes the keys of column (below 2^31 rows) on key_shares(rows, threads) threads, visit_keys(chunk, from, to,
// visit, visit_null) reading them as Table takes them, and numbers them in tables as HashedKeys tells. Each row's
// payload_of(row) is taken on its share's thread as the row is hashed. Calls on_row(table, row, code, payload) for
// every row, on the thread that owns the table, code 0 for a null key (always in its share's table). A share's
// table takes its rows in row order (but a null row may come before the rows just ahead of it); a partition's
// table takes rows of every share, in rounds, in no order. A share parks rows only past parking_bound's keys.
template <typename Table, typename VisitKeys, typename PayloadOf, typename OnRow>
HashedKeys hash_rows(const KeyColumn& column, int threads, const VisitKeys& visit_keys, const PayloadOf& payload_of,
                     const OnRow& on_row) {
    using Payload = decltype(payload_of(std::int64_t{0}));
    const std::uint32_t most_share_keys = parking_bound<Table>(column, threads, visit_keys);
    using Parked = ParkedRow<typename Table::Parked, Payload>;
    const std::int64_t rows = column.length();
    const int shares = key_shares(rows, threads);
    std::vector<Table> tables(static_cast<std::size_t>(shares));
    std::vector<std::uint8_t> nulls(static_cast<std::size_t>(shares), 0);
    // parked[share][partition]: the rows the share parked in this round, in row order.
    std::vector<std::vector<std::vector<Parked>>> parked(static_cast<std::size_t>(shares));
    // Each share hashes its rows [share_begin, share_end) as run_worker_batches cuts them; resumes[share] is where
    // it goes on in the next round.
    const std::int64_t batch_rows = std::max<std::int64_t>(1, rows / shares);
    const auto share_end = [&](int share) { return share == shares - 1 ? rows : (share + 1) * batch_rows; };
    std::vector<std::int64_t> resumes(static_cast<std::size_t>(shares));
    for (int share = 0; share < shares; ++share) {
        resumes[static_cast<std::size_t>(share)] = std::min(rows, share * batch_rows);
    }
    // Hashes the share's rows from begin on, up to end or until it has parked a round's rows; returns where it
    // stopped.
    const auto hash_share = [&](int share, std::int64_t begin, std::int64_t end) -> std::int64_t {
        Table& table = tables[static_cast<std::size_t>(share)];
        std::vector<std::vector<Parked>>& partitions = parked[static_cast<std::size_t>(share)];
        // A few rows a partition staged in cache and moved on together: rows written one by one to as many
        // places as there are partitions would each wait for their cache line.
        std::vector<Parked> staging;
        std::vector<std::uint32_t> staged_counts;
        bool null = false;
        // Steps of at most most_share_keys rows while the table is the share's, so that it outgrows its bound by
        // no more than a step.
        const auto step_size = [&] {
            return static_cast<std::int64_t>(
                partitions.empty() ? std::min<std::size_t>(STOP_CHECK_ITEMS, most_share_keys) : STOP_CHECK_ITEMS);
        };
        std::int64_t parked_rows = 0;
        std::int64_t step = begin;
        for (; step < end && parked_rows < KEY_ROUND_ROWS_PER_SHARE; step += step_size()) {
            if (stop_requested()) {
                return end;
            }
            if (partitions.empty() && table.size() > most_share_keys) {
                partitions.resize(KEY_PARTITIONS);
                for (std::vector<Parked>& partition : partitions) {
                    partition.reserve(static_cast<std::size_t>(KEY_ROUND_ROWS_PER_SHARE / KEY_PARTITIONS * 5 / 4));
                }
            }
            if (!partitions.empty() && staging.empty()) {
                staging.resize(KEY_PARTITIONS * STAGED_ROWS);
                staged_counts.assign(KEY_PARTITIONS, 0);
            }
            const std::int64_t step_end = std::min(end, step + step_size());
            parked_rows += partitions.empty() ? 0 : step_end - step;
            visit_chunks(column, step, step_end,
                         [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first_row) {
                             const std::int64_t shift = first_row - from;
                             const auto visit_null = [&](std::int64_t i) {
                                 on_row(share, i + shift, std::uint32_t{0}, payload_of(i + shift));
                                 null = true;
                             };
                             if (!partitions.empty()) {
                                 visit_keys(
                                     chunk, from, to,
                                     [&](std::int64_t i, auto... key) {
                                         const typename Table::Pending item = Table::pending(i, key...);
                                         const auto partition = static_cast<std::size_t>(
                                             partition_of(item.hash(), static_cast<int>(KEY_PARTITIONS)));
                                         Parked* staged = staging.data() + partition * STAGED_ROWS;
                                         staged[staged_counts[partition]++] =
                                             Parked::of(Table::park(item, i + shift), payload_of(i + shift));
                                         if (staged_counts[partition] == STAGED_ROWS) {
                                             partitions[partition].insert(partitions[partition].end(), staged,
                                                                          staged + STAGED_ROWS);
                                             staged_counts[partition] = 0;
                                         }
                                     },
                                     visit_null);
                                 return;
                             }
                             const auto probe = [&](const typename Table::Pending& item) {
                                 on_row(share, item.row + shift, table.code_of(item), payload_of(item.row + shift));
                             };
                             if (table.bytes() <= CACHED_TABLE_BYTES) {
                                 // A table in cache is probed at once: a probe would not wait for memory.
                                 visit_keys(
                                     chunk, from, to,
                                     [&](std::int64_t i, auto... key) { probe(Table::pending(i, key...)); },
                                     visit_null);
                                 return;
                             }
                             ProbePipeline<typename Table::Pending> pipeline;
                             visit_keys(
                                 chunk, from, to,
                                 [&](std::int64_t i, auto... key) {
                                     const typename Table::Pending item = Table::pending(i, key...);
                                     table.prefetch(item.hash());
                                     pipeline.push(item, probe);
                                 },
                                 visit_null);
                             pipeline.drain(probe);
                         });
        }
        for (std::size_t partition = 0; partition < staged_counts.size(); ++partition) {
            const Parked* staged = staging.data() + partition * STAGED_ROWS;
            partitions[partition].insert(partitions[partition].end(), staged, staged + staged_counts[partition]);
        }
        nulls[static_cast<std::size_t>(share)] |= null ? 1 : 0;
        return std::min(step, end);
    };
    // A partition's parked rows, share after share, numbered by the partition's own table.
    const auto number_partition = [&](std::size_t partition) {
        const int owner = shares + static_cast<int>(partition);
        Table& table = tables[static_cast<std::size_t>(owner)];
        const auto probe = [&](const Parked& item) {
            on_row(owner, std::int64_t{item.key.row}, table.code_of(item.key), item.payload);
        };
        for (std::vector<std::vector<Parked>>& share : parked) {
            if (share.empty() || stop_requested()) {
                continue;
            }
            ProbePipeline<Parked> pipeline;
            for (const Parked& item : share[partition]) {
                if (table.bytes() <= CACHED_TABLE_BYTES) {
                    probe(item);
                    continue;
                }
                table.prefetch(item.key.hash());
                pipeline.push(item, probe);
            }
            pipeline.drain(probe);
            share[partition].clear();
        }
    };
    // Rounds until every share is done: each share's rows up to a round's of them parked, then the partitions'.
    const auto share_done = [&](int share) { return resumes[static_cast<std::size_t>(share)] >= share_end(share); };
    const auto all_done = [&] {
        for (int share = 0; share < shares; ++share) {
            if (!share_done(share)) {
                return false;
            }
        }
        return true;
    };
    while (!all_done()) {
        run_worker_batches(shares, shares, [&](int left, int right) {
            for (int share = left; share < right; ++share) {
                if (!share_done(share)) {
                    std::int64_t& resume = resumes[static_cast<std::size_t>(share)];
                    resume = hash_share(share, resume, share_end(share));
                }
            }
        });
        if (std::all_of(parked.begin(), parked.end(), [](const auto& share) { return share.empty(); })) {
            continue;
        }
        tables.resize(static_cast<std::size_t>(shares) + KEY_PARTITIONS);
        run_worker_batches(static_cast<int>(KEY_PARTITIONS), threads, [&](int left, int right) {
            for (auto partition = static_cast<std::size_t>(left); partition < static_cast<std::size_t>(right);
                 ++partition) {
                number_partition(partition);
            }
        });
    }
    parked = {};
    HashedKeys hashed;
    hashed.has_null = std::find(nulls.begin(), nulls.end(), 1) != nulls.end();
    hashed.maps = merged_ranks(tables, hashed.distinct, threads);
    return hashed;
}

// hash_rows for keys of strings, binary, fixed-size binary and 16-byte integers (not dictionaries).
template <typename PayloadOf, typename OnRow>
HashedKeys hash_byte_keys(const KeyColumn& column, int threads, const PayloadOf& payload_of, const OnRow& on_row) {
    return hash_rows<BytesTable>(
        column, threads, [](const auto&... arguments) { visit_bytes(arguments...); }, payload_of, on_row);
}
