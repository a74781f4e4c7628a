#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/key_codes.h"

namespace {

KeyColumn column_of(const KeyChunk& chunk) {
    KeyColumn column;
    column.chunks.push_back(chunk);
    return column;
}

KeyChunk strings(const std::vector<std::int32_t>& offsets, const std::string& bytes) {
    KeyChunk chunk;
    chunk.length = static_cast<std::int64_t>(offsets.size()) - 1;
    chunk.layout = KeyLayout::OFFSETS32;
    chunk.order = KeyOrder::BYTES;
    chunk.values = offsets.data();
    chunk.bytes = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return chunk;
}

std::vector<std::int32_t> codes_of(const KeyCodes& encoded) {
    return {encoded.codes.begin(), encoded.codes.end()};
}

}  // namespace

TEST(KeyCodes, StringsAreNumberedInByteOrderWithAPrefixFirst) {
    const std::string bytes = "bab" + std::string(20, 'x') + "a" + std::string(20, 'x');
    const std::vector<std::int32_t> offsets = {0, 1, 2, 3, 23, 24, 44, 44};
    for (const int threads : {1, 3}) {
        const KeyCodes encoded = encode_keys({column_of(strings(offsets, bytes))}, true, threads);
        // "b", "a", "b", "x"*20, "a", "x"*20, ""
        EXPECT_EQ(codes_of(encoded), (std::vector<std::int32_t>{2, 1, 2, 3, 1, 3, 0}));
        EXPECT_EQ(encoded.group_count, 4);
        EXPECT_EQ(encoded.first_rows, (std::vector<std::int64_t>{6, 1, 0, 3}));
    }
}

TEST(KeyCodes, OffsetsViewsAndIndicesOutsideTheirBuffersAreRefused) {
    const std::string bytes = "abc";
    const std::vector<std::int32_t> decreasing = {0, 2, 1, 3};
    EXPECT_THROW(encode_keys({column_of(strings(decreasing, bytes))}, true, 1), std::invalid_argument);
    const std::vector<std::int32_t> past_the_end = {0, 5, 3};
    EXPECT_THROW(encode_keys({column_of(strings(past_the_end, bytes))}, true, 1), std::invalid_argument);

    // A long view naming a data buffer that does not exist.
    std::uint8_t view[16] = {};
    view[0] = 20;
    view[8] = 3;
    KeyChunk views;
    views.length = 1;
    views.layout = KeyLayout::VIEWS;
    views.order = KeyOrder::BYTES;
    views.values = view;
    EXPECT_THROW(encode_keys({column_of(views)}, true, 1), std::invalid_argument);

    const std::vector<std::int32_t> words = {0, 1, 2};
    auto dictionary = std::make_shared<KeyChunk>(strings(words, bytes));
    const std::vector<std::int8_t> indices = {0, 1, 2};
    KeyChunk encoded;
    encoded.length = 3;
    encoded.layout = KeyLayout::DICTIONARY;
    encoded.width = 1;
    encoded.values = indices.data();
    encoded.dictionary = dictionary;
    EXPECT_THROW(encode_keys({column_of(encoded)}, true, 1), std::invalid_argument);
}

TEST(KeyCodes, NullsFormTheFirstGroupOrDropTheirRows) {
    const std::vector<std::int64_t> keys = {5, -3, 5, 9};
    const std::uint8_t validity = 0b1101;  // row 1 is null
    KeyChunk chunk;
    chunk.length = 4;
    chunk.order = KeyOrder::SIGNED;
    chunk.values = keys.data();
    chunk.validity = &validity;
    const KeyCodes grouped = encode_keys({column_of(chunk)}, true, 1);
    EXPECT_EQ(codes_of(grouped), (std::vector<std::int32_t>{1, 0, 1, 2}));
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
    EXPECT_EQ(codes_of(encoded), (std::vector<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(encoded.group_count, 2);
}
