/*
 * Checks that key columns joined by compose_keys into one byte string per row come back from
 * split_keys unchanged, and that byte strings no join writes are refused. The helpers at the top
 * wrap plain vectors as KeyColumn views, run the split and compute the 64-bit words it should
 * return. The tests then go from sound joins (extreme values, many rows, strings without data) to
 * hand-written malformed keys and randomly damaged joins. The views hold raw pointers, so the
 * vectors behind them must outlive the join that reads them. A split has to be given the same
 * column orders, in the same sequence, as the join had.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/composite_keys.h"

namespace {

// Copies the chunk but not its keys: values is still the caller's pointer, so the buffer has to
// stay alive for as long as the column is read.
KeyColumn column_of(const KeyChunk& chunk) {
    KeyColumn column;
    column.chunks.push_back(chunk);
    return column;
}

// Fixed-width keys of the order, in place.
template <typename Element>
KeyChunk fixed(const std::vector<Element>& keys, KeyOrder order) {
    KeyChunk chunk;
    chunk.length = static_cast<std::int64_t>(keys.size());
    // The element type alone sets the width, while the order says how the bits are read. A vector
    // of std::uint64_t passed with KeyOrder::FLOAT is therefore read as the bit patterns of
    // doubles, which the damage test relies on.
    chunk.width = static_cast<int>(sizeof(Element));
    chunk.order = order;
    chunk.values = keys.data();
    return chunk;
}

// Byte strings as a join holds its keys: key k is bytes[offsets[k] .. offsets[k + 1]).
CompositeKeys strings(const std::vector<std::int64_t>& offsets, const std::vector<std::uint8_t>& bytes) {
    // Takes one offset more than there are keys, starting at 0 and ending at the size of bytes.
    // The result owns its buffers and must be a named object while a column() made from it is in
    // use.
    CompositeKeys held;
    held.offsets.assign(offsets.begin(), offsets.end());
    held.bytes.assign(bytes.begin(), bytes.end());
    return held;
}

// A split column of words as a key column over its buffer.
KeyChunk words_of(const SplitKeys& keys) {
    // Sets no width or layout, so it counts on KeyChunk's defaults describing 64-bit values in
    // place. The chunk points into keys.words, so keys must outlive it.
    KeyChunk chunk;
    chunk.length = static_cast<std::int64_t>(keys.words.size());
    chunk.order = keys.order;
    chunk.values = keys.words.data();
    return chunk;
}

std::vector<SplitKeys> split(const std::vector<std::int64_t>& offsets, const std::vector<std::uint8_t>& bytes,
                             const std::vector<KeyOrder>& orders, int threads) {
    // There is one key fewer than offsets, so offsets must hold at least one entry. The size of
    // bytes is passed too, which is what lets a split refuse an offset past the end.
    return split_keys(offsets.data(), static_cast<std::int64_t>(offsets.size()) - 1, bytes.data(),
                      static_cast<std::int64_t>(bytes.size()), orders, threads);
}

std::vector<SplitKeys> split(const CompositeKeys& joined, const std::vector<KeyOrder>& orders, int threads) {
    // The vectors made here are gone once the call returns, so this works only because SplitKeys
    // holds its own words, offsets and bytes.
    return split({joined.offsets.begin(), joined.offsets.end()}, {joined.bytes.begin(), joined.bytes.end()}, orders,
                 threads);
}

// Key k of byte strings held as offsets into bytes.
template <typename Offsets, typename Bytes>
std::string key_at(const Offsets& offsets, const Bytes& bytes, std::size_t k) {
    // Building from a pointer and a length keeps zero bytes inside the key. With offsets {0, 0,
    // 3}, key 0 is empty and key 1 is bytes 0 to 2. Entry k + 1 must exist, so callers loop while
    // k + 1 < offsets.size().
    return {reinterpret_cast<const char*>(bytes.data()) + offsets[k],
            static_cast<std::size_t>(offsets[k + 1] - offsets[k])};
}

// Computes the words a split should return for these keys, independently of the code under test:
// one 64-bit word per key, whatever the width of the key's own type.
template <typename Element>
std::vector<std::uint64_t> words_of(const std::vector<Element>& keys) {
    std::vector<std::uint64_t> words;
    for (const Element key : keys) {
        // A float is widened to double before its bits are taken, so 0.1F is expected as the
        // double of that same value and not as a 32-bit pattern. Adding 0.0 is what turns -0.0
        // into +0.0.
        if constexpr (std::is_floating_point_v<Element>) {
            // As the join compares them: -0 as 0, every NaN as one.
            const double number = std::isnan(key) ? std::numeric_limits<double>::quiet_NaN() : key + 0.0;
            std::uint64_t bits = 0;
            std::memcpy(&bits, &number, sizeof bits);
            // A NaN becomes 0x7FFFFFFFFFFFFFFF whatever its sign or payload, so the negative NaN
            // among the test's doubles is expected back as this word.
            words.push_back(std::isnan(key) ? ~std::uint64_t{0} >> 1 : bits);
        } else {
            // Sign extension fills the upper bytes: the std::int8_t key -128 is expected as
            // 0xFFFFFFFFFFFFFF80, while the std::uint8_t key 128 stays 0x80.
            words.push_back(static_cast<std::uint64_t>(key));  // a signed key's two's complement
        }
    }
    return words;
}

// The extremes of an integer type, and the keys around 0.
template <typename Integer>
std::vector<Integer> extremes() {
    using Limits = std::numeric_limits<Integer>;
    // Seven keys, as many as the float, bool and string columns of the test below hold, because a
    // join takes one key of every column per row. The third is 64 for std::int8_t but 128 for
    // std::uint8_t, the lowest unsigned value with its top bit set.
    return {Limits::min(),
            static_cast<Integer>(Limits::min() + 1),
            static_cast<Integer>(Limits::max() / 2 + 1),
            0,
            1,
            static_cast<Integer>(Limits::max() - 1),
            Limits::max()};
}

}  // namespace

// Every integer width and sign at its extremes, floats and bool beside them, with or without a last column of
// strings that are empty or hold zero bytes: each column reads back as its keys, on one thread or several.
TEST(SplitKeys, EveryColumnReadsBackAsItsKeys) {
    const auto int8 = extremes<std::int8_t>();
    const auto uint8 = extremes<std::uint8_t>();
    const auto int16 = extremes<std::int16_t>();
    const auto uint16 = extremes<std::uint16_t>();
    const auto int32 = extremes<std::int32_t>();
    const auto uint32 = extremes<std::uint32_t>();
    const auto int64 = extremes<std::int64_t>();
    const auto uint64 = extremes<std::uint64_t>();
    const std::vector<double> doubles = {
        -std::numeric_limits<double>::infinity(),  -1.5, -0.0, 0.0, std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::quiet_NaN(), 1e300};
    const std::vector<float> floats = {std::numeric_limits<float>::lowest(),  -0.0F, 1.0F, 0.1F, 0.0F, 2.0F,
                                       std::numeric_limits<float>::infinity()};
    // Bits are read from the least significant up, so this byte gives the keys 1, 0, 1, 1, 0, 0,
    // 1, the last list in expected.
    const std::uint8_t bool_bits = 0b1001101;
    KeyChunk bools;
    bools.length = 7;
    bools.layout = KeyLayout::BITS;
    bools.values = &bool_bits;
    // The explicit lengths keep the zero bytes, at which a plain literal would end. The parts are
    // 3 + 1 + 1 + 2 = 7 bytes long, matching the last offset.
    const std::string text = std::string("a\0b", 3) + std::string(1, '\0') + "\xff" + std::string(2, '\0');
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const std::vector<std::int64_t> offsets = {0, 0, 3, 4, 4, 5, 7, 7};  // "", "a\0b", "\0", "", "\xff", "\0\0", ""
    std::vector<KeyColumn> columns = {
        column_of(fixed(int8, KeyOrder::SIGNED)),
        column_of(fixed(uint8, KeyOrder::UNSIGNED)),
        column_of(fixed(int16, KeyOrder::SIGNED)),
        column_of(fixed(uint16, KeyOrder::UNSIGNED)),
        column_of(fixed(int32, KeyOrder::SIGNED)),
        column_of(fixed(uint32, KeyOrder::UNSIGNED)),
        column_of(fixed(int64, KeyOrder::SIGNED)),
        column_of(fixed(uint64, KeyOrder::UNSIGNED)),
        column_of(fixed(doubles, KeyOrder::FLOAT)),
        column_of(fixed(floats, KeyOrder::FLOAT)),
        column_of(bools),
    };
    const std::vector<std::vector<std::uint64_t>> expected = {
        words_of(int8),  words_of(uint8),  words_of(int16),   words_of(uint16), words_of(int32),       words_of(uint32),
        words_of(int64), words_of(uint64), words_of(doubles), words_of(floats), {1, 0, 1, 1, 0, 0, 1},
    };
    // Guards the test's own data: without both ends of the 64-bit ranges among the keys, the
    // longest integer encodings would go untested.
    ASSERT_EQ(int64.front(), std::numeric_limits<std::int64_t>::min());
    ASSERT_EQ(uint64.back(), std::numeric_limits<std::uint64_t>::max());
    const CompositeKeys held_strings = strings(offsets, bytes);
    // The round without strings must come first, since the second one appends to the same columns.
    // Strings can only go last: a split refuses a byte-string column with another after it.
    for (const bool with_strings : {false, true}) {
        if (with_strings) {
            columns.push_back(held_strings.column());
        }
        // Rebuilt in each round because columns may have grown. The split gets these orders and
        // must hand each back with its column.
        std::vector<KeyOrder> orders;
        orders.reserve(columns.size());
        for (const KeyColumn& column : columns) {
            orders.push_back(joined_order(column.chunks.front()));
        }
        CompositeKeys joined;
        compose_keys(columns, 1, joined);
        for (const int threads : {1, 3}) {
            const std::vector<SplitKeys> keys = split(joined, orders, threads);
            ASSERT_EQ(keys.size(), columns.size());
            // Runs over expected, which covers the eleven word columns only. The string column has
            // no words and is compared by its offsets and bytes below.
            for (std::size_t c = 0; c < expected.size(); ++c) {
                EXPECT_EQ(keys[c].order, orders[c]) << "column " << c;
                EXPECT_EQ(std::vector<std::uint64_t>(keys[c].words.begin(), keys[c].words.end()), expected[c])
                    << "column " << c;
            }
            if (with_strings) {
                // Stops the test on a wrong number of offsets, so that the loop below cannot read
                // past the end of the split's offsets.
                ASSERT_EQ(keys.back().offsets.size(), offsets.size());
                for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
                    EXPECT_EQ(key_at(keys.back().offsets, keys.back().bytes, k), key_at(offsets, bytes, k)) << k;
                }
            }
        }
    }
}

// Enough keys for several threads' shares, each key's integers of any size and sign and its string of any length:
// the columns read back as they were joined, on any number of threads.
TEST(SplitKeys, ManyKeysReadBackOnAnyNumberOfThreads) {
    // Divisible by none of 2, 3 and 8, so the rows never divide evenly among several threads.
    const std::size_t rows = 300001;
    std::mt19937_64 random(3);
    std::vector<std::int64_t> signed_keys(rows);
    std::vector<std::uint32_t> unsigned_keys(rows);
    std::vector<std::int64_t> offsets = {0};
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < rows; ++i) {
        // The shift keeps the sign and drops a random number of low bits, so short keys come up as
        // often as long ones: a shift of 56 leaves -128 to 127, one of 63 only -1 or 0.
        signed_keys[i] = static_cast<std::int64_t>(random()) >> (random() % 64);
        // Shifting by 32 to 63 leaves between 1 and 32 bits, so the cast to std::uint32_t loses
        // nothing.
        unsigned_keys[i] = static_cast<std::uint32_t>(random() >> (32 + random() % 32));
        // The length, 0 to 19, is drawn once, when the loop starts. Zero bytes are then made
        // common, as a string may hold them anywhere.
        for (std::uint64_t length = random() % 20; length > 0; --length) {
            bytes.push_back(static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random()));
        }
        offsets.push_back(static_cast<std::int64_t>(bytes.size()));
    }
    const CompositeKeys held_strings = strings(offsets, bytes);
    CompositeKeys joined;
    compose_keys({column_of(fixed(signed_keys, KeyOrder::SIGNED)), column_of(fixed(unsigned_keys, KeyOrder::UNSIGNED)),
                  held_strings.column()},
                 3, joined);
    const std::vector<KeyOrder> orders = {KeyOrder::SIGNED, KeyOrder::UNSIGNED, KeyOrder::BYTES};
    // One join, made on three threads, is split on each of these counts, so the result may depend
    // on neither the joining nor the splitting threads.
    for (const int threads : {1, 2, 3, 8}) {
        const std::vector<SplitKeys> keys = split(joined, orders, threads);
        EXPECT_EQ(std::vector<std::uint64_t>(keys[0].words.begin(), keys[0].words.end()), words_of(signed_keys));
        EXPECT_EQ(std::vector<std::uint64_t>(keys[1].words.begin(), keys[1].words.end()), words_of(unsigned_keys));
        // Compares whole buffers rather than key by key, so the split strings must also be packed
        // without gaps from offset 0.
        EXPECT_EQ(std::vector<std::int64_t>(keys[2].offsets.begin(), keys[2].offsets.end()), offsets);
        EXPECT_EQ(std::vector<std::uint8_t>(keys[2].bytes.begin(), keys[2].bytes.end()), bytes);
    }
}

// Arrow lets an array of empty strings go without a data buffer: its keys join, and split back, as empty strings.
TEST(SplitKeys, EmptyStringsWithoutDataReadBackEmpty) {
    const std::vector<std::int32_t> numbers = {7, -7};
    const std::vector<std::int64_t> no_offsets = {0, 0, 0};
    // The chunk's bytes are deliberately not set. Both keys run from offset 0 to offset 0, so
    // there is no data to point at.
    KeyChunk empty;
    empty.length = 2;
    empty.layout = KeyLayout::OFFSETS64;
    empty.order = KeyOrder::BYTES;
    empty.values = no_offsets.data();
    CompositeKeys joined;
    compose_keys({column_of(fixed(numbers, KeyOrder::SIGNED)), column_of(empty)}, 1, joined);
    const std::vector<SplitKeys> keys = split(joined, {KeyOrder::SIGNED, KeyOrder::BYTES}, 1);
    EXPECT_EQ(std::vector<std::uint64_t>(keys[0].words.begin(), keys[0].words.end()), words_of(numbers));
    EXPECT_EQ(std::vector<std::int64_t>(keys[1].offsets.begin(), keys[1].offsets.end()), no_offsets);
}

namespace {

// One case for the split: the joined bytes, the orders to read them by and the offsets that cut
// out the key. The offsets are written out by hand so that a case can also make them wrong.
struct JoinedKey {
    const char* name;
    std::vector<KeyOrder> orders;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> offsets;
};

// Builds a key of count + 1 bytes: the type byte, then first as the most significant byte, then
// rest repeated. That is why the cases with a count of 8 have the offsets {0, 9}.
std::vector<std::uint8_t> with_bytes(std::uint8_t type, std::size_t count, std::uint8_t first, std::uint8_t rest) {
    std::vector<std::uint8_t> key = {type};
    for (std::size_t b = 0; b < count; ++b) {
        key.push_back(b == 0 ? first : rest);
    }
    return key;
}

}  // namespace

// Joined keys that compose_keys never writes for their columns' orders, beside the nearest ones it does write.
TEST(SplitKeys, KeysNoJoinWritesAreRefused) {
    const std::vector<KeyOrder> integer = {KeyOrder::SIGNED};
    const std::vector<KeyOrder> natural = {KeyOrder::UNSIGNED};
    const std::vector<KeyOrder> real = {KeyOrder::FLOAT};
    const std::vector<KeyOrder> text = {KeyOrder::BYTES};
    // An integer's type byte is 0x14 plus its number of bytes, or minus it for a negative key, and
    // the bytes follow with the most significant first. A negative key stores the complement of
    // its magnitude: 1 is 15 01, 0 is 14 alone and -1 is 13 FE. Only the shortest form is valid,
    // so 12 FF FE, which is -1 in two bytes, is refused.
    const std::vector<JoinedKey> refused = {
        {"an integer cut short", integer, {0x16, 0x01}, {0, 2}},
        {"bytes after the last integer", integer, {0x15, 0x01, 0x00}, {0, 3}},
        {"no type byte", integer, {}, {0, 0}},
        {"nine bytes", natural, with_bytes(0x14 + 9, 9, 1, 0), {0, 10}},
        {"a negative unsigned key", natural, {0x13, 0xFE}, {0, 2}},
        {"a leading zero byte", integer, {0x16, 0x00, 0x01}, {0, 3}},
        {"a negative key in too many bytes", integer, {0x12, 0xFF, 0xFE}, {0, 3}},
        {"2^63 as a signed key", integer, with_bytes(0x1C, 8, 0x80, 0x00), {0, 9}},
        {"below -2^63", integer, {0x0C, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, {0, 9}},
        {"a float cut short", real, with_bytes(0xC0, 6, 0, 0), {0, 7}},
        {"-0", real, with_bytes(0x7F, 7, 0xFF, 0xFF), {0, 8}},
        {"a NaN other than the one", real, with_bytes(0xFF, 7, 0xF8, 0x01), {0, 8}},
        {"an offset past the bytes", text, {'a'}, {0, 2}},
        {"offsets going back", text, {'a'}, {1, 0}},
        {"a negative offset", text, {'a'}, {-1, 1}},
        {"strings before an integer", {KeyOrder::BYTES, KeyOrder::SIGNED}, {0x14, 0x14}, {0, 2}},
        {"no column", {}, {}, {0, 0}},
    };
    for (const JoinedKey& key : refused) {
        EXPECT_THROW(split(key.offsets, key.bytes, key.orders, 1), std::invalid_argument) << key.name;
    }
    // The lowest double has the bits 0xFFEFFFFFFFFFFFFF. A negative float is joined with all its
    // bits flipped, giving 00 10 00 and so on, while a positive one has only its sign bit flipped.
    const double lowest = std::numeric_limits<double>::lowest();
    std::uint64_t lowest_bits = 0;
    std::memcpy(&lowest_bits, &lowest, sizeof lowest_bits);
    struct Read {
        JoinedKey key;
        std::uint64_t word;
    };
    // These sit just inside the limits that the refused cases cross: 1C 7F FF... is 2^63 - 1 as a
    // signed key, where 1C 80 00... was too large, and the same eight-byte length reaches 2^64 - 1
    // as an unsigned one.
    const std::vector<Read> read = {
        {{"1", integer, {0x15, 0x01}, {0, 2}}, 1},
        {{"0", natural, {0x14}, {0, 1}}, 0},
        {{"-1", integer, {0x13, 0xFE}, {0, 2}}, ~std::uint64_t{0}},
        {{"-2^63", integer, {0x0C, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 9}}, std::uint64_t{1} << 63},
        {{"2^63 - 1", integer, with_bytes(0x1C, 8, 0x7F, 0xFF), {0, 9}}, ~std::uint64_t{0} >> 1},
        {{"2^64 - 1", natural, with_bytes(0x1C, 8, 0xFF, 0xFF), {0, 9}}, ~std::uint64_t{0}},
        {{"the lowest double", real, with_bytes(0x00, 7, 0x10, 0x00), {0, 8}}, lowest_bits},
        {{"the NaN", real, with_bytes(0xFF, 7, 0xFF, 0xFF), {0, 8}}, ~std::uint64_t{0} >> 1},
    };
    for (const Read& case_ : read) {
        const std::vector<SplitKeys> keys = split(case_.key.offsets, case_.key.bytes, case_.key.orders, 1);
        ASSERT_EQ(keys.at(0).words.size(), 1U) << case_.key.name;
        EXPECT_EQ(keys[0].words[0], case_.word) << case_.key.name;
    }
}

// Joins of random keys with random bytes changed, cut or added, and offsets moved: each is refused, or its columns
// join again into the very bytes of every key (a join is the only one of its keys).
TEST(SplitKeys, DamagedJoinsAreRefusedOrJoinAgainToTheSameBytes) {
    // The fixed seed makes every run damage the same joins in the same way, so a round named in a
    // failure message can be reproduced.
    std::mt19937_64 random(17);
    const KeyOrder word_orders[] = {KeyOrder::SIGNED, KeyOrder::UNSIGNED, KeyOrder::FLOAT};
    int accepted = 0;
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t rows = 1 + random() % 12;
        std::vector<KeyOrder> orders;
        std::vector<std::vector<std::uint64_t>> words;
        for (std::size_t c = 0, count = 1 + random() % 3; c < count; ++c) {
            orders.push_back(word_orders[random() % 3]);
            words.emplace_back();
            for (std::size_t i = 0; i < rows; ++i) {
                // The same kind of word serves all three orders. Under FLOAT it is a bit pattern
                // that may be -0 or any NaN, which the join rewrites, so the test compares joined
                // bytes and not these words.
                words.back().push_back(random() >> (random() % 64));
            }
        }
        std::vector<std::int64_t> string_offsets = {0};
        std::vector<std::uint8_t> string_bytes;
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::uint64_t length = random() % 4; length > 0; --length) {
                // A third of the bytes are forced to 0x14, the type byte of the integer 0, so the
                // strings often hold what looks like another integer key.
                string_bytes.push_back(static_cast<std::uint8_t>(random() % 3 == 0 ? 0x14 : random()));
            }
            string_offsets.push_back(static_cast<std::int64_t>(string_bytes.size()));
        }
        const CompositeKeys held_strings = strings(string_offsets, string_bytes);
        std::vector<KeyColumn> columns;
        for (std::size_t c = 0; c < orders.size(); ++c) {
            columns.push_back(column_of(fixed(words[c], orders[c])));
        }
        if (random() % 2 == 0) {
            orders.push_back(KeyOrder::BYTES);
            columns.push_back(held_strings.column());
        }
        CompositeKeys joined;
        compose_keys(columns, 1, joined);
        std::vector<std::uint8_t> bytes(joined.bytes.begin(), joined.bytes.end());
        std::vector<std::int64_t> offsets(joined.offsets.begin(), joined.offsets.end());
        for (std::uint64_t damage = 1 + random() % 3; damage > 0; --damage) {
            const std::uint64_t kind = random() % 4;
            if (kind == 0 && !bytes.empty()) {
                // The mask is 1 to 255 and never 0, so the byte does change.
                bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
            } else if (kind == 1) {
                // Moves any offset, the first and last included, by -2 to 2. A move of 0 leaves
                // the join as it was, one way for a round to be accepted.
                offsets[random() % offsets.size()] += static_cast<std::int64_t>(random() % 5) - 2;
            } else if (kind == 2) {
                // The last key grows with the added byte. The branch below instead removes a byte
                // without moving the last offset, which then points past the end unless other
                // damage has shifted it.
                bytes.push_back(static_cast<std::uint8_t>(random()));
                offsets.back() += 1;
            } else if (!bytes.empty()) {
                bytes.pop_back();
            }
        }
        std::vector<SplitKeys> keys;
        try {
            // Only std::invalid_argument counts as a refusal. Any other exception leaves the loop
            // and fails the test.
            keys = split(offsets, bytes, orders, 1 + static_cast<int>(random() % 3));
        } catch (const std::invalid_argument&) {
            ++refused;
            continue;
        }
        ++accepted;
        CompositeKeys split_strings;
        std::vector<KeyColumn> again;
        // The reference matters: words_of points into the words of the element in keys, and a copy
        // would be gone before compose_keys runs. split_strings is declared outside the loop for
        // the same reason, and one is enough because a join has at most one string column.
        for (const SplitKeys& column : keys) {
            if (column.order == KeyOrder::BYTES) {
                split_strings.offsets = column.offsets;
                split_strings.bytes = column.bytes;
                again.push_back(split_strings.column());
            } else {
                again.push_back(column_of(words_of(column)));
            }
        }
        CompositeKeys rejoined;
        compose_keys(again, 1, rejoined);
        ASSERT_EQ(rejoined.offsets.size(), offsets.size()) << "round " << round;
        for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
            // Keys are compared by content, not by raw buffers, since moved offsets may leave
            // bytes at either end that belong to no key, and the damaged offsets need not start
            // where the new join's do.
            ASSERT_EQ(key_at(rejoined.offsets, rejoined.bytes, k), key_at(offsets, bytes, k))
                << "round " << round << ", key " << k;
        }
    }
    // Both outcomes are common enough for the test to see either.
    EXPECT_GT(accepted, 300);
    EXPECT_GT(refused, 300);
}
