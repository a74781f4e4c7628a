#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keys/key_tables.h"
#include "utils/worker_batches.h"

// The order of the distinct keys that tables numbered: int64 words by their order word, byte strings bytewise with
// a prefix first.

// How a key of a table is read for ordering, and whether one sorts before another.
template <typename Table>
struct TableKeys;

template <>
struct TableKeys<WordTable> {
    using Key = std::uint64_t;
    static Key key(const WordTable& table, std::uint32_t code) { return table.words()[code - 1]; }
    static bool before(Key a, Key b) { return a < b; }
};

template <>
struct TableKeys<BytesTable> {
    struct Key {
        BytePrefix prefix;
        const std::uint8_t* bytes;
        std::uint32_t size;
    };
    static Key key(const BytesTable& table, std::uint32_t code) {
        const std::uint8_t* bytes = table.key_bytes(code);
        const std::uint32_t size = table.key_size(code);
        return {byte_prefix(bytes, size), bytes, size};
    }
    static bool before(const Key& a, const Key& b) {
        return bytes_before(a.prefix, a.bytes, a.size, b.prefix, b.bytes, b.size);
    }
};

// A key by where it lies: the table that numbered it and its code there (from 1).
struct KeyPlace {
    std::uint32_t table;
    std::uint32_t code;
};

// Every key of tables (which hold disjoint keys), ascending. Each table's keys are sorted on a thread of its own
// (up to threads at once), then the sorted runs are merged.
template <typename Table>
std::vector<KeyPlace> ordered_keys(const std::vector<const Table*>& tables, int threads) {
    using Keys = TableKeys<Table>;
    struct Entry {
        typename Keys::Key key;
        std::uint32_t code;
    };
    const auto before = [](const Entry& a, const Entry& b) { return Keys::before(a.key, b.key); };
    const std::size_t count = tables.size();
    std::vector<std::vector<Entry>> runs(count);
    std::size_t keys = 0;
    for (const Table* table : tables) {
        keys += table->size();
    }
    run_worker_batches(static_cast<int>(count), std::min(threads, static_cast<int>(count)), [&](int left, int right) {
        for (auto t = static_cast<std::size_t>(left); t < static_cast<std::size_t>(right); ++t) {
            const Table& table = *tables[t];
            std::vector<Entry>& run = runs[t];
            run.resize(table.size());
            for (std::uint32_t code = 1; code <= table.size(); ++code) {
                run[code - 1] = {Keys::key(table, code), code};
            }
            std::sort(run.begin(), run.end(), before);
        }
    });
    std::vector<KeyPlace> order;
    order.reserve(keys);
    // The runs' heads in a heap, smallest on top.
    struct Head {
        std::uint32_t table;
        std::uint32_t next;
    };
    std::vector<Head> heads;
    for (std::size_t t = 0; t < count; ++t) {
        if (!runs[t].empty()) {
            heads.push_back({static_cast<std::uint32_t>(t), 0});
        }
    }
    const auto after = [&](const Head& a, const Head& b) {
        return before(runs[b.table][b.next], runs[a.table][a.next]);
    };
    std::make_heap(heads.begin(), heads.end(), after);
    while (heads.size() > 1) {
        std::pop_heap(heads.begin(), heads.end(), after);
        Head& head = heads.back();
        order.push_back({head.table, runs[head.table][head.next].code});
        if (++head.next == runs[head.table].size()) {
            heads.pop_back();
        } else {
            std::push_heap(heads.begin(), heads.end(), after);
        }
    }
    for (const Head& last : heads) {
        for (std::size_t k = last.next; k < runs[last.table].size(); ++k) {
            order.push_back({last.table, runs[last.table][k].code});
        }
    }
    return order;
}

// The rank (from 1) in ascending order of each key a table numbered: ranks[code] for code in [1, size].
template <typename Table>
std::vector<std::uint32_t> key_ranks(const Table& table) {
    const std::vector<KeyPlace> order = ordered_keys<Table>({&table}, 1);
    std::vector<std::uint32_t> ranks(order.size() + 1, 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        ranks[order[k].code] = static_cast<std::uint32_t>(k + 1);
    }
    return ranks;
}
