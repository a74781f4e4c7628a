/*
 * Splits rows into the ranges that sorted bounds cut, keeping the rows' order within a range.
 * Fixed-width keys are compared with the bounds a block at a time, while byte strings find their
 * range by binary search. Both paths first store a 16-bit range per row, then turn the number of
 * rows per range into start positions, then place the rows: the first moves whole columns, the
 * second writes row numbers. Workers share the array of ranges but write disjoint rows of it. A
 * stop request ends the ranging loops early, so a check that throws stands between ranging and
 * placing.
 */
#include "keys/key_ranges.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "keys/key_visitors.h"
#include "utils/cpu.h"
#include "utils/radix_sort.h"
#include "utils/worker_batches.h"

namespace {

// Keys are ranged a block at a time, bound after bound, so that the comparisons run as vector code.
constexpr int RANGE_BLOCK = 2048;

// Counts as wide as the keys, so that a compare and its count fill the same vector lanes.
template <typename Key>
using RangeCount = std::conditional_t<sizeof(Key) == 8, std::int64_t, std::int32_t>;

// The range of each of length keys: how many of the bounds are at or below it.
template <typename Key>
__attribute__((always_inline)) inline void range_block(const Key* keys, int length, const Key* bounds, int bound_count,
                                                       RangeCount<Key>* block) {
    // The caller reuses one buffer for all its blocks, so the counts of the block before must be
    // cleared.
    std::fill(block, block + length, RangeCount<Key>{0});
    for (int b = 0; b < bound_count; ++b) {
        const Key bound = bounds[b];
        for (int i = 0; i < length; ++i) {
            // Adds 0 or 1 without a branch: with bounds 10 and 20, key 9 ends at 0, key 10 at 1
            // and key 20 at 2. A NaN compares false with each bound and so stays at 0.
            block[i] += static_cast<RangeCount<Key>>(keys[i] >= bound);
        }
    }
}

// The same loop compiled for AVX2, whose 64-bit compares the baseline lacks.
template <typename Key>
__attribute__((target("avx2"))) void range_block_avx2(const Key* keys, int length, const Key* bounds, int bound_count,
                                                      RangeCount<Key>* block) {
    // The shared loop is always inlined, so its body is compiled here under this function's AVX2
    // target.
    range_block(keys, length, bounds, bound_count, block);
}

template <typename Key>
void range_block_scalar(const Key* keys, int length, const Key* bounds, int bound_count, RangeCount<Key>* block) {
    range_block(keys, length, bounds, bound_count, block);
}

// Moves the rows [begin, end) of a column of Word elements to their ranges: a row goes to the next free position of
// its range, from the share's cursors (a copy, so that every column starts from the same ones).
template <typename Word>
void scatter_column(const void* from, void* to, const std::uint16_t* ranges, std::vector<std::uint32_t> cursors,
                    std::int64_t begin, std::int64_t end) {
    const auto* words = static_cast<const Word*>(from);
    auto* moved = static_cast<Word*>(to);
    for (std::int64_t i = begin; i < end; ++i) {
        // Shares run at the same time without locks because the cursors give each share its own
        // stretch of positions within a range. Rows are taken in ascending order, which keeps the
        // split stable.
        moved[cursors[ranges[i]]++] = words[i];
    }
}

void scatter_column(const void* from, void* to, int width, const std::uint16_t* ranges,
                    const std::vector<std::uint32_t>& cursors, std::int64_t begin, std::int64_t end) {
    // Elements are moved as unsigned words of their width, so floats and signed values keep their
    // bits. Width 8 is taken by the default case.
    switch (width) {
        case 1: scatter_column<std::uint8_t>(from, to, ranges, cursors, begin, end); break;
        case 2: scatter_column<std::uint16_t>(from, to, ranges, cursors, begin, end); break;
        case 4: scatter_column<std::uint32_t>(from, to, ranges, cursors, begin, end); break;
        default: scatter_column<std::uint64_t>(from, to, ranges, cursors, begin, end); break;
    }
}

}  // namespace

template <typename Key>
void partition_by_ranges(const Key* keys, int size, const Key* bounds, int bound_count, const RowColumns& columns,
                         std::int64_t* counts, int threads) {
    std::vector<std::uint16_t> ranges(static_cast<std::size_t>(size));
    // One worker at most per full block of rows, and at least one: 5000 rows with 8 threads give 2
    // workers.
    const int workers = std::clamp(threads, 1, std::max(1, size / RANGE_BLOCK));
    const auto buckets = static_cast<std::size_t>(bound_count) + 1;
    // Each worker ranges and counts a share of the rows; the shares' cursors then place each share's rows of a range
    // after those of the shares before it, so that every range keeps the rows' order.
    std::vector<std::vector<std::uint32_t>> cursors(static_cast<std::size_t>(workers),
                                                    std::vector<std::uint32_t>(buckets, 0));
    // Widened to 64 bits before the product, which could overflow an int. Neighbouring shares meet
    // exactly and the last one ends at size: 5000 rows over 2 workers give borders 0, 2500 and
    // 5000.
    const auto share_begin = [&](int share) { return static_cast<std::int64_t>(share) * size / workers; };
    using RangeBlock = void (*)(const Key*, int, const Key*, int, RangeCount<Key>*);
    // Chosen once for each Key type, on the first call, and kept for later calls.
    static const RangeBlock range_of_block = widest_kernel<RangeBlock>(range_block_scalar<Key>, range_block_avx2<Key>);
    // There are as many batches as shares, so a call handles the one share it is given and ignores
    // the right border.
    run_worker_batches(workers, workers, [&](int share, int) {
        std::vector<std::uint32_t>& counted = cursors[static_cast<std::size_t>(share)];
        std::array<RangeCount<Key>, RANGE_BLOCK> block{};
        const auto end = static_cast<int>(share_begin(share + 1));
        for (auto begin = static_cast<int>(share_begin(share)); begin < end && !stop_requested();
             begin += RANGE_BLOCK) {
            const int length = std::min(end - begin, RANGE_BLOCK);
            range_of_block(keys + begin, length, bounds, bound_count, block.data());
            for (int i = 0; i < length; ++i) {
                const auto range = static_cast<std::uint16_t>(block[static_cast<std::size_t>(i)]);
                ranges[static_cast<std::size_t>(begin) + static_cast<std::size_t>(i)] = range;
                ++counted[range];
            }
        }
    });
    // After a stop, some rows have no range and the counts fall short, so they must not become
    // cursors.
    throw_if_stop_requested();
    std::uint32_t next = 0;
    // Turns the counts in place into first positions, range by range and, within a range, share by
    // share. If two shares counted {2, 1} and {1, 3}, their cursors become {0, 3} and {2, 4}, and
    // counts receives {3, 4}.
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::uint32_t bucket_start = next;
        for (std::vector<std::uint32_t>& share : cursors) {
            const std::uint32_t count = share[b];
            share[b] = next;
            next += count;
        }
        counts[b] = next - bucket_start;
    }
    // The shares must have the same borders as in the counting pass, since each cursor leaves room
    // for just the rows its share counted.
    run_worker_batches(workers, workers, [&](int share, int) {
        for (std::size_t c = 0; c < columns.width.size() && !stop_requested(); ++c) {
            scatter_column(columns.from[c], columns.to[c], columns.width[c], ranges.data(),
                           cursors[static_cast<std::size_t>(share)], share_begin(share), share_begin(share + 1));
        }
    });
    // On a stop the output columns may be partly written, though counts is already filled; the
    // exception tells the caller not to use them.
    throw_if_stop_requested();
}

// The template's body is in this source file, so other files can link only to the key types
// instantiated here.
template void partition_by_ranges(const std::int32_t*, int, const std::int32_t*, int, const RowColumns&, std::int64_t*,
                                  int);
template void partition_by_ranges(const std::int64_t*, int, const std::int64_t*, int, const RowColumns&, std::int64_t*,
                                  int);
template void partition_by_ranges(const std::uint32_t*, int, const std::uint32_t*, int, const RowColumns&,
                                  std::int64_t*, int);
template void partition_by_ranges(const std::uint64_t*, int, const std::uint64_t*, int, const RowColumns&,
                                  std::int64_t*, int);
template void partition_by_ranges(const float*, int, const float*, int, const RowColumns&, std::int64_t*, int);
template void partition_by_ranges(const double*, int, const double*, int, const RowColumns&, std::int64_t*, int);

namespace {

// A bound as byte strings are compared: its prefix, its bytes and its size.
struct ByteBound {
    BytePrefix prefix;
    // Not a copy: the bytes must stay in place until the last key has been compared.
    const std::uint8_t* bytes;
    std::uint32_t size;
};

// The number of bounds at or below the key.
std::uint16_t byte_range(const std::vector<ByteBound>& bounds, const std::uint8_t* bytes, std::uint32_t size) {
    const BytePrefix prefix = byte_prefix(bytes, size);
    // Finds the first bound that sorts after the key; its index is the number of bounds at or
    // below the key. The searched value 0 is a dummy, as the comparison uses the captured key.
    // With bounds "b" and "d", key "a" gives 0, "b" gives 1 and "e" gives 2.
    const auto above = std::upper_bound(bounds.begin(), bounds.end(), 0, [&](int, const ByteBound& bound) {
        return bytes_before(prefix, bytes, size, bound.prefix, bound.bytes, bound.size);
    });
    return static_cast<std::uint16_t>(above - bounds.begin());
}

// Calls visit(i, range) for every row i in [begin, end) of a chunk; entry_ranges are those of a dictionary's entries.
template <typename Visit>
void visit_ranges(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const std::vector<ByteBound>& bounds,
                  const std::vector<std::uint16_t>& entry_ranges, const Visit& visit) {
    if (chunk.layout != KeyLayout::DICTIONARY) {
        visit_bytes(
            chunk, begin, end,
            [&](std::int64_t i, const std::uint8_t* bytes, std::uint32_t size) {
                visit(i, byte_range(bounds, bytes, size));
            },
            [&](std::int64_t i) { visit(i, std::uint16_t{0}); });
        return;
    }
    for (std::int64_t i = begin; i < end; ++i) {
        // A negative entry marks a null row. A row that points to a null entry also gets range 0,
        // because that entry was ranged as a null.
        const std::int64_t entry = entry_of(chunk, i);
        visit(i, entry < 0 ? std::uint16_t{0} : entry_ranges[static_cast<std::size_t>(entry)]);
    }
}

}  // namespace

void order_by_byte_ranges(const KeyColumn& keys, const KeyColumn& bounds, std::int64_t* order, std::int64_t* counts,
                          int threads) {
    const auto strings = [](const KeyColumn& column, bool dictionaries) {
        return std::all_of(column.chunks.begin(), column.chunks.end(), [&](const KeyChunk& chunk) {
            return dictionaries ? holds_strings(chunk) : is_string_chunk(chunk);
        });
    };
    if (!strings(keys, true) || !strings(bounds, false)) {
        throw std::invalid_argument("keys and bounds must be strings or binary");
    }
    std::vector<ByteBound> sorted_bounds;
    for (const KeyChunk& chunk : bounds.chunks) {
        visit_bytes(
            chunk, 0, chunk.length,
            [&](std::int64_t, const std::uint8_t* bytes, std::uint32_t size) {
                sorted_bounds.push_back({byte_prefix(bytes, size), bytes, size});
            },
            [](std::int64_t) { throw std::invalid_argument("a bound is null"); });
    }
    // With n bounds the highest range is n, so at most 65535 bounds keep it within 16 bits.
    if (static_cast<std::int64_t>(sorted_bounds.size()) >= MOST_KEY_RANGES) {
        throw std::invalid_argument("too many bounds");
    }
    // Each dictionary's entries are ranged once.
    std::vector<std::vector<std::uint16_t>> entry_ranges(keys.chunks.size());
    for (std::size_t c = 0; c < keys.chunks.size(); ++c) {
        if (keys.chunks[c].layout == KeyLayout::DICTIONARY) {
            const KeyChunk& entries = *keys.chunks[c].dictionary;
            entry_ranges[c].assign(static_cast<std::size_t>(entries.length), 0);
            // The empty list passed on is read only for a DICTIONARY chunk, so the entries must
            // not be a dictionary themselves.
            visit_ranges(entries, 0, entries.length, sorted_bounds, {}, [&](std::int64_t e, std::uint16_t range) {
                entry_ranges[c][static_cast<std::size_t>(e)] = range;
            });
        }
    }
    const std::int64_t size = keys.length();
    std::vector<std::uint16_t> ranges(static_cast<std::size_t>(size));
    const int workers = std::clamp(threads, 1, std::max(1, static_cast<int>(size / RANGE_BLOCK)));
    run_worker_batches(static_cast<int>(size), workers, [&](int left_border, int right_border) {
        std::int64_t chunk_start = 0;
        for (std::size_t c = 0; c < keys.chunks.size() && !stop_requested(); ++c) {
            const KeyChunk& chunk = keys.chunks[c];
            // The borders count rows across all chunks, so they are clipped to this chunk and made
            // relative to it. With chunks of 100 and 50 rows, the batch [80, 120) covers [80, 100)
            // of the first and [0, 20) of the second.
            const std::int64_t begin = std::max<std::int64_t>(left_border, chunk_start) - chunk_start;
            const std::int64_t end = std::min<std::int64_t>(right_border, chunk_start + chunk.length) - chunk_start;
            if (begin < end) {
                // Shifted to the chunk's first row, so that the chunk's own row numbers index it.
                std::uint16_t* out = ranges.data() + chunk_start;
                visit_ranges(chunk, begin, end, sorted_bounds, entry_ranges[c],
                             [&](std::int64_t i, std::uint16_t range) { out[i] = range; });
            }
            chunk_start += chunk.length;
        }
    });
    throw_if_stop_requested();
    const std::vector<std::uint32_t> starts = parallel_counting_pass(
        static_cast<std::size_t>(size), sorted_bounds.size() + 1, workers, [&](std::size_t i) { return ranges[i]; },
        [&](std::size_t i, std::size_t position) { order[position] = static_cast<std::int64_t>(i); });
    // Neighbouring starts differ by the size of a range: starts {0, 3, 3, 7} for two bounds give
    // counts {3, 0, 4}, an empty range counting 0.
    for (std::size_t r = 0; r <= sorted_bounds.size(); ++r) {
        counts[r] = starts[r + 1] - starts[r];
    }
}
