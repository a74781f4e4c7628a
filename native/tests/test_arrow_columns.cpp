#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "keys/arrow_columns.h"
#include "keys/key_codes.h"

namespace {

// One Arrow array of a format over buffers the test owns, handed over as a stream of that single chunk.
struct OneChunkStream {
    std::string format;
    std::vector<const void*> buffers;
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::int64_t offset = 0;
    // The entries of a dictionary-encoded chunk, whose format is then that of its indices.
    const OneChunkStream* dictionary = nullptr;
    bool given = false;
    ArrowSchema dictionary_schema{};
    ArrowArray dictionary_array{};

    ArrowArrayStream stream() {
        ArrowArrayStream out{};
        out.get_schema = [](ArrowArrayStream* self, ArrowSchema* schema) {
            auto* source = static_cast<OneChunkStream*>(self->private_data);
            *schema = ArrowSchema{};
            schema->format = source->format.c_str();
            schema->release = [](ArrowSchema* released) { released->release = nullptr; };
            if (source->dictionary != nullptr) {
                source->dictionary_schema.format = source->dictionary->format.c_str();
                schema->dictionary = &source->dictionary_schema;
            }
            return 0;
        };
        out.get_next = [](ArrowArrayStream* self, ArrowArray* array) {
            auto* source = static_cast<OneChunkStream*>(self->private_data);
            *array = ArrowArray{};
            if (source->given) {
                return 0;  // the end: an array without a release
            }
            source->given = true;
            array->length = source->length;
            array->offset = source->offset;
            array->null_count = source->null_count;
            array->n_buffers = static_cast<std::int64_t>(source->buffers.size());
            array->buffers = source->buffers.data();
            array->release = [](ArrowArray* released) { released->release = nullptr; };
            if (const OneChunkStream* entries = source->dictionary; entries != nullptr) {
                source->dictionary_array.length = entries->length;
                source->dictionary_array.n_buffers = static_cast<std::int64_t>(entries->buffers.size());
                source->dictionary_array.buffers = const_cast<const void**>(entries->buffers.data());
                array->dictionary = &source->dictionary_array;
            }
            return 0;
        };
        out.get_last_error = [](ArrowArrayStream*) -> const char* { return nullptr; };
        out.release = [](ArrowArrayStream* released) { released->release = nullptr; };
        out.private_data = this;
        return out;
    }
};

KeyCodes encoded(OneChunkStream& source, const std::vector<std::int64_t>& data_sizes = {}) {
    ArrowArrayStream stream = source.stream();
    const ArrowColumn column(stream);
    return encode_keys({key_column_of(column, data_sizes)}, true, 2);
}

}  // namespace

// A column's bytes are as long as the producer says, or else as its last offset says when the column is taken:
// an offset past that is refused whatever the last offset reads later, and the keys copied back stay inside it.
TEST(ArrowColumns, OffsetsAreBoundedByTheBytesTheColumnWasTakenWith) {
    const std::string bytes = "abcdef";
    const std::vector<std::int32_t> offsets = {0, 2, 4, 6};
    OneChunkStream strings{"u", {nullptr, offsets.data(), bytes.data()}, 3};
    EXPECT_EQ(encoded(strings).group_count, 3);

    // The last offset claims bytes the buffer does not have; the size given says otherwise.
    const std::vector<std::int32_t> lying = {0, 2, 40, 1000};
    OneChunkStream lying_strings{"u", {nullptr, lying.data(), bytes.data()}, 3};
    EXPECT_THROW(encoded(lying_strings, {6}), std::invalid_argument);
    const std::vector<std::int64_t> lying_large = {0, 2, 40, 1000};
    OneChunkStream lying_large_strings{"Z", {nullptr, lying_large.data(), bytes.data()}, 3};
    EXPECT_THROW(encoded(lying_large_strings, {6}), std::invalid_argument);

    const std::vector<std::int32_t> decreasing = {0, 4, 2, 6};
    OneChunkStream decreasing_strings{"z", {nullptr, decreasing.data(), bytes.data()}, 3};
    EXPECT_THROW(encoded(decreasing_strings), std::invalid_argument);

    OneChunkStream sized{"u", {nullptr, offsets.data(), bytes.data()}, 3};
    EXPECT_THROW(encoded(sized, {6, 6}), std::invalid_argument);  // a size for a chunk that is not there

    OneChunkStream copied_source{"u", {nullptr, offsets.data(), bytes.data()}, 3};
    ArrowArrayStream stream = copied_source.stream();
    const ArrowColumn column(stream);
    const KeyColumn keys = key_column_of(column, {6});
    const CopiedKeys copied = copy_byte_keys(keys, {2, 0});
    EXPECT_EQ(copied.offsets, (std::vector<std::int64_t>{0, 2, 4}));
    EXPECT_EQ(std::string(copied.bytes.begin(), copied.bytes.end()), "efab");
    EXPECT_EQ(copied.nulls, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_THROW(copy_byte_keys(keys, {3}), std::invalid_argument);
    const KeyColumn short_keys = key_column_of(column, {5});
    EXPECT_THROW(copy_byte_keys(short_keys, {2}), std::invalid_argument);
}

// Views naming a data buffer that is not there or reaching past their buffer's size, and dictionary indices past
// the dictionary, are refused.
TEST(ArrowColumns, ViewsAndDictionaryIndicesOutsideTheirBuffersAreRefused) {
    const std::string data = std::string(32, 'x');
    const std::vector<std::int64_t> sizes = {32};
    const auto view = [](std::int32_t size, std::int32_t buffer, std::int32_t start) {
        std::vector<std::uint8_t> bytes(16, 0);
        std::memcpy(bytes.data(), &size, 4);
        std::memcpy(bytes.data() + 8, &buffer, 4);
        std::memcpy(bytes.data() + 12, &start, 4);
        return bytes;
    };
    for (const auto& bad : {view(20, 1, 0), view(20, 0, 20), view(-1, 0, 0), view(20, -1, 0)}) {
        OneChunkStream views{"vu", {nullptr, bad.data(), data.data(), sizes.data()}, 1};
        EXPECT_THROW(encoded(views), std::invalid_argument);
    }
    const std::vector<std::uint8_t> good = view(20, 0, 12);
    OneChunkStream views{"vu", {nullptr, good.data(), data.data(), sizes.data()}, 1};
    EXPECT_EQ(encoded(views).group_count, 1);

    const std::string words = "abc";
    const std::vector<std::int32_t> offsets = {0, 1, 2, 3};
    const OneChunkStream entries{"u", {nullptr, offsets.data(), words.data()}, 3};
    for (const std::int16_t past : {std::int16_t{3}, std::int16_t{-1}}) {
        const std::vector<std::int16_t> indices = {0, past, 2};
        OneChunkStream encoded_words{"s", {nullptr, indices.data()}, 3};
        encoded_words.dictionary = &entries;
        EXPECT_THROW(encoded(encoded_words, {3}), std::invalid_argument);
    }
    const std::vector<std::int16_t> indices = {2, 0, 2};
    OneChunkStream encoded_words{"s", {nullptr, indices.data()}, 3};
    encoded_words.dictionary = &entries;
    EXPECT_EQ(encoded(encoded_words, {3}).group_count, 2);
    // The dictionary's bytes are shorter than its offsets say.
    OneChunkStream short_words{"s", {nullptr, indices.data()}, 3};
    short_words.dictionary = &entries;
    EXPECT_THROW(encoded(short_words, {2}), std::invalid_argument);
}

// decimal256 keys (two's complement, least significant byte first) are numbered in signed order, across the sign
// and across their words, in a slice of the array whose first key is not read.
TEST(ArrowColumns, Decimal256KeysAreNumberedInSignedOrder) {
    std::vector<std::uint8_t> keys;
    for (const auto& [low, top] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {9, 9}, {5, 1}, {-1, -1}, {7, 0}, {0, std::numeric_limits<std::int64_t>::min()}, {5, 1}, {-2, -1}}) {
        std::vector<std::uint8_t> key(32, top < 0 ? 0xff : 0);
        std::memcpy(key.data(), &low, sizeof low);
        std::memcpy(key.data() + 24, &top, sizeof top);
        keys.insert(keys.end(), key.begin(), key.end());
    }
    OneChunkStream decimals{"d:60,1,256", {nullptr, keys.data()}, 6};
    decimals.offset = 1;
    const KeyCodes numbered = encoded(decimals);
    // 2^192 + 5, -1, 7, -2^255, 2^192 + 5, -2
    EXPECT_EQ(std::vector<std::int32_t>(numbered.codes.begin(), numbered.codes.end()),
              (std::vector<std::int32_t>{4, 2, 3, 0, 4, 1}));
}
