/*
 * Joins several key columns into one column of byte strings, so that a row's keys can be handled
 * as a single key. A row's string is 8 bytes for each fixed-width column, then the raw bytes of
 * the last column if that holds strings. The columns are checked first, then the strings are
 * measured to lay out the offsets, and only then are the bytes written. A null met on the way goes
 * to refuse_null_key.
 */
#include "utils/composite_keys.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "utils/key_visitors.h"

namespace {

bool holds_words(const KeyChunk& chunk) {
    return chunk.layout == KeyLayout::FIXED || chunk.layout == KeyLayout::BITS;
}

// Calls visit(i, bytes, size) for the rows [begin, end) of a chunk of strings, binary, or a dictionary of them.
template <typename Visit>
void visit_strings(const KeyChunk& chunk, std::int64_t begin, std::int64_t end, const Visit& visit) {
    if (chunk.layout != KeyLayout::DICTIONARY) {
        visit_bytes(chunk, begin, end, visit, [](std::int64_t) { refuse_null_key(); });
        return;
    }
    const KeyChunk& entries = *chunk.dictionary;
    for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t entry = entry_of(chunk, i);
        // A null can come from the row, as a negative entry, or from the dictionary entry it
        // points to, which the visit below handles.
        if (entry < 0) {
            refuse_null_key();
        }
        visit_bytes(
            entries, entry, entry + 1,
            [&](std::int64_t, const std::uint8_t* bytes, std::uint32_t size) { visit(i, bytes, size); },
            [](std::int64_t) { refuse_null_key(); });
    }
}

}  // namespace

// The chunk points into this object's offsets and bytes, which must therefore outlive the returned
// column and not be resized meanwhile.
KeyColumn CompositeKeys::column() const {
    KeyChunk chunk;
    // There is one offset more than there are rows: a lone 0 gives an empty column.
    chunk.length = static_cast<std::int64_t>(offsets.size()) - 1;
    chunk.layout = KeyLayout::OFFSETS64;
    chunk.order = KeyOrder::BYTES;
    chunk.values = offsets.data();
    chunk.bytes = bytes.data();
    KeyColumn joined;
    joined.chunks.push_back(chunk);
    return joined;
}

// A word of 1 followed by the string "ab" becomes 10 bytes: seven of 0, one of 1, then the two
// letters.
CompositeKeys compose_keys(const std::vector<KeyColumn>& columns) {
    if (columns.empty()) {
        throw std::invalid_argument("at least one key column is needed");
    }
    const std::int64_t rows = columns.front().length();
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].length() != rows) {
            throw std::invalid_argument("key columns differ in length");
        }
        for (const KeyChunk& chunk : columns[c].chunks) {
            const KeyChunk& held = chunk.layout == KeyLayout::DICTIONARY ? *chunk.dictionary : chunk;
            const bool words = chunk.layout != KeyLayout::DICTIONARY && holds_words(chunk);
            // Nothing marks where a string ends, so one is accepted only in last place: "a" then
            // "bc" would otherwise join to the same bytes as "ab" then "c". A dictionary has to
            // pass the string test too, as its rows are not read as words.
            if (!words && !(c + 1 == columns.size() && is_string_chunk(held))) {
                throw std::invalid_argument("only the last key column may hold strings or binary");
            }
        }
    }
    // Each row's bytes are written where the bytes of the rows before it end: the fixed-width keys' share is known,
    // the strings' grows as they are read.
    CompositeKeys joined;
    joined.offsets.assign(static_cast<std::size_t>(rows) + 1, 0);
    const KeyColumn& last = columns.back();
    // A last column without chunks counts as words, which also keeps front() from being called on
    // an empty vector.
    const bool strings_last = !last.chunks.empty() && !(last.chunks.front().layout != KeyLayout::DICTIONARY &&
                                                        holds_words(last.chunks.front()));
    const std::size_t word_columns = strings_last ? columns.size() - 1 : columns.size();
    std::vector<std::uint32_t> sizes(strings_last ? static_cast<std::size_t>(rows) : 0);
    if (strings_last) {
        visit_chunks(last, 0, rows, [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first) {
            visit_strings(chunk, from, to, [&](std::int64_t i, const std::uint8_t*, std::uint32_t size) {
                // Here i counts within the chunk, while first is the column's row for from: with
                // from 2 and first 100, i = 5 is row 103.
                sizes[static_cast<std::size_t>(first + i - from)] = size;
            });
        });
    }
    const auto row_words = static_cast<std::int64_t>(8 * word_columns);
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::int64_t size = row_words + (strings_last ? sizes[static_cast<std::size_t>(i)] : 0);
        // With two word columns and strings of 3 and 0 bytes, row_words is 16 and the offsets are
        // 0, 19 and 35.
        joined.offsets[static_cast<std::size_t>(i) + 1] = joined.offsets[static_cast<std::size_t>(i)] + size;
    }
    joined.bytes.resize(static_cast<std::size_t>(joined.offsets.back()));
    // Both pointers are taken after the last resize, which could have moved the data.
    std::uint8_t* out = joined.bytes.data();
    const std::int64_t* starts = joined.offsets.data();
    for (std::size_t c = 0; c < word_columns; ++c) {
        visit_chunks(columns[c], 0, rows,
                     [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first) {
                         visit_words(
                             chunk, from, to,
                             [&](std::int64_t i, std::uint64_t word) {
                                 // The most significant byte goes first, so that comparing bytes
                                 // agrees with comparing words: in little-endian order 256 would
                                 // sort before 1.
                                 const std::uint64_t big_endian = __builtin_bswap64(word);
                                 // Copied with memcpy because the strings of earlier rows can
                                 // leave a row at an unaligned address.
                                 std::memcpy(out + starts[first + i - from] + 8 * static_cast<std::int64_t>(c),
                                             &big_endian, sizeof big_endian);
                             },
                             [](std::int64_t) { refuse_null_key(); });
                     });
    }
    if (strings_last) {
        // Read again: a size that changed since it was counted is cut to the room counted for it.
        visit_chunks(last, 0, rows, [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first) {
            visit_strings(chunk, from, to, [&](std::int64_t i, const std::uint8_t* bytes, std::uint32_t size) {
                const std::int64_t row = first + i - from;
                // What is left of the row after its words: 19 - 0 - 16 = 3 bytes for the first row
                // of the example above. Copying more would run into the next row, or past the end
                // of the buffer in the last one.
                const std::int64_t room = starts[row + 1] - starts[row] - row_words;
                std::memcpy(out + starts[row] + row_words, bytes,
                            static_cast<std::size_t>(std::min<std::int64_t>(size, room)));
            });
        });
    }
    return joined;
}
