#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "keys/key_columns.h"
#include "keys/key_tables.h"
#include "keys/key_visitors.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"

// Keys hashed on every thread into a table of its own for its share of the rows, each row handed on with its
// thread's code for its key as it is numbered; the tables are then merged into one numbering of the distinct keys
// in ascending order.

// Below this many rows a thread, keys are hashed on fewer threads: a thread costs more to start than it saves.
inline constexpr std::int64_t KEY_ROWS_PER_THREAD = 1 << 16;

// A table of at most this many bytes stays in a core's own cache.
inline constexpr std::size_t CACHED_TABLE_BYTES = std::size_t{1} << 18;

// The threads that hash rows keys: share s covers rows [s * rows / shares ...), as run_worker_batches cuts them.
inline int key_shares(std::int64_t rows, int threads) {
    return threads_for_items(rows, threads, KEY_ROWS_PER_THREAD);
}

// How the shares' codes map to the merged numbering.
struct HashedKeys {
    // maps[share][code]: the rank (from 1) in ascending key order of the key that share's table numbered code; 0
    // stays 0 (a null key).
    std::vector<std::vector<std::uint32_t>> maps;
    std::uint32_t distinct = 0;
    bool has_null = false;
};

// Merges the shares' tables (taking the first one's keys over) into one numbering of their keys in ascending
// order, as HashedKeys::maps gives it; many keys are merged by ranges of keys on up to threads threads.
template <typename Table>
std::vector<std::vector<std::uint32_t>> merged_ranks(std::vector<Table>& tables, std::uint32_t& distinct, int threads);

// Hashes the keys of column (below 2^31 rows) on key_shares(rows, threads) threads, visit_keys(chunk, from, to,
// visit, visit_null) reading them as Table takes them. Calls on_row(share, row, code) on the share's thread for
// every row, code 0 for a null key: a code's rows come in row order, but a null row may come before the rows just
// ahead of it.
template <typename Table, typename VisitKeys, typename OnRow>
HashedKeys hash_rows(const KeyColumn& column, int threads, const VisitKeys& visit_keys, const OnRow& on_row) {
    const std::int64_t rows = column.length();
    const int shares = key_shares(rows, threads);
    std::vector<Table> tables(static_cast<std::size_t>(shares));
    std::vector<std::uint8_t> nulls(static_cast<std::size_t>(shares), 0);
    const int batch_size = std::max(1, static_cast<int>(rows / shares));
    run_worker_batches(static_cast<int>(rows), shares, [&](int begin, int end) {
        const int share = begin / batch_size;
        Table& table = tables[static_cast<std::size_t>(share)];
        bool null = false;
        for (int step = begin; step < end; step += static_cast<int>(STOP_CHECK_ITEMS)) {
            if (stop_requested()) {
                return;
            }
            const int step_end = std::min(end, step + static_cast<int>(STOP_CHECK_ITEMS));
            visit_chunks(column, step, step_end,
                         [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first_row) {
                             const std::int64_t shift = first_row - from;
                             const auto probe = [&](const typename Table::Pending& item) {
                                 on_row(share, item.row + shift, table.code_of(item));
                             };
                             const auto visit_null = [&](std::int64_t i) {
                                 on_row(share, i + shift, std::uint32_t{0});
                                 null = true;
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
        nulls[static_cast<std::size_t>(share)] = null ? 1 : 0;
    });
    HashedKeys hashed;
    hashed.has_null = std::find(nulls.begin(), nulls.end(), 1) != nulls.end();
    hashed.maps = merged_ranks(tables, hashed.distinct, threads);
    return hashed;
}

// hash_rows for keys of strings, binary, fixed-size binary and 16-byte integers (not dictionaries).
template <typename OnRow>
HashedKeys hash_byte_keys(const KeyColumn& column, int threads, const OnRow& on_row) {
    return hash_rows<BytesTable>(
        column, threads, [](const auto&... arguments) { visit_bytes(arguments...); }, on_row);
}
