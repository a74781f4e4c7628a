#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// How keys compare: as unsigned or signed integers, as floats (every NaN equal and after every number, -0 equal
// to 0), or as byte strings (bytewise, a prefix first: for UTF-8 the order of code points).
enum class KeyOrder { UNSIGNED, SIGNED, FLOAT, BYTES };

// How a chunk holds its keys, in the layouts of the Arrow columnar format.
enum class KeyLayout {
    BITS,         // bool: a bit a key
    FIXED,        // width bytes a key: integers, floats, dates, times
    OFFSETS32,    // utf8 and binary: int32 offsets into bytes
    OFFSETS64,    // large_utf8 and large_binary: int64 offsets
    VIEWS,        // utf8_view and binary_view: 16-byte views, short keys inline
    DICTIONARY,   // width-byte indices into the chunk's dictionary
    WIDE,         // 16-byte signed integers: decimal128, whose values share the column's scale
    FIXED_BYTES,  // width bytes a key, compared bytewise: fixed-size binary, and decimal256 rewritten in its order
};

// One chunk of a key column, read in place. Nothing in it is trusted: offsets, views and indices are checked as
// they are read.
struct KeyChunk {
    std::int64_t length = 0;
    // Of the chunk's first key in its buffers, in keys (in bits for BITS and for the validity bitmap).
    std::int64_t offset = 0;
    // Bit i (least significant first) is 0 for a null key; null when every key is valid.
    const std::uint8_t* validity = nullptr;
    // Nonzero marks a row without a key, in addition to the validity bitmap; indexed like the keys.
    const std::uint8_t* missing = nullptr;
    // Every key is null (Arrow's null type, which has no buffers).
    bool all_null = false;
    KeyLayout layout = KeyLayout::FIXED;
    KeyOrder order = KeyOrder::UNSIGNED;
    // Bytes a key (FIXED: 1, 2, 4 or 8; WIDE: 16; FIXED_BYTES: any) or an index (DICTIONARY).
    int width = 8;
    bool indices_signed = true;
    // The bits, fixed-width keys, offsets, views or indices.
    const void* values = nullptr;
    // OFFSETS32 and OFFSETS64: the bytes the offsets point into, and how many there are, as known when the chunk
    // was taken (never from an offset read later, which another thread may be rewriting).
    const std::uint8_t* bytes = nullptr;
    std::int64_t bytes_size = 0;
    // VIEWS: the data buffers that long views point into, and their sizes.
    std::vector<const std::uint8_t*> view_buffers;
    std::vector<std::int64_t> view_buffer_sizes;
    // DICTIONARY: the keys the indices name.
    std::shared_ptr<const KeyChunk> dictionary;
    // Keys rewritten when the chunk was taken, which values then points into.
    std::shared_ptr<const std::vector<std::uint8_t>> rewritten;
};

// A key column: its chunks end to end, row after row.
struct KeyColumn {
    std::vector<KeyChunk> chunks;

    std::int64_t length() const {
        std::int64_t rows = 0;
        for (const KeyChunk& chunk : chunks) {
            rows += chunk.length;
        }
        return rows;
    }
};

// Element i of a buffer of Elements, which Arrow aligns only to its own allocations (an offset may misalign it).
template <typename Element>
Element element_at(const void* values, std::int64_t i) {
    Element element;
    std::memcpy(&element, static_cast<const std::uint8_t*>(values) + i * static_cast<std::int64_t>(sizeof(Element)),
                sizeof element);
    return element;
}
