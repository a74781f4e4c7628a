/*
 * Takes in a column that comes as an Arrow stream and gives it back in two forms: keys described
 * in place, or values copied out as floats. ArrowColumn drains the stream and owns its schema and
 * arrays. key_column_of then has chunk_of turn each array into a KeyChunk, with the layout, order
 * and width picked from the schema's format string. These chunks mostly hold bare pointers into
 * the arrays, so the ArrowColumn must outlive the KeyColumn made from it. For values,
 * value_kind_of sorts out the format, and copy_values and copy_validity lay the arrays end to end
 * in the caller's buffers.
 */
#include "keys/arrow_columns.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/float_keys.h"

namespace {

// How a key of one fixed width is read: width is in bytes, and 0 for bool, whose values are single
// bits.
struct FixedFormat {
    KeyLayout layout;
    KeyOrder order;
    int width;
};

// Integers, floats, bool and the temporal types, which Arrow holds as integers.
bool fixed_format(const std::string& format, FixedFormat& fixed) {
    // Pairs a whole format string with its reading; formats that carry parameters, such as a time
    // zone, cannot be listed so and are matched by prefix below.
    struct Known {
        const char* format;
        FixedFormat fixed;
    };
    static const Known known[] = {
        {"b", {KeyLayout::BITS, KeyOrder::UNSIGNED, 0}},  {"c", {KeyLayout::FIXED, KeyOrder::SIGNED, 1}},
        {"C", {KeyLayout::FIXED, KeyOrder::UNSIGNED, 1}}, {"s", {KeyLayout::FIXED, KeyOrder::SIGNED, 2}},
        {"S", {KeyLayout::FIXED, KeyOrder::UNSIGNED, 2}}, {"i", {KeyLayout::FIXED, KeyOrder::SIGNED, 4}},
        {"I", {KeyLayout::FIXED, KeyOrder::UNSIGNED, 4}}, {"l", {KeyLayout::FIXED, KeyOrder::SIGNED, 8}},
        {"L", {KeyLayout::FIXED, KeyOrder::UNSIGNED, 8}}, {"f", {KeyLayout::FIXED, KeyOrder::FLOAT, 4}},
        {"g", {KeyLayout::FIXED, KeyOrder::FLOAT, 8}},    {"tdD", {KeyLayout::FIXED, KeyOrder::SIGNED, 4}},
        {"tdm", {KeyLayout::FIXED, KeyOrder::SIGNED, 8}}, {"tts", {KeyLayout::FIXED, KeyOrder::SIGNED, 4}},
        {"ttm", {KeyLayout::FIXED, KeyOrder::SIGNED, 4}}, {"ttu", {KeyLayout::FIXED, KeyOrder::SIGNED, 8}},
        {"ttn", {KeyLayout::FIXED, KeyOrder::SIGNED, 8}},
    };
    for (const Known& candidate : known) {
        if (format == candidate.format) {
            fixed = candidate.fixed;
            return true;
        }
    }
    // Decimals of 32 and 64 bits are integers of their scale.
    if (format.rfind("d:", 0) == 0 && (format.size() > 3 && (format.compare(format.size() - 3, 3, ",32") == 0 ||
                                                             format.compare(format.size() - 3, 3, ",64") == 0))) {
        fixed = {KeyLayout::FIXED, KeyOrder::SIGNED, format.back() == '2' ? 4 : 8};
        return true;
    }
    // Timestamps (with any unit and zone) and durations are 64-bit counts.
    if (format.rfind("ts", 0) == 0 || format.rfind("tD", 0) == 0) {
        fixed = {KeyLayout::FIXED, KeyOrder::SIGNED, 8};
        return true;
    }
    return false;
}

// Sets layout only when it returns true. Text and binary share a layout, as both are compared as
// plain bytes; what differs is whether offsets are 32 or 64 bits wide, or views stand in their
// place.
bool bytes_format(const std::string& format, KeyLayout& layout) {
    if (format == "u" || format == "z") {
        layout = KeyLayout::OFFSETS32;
    } else if (format == "U" || format == "Z") {
        layout = KeyLayout::OFFSETS64;
    } else if (format == "vu" || format == "vz") {
        layout = KeyLayout::VIEWS;
    } else {
        return false;
    }
    return true;
}

// Must come before an array's buffers are indexed, as the producer sets their number. It checks
// the count and the table itself, not whether a single buffer is null.
void need_buffers(const ArrowArray& array, std::int64_t count) {
    if (array.n_buffers < count || array.buffers == nullptr) {
        throw std::invalid_argument("an Arrow array has " + std::to_string(array.n_buffers) + " buffers, not " +
                                    std::to_string(count));
    }
}

// Null means that no row is missing. A null_count of -1, by which Arrow says the nulls were not
// counted, goes on to the bitmap, which may itself be null when there are no nulls.
const std::uint8_t* validity_of(const ArrowArray& array) {
    if (array.null_count == 0 || array.n_buffers < 1 || array.buffers == nullptr) {
        return nullptr;
    }
    return static_cast<const std::uint8_t*>(array.buffers[0]);
}

// decimal256 keys rewritten as bytes whose order is theirs: big-endian, the sign bit flipped, at the places of the
// array's keys (the first offset of them unused), read once each.
std::shared_ptr<const std::vector<std::uint8_t>> ordered_decimal256(const ArrowArray& array) {
    constexpr std::size_t size = 32;
    const auto first = static_cast<std::size_t>(array.offset);
    // The places before the first key stay zero, so the chunk's offset holds for the rewritten
    // bytes just as it did for the array.
    auto ordered = std::make_shared<std::vector<std::uint8_t>>((first + static_cast<std::size_t>(array.length)) * size);
    const auto* values = static_cast<const std::uint8_t*>(array.buffers[1]);
    for (std::size_t i = first; i < ordered->size() / size; ++i) {
        for (std::size_t word = 0; word < 4; ++word) {
            std::uint64_t bits = 0;
            // Arrow's value is little-endian here, so its highest word is the last: word 0 of the
            // result comes from bytes 24 to 31. With the sign bit flipped, -1 begins with the byte
            // 7F and 0 with 80, so a bytewise comparison puts -1 first.
            std::memcpy(&bits, values + i * size + (3 - word) * 8, sizeof bits);
            bits = __builtin_bswap64(word == 0 ? bits ^ WORD_SIGN_BIT : bits);
            std::memcpy(ordered->data() + i * size + word * 8, &bits, sizeof bits);
        }
    }
    return ordered;
}

// data_size is the size of the bytes of a string chunk (of its dictionary's, for a dictionary), or negative when
// the producer did not say; then the last offset, read once here, stands for it.
KeyChunk chunk_of(const ArrowSchema& schema, const ArrowArray& array, std::int64_t data_size) {
    KeyChunk chunk;
    chunk.length = array.length;
    chunk.offset = array.offset;
    if (array.length < 0 || array.offset < 0) {
        throw std::invalid_argument("an Arrow array has a negative length or offset");
    }
    const std::string format = format_of(schema);
    FixedFormat fixed{};
    // Must be tested before the format is looked at any further: for a dictionary-encoded column
    // the schema's format is that of the indices, and the keys' own format is in
    // schema.dictionary.
    if (schema.dictionary != nullptr) {
        // Requiring the FIXED layout rules out bool, whose entries are bits and not whole
        // elements.
        if (array.dictionary == nullptr || !fixed_format(format, fixed) || fixed.layout != KeyLayout::FIXED ||
            fixed.order == KeyOrder::FLOAT) {
            throw ArrowTypeError("a dictionary-encoded key must have integer indices, got format '" + format + "'");
        }
        need_buffers(array, 2);
        chunk.layout = KeyLayout::DICTIONARY;
        chunk.width = fixed.width;
        chunk.indices_signed = fixed.order == KeyOrder::SIGNED;
        chunk.validity = validity_of(array);
        chunk.values = array.buffers[1];
        // The dictionary's values are a chunk of their own, with their own offset, validity and
        // order. data_size is handed on because the string bytes belong to them and not to the
        // indices.
        chunk.dictionary = std::make_shared<KeyChunk>(chunk_of(*schema.dictionary, *array.dictionary, data_size));
        return chunk;
    }
    // An array of Arrow's null type has no buffers, so this returns before any is asked for.
    if (format == "n") {
        chunk.all_null = true;
        return chunk;
    }
    chunk.validity = validity_of(array);
    if (fixed_format(format, fixed)) {
        need_buffers(array, 2);
        chunk.layout = fixed.layout;
        chunk.order = fixed.order;
        chunk.width = fixed.width;
        chunk.values = array.buffers[1];
        return chunk;
    }
    // The commas tell whether a bit width is given: "d:19,2" has one comma and is 128 bits wide by
    // default, while "d:38,10,256" has two and names its width.
    const auto commas = std::count(format.begin(), format.end(), ',');
    const bool wide = format.rfind("d:", 0) == 0 &&
                      (commas == 1 || (commas == 2 && (format.compare(format.size() - 4, 4, ",128") == 0 ||
                                                       format.compare(format.size() - 4, 4, ",256") == 0)));
    if (wide && !(commas == 2 && format.back() == '6')) {  // decimal128, its bit width said or not
        need_buffers(array, 2);
        chunk.layout = KeyLayout::WIDE;
        chunk.order = KeyOrder::BYTES;
        chunk.width = 16;
        chunk.values = array.buffers[1];
        return chunk;
    }
    if (wide) {
        // decimal256 keys are longer than the tables hold by value: rewritten in their order, they stay in place.
        need_buffers(array, 2);
        chunk.layout = KeyLayout::FIXED_BYTES;
        chunk.order = KeyOrder::BYTES;
        chunk.width = 32;
        chunk.rewritten = ordered_decimal256(array);
        chunk.values = chunk.rewritten->data();
        return chunk;
    }
    if (format.rfind("w:", 0) == 0) {  // fixed-size binary
        const std::string width = format.substr(2);
        // At most nine digits are let through, so the largest width, 999999999, still fits the int
        // that std::stoi returns.
        if (width.empty() || width.size() > 9 || width.find_first_not_of("0123456789") != std::string::npos) {
            throw ArrowTypeError("a key cannot have the Arrow format '" + format + "'");
        }
        need_buffers(array, 2);
        chunk.layout = KeyLayout::FIXED_BYTES;
        chunk.order = KeyOrder::BYTES;
        chunk.width = std::stoi(width);
        chunk.values = array.buffers[1];
        return chunk;
    }
    KeyLayout layout = KeyLayout::FIXED;
    if (!bytes_format(format, layout)) {
        throw ArrowTypeError("a key cannot have the Arrow format '" + format + "'");
    }
    chunk.layout = layout;
    chunk.order = KeyOrder::BYTES;
    if (layout == KeyLayout::VIEWS) {
        need_buffers(array, 3);
        chunk.values = array.buffers[1];
        // A view array has its validity, its views, any number of data buffers, and last the int64
        // sizes of those data buffers. With n_buffers 5, the data buffers are 2 and 3 and their
        // sizes are in buffer 4.
        const auto data_buffers = static_cast<std::size_t>(array.n_buffers - 3);
        const auto* sizes = static_cast<const std::int64_t*>(array.buffers[array.n_buffers - 1]);
        for (std::size_t b = 0; b < data_buffers; ++b) {
            chunk.view_buffers.push_back(static_cast<const std::uint8_t*>(array.buffers[2 + b]));
            chunk.view_buffer_sizes.push_back(sizes[b]);
        }
        return chunk;
    }
    need_buffers(array, 3);
    chunk.values = array.buffers[1];
    chunk.bytes = static_cast<const std::uint8_t*>(array.buffers[2]);
    // An empty array may come without offsets; one with rows cannot be read without them.
    if (chunk.length > 0 && chunk.values == nullptr) {
        throw std::invalid_argument("an Arrow string array has no offsets");
    }
    // Without bytes or offsets the size is 0 whatever the caller gave, so the chunk never claims
    // bytes that it has no pointer to.
    if (chunk.bytes == nullptr || chunk.values == nullptr) {
        chunk.bytes_size = 0;
    } else if (data_size >= 0) {
        chunk.bytes_size = data_size;
    } else {
        // Offsets have one entry more than there are rows: with offset 2 and length 3 the keys end
        // at entry 5. A negative entry counts as no bytes.
        const std::int64_t last = chunk.offset + chunk.length;
        chunk.bytes_size =
            std::max<std::int64_t>(0, layout == KeyLayout::OFFSETS32 ? element_at<std::int32_t>(chunk.values, last)
                                                                     : element_at<std::int64_t>(chunk.values, last));
    }
    return chunk;
}

// Arrow numbers bits from the lowest of each byte: bit 10 is bit 2 of byte 1.
bool bit_at(const void* bits, std::int64_t i) {
    return ((static_cast<const std::uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1) != 0;
}

template <typename Element, typename Float>
void convert(const ArrowArray& array, Float* values) {
    const auto* data = array.buffers[1];
    for (std::int64_t i = 0; i < array.length; ++i) {
        // Goes through float even when Float is double, so both outputs hold the same number: the
        // integer 16777217 becomes 16777216 in each.
        values[i] = static_cast<Float>(static_cast<float>(element_at<Element>(data, array.offset + i)));
    }
}

}  // namespace

std::string format_of(const ArrowSchema& schema) {
    return schema.format == nullptr ? std::string() : std::string(schema.format);
}

// Uses the stream up: it is released on leaving, by return or by exception, while the arrays taken
// from it live on in chunks_.
ArrowColumn::ArrowColumn(ArrowArrayStream& stream) {
    struct StreamRelease {
        ArrowArrayStream& stream;
        ~StreamRelease() {
            if (stream.release != nullptr) {
                stream.release(&stream);
            }
        }
    } release{stream};
    const auto failure = [&](int code) {
        // The message belongs to the stream, so it is copied into the exception before unwinding
        // releases the stream.
        const char* message = stream.get_last_error == nullptr ? nullptr : stream.get_last_error(&stream);
        return std::runtime_error("reading an Arrow stream failed: " +
                                  (message != nullptr ? std::string(message) : std::to_string(code)));
    };
    if (const int code = stream.get_schema(&stream, &schema_); code != 0) {
        schema_.release = nullptr;
        throw failure(code);
    }
    while (true) {
        ArrowArray array{};
        if (const int code = stream.get_next(&stream, &array); code != 0) {
            throw failure(code);
        }
        // A stream ends with a successful call that yields an array already released.
        if (array.release == nullptr) {
            break;
        }
        // A plain copy of the struct hands over ownership: the local one is dropped without a
        // release, and the destructor releases the stored one.
        chunks_.push_back(array);
    }
}

ArrowColumn::~ArrowColumn() {
    for (ArrowArray& array : chunks_) {
        if (array.release != nullptr) {
            array.release(&array);
        }
    }
    if (schema_.release != nullptr) {
        schema_.release(&schema_);
    }
}

std::int64_t ArrowColumn::length() const {
    std::int64_t rows = 0;
    for (const ArrowArray& array : chunks_) {
        rows += array.length;
    }
    return rows;
}

// data_sizes holds one size per chunk, or is empty when none are known; each chunk then gets -1
// and chunk_of finds the size itself.
KeyColumn key_column_of(const ArrowColumn& column, const std::vector<std::int64_t>& data_sizes) {
    const std::vector<ArrowArray>& chunks = column.chunks();
    if (!data_sizes.empty() && data_sizes.size() != chunks.size()) {
        throw std::invalid_argument("an Arrow column of " + std::to_string(chunks.size()) + " chunks comes with " +
                                    std::to_string(data_sizes.size()) + " sizes of their bytes");
    }
    KeyColumn keys;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        keys.chunks.push_back(chunk_of(column.schema(), chunks[c], data_sizes.empty() ? -1 : data_sizes[c]));
    }
    return keys;
}

ArrowValueKind value_kind_of(const ArrowSchema& schema) {
    const std::string format = format_of(schema);
    if (format == "f") {
        return ArrowValueKind::FLOAT32;
    }
    if (format == "g") {
        return ArrowValueKind::FLOAT64;
    }
    if (format == "n") {
        return ArrowValueKind::NULLS;
    }
    FixedFormat fixed{};
    // The one-letter formats left here are bool and the integers; dates, times and decimals have
    // longer ones and are refused. Without the dictionary test, a dictionary's integer indices
    // would pass for values.
    if (schema.dictionary == nullptr && format.size() == 1 && fixed_format(format, fixed)) {
        return ArrowValueKind::CONVERTED;
    }
    throw ArrowTypeError("values must be real numbers, got Arrow format '" + format + "'");
}

// Writes 1 for a missing row and 0 for a present one, so missing needs room for column.length()
// entries.
void copy_validity(const ArrowColumn& column, std::uint8_t* missing) {
    for (const ArrowArray& array : column.chunks()) {
        const std::uint8_t* validity = validity_of(array);
        const bool all_null = format_of(column.schema()) == "n";
        for (std::int64_t i = 0; i < array.length; ++i) {
            missing[i] =
                static_cast<std::uint8_t>(all_null || (validity != nullptr && !bit_at(validity, array.offset + i)));
        }
        missing += array.length;
    }
}

// Rows that are null get whatever the array holds in their place, so they can be told apart only
// through missing; when that is null, the nulls go unreported. Doubles are cast straight to Float,
// without the step through float that convert takes.
template <typename Float>
void copy_values(const ArrowColumn& column, Float* values, std::uint8_t* missing) {
    const std::string format = format_of(column.schema());
    for (const ArrowArray& array : column.chunks()) {
        if (format == "n") {
            std::fill(values, values + array.length, Float{0});
        } else {
            need_buffers(array, 2);
            switch (format[0]) {
                case 'f': convert<float>(array, values); break;
                case 'g': {
                    const auto* data = array.buffers[1];
                    for (std::int64_t i = 0; i < array.length; ++i) {
                        values[i] = static_cast<Float>(element_at<double>(data, array.offset + i));
                    }
                    break;
                }
                case 'c': convert<std::int8_t>(array, values); break;
                case 'C': convert<std::uint8_t>(array, values); break;
                case 's': convert<std::int16_t>(array, values); break;
                case 'S': convert<std::uint16_t>(array, values); break;
                case 'i': convert<std::int32_t>(array, values); break;
                case 'I': convert<std::uint32_t>(array, values); break;
                case 'l': convert<std::int64_t>(array, values); break;
                case 'L': convert<std::uint64_t>(array, values); break;
                case 'b':
                    for (std::int64_t i = 0; i < array.length; ++i) {
                        values[i] = bit_at(array.buffers[1], array.offset + i) ? Float{1} : Float{0};
                    }
                    break;
                default: throw ArrowTypeError("values must be real numbers, got Arrow format '" + format + "'");
            }
        }
        // The next array's rows follow directly, so values needs room for column.length() entries.
        values += array.length;
    }
    if (missing != nullptr) {
        copy_validity(column, missing);
    }
}

// The template's body is visible in this source alone, so other sources can link to these two
// instantiations and no others.
template void copy_values(const ArrowColumn&, float*, std::uint8_t*);
template void copy_values(const ArrowColumn&, double*, std::uint8_t*);
