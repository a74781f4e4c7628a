#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "keys/key_tables.h"
#include "utils/radix_sort.h"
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

// Sorts a table's keys: words by radix passes over the bits of their range, byte strings by comparisons.
template <typename Entry, typename Before>
void sort_run(std::vector<Entry>& run, const Before& before) {
    if constexpr (std::is_same_v<decltype(Entry::key), std::uint64_t>) {
        if (run.size() < 2) {
            return;
        }
        const auto [lowest, highest] =
            std::minmax_element(run.begin(), run.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        const std::uint64_t least = lowest->key;
        const std::uint64_t range = highest->key - least;
        const int key_bits = range == std::numeric_limits<std::uint64_t>::max() ? 64 : key_bits_of(range + 1);
        std::vector<Entry> spare(run.size());
        const Entry* sorted = radix_sort(run.data(), spare.data(), run.size(), key_bits,
                                         [least](const Entry& entry) { return entry.key - least; });
        if (sorted != run.data()) {
            run.swap(spare);
        }
    } else {
        std::sort(run.begin(), run.end(), before);
    }
}

// Every key of tables (which hold disjoint keys), ascending. Each table's keys are sorted on a thread of its own
// (up to threads at once), then the sorted runs are merged two by two, each pair on a thread of its own.
template <typename Table>
std::vector<KeyPlace> ordered_keys(const std::vector<const Table*>& tables, int threads) {
    using Keys = TableKeys<Table>;
    struct Entry {
        typename Keys::Key key;
        KeyPlace place;
    };
    const auto before = [](const Entry& a, const Entry& b) { return Keys::before(a.key, b.key); };
    std::vector<std::vector<Entry>> runs(tables.size());
    const auto run_count = static_cast<int>(runs.size());
    run_worker_batches(run_count, std::min(threads, run_count), [&](int left, int right) {
        for (auto t = static_cast<std::size_t>(left); t < static_cast<std::size_t>(right); ++t) {
            const Table& table = *tables[t];
            std::vector<Entry>& run = runs[t];
            run.resize(table.size());
            for (std::uint32_t code = 1; code <= table.size(); ++code) {
                run[code - 1] = {Keys::key(table, code), {static_cast<std::uint32_t>(t), code}};
            }
            sort_run(run, before);
        }
    });
    // Merges two sorted runs, handing each entry in turn to put(position, entry).
    const auto merge = [&](const std::vector<Entry>& first, const std::vector<Entry>& second, const auto& put) {
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < first.size() && j < second.size()) {
            if (before(second[j], first[i])) {
                put(i + j, second[j]);
                ++j;
            } else {
                put(i + j, first[i]);
                ++i;
            }
        }
        for (; i < first.size(); ++i) {
            put(i + j, first[i]);
        }
        for (; j < second.size(); ++j) {
            put(i + j, second[j]);
        }
    };
    // Rounds of merges two by two until two runs are left, which are merged straight into the order.
    while (runs.size() > 2) {
        std::vector<std::vector<Entry>> merged((runs.size() + 1) / 2);
        const auto pairs = static_cast<int>(runs.size() / 2);
        run_worker_batches(pairs, std::min(threads, pairs), [&](int left, int right) {
            for (auto m = static_cast<std::size_t>(left); m < static_cast<std::size_t>(right); ++m) {
                std::vector<Entry>& into = merged[m];
                into.resize(runs[2 * m].size() + runs[2 * m + 1].size());
                merge(runs[2 * m], runs[2 * m + 1], [&](std::size_t k, const Entry& entry) { into[k] = entry; });
                runs[2 * m] = {};
                runs[2 * m + 1] = {};
            }
        });
        if (runs.size() % 2 == 1) {
            merged.back() = std::move(runs.back());
        }
        runs = std::move(merged);
    }
    std::vector<KeyPlace> order;
    runs.resize(2);
    order.resize(runs[0].size() + runs[1].size());
    merge(runs[0], runs[1], [&](std::size_t k, const Entry& entry) { order[k] = entry.place; });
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
