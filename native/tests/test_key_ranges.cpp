/*
 * Checks the split of rows into key ranges against a slow reference, which counts the bounds at or
 * below each key and then sorts the row numbers stably by that count. Numeric keys go through
 * check_partition, which has a row-number column, a one-byte column and the keys themselves moved
 * together and compares all three with the reference. Byte strings go through
 * order_by_byte_ranges, where the row order and the counts are compared. Both paths use
 * expected_order, so a key equal to a bound belongs to the range above that bound in either case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "keys/key_ranges.h"

namespace {

// Each row's range the slow way, then the rows stably sorted by it: what a partition must give.
template <typename Key>
std::vector<std::int64_t> expected_order(const std::vector<Key>& keys, const std::vector<Key>& bounds,
                                         std::vector<std::int64_t>& counts) {
    std::vector<int> ranges(keys.size());
    counts.assign(bounds.size() + 1, 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A range is the number of bounds not above the key: with bounds {-900, -3, 4, 999}, key 4
        // lands in range 3 and key -901 in range 0. NaN fails each >= and so falls in range 0.
        ranges[i] = static_cast<int>(std::count_if(bounds.begin(), bounds.end(), [&](Key b) { return keys[i] >= b; }));
        ++counts[static_cast<std::size_t>(ranges[i])];
    }
    std::vector<std::int64_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    // Stability keeps the rows of one range in input order, which leaves exactly one correct
    // permutation to compare with.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return ranges[static_cast<std::size_t>(a)] < ranges[static_cast<std::size_t>(b)];
    });
    return order;
}

template <typename Key>
void check_partition(const std::vector<Key>& keys, const std::vector<Key>& bounds, int threads) {
    const auto size = static_cast<int>(keys.size());
    // Row numbers travel as an ordinary 8-byte column, so after the move they spell out the
    // permutation that was applied.
    std::vector<std::int64_t> rows(keys.size());
    std::iota(rows.begin(), rows.end(), std::int64_t{0});
    std::vector<std::uint8_t> narrow(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // 37 is odd, so the bytes take 256 different values before they repeat, and a byte taken
        // from a nearby wrong row shows up.
        narrow[i] = static_cast<std::uint8_t>(i * 37);
    }
    std::vector<std::int64_t> moved_rows(keys.size());
    std::vector<std::uint8_t> moved_narrow(keys.size());
    std::vector<Key> moved_keys(keys.size());
    // Sources, destinations and widths in bytes follow one column order. The keys are both what
    // the split reads and a column that it moves.
    const RowColumns columns{{rows.data(), narrow.data(), keys.data()},
                             {moved_rows.data(), moved_narrow.data(), moved_keys.data()},
                             {8, 1, static_cast<int>(sizeof(Key))}};
    // No count can be -1, so a range left unwritten fails the comparison even when it holds no
    // rows.
    std::vector<std::int64_t> counts(bounds.size() + 1, -1);
    partition_by_ranges(keys.data(), size, bounds.data(), static_cast<int>(bounds.size()), columns, counts.data(),
                        threads);
    std::vector<std::int64_t> expected_counts;
    const std::vector<std::int64_t> order = expected_order(keys, bounds, expected_counts);
    EXPECT_EQ(moved_rows, order);
    EXPECT_EQ(counts, expected_counts);
    for (std::size_t p = 0; p < order.size(); ++p) {
        const auto row = static_cast<std::size_t>(order[p]);
        ASSERT_EQ(moved_narrow[p], narrow[row]);
        // Equal, or both NaN.
        ASSERT_TRUE(moved_keys[p] == keys[row] || (moved_keys[p] != moved_keys[p] && keys[row] != keys[row]));
    }
}

TEST(KeyRanges, SplitRowsStablyWithTheirColumns) {
    std::mt19937_64 random(11);
    for (const int size : {0, 1, 5000, 70000}) {
        std::vector<std::int64_t> keys(static_cast<std::size_t>(size));
        for (auto& key : keys) {
            // The cast comes before the subtraction so that the result is signed, from -1000 to
            // 999. Bound 999 therefore has only keys equal to it in its last range.
            key = static_cast<std::int64_t>(random() % 2000) - 1000;  // many repeats, bounds among the keys
        }
        for (const std::vector<std::int64_t>& bounds :
             {std::vector<std::int64_t>{}, std::vector<std::int64_t>{0}, std::vector<std::int64_t>{-900, -3, 4, 999}}) {
            for (const int threads : {1, 2, 3}) {
                check_partition(keys, bounds, threads);
            }
        }
    }
}

TEST(KeyRanges, EveryKeyTypeAndNaNInTheFirstRange) {
    std::mt19937 random(5);
    std::vector<double> doubles(3000);
    for (auto& key : doubles) {
        key = std::uniform_real_distribution<double>(-1, 1)(random);
    }
    doubles[17] = std::numeric_limits<double>::quiet_NaN();
    check_partition(doubles, {-0.5, 0.0, 0.25}, 2);
    check_partition(std::vector<float>(doubles.begin(), doubles.end()), {-0.5F, 0.0F, 0.25F}, 2);
    std::vector<std::uint64_t> wide(3000);
    for (auto& key : wide) {
        // The product wraps modulo 2^64, which spreads the keys over the whole unsigned range.
        // Keys with the top bit set belong in the last range, but a signed comparison would put
        // them in range 0.
        key = random() * (std::uint64_t{1} << 40);
    }
    check_partition(wide, {std::uint64_t{1} << 60, std::uint64_t{1} << 62}, 2);
    // The ranges are 1, 0, 1, 1, 0, so the rows come out as 1, 4, 0, 2, 3 with counts 2 and 3.
    check_partition(std::vector<std::int32_t>{5, -1, 7, 5, -9}, {std::int32_t{5}}, 1);
    check_partition(std::vector<std::uint32_t>{5, 1, 7, 5, 9}, {std::uint32_t{2}, std::uint32_t{8}}, 2);
}

}  // namespace

namespace {

// Strings as a key chunk of int32 offsets over bytes.
struct StringChunk {
    std::string bytes;
    std::vector<std::int32_t> offsets{0};
    KeyChunk chunk;

    explicit StringChunk(const std::vector<std::string>& strings) {
        for (const std::string& value : strings) {
            bytes += value;
            offsets.push_back(static_cast<std::int32_t>(bytes.size()));
        }
        chunk.length = static_cast<std::int64_t>(strings.size());
        chunk.layout = KeyLayout::OFFSETS32;
        chunk.order = KeyOrder::BYTES;
        // The pointers are taken after the loop because growing either buffer may move it. They
        // point into this object, so it must outlive each column that uses the chunk, and a copy
        // of the struct would still point at the original's buffers.
        chunk.values = offsets.data();
        chunk.bytes = reinterpret_cast<const std::uint8_t*>(bytes.data());
        chunk.bytes_size = static_cast<std::int64_t>(bytes.size());
    }
};

}  // namespace

// Byte-string keys split as the numbers are: by plain strings in two chunks and by a dictionary, on one thread and
// several, with keys equal to a bound, sharing its first 16 bytes, a prefix of it, and null (range 0).
TEST(KeyRanges, SplitByteStringsStablyWhateverTheirLayout) {
    std::mt19937_64 random(5);
    const std::vector<std::string> words = {
        "",   "a",        "ab", "abcdefghijklmnopq", "abcdefghijklmnopr", "abcdefghijklmnop", "b",
        "ba", "\xc3\x9f", "zz", "abcdefghijklmnopqz"};
    // The bounds ascend as unsigned bytes, which is also how std::string compares: "zz" stays
    // below "\xc3\x9f" and lands in range 3.
    const std::vector<std::string> bound_words = {"a", "abcdefghijklmnopq", "b", "\xc3\x9f"};
    std::vector<std::string> keys(30000);
    for (std::string& key : keys) {
        key = words[random() % words.size()];
    }
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> wanted = expected_order(keys, bound_words, counts);
    const StringChunk bounds(bound_words);
    KeyColumn bound_column;
    bound_column.chunks.push_back(bounds.chunk);
    const StringChunk plain(keys);
    KeyColumn two_chunks;
    two_chunks.chunks.push_back(plain.chunk);
    two_chunks.chunks.push_back(plain.chunk);
    two_chunks.chunks[0].length = 10007;
    // Both chunks view the same buffers; the offset makes the second one start where the first
    // ends, so row numbers have to run on across the border.
    two_chunks.chunks[1].offset = 10007;
    two_chunks.chunks[1].length = 30000 - 10007;
    const StringChunk entries(words);
    std::vector<std::int32_t> indices(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        indices[i] = static_cast<std::int32_t>(std::find(words.begin(), words.end(), keys[i]) - words.begin());
    }
    KeyChunk encoded;
    encoded.length = static_cast<std::int64_t>(keys.size());
    encoded.layout = KeyLayout::DICTIONARY;
    encoded.width = 4;
    encoded.values = indices.data();
    // Copying the chunk copies its pointers, not the strings, so entries has to stay alive as long
    // as the dictionary is used.
    encoded.dictionary = std::make_shared<KeyChunk>(entries.chunk);
    KeyColumn dictionary;
    dictionary.chunks.push_back(encoded);
    for (const KeyColumn* column : {&two_chunks, &dictionary}) {
        for (const int threads : {1, 3}) {
            std::vector<std::int64_t> order(keys.size());
            std::vector<std::int64_t> found_counts(bound_words.size() + 1);
            order_by_byte_ranges(*column, bound_column, order.data(), found_counts.data(), threads);
            EXPECT_EQ(order, wanted);
            EXPECT_EQ(found_counts, counts);
        }
    }
    // Null keys fall in range 0, in their order among its rows.
    const std::uint8_t validity[] = {0b11111110, 0xff};
    const StringChunk nulls({"zz", "a", "a", "b", "", "zz", "ba", "a", "b"});
    KeyColumn with_null;
    with_null.chunks.push_back(nulls.chunk);
    with_null.chunks[0].validity = validity;
    std::vector<std::int64_t> order(9);
    std::vector<std::int64_t> null_counts(bound_words.size() + 1);
    order_by_byte_ranges(with_null, bound_column, order.data(), null_counts.data(), 2);
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 4, 1, 2, 7, 3, 5, 6, 8}));
    // A dictionary index outside the dictionary is refused.
    indices[17] = static_cast<std::int32_t>(words.size());
    EXPECT_THROW(order_by_byte_ranges(dictionary, bound_column, order.data(), null_counts.data(), 2),
                 std::invalid_argument);
}
