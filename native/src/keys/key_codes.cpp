#include "keys/key_codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "keys/key_hashing.h"
#include "keys/key_order.h"
#include "keys/key_tables.h"
#include "keys/key_visitors.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"

namespace {

// Integer keys whose range holds at most this many values (or at most twice the rows) are numbered straight from
// the range: a presence mark per value costs less than a hash table.
constexpr std::uint64_t MOST_DIRECT_RANGE = std::uint64_t{1} << 22;
// Codes of two columns are combined into one word while the product of their counts stays below this.
constexpr std::uint64_t MOST_COMBINED_CODES = std::uint64_t{1} << 62;

// Which codes of [0, range] the rows have, marked by each share of them (shares in row order) in marks of its own:
// shared marks would bounce their cache lines between the threads on every row.
std::vector<std::vector<std::uint8_t>> marked_codes(const std::uint32_t* codes, int rows, std::uint32_t range,
                                                    int shares) {
    const int batch_size = std::max(1, rows / shares);
    std::vector<std::vector<std::uint8_t>> present(static_cast<std::size_t>(shares));
    run_worker_batches(rows, shares, [&](int begin, int end) {
        std::vector<std::uint8_t>& marks = present[static_cast<std::size_t>(begin / batch_size)];
        marks.assign(static_cast<std::size_t>(range) + 1, 0);
        for (int i = begin; i < end; ++i) {
            marks[codes[i]] = 1;
        }
    });
    return present;
}

bool marked(const std::vector<std::vector<std::uint8_t>>& present, std::size_t code) {
    return std::any_of(present.begin(), present.end(),
                       [code](const std::vector<std::uint8_t>& marks) { return !marks.empty() && marks[code] != 0; });
}

// Numbers the marked codes of [1, range] in order from first into rank (code 0 and the unmarked ones 0); returns
// the number after the last.
template <typename Rank>
Rank ranks_of_marked(const std::vector<std::vector<std::uint8_t>>& present, std::uint32_t range, Rank first,
                     std::vector<Rank>& rank) {
    rank.assign(static_cast<std::size_t>(range) + 1, 0);
    Rank next = first;
    for (std::size_t code = 1; code <= range; ++code) {
        if (marked(present, code)) {
            rank[code] = next++;
        }
    }
    return next;
}

// Renumbers codes in [1, range] by the ones present, in order, on up to threads threads; 0 stays 0. Returns how
// many are present.
std::uint32_t densify(LargeVector<std::uint32_t>& codes, std::uint32_t range, int threads) {
    const auto rows = static_cast<int>(codes.size());
    const int shares = std::clamp(threads, 1, std::max(rows, 1));
    std::uint32_t* data = codes.data();
    const std::vector<std::vector<std::uint8_t>> present = marked_codes(data, rows, range, shares);
    std::vector<std::uint32_t> rank;
    const std::uint32_t next = ranks_of_marked(present, range, std::uint32_t{1}, rank) - 1;
    if (next == range) {
        return next;
    }
    run_worker_batches(rows, threads, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            data[i] = rank[data[i]];
        }
    });
    return next;
}

// Integer keys of a narrow range: each code is the key's place in the range, then (when asked to be dense) only the
// present ones are kept.
// The keys are read again after their range was found, so each is clamped to it: a key that another thread changed
// in between lands in the range all the same. Whether some key is null is told by the pass that writes the codes,
// so that code 0 is some row's exactly when has_null says so; and when every key was null, the column is not read
// again.
bool encode_by_range(const KeyColumn& column, ColumnCodes& result, int threads, bool dense) {
    const std::int64_t rows = column.length();
    const int shares = threads_for_items(rows, threads, KEY_ROWS_PER_THREAD);
    std::vector<std::uint64_t> lowest(static_cast<std::size_t>(shares), std::numeric_limits<std::uint64_t>::max());
    std::vector<std::uint64_t> highest(static_cast<std::size_t>(shares), 0);
    const int batch_size = std::max(1, static_cast<int>(rows / shares));
    run_worker_batches(static_cast<int>(rows), shares, [&](int begin, int end) {
        const auto share = static_cast<std::size_t>(begin / batch_size);
        std::uint64_t low = lowest[share];
        std::uint64_t high = highest[share];
        visit_chunks(column, begin, end, [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t) {
            visit_words(
                chunk, from, to,
                [&](std::int64_t, std::uint64_t word) {
                    low = std::min(low, word);
                    high = std::max(high, word);
                },
                [](std::int64_t) {});
        });
        lowest[share] = low;
        highest[share] = high;
    });
    const std::uint64_t low = *std::min_element(lowest.begin(), lowest.end());
    const std::uint64_t high = *std::max_element(highest.begin(), highest.end());
    const std::uint64_t span = low > high ? 0 : high - low;  // every key null: no range at all
    if (span >= std::max<std::uint64_t>(MOST_DIRECT_RANGE, 2 * static_cast<std::uint64_t>(rows))) {
        return false;
    }
    result.codes.resize(static_cast<std::size_t>(rows));
    std::uint32_t* codes = result.codes.data();
    if (low > high) {
        std::fill(codes, codes + rows, 0U);
        result.has_null = rows > 0;
        result.dense = true;
        return true;
    }
    std::vector<std::uint8_t> nulls(static_cast<std::size_t>(shares), 0);
    run_worker_batches(static_cast<int>(rows), shares, [&](int begin, int end) {
        bool null = false;
        visit_chunks(column, begin, end,
                     [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first_row) {
                         std::uint32_t* out = codes + (first_row - from);
                         visit_words(
                             chunk, from, to,
                             [&](std::int64_t i, std::uint64_t word) {
                                 out[i] = static_cast<std::uint32_t>(std::clamp(word, low, high) - low) + 1;
                             },
                             [&](std::int64_t i) {
                                 out[i] = 0;
                                 null = true;
                             });
                     });
        nulls[static_cast<std::size_t>(begin / batch_size)] = null ? 1 : 0;
    });
    result.has_null = std::find(nulls.begin(), nulls.end(), 1) != nulls.end();
    const auto places = static_cast<std::uint32_t>(span) + 1;
    result.distinct = dense ? densify(result.codes, places, shares) : places;
    result.dense = dense;
    return true;
}

// Below this many keys in all the shares' tables, they are merged on one thread.
constexpr std::size_t MOST_KEYS_MERGED_SERIALLY = 1 << 15;
// Keys sampled a part to choose where the key ranges of a parallel merge are cut.
constexpr std::size_t SAMPLED_KEYS_PER_PART = 64;
// Key ranges of a parallel merge, at most.
constexpr int MOST_MERGE_PARTS = 64;
// Cuts between key ranges that are compared with each key in turn, at most; past them, a key's range is searched.
constexpr std::size_t MOST_CUTS_COUNTED = 15;

}  // namespace

template <typename Table>
std::vector<std::vector<std::uint32_t>> merged_ranks(std::vector<Table>& tables, std::uint32_t& distinct, int threads) {
    using Keys = TableKeys<Table>;
    using Key = typename Keys::Key;
    const std::size_t shares = tables.size();
    std::vector<std::uint32_t> sizes(shares);
    std::vector<std::vector<std::uint32_t>> maps(shares);
    std::size_t keys = 0;
    for (std::size_t share = 0; share < shares; ++share) {
        sizes[share] = tables[share].size();
        maps[share].assign(static_cast<std::size_t>(sizes[share]) + 1, 0);
        keys += sizes[share];
    }
    const int parts = keys < MOST_KEYS_MERGED_SERIALLY ? 1 : std::clamp(threads, 1, MOST_MERGE_PARTS);
    std::vector<Key> cuts;
    if (parts > 1) {
        std::vector<Key> sample;
        const std::size_t wanted = SAMPLED_KEYS_PER_PART * static_cast<std::size_t>(parts);
        for (const Table& table : tables) {
            const std::uint32_t step = std::max<std::uint32_t>(1, table.size() / static_cast<std::uint32_t>(wanted));
            for (std::uint32_t code = 1; code <= table.size(); code += step) {
                sample.push_back(Keys::key(table, code));
            }
        }
        std::sort(sample.begin(), sample.end(), Keys::before);
        for (int part = 1; part < parts; ++part) {
            cuts.push_back(sample[sample.size() * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts)]);
        }
    }
    // The range of a key: the cuts at or below it. Where the cuts are few they are counted one by one, which for
    // int64 keys takes no branch that keys in no order would mispredict.
    const auto range_of = [&cuts](const Key& key) {
        if (cuts.size() > MOST_CUTS_COUNTED) {
            return static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), key, Keys::before) -
                                            cuts.begin());
        }
        std::size_t below = 0;
        for (const Key& cut : cuts) {
            below += static_cast<std::size_t>(!Keys::before(key, cut));
        }
        return below;
    };
    // Each share's codes listed by the range of their keys, on the share's thread; then each range's keys merged on
    // its own, into a table made at once as large as the longest of the range's lists, or, when there is one range,
    // into the first share's table.
    std::vector<std::vector<std::vector<std::uint32_t>>> listed(shares);
    run_worker_batches(static_cast<int>(shares), static_cast<int>(shares), [&](int left, int right) {
        for (auto share = static_cast<std::size_t>(left); share < static_cast<std::size_t>(right); ++share) {
            if (cuts.empty()) {
                continue;
            }
            std::vector<std::vector<std::uint32_t>>& share_listed = listed[share];
            share_listed.resize(static_cast<std::size_t>(parts));
            for (std::vector<std::uint32_t>& codes : share_listed) {
                codes.reserve(sizes[share] / static_cast<std::uint32_t>(parts) * 5 / 4);
            }
            for (std::uint32_t code = 1; code <= sizes[share]; ++code) {
                share_listed[range_of(Keys::key(tables[share], code))].push_back(code);
            }
        }
    });
    std::vector<std::vector<std::uint32_t>> ranks(static_cast<std::size_t>(parts));
    run_worker_batches(parts, parts, [&](int left, int right) {
        for (int part = left; part < right; ++part) {
            // The keys numbered code, of codes(visit) visits of each share's table but the first taken over, numbered
            // in merged, each probe's slot asked for ahead of it.
            const auto merge = [&](Table& merged, std::size_t first_share, const auto& codes) {
                for (std::size_t share = first_share; share < shares; ++share) {
                    std::uint32_t* map = maps[share].data();
                    const auto probe = [&](const typename Table::Pending& item) {
                        map[item.row] = merged.code_of(item);
                    };
                    ProbePipeline<typename Table::Pending> pipeline;
                    codes(share, [&](std::uint32_t code) {
                        const typename Table::Pending item = Table::pending_of(tables[share], code);
                        merged.prefetch(item.hash());
                        pipeline.push(item, probe);
                    });
                    pipeline.drain(probe);
                }
            };
            if (parts == 1) {
                Table merged = std::move(tables[0]);
                std::iota(maps[0].begin(), maps[0].end(), 0U);
                merge(merged, 1, [&](std::size_t share, const auto& visit) {
                    for (std::uint32_t code = 1; code <= sizes[share]; ++code) {
                        visit(code);
                    }
                });
                ranks[0] = key_ranks(merged);
                continue;
            }
            const auto index = static_cast<std::size_t>(part);
            std::size_t most_keys = 0;
            for (std::size_t share = 0; share < shares; ++share) {
                most_keys = std::max(most_keys, listed[share][index].size());
            }
            Table merged;
            merged.reserve(most_keys);
            merge(merged, 0, [&](std::size_t share, const auto& visit) {
                for (const std::uint32_t code : listed[share][index]) {
                    visit(code);
                }
            });
            ranks[index] = key_ranks(merged);
        }
    });
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(parts) + 1, 0);
    for (std::size_t part = 0; part < ranks.size(); ++part) {
        offsets[part + 1] = offsets[part] + static_cast<std::uint32_t>(ranks[part].size() - 1);
    }
    distinct = offsets.back();
    // Each code's rank within its range, after the keys of the ranges before.
    run_worker_batches(static_cast<int>(shares), static_cast<int>(shares), [&](int left, int right) {
        for (auto share = static_cast<std::size_t>(left); share < static_cast<std::size_t>(right); ++share) {
            std::uint32_t* map = maps[share].data();
            if (parts == 1) {
                for (std::uint32_t code = 1; code <= sizes[share]; ++code) {
                    map[code] = ranks[0][map[code]];
                }
                continue;
            }
            for (std::size_t part = 0; part < ranks.size(); ++part) {
                for (const std::uint32_t code : listed[share][part]) {
                    map[code] = offsets[part] + ranks[part][map[code]];
                }
            }
        }
    });
    return maps;
}

// The template's body is in this source file, so the table types it serves are instantiated here;
// a further type used from another source file needs a line of its own.
template std::vector<std::vector<std::uint32_t>> merged_ranks(std::vector<WordTable>& tables, std::uint32_t& distinct,
                                                              int threads);
template std::vector<std::vector<std::uint32_t>> merged_ranks(std::vector<BytesTable>& tables, std::uint32_t& distinct,
                                                              int threads);

namespace {

// Keys hashed on every thread, each row's code written in place as its table numbers it, then renumbered in the
// merged order. On LEAST_PARKING_SHARES threads or more, a thread whose table has passed its bound (parking_bound)
// parks its further rows by hash partition, and each row notes whose table numbered it: many keys then take tables
// of a partition's share of them each, which stay in cache, instead of every thread's table holding nearly all.
template <typename Table, typename VisitKeys>
void encode_by_hashing(const KeyColumn& column, ColumnCodes& result, int threads, const VisitKeys& visit_keys) {
    const std::int64_t rows = column.length();
    const int shares = key_shares(rows, threads);
    const bool parks = shares >= LEAST_PARKING_SHARES;
    result.codes.resize(static_cast<std::size_t>(rows));
    std::uint32_t* codes = result.codes.data();
    // 0: the row's share's table; p + 1: partition p's.
    LargeVector<std::uint8_t> numbered_by(parks ? static_cast<std::size_t>(rows) : 0);
    std::uint8_t* owners = numbered_by.data();
    static_assert(KEY_PARTITIONS < 256, "a row's partition is noted in a byte");
    const HashedKeys hashed = hash_rows<Table>(
        column, threads, visit_keys, [](std::int64_t) { return NoPayload{}; },
        [codes, owners, parks, shares](int table, std::int64_t row, std::uint32_t code, NoPayload) {
            codes[row] = code;
            if (parks) {
                owners[row] = table < shares ? 0 : static_cast<std::uint8_t>(table - shares + 1);
            }
        });
    result.has_null = hashed.has_null;
    result.distinct = hashed.distinct;
    result.dense = true;
    const int batch_size = std::max(1, static_cast<int>(rows / shares));
    run_worker_batches(static_cast<int>(rows), shares, [&](int begin, int end) {
        const std::uint32_t* own = hashed.maps[static_cast<std::size_t>(begin / batch_size)].data();
        if (!parks) {
            for (int i = begin; i < end; ++i) {
                codes[i] = own[codes[i]];
            }
            return;
        }
        // The map of each table a row may be numbered by, as its byte in numbered_by names it.
        const std::uint32_t* maps_by_owner[KEY_PARTITIONS + 1] = {own};
        for (std::size_t partition = 0; partition < KEY_PARTITIONS; ++partition) {
            const std::size_t table = static_cast<std::size_t>(shares) + partition;
            maps_by_owner[partition + 1] = table < hashed.maps.size() ? hashed.maps[table].data() : own;
        }
        for (int i = begin; i < end; ++i) {
            codes[i] = maps_by_owner[owners[i]][codes[i]];
        }
    });
}

// Tries the range first, since it needs no table, and hashes only when the range is too wide.
// Whatever the failed attempt left in result is overwritten, and hashed codes are dense whether or
// not that was asked for.
void encode_words(const KeyColumn& column, ColumnCodes& result, int threads, bool dense) {
    if (encode_by_range(column, result, threads, dense)) {
        return;
    }
    encode_by_hashing<WordTable>(column, result, threads, [](const auto&... arguments) { visit_words(arguments...); });
}

// The lambda stands in for visit_bytes, a template that cannot itself be passed as an argument.
void encode_bytes(const KeyColumn& column, ColumnCodes& result, int threads) {
    encode_by_hashing<BytesTable>(column, result, threads, [](const auto&... arguments) { visit_bytes(arguments...); });
}

// Dictionary-encoded keys: the dictionaries are encoded once, each row takes its entry's code, and only the codes
// some row takes are kept.
void encode_dictionaries(const KeyColumn& column, ColumnCodes& result, int threads) {
    // The chunks' dictionaries are lined up as one column, so equal entries of different
    // dictionaries get equal codes. Dictionaries {x, y} and {y, z} take starts 0 and 2 and, in
    // that order of keys, codes 1, 2, 2, 3; index 0 of the second chunk then reads code 2, the
    // same as index 1 of the first.
    KeyColumn dictionaries;
    std::vector<std::int64_t> dictionary_starts;
    std::int64_t entries = 0;
    for (const KeyChunk& chunk : column.chunks) {
        dictionary_starts.push_back(entries);
        dictionaries.chunks.push_back(*chunk.dictionary);
        entries += chunk.dictionary->length;
    }
    // The entries become the rows of a column to encode, and rows are counted in int there.
    if (entries > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("a key column's dictionaries have more than 2^31 - 1 entries");
    }
    const ColumnCodes entry_codes = encode_column(dictionaries, threads, true);
    const std::int64_t rows = column.length();
    result.codes.resize(static_cast<std::size_t>(rows));
    std::uint32_t* codes = result.codes.data();
    const std::uint32_t* entry_code = entry_codes.codes.data();
    const int shares = threads_for_items(rows, threads, KEY_ROWS_PER_THREAD);
    std::vector<std::uint8_t> failed(static_cast<std::size_t>(shares), 0);
    const int batch_size = std::max(1, static_cast<int>(rows / shares));
    run_worker_batches(static_cast<int>(rows), shares, [&](int begin, int end) {
        std::size_t chunk_number = 0;
        std::int64_t chunk_start = 0;
        bool bad = false;
        for (const KeyChunk& chunk : column.chunks) {
            // Clips the batch to this chunk, in the chunk's own row numbers. For a chunk of rows
            // 100 to 199 and a batch of rows 150 to 299, from is 50 and to is 100; a chunk wholly
            // outside the batch gets from no smaller than to, and its loop does not run.
            const std::int64_t from = std::max<std::int64_t>(begin, chunk_start) - chunk_start;
            const std::int64_t to = std::min<std::int64_t>(end, chunk_start + chunk.length) - chunk_start;
            const std::int64_t size = chunk.dictionary->length;
            const std::uint32_t* own = entry_code + dictionary_starts[chunk_number];
            std::uint32_t* out = codes + chunk_start;
            for (std::int64_t i = from; i < to; ++i) {
                if (!is_valid(chunk, i)) {
                    out[i] = 0;
                    continue;
                }
                const std::int64_t index = dictionary_index(chunk, i);
                // The index is checked before own is read, so one outside the dictionary never
                // reaches another chunk's entries. The share only notes it, and the column is
                // refused after all batches have ended.
                if (index < 0 || index >= size) {
                    bad = true;
                    out[i] = 0;
                    continue;
                }
                out[i] = own[index];
            }
            chunk_start += chunk.length;
            ++chunk_number;
        }
        failed[static_cast<std::size_t>(begin / batch_size)] = bad ? 1 : 0;
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        refuse("dictionary indices");
    }
    // Entries that no row takes leave gaps: if rows use only codes 1 and 3 of three, they become 1
    // and 2.
    result.distinct = densify(result.codes, entry_codes.distinct, shares);
    result.dense = true;
    // Nulls are looked for in the codes themselves because a row can be null in two ways: by its
    // own validity, or by pointing at a null entry, whose code is 0.
    result.has_null = std::find(codes, codes + rows, 0U) != codes + rows;
}

}  // namespace

// Numbers the keys of one column, null as 0. The dense argument matters only to words numbered by
// range; the other ways give dense codes regardless, and the result's own dense field says which
// it got.
ColumnCodes encode_column(const KeyColumn& column, int threads, bool dense) {
    ColumnCodes result;
    if (column.chunks.empty()) {
        result.dense = true;
        return result;
    }
    const KeyLayout layout = column.chunks.front().layout;
    for (const KeyChunk& chunk : column.chunks) {
        // Chunks may differ in layout as long as all are dictionaries or none is, and all are byte
        // strings or none is, because the first chunk alone decides which encoder reads the whole
        // column.
        const bool same_kind = (chunk.layout == KeyLayout::DICTIONARY) == (layout == KeyLayout::DICTIONARY) &&
                               is_bytes(chunk) == is_bytes(column.chunks.front());
        if (!same_kind || chunk.length < 0 || (chunk.layout == KeyLayout::DICTIONARY && !chunk.dictionary)) {
            throw std::invalid_argument("a key column's chunks must all hold keys of one kind");
        }
    }
    if (layout == KeyLayout::DICTIONARY) {
        encode_dictionaries(column, result, threads);
    } else if (is_bytes(column.chunks.front())) {
        encode_bytes(column, result, threads);
    } else {
        encode_words(column, result, threads, dense);
    }
    return result;
}

namespace {

// A column of words of our own, as a key column.
KeyColumn column_of_words(const LargeVector<std::uint64_t>& words, const LargeVector<std::uint8_t>& missing) {
    KeyChunk chunk;
    chunk.length = static_cast<std::int64_t>(words.size());
    // The chunk points into the given vectors and copies nothing, so both must outlive the column
    // and keep their size while it is read.
    chunk.values = words.data();
    chunk.width = 8;
    chunk.order = KeyOrder::UNSIGNED;
    chunk.missing = missing.empty() ? nullptr : missing.data();
    KeyColumn column;
    column.chunks.push_back(chunk);
    return column;
}

// A column whose codes span fewer than this many finds, on each thread, the first row of each code in the pass that
// reads which codes are present: 4 bytes a code, which stay within a core's cache, and the pass stops once it has
// seen every code. A wider span is marked a byte a code, and the first rows of its groups are found once they are
// written: found as they are written, in the same loop, they cost more, since each row's look-up of its group's
// first row waits for the look-up of its group. As many groups or more are too many to be all seen early, and
// their first rows are found without a test a row.
constexpr std::uint32_t MOST_FIRST_ROW_CODES = std::uint32_t{1} << 18;

// Each share's first row of each code (or group) among its rows, or -1; the shares in row order.
using ShareFirsts = std::vector<std::vector<std::int32_t>>;

// The first row of code over all the shares: the earliest share's that has one, or -1.
std::int32_t earliest_row(const ShareFirsts& firsts, std::size_t code) {
    for (const std::vector<std::int32_t>& first : firsts) {
        if (first[code] >= 0) {
            return first[code];
        }
    }
    return -1;
}

// The first row of each code among rows [begin, end) but those missing marks, into first (-1 where none yet), up to
// the row where possible codes have been seen: the rest of the rows can show no code not seen already.
template <typename Code>
void first_rows_until_all_seen(const Code* codes, const std::uint8_t* missing, int begin, int end, std::size_t possible,
                               std::int32_t* first) {
    std::size_t seen = 0;
    for (int i = begin; i < end; ++i) {
        const auto code = static_cast<std::size_t>(codes[i]);
        if ((missing == nullptr || missing[i] == 0) && first[code] < 0) {
            first[code] = i;
            if (++seen == possible) {
                return;
            }
        }
    }
}

// Fills in the first row of every group, each thread finding those of its share of the rows: up to the row where it
// has seen every group, or, for many groups, in every row.
void find_first_rows(KeyCodes& result, int threads) {
    const auto rows = static_cast<int>(result.codes.size());
    const auto groups = static_cast<std::size_t>(result.group_count);
    const int shares = threads_for_items(rows, threads, KEY_ROWS_PER_THREAD);
    ShareFirsts firsts(static_cast<std::size_t>(shares));
    const std::int32_t* codes = result.codes.data();
    const std::uint8_t* missing = result.missing.empty() ? nullptr : result.missing.data();
    const int batch_size = std::max(1, rows / shares);
    run_worker_batches(rows, shares, [&](int begin, int end) {
        std::vector<std::int32_t>& own = firsts[static_cast<std::size_t>(begin / batch_size)];
        own.assign(groups + 1, -1);
        std::int32_t* first = own.data();
        const std::size_t all = groups;
        if (all >= MOST_FIRST_ROW_CODES) {
            // Too many groups to see them all early, and too many for their first rows to stay in cache: walking
            // the rows backwards, each row writes its group's first row, the last write being the first row. Writes
            // that miss the cache do not hold up the loop as a test of a loaded first row would. A dropped row
            // writes past the groups.
            for (int i = end; i-- > begin;) {
                const bool dropped = missing != nullptr && missing[i] != 0;
                first[dropped ? all : static_cast<std::size_t>(codes[i])] = i;
            }
            return;
        }
        first_rows_until_all_seen(codes, missing, begin, end, all, first);
    });
    result.first_rows.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        result.first_rows[g] = earliest_row(firsts, g);
    }
}

// Writes the group of every row, group_of(code) for its column code, into result.codes, on shares threads; when
// DROP_NULLS, a row of code 0 is marked in result.missing.
template <bool DROP_NULLS, typename GroupOf>
void write_groups(const std::uint32_t* from, KeyCodes& result, int shares, const GroupOf& group_of) {
    const auto rows = static_cast<int>(result.codes.size());
    std::int32_t* to = result.codes.data();
    std::uint8_t* missing = result.missing.data();
    run_worker_batches(rows, shares, [&](int begin, int end) {
        // A copy of its own, whose state the writes to codes cannot change: the loop can then be vectorised.
        const GroupOf map = group_of;
        for (int i = begin; i < end; ++i) {
            const std::uint32_t code = from[i];
            to[i] = map(code);
            if constexpr (DROP_NULLS) {
                missing[i] = static_cast<std::uint8_t>(code == 0);
            }
        }
    });
}

// The groups of one column's codes: the null code 0 is group 0 when nulls form a group, and the rows of code 0 are
// dropped otherwise; the present codes above 0 follow in order. One pass writes the groups, after at most one that
// reads which codes are present (and, for a narrow span, where each is first). The codes are the column's own, each in
// [0, distinct], and 0 only when has_null.
KeyCodes one_column_groups(const ColumnCodes& column, bool nulls_form_group, int threads) {
    KeyCodes result;
    const auto rows = static_cast<int>(column.codes.size());
    const int shares = threads_for_items(rows, threads, KEY_ROWS_PER_THREAD);
    const int batch_size = std::max(1, rows / shares);
    const bool drop_nulls = !nulls_form_group && column.has_null;
    // The group of the first code above 0.
    const std::int32_t first_key_group = column.has_null && !drop_nulls ? 1 : 0;
    const std::uint32_t* from = column.codes.data();
    const std::size_t range = column.distinct;
    result.codes.resize(static_cast<std::size_t>(rows));
    if (drop_nulls) {
        result.missing.resize(static_cast<std::size_t>(rows));
    }
    // Code 0 takes group 0 even where no row has a null, rather than -1, so that every code written is a group's.
    const auto shifted = [first_key_group](std::uint32_t code) {
        return code == 0 ? 0 : static_cast<std::int32_t>(code) - 1 + first_key_group;
    };
    // The group of each code, when codes are not dense; rank[0] is 0.
    std::vector<std::int32_t> rank;
    const auto write = [&] {
        const std::int32_t* group_of_code = rank.data();
        const auto ranked = [group_of_code](std::uint32_t code) { return group_of_code[code]; };
        if (drop_nulls) {
            rank.empty() ? write_groups<true>(from, result, shares, shifted)
                         : write_groups<true>(from, result, shares, ranked);
        } else {
            rank.empty() ? write_groups<false>(from, result, shares, shifted)
                         : write_groups<false>(from, result, shares, ranked);
        }
    };
    std::int32_t next = first_key_group;
    if (range < MOST_FIRST_ROW_CODES) {
        const std::size_t possible = range + (column.has_null ? 1 : 0);
        ShareFirsts firsts(static_cast<std::size_t>(shares));
        run_worker_batches(rows, shares, [&](int begin, int end) {
            std::vector<std::int32_t>& own = firsts[static_cast<std::size_t>(begin / batch_size)];
            own.assign(range + 1, -1);
            first_rows_until_all_seen(from, nullptr, begin, end, possible, own.data());
        });
        if (first_key_group != 0) {
            result.first_rows.push_back(earliest_row(firsts, 0));
        }
        if (!column.dense) {
            rank.assign(range + 1, 0);
        }
        for (std::size_t code = 1; code <= range; ++code) {
            const std::int32_t row = earliest_row(firsts, code);
            if (row >= 0 || column.dense) {
                if (!rank.empty()) {
                    rank[code] = next;
                }
                ++next;
                result.first_rows.push_back(row);
            }
        }
        if (static_cast<std::size_t>(next - first_key_group) == range) {
            rank.clear();  // every code present: the groups are the codes shifted
        }
        result.group_count = next;
        write();
        return result;
    }
    if (!column.dense) {
        const std::vector<std::vector<std::uint8_t>> present =
            marked_codes(from, rows, static_cast<std::uint32_t>(range), shares);
        next = ranks_of_marked(present, static_cast<std::uint32_t>(range), first_key_group, rank);
        if (static_cast<std::size_t>(next - first_key_group) == range) {
            rank.clear();
        }
    }
    result.group_count = rank.empty() ? static_cast<std::int64_t>(range) + first_key_group : next;
    write();
    find_first_rows(result, threads);
    return result;
}

}  // namespace

void check_key_columns(const std::vector<KeyColumn>& columns) {
    if (columns.empty()) {
        throw std::invalid_argument("at least one key column is needed");
    }
    const std::int64_t rows = columns.front().length();
    for (const KeyColumn& column : columns) {
        if (column.length() != rows) {
            throw std::invalid_argument("the key columns must have the same length");
        }
    }
    // Row numbers are held as int and group numbers as int32 further on, so more rows than this
    // could not be numbered.
    if (rows > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("at most 2^31 - 1 rows can be encoded at once");
    }
}

KeyCodes encode_keys(const std::vector<KeyColumn>& columns, bool nulls_form_group, int threads) {
    check_key_columns(columns);
    std::vector<ColumnCodes> codes;
    codes.reserve(columns.size());
    for (const KeyColumn& column : columns) {
        // Codes need not be dense: combine_codes renumbers them, and for one column does so as it writes the groups.
        codes.push_back(encode_column(column, threads, false));
    }
    return combine_codes(codes, nulls_form_group, threads);
}

KeyCodes combine_codes(std::vector<ColumnCodes>& columns, bool nulls_form_group, int threads) {
    KeyCodes result;
    const auto count = columns.front().codes.size();
    const auto rows = static_cast<std::int64_t>(count);
    const int shares = threads_for_items(rows, threads, KEY_ROWS_PER_THREAD);
    ColumnCodes& first = columns.front();
    if (columns.size() == 1) {
        result = one_column_groups(first, nulls_form_group, threads);
        first = ColumnCodes();
        return result;
    }
    // Several columns: each row's codes combined into one word, in the order of the columns; when the next column's
    // codes would not fit, the word so far is renumbered densely first.
    // A row with a null in any column is dropped unless nulls form groups.
    const bool drop_nulls = !nulls_form_group;
    const auto mark_nulls = [&](const ColumnCodes& column_codes) {
        if (!drop_nulls || !column_codes.has_null) {
            return;
        }
        result.missing.resize(count, 0);
        std::uint8_t* missing = result.missing.data();
        const std::uint32_t* from = column_codes.codes.data();
        run_worker_batches(static_cast<int>(rows), shares, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                missing[i] = static_cast<std::uint8_t>(missing[i] | static_cast<std::uint8_t>(from[i] == 0));
            }
        });
    };
    mark_nulls(first);
    LargeVector<std::uint64_t> words(count);
    std::uint64_t* word = words.data();
    std::uint64_t range = static_cast<std::uint64_t>(first.distinct) + 1;
    {
        const std::uint32_t* from = first.codes.data();
        run_worker_batches(static_cast<int>(rows), shares,
                           [&](int begin, int end) { std::copy(from + begin, from + end, word + begin); });
    }
    first = ColumnCodes();
    const LargeVector<std::uint8_t> none;
    for (std::size_t c = 1; c < columns.size(); ++c) {
        ColumnCodes next = std::move(columns[c]);
        mark_nulls(next);
        const std::uint64_t next_range = static_cast<std::uint64_t>(next.distinct) + 1;
        if (range > MOST_COMBINED_CODES / next_range) {
            const ColumnCodes dense = encode_column(column_of_words(words, none), threads, true);
            const std::uint32_t* from = dense.codes.data();
            run_worker_batches(static_cast<int>(rows), shares,
                               [&](int begin, int end) { std::copy(from + begin, from + end, word + begin); });
            range = static_cast<std::uint64_t>(dense.distinct) + 1;
        }
        const std::uint32_t* from = next.codes.data();
        run_worker_batches(static_cast<int>(rows), shares, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                word[i] = word[i] * next_range + from[i];
            }
        });
        range *= next_range;
    }
    const ColumnCodes dense = encode_column(column_of_words(words, result.missing), threads, true);
    result.codes.resize(count);
    std::int32_t* codes = result.codes.data();
    const std::uint32_t* from = dense.codes.data();
    run_worker_batches(static_cast<int>(rows), shares, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            codes[i] = from[i] == 0 ? 0 : static_cast<std::int32_t>(from[i] - 1);
        }
    });
    result.group_count = dense.distinct;
    find_first_rows(result, threads);
    return result;
}

// Copies the keys of the given rows, in the order given and with repeats, into one buffer. Key k
// lies between offsets[k] and offsets[k + 1], and nulls[k] is 1 for a null row or a null
// dictionary entry.
CopiedKeys copy_byte_keys(const KeyColumn& column, const std::vector<std::int64_t>& rows) {
    std::vector<std::int64_t> chunk_ends;
    std::int64_t end = 0;
    for (const KeyChunk& chunk : column.chunks) {
        if (!holds_strings(chunk)) {
            throw std::invalid_argument("only byte-string keys can be copied");
        }
        end += chunk.length;
        chunk_ends.push_back(end);
    }
    CopiedKeys copied;
    copied.offsets.reserve(rows.size() + 1);
    copied.offsets.push_back(0);
    copied.nulls.reserve(rows.size());
    const auto copy = [&](std::int64_t, const std::uint8_t* bytes, std::uint32_t size) {
        copied.bytes.insert(copied.bytes.end(), bytes, bytes + size);
        copied.nulls.push_back(0);
    };
    const auto null = [&](std::int64_t) { copied.nulls.push_back(1); };
    for (const std::int64_t row : rows) {
        // Finds the first chunk that ends after the row, which also passes over empty chunks. With
        // chunks of 3, 0 and 5 rows the ends are 3, 3 and 8; row 3 finds the third chunk, and i is
        // 3 - (8 - 5) = 0. A negative row would find the first chunk, so it is tested for
        // separately.
        const auto found = std::upper_bound(chunk_ends.begin(), chunk_ends.end(), row);
        if (row < 0 || found == chunk_ends.end()) {
            throw std::invalid_argument("row " + std::to_string(row) + " is outside a key column of " +
                                        std::to_string(end) + " rows");
        }
        const KeyChunk& chunk = column.chunks[static_cast<std::size_t>(found - chunk_ends.begin())];
        const std::int64_t i = row - (*found - chunk.length);
        if (chunk.layout != KeyLayout::DICTIONARY) {
            visit_bytes(chunk, i, i + 1, copy, null);
        } else if (const std::int64_t entry = entry_of(chunk, i); entry >= 0) {
            visit_bytes(*chunk.dictionary, entry, entry + 1, copy, null);
        } else {
            null(i);
        }
        // Added for null rows too, which therefore have an empty range, so offsets always has one
        // more element than nulls.
        copied.offsets.push_back(static_cast<std::int64_t>(copied.bytes.size()));
    }
    return copied;
}
