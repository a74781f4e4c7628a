#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "keys/key_columns.h"
#include "keys/key_tables.h"
#include "utils/float_keys.h"

// Readers of a key column's chunks in every layout, which check each offset, view and index as they read it.

inline bool is_valid(const KeyChunk& chunk, std::int64_t i) {
    if (chunk.all_null) {
        return false;
    }
    if (chunk.missing != nullptr && chunk.missing[i] != 0) {
        return false;
    }
    if (chunk.validity == nullptr) {
        return true;
    }
    const std::int64_t bit = chunk.offset + i;
    return ((chunk.validity[bit >> 3] >> (bit & 7)) & 1) != 0;
}

// The word whose unsigned order is the order of the float: NaN last and all one, -0 as 0.
inline std::uint64_t float_word(double value) {
    if (std::isnan(value)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    value += 0.0;  // -0 becomes +0
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | WORD_SIGN_BIT;
}

// Calls visit(i, word) for every valid key i in [begin, end) of a BITS or FIXED chunk, with the key as a word in
// the key's order, and visit_null(i) for the others.
template <typename Element>
std::uint64_t ordered_word(Element element) {
    if constexpr (std::is_floating_point_v<Element>) {
        return float_word(static_cast<double>(element));
    } else if constexpr (std::is_signed_v<Element>) {
        return signed_order_word(static_cast<std::int64_t>(element));
    } else {
        return static_cast<std::uint64_t>(element);
    }
}

template <typename Element, typename Visit, typename VisitNull>
void visit_fixed(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const Visit& visit,
                 const VisitNull& visit_null) {
    if (!chunk.all_null && chunk.validity == nullptr && chunk.missing == nullptr) {
        // Every key valid: a loop without a test a row, which the compiler can turn into vector instructions.
        for (std::int64_t i = begin; i < end; ++i) {
            visit(i, ordered_word(element_at<Element>(chunk.values, chunk.offset + i)));
        }
        return;
    }
    for (std::int64_t i = begin; i < end; ++i) {
        if (!is_valid(chunk, i)) {
            visit_null(i);
            continue;
        }
        visit(i, ordered_word(element_at<Element>(chunk.values, chunk.offset + i)));
    }
}

template <typename Visit, typename VisitNull>
void visit_words(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const Visit& visit,
                 const VisitNull& visit_null) {
    if (chunk.layout == KeyLayout::BITS) {
        const auto* bits = static_cast<const std::uint8_t*>(chunk.values);
        for (std::int64_t i = begin; i < end; ++i) {
            if (!is_valid(chunk, i)) {
                visit_null(i);
                continue;
            }
            const std::int64_t bit = chunk.offset + i;
            visit(i, static_cast<std::uint64_t>((bits[bit >> 3] >> (bit & 7)) & 1));
        }
        return;
    }
    if (chunk.order == KeyOrder::FLOAT) {
        if (chunk.width == 4) {
            visit_fixed<float>(chunk, begin, end, visit, visit_null);
        } else {
            visit_fixed<double>(chunk, begin, end, visit, visit_null);
        }
        return;
    }
    const bool is_signed = chunk.order == KeyOrder::SIGNED;
    switch (chunk.width) {
        case 1:
            is_signed ? visit_fixed<std::int8_t>(chunk, begin, end, visit, visit_null)
                      : visit_fixed<std::uint8_t>(chunk, begin, end, visit, visit_null);
            break;
        case 2:
            is_signed ? visit_fixed<std::int16_t>(chunk, begin, end, visit, visit_null)
                      : visit_fixed<std::uint16_t>(chunk, begin, end, visit, visit_null);
            break;
        case 4:
            is_signed ? visit_fixed<std::int32_t>(chunk, begin, end, visit, visit_null)
                      : visit_fixed<std::uint32_t>(chunk, begin, end, visit, visit_null);
            break;
        default:
            is_signed ? visit_fixed<std::int64_t>(chunk, begin, end, visit, visit_null)
                      : visit_fixed<std::uint64_t>(chunk, begin, end, visit, visit_null);
            break;
    }
}

[[noreturn]] inline void refuse(const std::string& what) {
    throw std::invalid_argument("a key column's " + what + " points outside its buffers");
}

template <typename Offset, typename Visit, typename VisitNull>
void visit_offsets(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const Visit& visit,
                   const VisitNull& visit_null) {
    // Each offset is read once, as the end of one key and the start of the next, so that a range checked against
    // the bytes' size stays the range visited however the offsets change meanwhile.
    auto start = static_cast<std::int64_t>(element_at<Offset>(chunk.values, chunk.offset + begin));
    for (std::int64_t i = begin; i < end; ++i) {
        const auto stop = static_cast<std::int64_t>(element_at<Offset>(chunk.values, chunk.offset + i + 1));
        if (!is_valid(chunk, i)) {
            visit_null(i);
            start = stop;
            continue;
        }
        if (start < 0 || stop < start || stop > chunk.bytes_size ||
            stop - start > std::numeric_limits<std::int32_t>::max()) {
            refuse("offsets");
        }
        visit(i, chunk.bytes + start, static_cast<std::uint32_t>(stop - start));
        start = stop;
    }
}

template <typename Visit, typename VisitNull>
void visit_views(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const Visit& visit,
                 const VisitNull& visit_null) {
    const auto* views = static_cast<const std::uint8_t*>(chunk.values);
    for (std::int64_t i = begin; i < end; ++i) {
        if (!is_valid(chunk, i)) {
            visit_null(i);
            continue;
        }
        const std::uint8_t* view = views + (chunk.offset + i) * 16;
        std::int32_t size = 0;
        std::memcpy(&size, view, sizeof size);
        if (size < 0) {
            refuse("views");
        }
        if (size <= 12) {
            visit(i, view + 4, static_cast<std::uint32_t>(size));
            continue;
        }
        std::int32_t buffer = 0;
        std::int32_t start = 0;
        std::memcpy(&buffer, view + 8, sizeof buffer);
        std::memcpy(&start, view + 12, sizeof start);
        if (buffer < 0 || static_cast<std::size_t>(buffer) >= chunk.view_buffers.size() || start < 0 ||
            static_cast<std::int64_t>(start) + size > chunk.view_buffer_sizes[static_cast<std::size_t>(buffer)]) {
            refuse("views");
        }
        visit(i, chunk.view_buffers[static_cast<std::size_t>(buffer)] + start, static_cast<std::uint32_t>(size));
    }
}

// 16-byte integers as 16 bytes whose byte order is their order: big-endian, the sign bit flipped.
template <typename Visit, typename VisitNull>
void visit_wide(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const Visit& visit,
                const VisitNull& visit_null) {
    const auto* values = static_cast<const std::uint8_t*>(chunk.values);
    // The bytes handed to visit stay as they are for the next WIDE_KEPT - 1 keys, longer than a probe pipeline
    // holds them; keys of at most 16 bytes are held by value in the tables.
    constexpr std::int64_t WIDE_KEPT = 64;
    std::uint8_t ordered[WIDE_KEPT][16];
    for (std::int64_t i = begin; i < end; ++i) {
        if (!is_valid(chunk, i)) {
            visit_null(i);
            continue;
        }
        const std::uint8_t* value = values + (chunk.offset + i) * 16;
        const std::uint64_t low = __builtin_bswap64(load_word(value));
        const std::uint64_t high = __builtin_bswap64(load_word(value + 8) ^ WORD_SIGN_BIT);
        std::uint8_t* key = ordered[i % WIDE_KEPT];
        std::memcpy(key, &high, sizeof high);
        std::memcpy(key + 8, &low, sizeof low);
        visit(i, static_cast<const std::uint8_t*>(key), std::uint32_t{16});
    }
}

template <typename Visit, typename VisitNull>
void visit_fixed_bytes(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const Visit& visit,
                       const VisitNull& visit_null) {
    const auto* values = static_cast<const std::uint8_t*>(chunk.values);
    const auto width = static_cast<std::int64_t>(chunk.width);
    for (std::int64_t i = begin; i < end; ++i) {
        if (!is_valid(chunk, i)) {
            visit_null(i);
            continue;
        }
        visit(i, values + (chunk.offset + i) * width, static_cast<std::uint32_t>(width));
    }
}

template <typename Visit, typename VisitNull>
void visit_bytes(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const Visit& visit,
                 const VisitNull& visit_null) {
    if (chunk.layout == KeyLayout::WIDE) {
        visit_wide(chunk, begin, end, visit, visit_null);
    } else if (chunk.layout == KeyLayout::FIXED_BYTES) {
        visit_fixed_bytes(chunk, begin, end, visit, visit_null);
    } else if (chunk.layout == KeyLayout::OFFSETS32) {
        visit_offsets<std::int32_t>(chunk, begin, end, visit, visit_null);
    } else if (chunk.layout == KeyLayout::OFFSETS64) {
        visit_offsets<std::int64_t>(chunk, begin, end, visit, visit_null);
    } else {
        visit_views(chunk, begin, end, visit, visit_null);
    }
}

// Calls visit(chunk, begin, end, first_row) for the part [begin, end) of each chunk that rows [row_begin, row_end)
// of the column cover, first_row being the column's row at the chunk's begin.
template <typename Visit>
void visit_chunks(const KeyColumn& column, std::int64_t row_begin, std::int64_t row_end, const Visit& visit) {
    std::int64_t chunk_start = 0;
    for (const KeyChunk& chunk : column.chunks) {
        const std::int64_t begin = std::max(row_begin, chunk_start);
        const std::int64_t end = std::min(row_end, chunk_start + chunk.length);
        if (begin < end) {
            visit(chunk, begin - chunk_start, end - chunk_start, begin);
        }
        chunk_start += chunk.length;
        if (chunk_start >= row_end) {
            break;
        }
    }
}

// Strings or binary, in any of their layouts.
inline bool is_string_chunk(const KeyChunk& chunk) {
    return chunk.layout == KeyLayout::OFFSETS32 || chunk.layout == KeyLayout::OFFSETS64 ||
           chunk.layout == KeyLayout::VIEWS;
}

// Strings or binary, or a dictionary of them.
inline bool holds_strings(const KeyChunk& chunk) {
    return is_string_chunk(chunk.layout == KeyLayout::DICTIONARY ? *chunk.dictionary : chunk);
}

inline bool is_bytes(const KeyChunk& chunk) {
    return chunk.layout == KeyLayout::OFFSETS32 || chunk.layout == KeyLayout::OFFSETS64 ||
           chunk.layout == KeyLayout::VIEWS || chunk.layout == KeyLayout::WIDE ||
           chunk.layout == KeyLayout::FIXED_BYTES;
}

// Whether every chunk of the column holds byte-string keys of its own (none a dictionary): keys numbered by
// hashing their bytes.
inline bool hashed_as_bytes(const KeyColumn& column) {
    return !column.chunks.empty() && std::all_of(column.chunks.begin(), column.chunks.end(), [](const KeyChunk& chunk) {
        return chunk.length >= 0 && is_bytes(chunk);
    });
}

template <typename Index>
std::int64_t index_at(const KeyChunk& chunk, std::int64_t i) {
    return static_cast<std::int64_t>(element_at<Index>(chunk.values, chunk.offset + i));
}

// The dictionary index of row i of a DICTIONARY chunk, in the indices' width and signedness; the caller checks it
// against the dictionary's length.
inline std::int64_t dictionary_index(const KeyChunk& chunk, std::int64_t i) {
    switch (chunk.width * (chunk.indices_signed ? 1 : -1)) {
        case 1: return index_at<std::int8_t>(chunk, i);
        case -1: return index_at<std::uint8_t>(chunk, i);
        case 2: return index_at<std::int16_t>(chunk, i);
        case -2: return index_at<std::uint16_t>(chunk, i);
        case 4: return index_at<std::int32_t>(chunk, i);
        case -4: return index_at<std::uint32_t>(chunk, i);
        default: return index_at<std::int64_t>(chunk, i);
    }
}

// The dictionary entry of row i of a DICTIONARY chunk, checked against the dictionary's length, or -1 for a null
// row.
inline std::int64_t entry_of(const KeyChunk& chunk, std::int64_t i) {
    if (!is_valid(chunk, i)) {
        return -1;
    }
    const std::int64_t entry = dictionary_index(chunk, i);
    if (entry < 0 || entry >= chunk.dictionary->length) {
        refuse("dictionary indices");
    }
    return entry;
}

[[noreturn]] inline void refuse_null_key() {
    throw std::invalid_argument("a key is null");
}
