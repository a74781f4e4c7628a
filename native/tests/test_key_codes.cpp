#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/composite_keys.h"
#include "keys/key_codes.h"
#include "keys/key_order.h"
#include "utils/float_keys.h"

namespace {

// The chunk is copied, but the copy carries the same buffer pointers, so the caller's buffers must
// outlive the column too.
KeyColumn column_of(const KeyChunk& chunk) {
    KeyColumn column;
    column.chunks.push_back(chunk);
    return column;
}

// Borrows both arguments, so neither may be a temporary. The offsets hold one entry more than
// there are rows: row i runs from offsets[i] to offsets[i + 1], and an empty vector would give a
// length of -1. Nothing is checked here, which lets the refusal tests pass in bad offsets.
KeyChunk strings(const std::vector<std::int32_t>& offsets, const std::string& bytes) {
    KeyChunk chunk;
    chunk.length = static_cast<std::int64_t>(offsets.size()) - 1;
    chunk.layout = KeyLayout::OFFSETS32;
    chunk.order = KeyOrder::BYTES;
    chunk.values = offsets.data();
    chunk.bytes = reinterpret_cast<const std::uint8_t*>(bytes.data());
    chunk.bytes_size = static_cast<std::int64_t>(bytes.size());
    return chunk;
}

// Copies the codes into a plain vector, so that EXPECT_EQ can compare them with a literal list and
// print both on a mismatch.
std::vector<std::int32_t> codes_of(const KeyCodes& encoded) {
    return {encoded.codes.begin(), encoded.codes.end()};
}

// The pointers refer to the elements of the vector passed in, so it must not be resized or
// destroyed while they are used.
template <typename Table>
std::vector<const Table*> pointers_to(const std::vector<Table>& tables) {
    std::vector<const Table*> pointers(tables.size());
    std::transform(tables.begin(), tables.end(), pointers.begin(), [](const Table& table) { return &table; });
    return pointers;
}

}  // namespace

TEST(KeyCodes, StringsAreNumberedInByteOrderWithAPrefixFirst) {
    const std::string bytes = "bab" + std::string(20, 'x') + "a" + std::string(20, 'x');
    // Rows 3 and 5 hold the same twenty bytes at different places (3 to 23 and 24 to 44), so equal
    // keys have to be found by content. The last row runs from 44 to 44 and is the empty string.
    const std::vector<std::int32_t> offsets = {0, 1, 2, 3, 23, 24, 44, 44};
    for (const int threads : {1, 3}) {
        const KeyCodes encoded = encode_keys({column_of(strings(offsets, bytes))}, true, threads);
        // "b", "a", "b", "x"*20, "a", "x"*20, ""
        EXPECT_EQ(codes_of(encoded), (std::vector<std::int32_t>{2, 1, 2, 3, 1, 3, 0}));
        EXPECT_EQ(encoded.group_count, 4);
        // Indexed by code, with the earliest row of each key: code 2 is "b", found in rows 0 and
        // 2, so its entry is 0, also when several threads share the rows.
        EXPECT_EQ(encoded.first_rows, (std::vector<std::int64_t>{6, 1, 0, 3}));
    }
}

// Enough distinct keys for the threads' tables to be merged by ranges of keys in parallel, and, on 4 threads, for
// each thread's table to outgrow its bound and park its further rows by hash partition: the codes are those of one
// thread, for strings (some longer than a table holds inline, some sharing long prefixes) and for words spread too
// far for a range.
TEST(KeyCodes, ManyKeysGetTheSameCodesOnAnyNumberOfThreads) {
    const int rows = 900000;
    std::vector<std::int32_t> offsets{0};
    std::string bytes;
    std::vector<std::int64_t> words(rows);
    std::uint64_t state = 7;
    for (int i = 0; i < rows; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t key = (state >> 33) % 4000000;
        bytes += (key % 3 == 0 ? std::string(20, 'p') : std::string()) + std::to_string(key * 7919 % 4000037);
        offsets.push_back(static_cast<std::int32_t>(bytes.size()));
        words[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(key * 0x9E3779B97F4A7C15ULL);
    }
    KeyChunk numbers;
    numbers.length = rows;
    numbers.values = words.data();
    numbers.order = KeyOrder::SIGNED;
    // Null keys among the rows parked too, which their share's table numbers, as code 0.
    std::vector<std::uint8_t> validity(static_cast<std::size_t>(rows) / 8 + 1, 0xFF);
    for (int i = 0; i < rows; i += 37) {
        validity[static_cast<std::size_t>(i) / 8] &= static_cast<std::uint8_t>(~(1U << (i % 8)));
    }
    KeyChunk some_null = numbers;
    some_null.validity = validity.data();
    for (const KeyChunk& chunk : {strings(offsets, bytes), numbers, some_null}) {
        const KeyCodes alone = encode_keys({column_of(chunk)}, true, 1);
        EXPECT_GT(alone.group_count, 750000);  // 225000 rows a thread on 4, nearly all distinct
        for (const int threads : {2, 3, 4, 8}) {
            const KeyCodes encoded = encode_keys({column_of(chunk)}, true, threads);
            EXPECT_EQ(codes_of(encoded), codes_of(alone)) << threads << " threads";
            EXPECT_EQ(encoded.first_rows, alone.first_rows) << threads << " threads";
        }
    }
}

TEST(KeyCodes, OffsetsViewsAndIndicesOutsideTheirBuffersAreRefused) {
    const std::string bytes = "abc";
    // Row 1 would run from 2 back to 1. The final offset equals the buffer size, so checking only
    // that one would let this through.
    const std::vector<std::int32_t> decreasing = {0, 2, 1, 3};
    EXPECT_THROW(encode_keys({column_of(strings(decreasing, bytes))}, true, 1), std::invalid_argument);
    // Row 0 ends at 5 in a buffer of 3 bytes, while the final offset is again in range.
    const std::vector<std::int32_t> past_the_end = {0, 5, 3};
    EXPECT_THROW(encode_keys({column_of(strings(past_the_end, bytes))}, true, 1), std::invalid_argument);

    // A long view naming a data buffer that does not exist.
    std::uint8_t view[16] = {};
    // The length sits at byte 0 and the buffer index at byte 8. The chunk is given no data
    // buffers, so index 3 names nothing.
    view[0] = 20;
    view[8] = 3;
    KeyChunk views;
    views.length = 1;
    views.layout = KeyLayout::VIEWS;
    views.order = KeyOrder::BYTES;
    views.values = view;
    EXPECT_THROW(encode_keys({column_of(views)}, true, 1), std::invalid_argument);

    // Three offsets make a dictionary of two entries, "a" and "b", valid in itself. Index 2 in the
    // last row is then one past the end.
    const std::vector<std::int32_t> words = {0, 1, 2};
    auto dictionary = std::make_shared<KeyChunk>(strings(words, bytes));
    const std::vector<std::int8_t> indices = {0, 1, 2};
    KeyChunk encoded;
    encoded.length = 3;
    encoded.layout = KeyLayout::DICTIONARY;
    // For a dictionary chunk the width is that of an index in bytes, not of a key.
    encoded.width = 1;
    encoded.values = indices.data();
    encoded.dictionary = dictionary;
    EXPECT_THROW(encode_keys({column_of(encoded)}, true, 1), std::invalid_argument);
}

// Keys dealt out in turn among tables (in a scrambled order, so that codes are not ranks) come back in one ascending
// order however many tables and threads: byte strings that differ only past 8 or 16 bytes, a prefix of another,
// the empty string, bytes above 0x7f; words across the sign of int64 and at its extremes.
TEST(KeyOrder, OrdersTheKeysOfDisjointTablesAsOneSort) {
    const std::string long_prefix(16, 'k');
    // The keys must be distinct, since the sorted list is compared with one place per key. The
    // strings of zero bytes are built by count because a literal "\0" would convert to an empty
    // string.
    std::vector<std::string> texts = {"",
                                      "a",
                                      "ab",
                                      "abcdefgh",
                                      "abcdefgh\x01",
                                      "abcdefgi",
                                      "abcdefg",
                                      long_prefix,
                                      long_prefix + "a",
                                      long_prefix + "b",
                                      long_prefix + "ab",
                                      long_prefix + std::string(20, 'z'),
                                      long_prefix + std::string(20, 'z') + "y",
                                      std::string(1, '\0'),
                                      std::string(2, '\0'),
                                      "\xff",
                                      "\x7f\xff",
                                      "b"};
    const std::vector<std::int64_t> numbers = {std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::min() + 1,
                                               -1,
                                               0,
                                               1,
                                               255,
                                               256,
                                               std::int64_t{1} << 32,
                                               -(std::int64_t{1} << 32),
                                               std::numeric_limits<std::int64_t>::max() - 1,
                                               std::numeric_limits<std::int64_t>::max()};
    std::vector<std::string> sorted_texts = texts;
    // std::string compares characters as unsigned bytes and puts a prefix first, which is the
    // order expected of the tables: "\xff" comes last, not before "a".
    std::sort(sorted_texts.begin(), sorted_texts.end());
    std::vector<std::int64_t> sorted_numbers = numbers;
    std::sort(sorted_numbers.begin(), sorted_numbers.end());
    for (const std::size_t table_count : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        std::vector<BytesTable> byte_tables(table_count);
        std::vector<WordTable> word_tables(table_count);
        for (std::size_t k = 0; k < texts.size(); ++k) {
            // Stepping by 7 visits each of the 18 texts once, as 7 and 18 share no factor: 0, 7,
            // 14, 3 and so on. A list whose size is a multiple of 7 would repeat some keys and
            // skip others; the same holds for the step of 5 over the 11 numbers below.
            const std::string& text = texts[(k * 7) % texts.size()];
            byte_tables[k % table_count].code_of(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 static_cast<std::uint32_t>(text.size()));
        }
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            // The table stores words, so the signed number is converted on the way in and
            // signed_of_word turns it back before the comparison.
            word_tables[k % table_count].code_of(signed_order_word(numbers[(k * 5) % numbers.size()]));
        }
        for (const int threads : {1, 3}) {
            std::vector<std::string> byte_order;
            for (const KeyPlace& place : ordered_keys(pointers_to(byte_tables), threads)) {
                // A code means something only within its own table, so a place has to name both.
                const BytesTable& table = byte_tables[place.table];
                // The size is passed along because keys may contain zero bytes, at which a plain C
                // string would end.
                byte_order.emplace_back(reinterpret_cast<const char*>(table.key_bytes(place.code)),
                                        table.key_size(place.code));
            }
            EXPECT_EQ(byte_order, sorted_texts) << table_count << " tables, " << threads << " threads";
            std::vector<std::int64_t> word_order;
            for (const KeyPlace& place : ordered_keys(pointers_to(word_tables), threads)) {
                // Codes start at 1 while the words are stored from index 0.
                word_order.push_back(signed_of_word(word_tables[place.table].words()[place.code - 1]));
            }
            EXPECT_EQ(word_order, sorted_numbers) << table_count << " tables, " << threads << " threads";
        }
    }
    // One table's ranks: rank 1 for its smallest key, whatever code the table gave it.
    BytesTable table;
    // Entered in list order, so the key with a given code is texts[code - 1], which the check
    // below relies on.
    for (const std::string& text : texts) {
        table.code_of(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()));
    }
    const std::vector<std::uint32_t> ranks = key_ranks(table);
    // One slot more than there are keys, because ranks are indexed by code and no key has code 0.
    // A shorter vector would be read past its end in the loop, hence the assertion that stops the
    // test.
    ASSERT_EQ(ranks.size(), texts.size() + 1);
    for (std::uint32_t code = 1; code <= table.size(); ++code) {
        // The position in the sorted list plus one. "a" has code 2 but rank 4, since the empty
        // string and the two strings of zero bytes sort before it.
        const auto rank = static_cast<std::size_t>(
            std::lower_bound(sorted_texts.begin(), sorted_texts.end(), texts[code - 1]) - sorted_texts.begin() + 1);
        EXPECT_EQ(ranks[code], rank) << code;
    }
}

namespace {

// Integer keys of one column, a null where valid is 0.
struct IntegerKeys {
    const char* name;
    std::vector<std::int64_t> keys;
    std::vector<std::uint8_t> valid;
};

// The groups of one column as a plain sort gives them: the distinct keys in ascending order, after the nulls' group
// when nulls form one, and otherwise with the null rows missing; each group's first row the smallest of its rows.
KeyCodes sorted_groups(const IntegerKeys& column, bool nulls_form_group) {
    const std::size_t rows = column.keys.size();
    std::vector<std::int64_t> distinct;
    bool has_null = false;
    for (std::size_t i = 0; i < rows; ++i) {
        if (column.valid[i] != 0) {
            distinct.push_back(column.keys[i]);
        }
        has_null = has_null || column.valid[i] == 0;
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const bool null_group = has_null && nulls_form_group;
    KeyCodes expected;
    expected.group_count = static_cast<std::int64_t>(distinct.size()) + (null_group ? 1 : 0);
    expected.codes.resize(rows);
    expected.first_rows.assign(static_cast<std::size_t>(expected.group_count), -1);
    if (has_null && !nulls_form_group) {
        expected.missing.assign(rows, 0);
    }
    for (std::size_t i = 0; i < rows; ++i) {
        expected.codes[i] = 0;
        if (column.valid[i] == 0 && !nulls_form_group) {
            expected.missing[i] = 1;
            continue;
        }
        const std::int32_t code =
            column.valid[i] == 0
                ? 0
                : static_cast<std::int32_t>(std::lower_bound(distinct.begin(), distinct.end(), column.keys[i]) -
                                            distinct.begin() + (null_group ? 1 : 0));
        expected.codes[i] = code;
        std::int64_t& first = expected.first_rows[static_cast<std::size_t>(code)];
        first = first < 0 ? static_cast<std::int64_t>(i) : first;
    }
    return expected;
}

IntegerKeys drawn_keys(const char* name, std::size_t rows, std::uint64_t spread, std::uint64_t step,
                       std::uint64_t null_every) {
    IntegerKeys column{name, std::vector<std::int64_t>(rows), std::vector<std::uint8_t>(rows, 1)};
    std::uint64_t state = rows + spread;
    for (std::size_t i = 0; i < rows; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        column.keys[i] = static_cast<std::int64_t>((state >> 33) % spread * step) - 1000;
        column.valid[i] = null_every != 0 && (state >> 20) % null_every == 0 ? 0 : 1;
    }
    return column;
}

}  // namespace

// One integer column grouped as codes taken straight from its range (dense or not) and as densely numbered codes,
// nulls forming the first group or dropped, on several threads whose shares each see most keys: the groups, their
// first rows and the dropped rows are those of a plain sort, for ranges whose every code is present or not, narrow
// enough that each thread finds the first rows of the codes or too wide for it, with few groups or many, and for a
// column without a key.
TEST(KeyCodes, OneIntegerColumnGroupsAsASortOnAnyNumberOfThreads) {
    std::vector<IntegerKeys> cases;
    cases.push_back(drawn_keys("narrow, every key present", 200000, 1000, 1, 50));
    cases.push_back(drawn_keys("narrow, without nulls", 200000, 1000, 1, 0));
    cases.push_back(drawn_keys("narrow, most keys absent", 200000, 3000, 7, 50));
    // Keys -1000 to -501 throughout, and one more key and a null on two rows only: every code is present.
    IntegerKeys last = drawn_keys("the greatest key and a null on the last rows only", 200000, 500, 1, 0);
    last.keys.back() = -500;
    last.valid[last.valid.size() - 2] = 0;
    cases.push_back(last);
    IntegerKeys first = drawn_keys("the least key and a null on the first rows only", 200000, 500, 1, 0);
    first.keys[0] = -1001;
    first.valid[1] = 0;
    cases.push_back(first);
    cases.push_back(drawn_keys("every key null", 200000, 1000, 1, 1));
    cases.push_back(drawn_keys("wide, few keys", 200000, 2000, 1499, 30));
    cases.push_back(drawn_keys("wide, many keys", 700000, 3000000, 1, 40));
    for (const IntegerKeys& column : cases) {
        KeyChunk chunk;
        chunk.length = static_cast<std::int64_t>(column.keys.size());
        chunk.order = KeyOrder::SIGNED;
        chunk.values = column.keys.data();
        std::vector<std::uint8_t> missing(column.valid.size());
        std::transform(column.valid.begin(), column.valid.end(), missing.begin(),
                       [](std::uint8_t valid) { return static_cast<std::uint8_t>(valid == 0); });
        chunk.missing = std::find(missing.begin(), missing.end(), 1) == missing.end() ? nullptr : missing.data();
        for (const bool nulls_form_group : {true, false}) {
            const KeyCodes expected = sorted_groups(column, nulls_form_group);
            for (const bool dense : {false, true}) {
                for (const int threads : {1, 3, 8}) {
                    std::vector<ColumnCodes> codes;
                    codes.push_back(encode_column(column_of(chunk), threads, dense));
                    const KeyCodes got = combine_codes(codes, nulls_form_group, threads);
                    const std::string where = std::string(column.name) + (nulls_form_group ? ", nulls grouped" : "") +
                                              (dense ? ", dense" : "") + ", " + std::to_string(threads) + " threads";
                    ASSERT_EQ(got.group_count, expected.group_count) << where;
                    EXPECT_EQ(got.first_rows, expected.first_rows) << where;
                    ASSERT_EQ(std::vector<std::uint8_t>(got.missing.begin(), got.missing.end()),
                              std::vector<std::uint8_t>(expected.missing.begin(), expected.missing.end()))
                        << where;
                    std::vector<std::int32_t> kept = codes_of(got);
                    for (std::size_t i = 0; i < kept.size(); ++i) {
                        kept[i] = got.missing.empty() || got.missing[i] == 0 ? kept[i] : 0;
                    }
                    EXPECT_EQ(kept, codes_of(expected)) << where;
                }
            }
        }
    }
}

// Fixed-size byte strings are numbered in byte order.
TEST(KeyCodes, FixedSizeBytesAreNumberedInByteOrder) {
    // Rows 1 and 3 differ only in 0xff against 0. Bytes compared as signed would put 0xff first
    // and swap codes 0 and 1.
    const std::vector<std::uint8_t> pairs = {'b', 1, 'a', 0xff, 'b', 1, 'a', 0};
    KeyChunk fixed;
    fixed.length = 4;
    fixed.layout = KeyLayout::FIXED_BYTES;
    fixed.order = KeyOrder::BYTES;
    fixed.width = 2;
    fixed.values = pairs.data();
    EXPECT_EQ(codes_of(encode_keys({column_of(fixed)}, true, 1)), (std::vector<std::int32_t>{2, 1, 2, 0}));
}

TEST(KeyCodes, NullsFormTheFirstGroupOrDropTheirRows) {
    const std::vector<std::int64_t> keys = {5, -3, 5, 9};
    // Bits count from the lowest, so the clear bit 1 marks row 1. The -3 stored there must not
    // count as a key, although it would be the smallest.
    const std::uint8_t validity = 0b1101;  // row 1 is null
    KeyChunk chunk;
    chunk.length = 4;
    chunk.order = KeyOrder::SIGNED;
    chunk.values = keys.data();
    chunk.validity = &validity;
    const KeyCodes grouped = encode_keys({column_of(chunk)}, true, 1);
    // The null takes code 0 and moves the real keys up by one: 5 gets 1 and 9 gets 2.
    EXPECT_EQ(codes_of(grouped), (std::vector<std::int32_t>{1, 0, 1, 2}));
    // With false, null rows are flagged in missing and form no group, so the pairs (5, 5) and (9,
    // 9) are numbered from 0. The code of the flagged row is left unchecked.
    const KeyCodes dropped = encode_keys({column_of(chunk), column_of(chunk)}, false, 2);
    EXPECT_EQ(dropped.group_count, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(dropped.missing.begin(), dropped.missing.end()),
              (std::vector<std::uint8_t>{0, 1, 0, 0}));
    EXPECT_EQ(dropped.codes[0], 0);
    EXPECT_EQ(dropped.codes[3], 1);
}

TEST(KeyCodes, DictionaryEntriesNoRowUsesTakeNoCode) {
    const std::string bytes = "cab";
    const std::vector<std::int32_t> offsets = {0, 1, 2, 3};
    const auto dictionary = std::make_shared<KeyChunk>(strings(offsets, bytes));
    const std::vector<std::uint8_t> indices = {2, 0, 2};  // "b", "c", "b"; "a" unused
    KeyChunk chunk;
    chunk.length = 3;
    chunk.layout = KeyLayout::DICTIONARY;
    chunk.width = 1;
    chunk.indices_signed = false;
    chunk.values = indices.data();
    chunk.dictionary = dictionary;
    const KeyCodes encoded = encode_keys({column_of(chunk)}, true, 1);
    // Codes follow the entries' bytes, not their indices: "b" at index 2 comes before "c" at index
    // 0. Counting the unused "a" would have given 1, 2, 1.
    EXPECT_EQ(codes_of(encoded), (std::vector<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(encoded.group_count, 2);
}

// Keys of several columns joined into one byte string a row sort bytewise as the rows sort column after column:
// signed integers across the sign bit, unsigned ones past 2^63, then strings that are prefixes of one another;
// a string column anywhere but last, and a null key, are refused.
TEST(CompositeKeys, SortBytewiseAsTheRowsSortColumnAfterColumn) {
    const std::vector<std::int16_t> signed_keys = {-1, 0, -32768, 0, 32767, -1, 0};
    const std::vector<std::uint64_t> unsigned_keys = {1, std::uint64_t{1} << 63, 0, 1, 5, 1, 1};
    const std::string bytes = "bbaab" + std::string(17, 'x');
    const std::vector<std::int32_t> offsets = {0, 1, 2, 3, 4, 5, 22, 22};
    KeyChunk narrow;
    narrow.length = 7;
    narrow.width = 2;
    narrow.order = KeyOrder::SIGNED;
    narrow.values = signed_keys.data();
    // Copied for its length of 7; width, order and values are then replaced.
    KeyChunk wide = narrow;
    wide.width = 8;
    wide.order = KeyOrder::UNSIGNED;
    wide.values = unsigned_keys.data();
    CompositeKeys joined;
    compose_keys({column_of(narrow), column_of(wide), column_of(strings(offsets, bytes))}, 1, joined);
    ASSERT_EQ(joined.offsets.size(), 8U);
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < 7; ++i) {
        rows.emplace_back(reinterpret_cast<const char*>(joined.bytes.data()) + joined.offsets[i],
                          static_cast<std::size_t>(joined.offsets[i + 1] - joined.offsets[i]));
    }
    std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5, 6};
    // Compares whole joined rows as unsigned bytes. No two rows are equal, so the unstable sort
    // still has only one possible result.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
    // (-32768, 0, "a"), (-1, 1, "b"), (-1, 1, "x"*17), (0, 1, ""), (0, 1, "a"), (0, 2^63, "b"), (32767, 5, "b")
    EXPECT_EQ(order, (std::vector<std::size_t>{2, 0, 5, 6, 3, 1, 4}));
    // A string is joined as its bare bytes, with no length or terminator, so a column after it
    // could not be told apart from the string's own tail.
    EXPECT_THROW(compose_keys({column_of(strings(offsets, bytes)), column_of(narrow)}, 1, joined),
                 std::invalid_argument);
    const std::uint8_t validity = 0b1111101;
    KeyChunk with_null = narrow;
    with_null.validity = &validity;
    EXPECT_THROW(compose_keys({column_of(with_null), column_of(wide)}, 1, joined), std::invalid_argument);
}

// Rows shared out among threads, and blocks of rows within a share, are joined each where the rows before end: every
// row reads back as its keys, on any number of threads, and buffers joined into before give the same bytes.
TEST(CompositeKeys, JoinTheSameBytesOnAnyNumberOfThreads) {
    // Leaves a remainder of 1 when divided by 2, 3 or 8, so the rows cannot be split evenly on any
    // of the thread counts below.
    const std::size_t rows = 300001;
    std::vector<std::int64_t> numbers(rows);
    std::string bytes;
    std::vector<std::int32_t> offsets = {0};
    for (std::size_t i = 0; i < rows; ++i) {
        // Spreads the numbers over -50000 to 50002, so both signs and several byte lengths occur.
        numbers[i] = static_cast<std::int64_t>(i * 2654435761U % 100003) - 50000;
        // Lengths cycle through 0 to 22, so empty strings recur every 23 rows.
        bytes += std::string(i % 23, static_cast<char>('a' + i % 26));
        offsets.push_back(static_cast<std::int32_t>(bytes.size()));
    }
    KeyChunk integers;
    integers.length = static_cast<std::int64_t>(rows);
    integers.width = 8;
    integers.order = KeyOrder::SIGNED;
    integers.values = numbers.data();
    const std::vector<KeyColumn> columns = {column_of(integers), column_of(strings(offsets, bytes))};
    CompositeKeys alone;
    compose_keys(columns, 1, alone);
    // Every row reads back as its integer (a type byte 0x14 +- n and n big-endian bytes) and then its string.
    ASSERT_EQ(alone.offsets.size(), rows + 1);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint8_t* key = alone.bytes.data() + alone.offsets[i];
        // The distance from 0x14 gives the number of bytes and its sign that of the integer: 300
        // is 0x16 0x01 0x2C, and zero is 0x14 alone.
        const int type = key[0] - 0x14;
        const auto size = static_cast<std::size_t>(type < 0 ? -type : type);
        std::uint64_t stored = 0;
        for (std::size_t b = 0; b < size; ++b) {
            stored = (stored << 8) | key[1 + b];
        }
        // Eight bytes need their own case because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t mask = size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
        // Negative numbers keep the complement of their magnitude, so that larger magnitudes sort
        // first. For -300 the type byte is 0x12 and the bytes are 0xFED3; the complement under the
        // two-byte mask is 0x012C, or 300, which is then negated.
        const auto number = type < 0 ? -static_cast<std::int64_t>(~stored & mask) : static_cast<std::int64_t>(stored);
        ASSERT_EQ(number, numbers[i]) << i;
        // The string has no length of its own: it is whatever remains of the row after the type
        // byte and the integer's bytes.
        const std::string text(reinterpret_cast<const char*>(key) + 1 + size,
                               static_cast<std::size_t>(alone.offsets[i + 1] - alone.offsets[i]) - 1 - size);
        ASSERT_EQ(text, bytes.substr(static_cast<std::size_t>(offsets[i]),
                                     static_cast<std::size_t>(offsets[i + 1] - offsets[i])))
            << i;
    }
    // Joined again into buffers that held a longer join, which must not show through.
    CompositeKeys shared;
    // The extra integer column makes both the bytes and the row ends larger than those of the
    // two-column join that follows.
    compose_keys({column_of(integers), column_of(integers), column_of(strings(offsets, bytes))}, 2, shared);
    for (const int threads : {2, 3, 8}) {
        compose_keys(columns, threads, shared);
        // Compares the full extent of both buffers, so leftover bytes at the end would fail as
        // surely as wrong ones inside.
        EXPECT_EQ(std::vector<std::int64_t>(shared.offsets.begin(), shared.offsets.end()),
                  std::vector<std::int64_t>(alone.offsets.begin(), alone.offsets.end()));
        EXPECT_EQ(std::vector<std::uint8_t>(shared.bytes.begin(), shared.bytes.end()),
                  std::vector<std::uint8_t>(alone.bytes.begin(), alone.bytes.end()));
    }
}
