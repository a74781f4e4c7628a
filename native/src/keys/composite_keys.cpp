#include "keys/composite_keys.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "keys/key_visitors.h"
#include "utils/float_keys.h"
#include "utils/worker_batches.h"

namespace {

// Rows a thread is started for, at least.
constexpr std::int64_t JOINED_ROWS_PER_THREAD = 1 << 16;
// Rows joined together, column after column.
constexpr std::int64_t JOIN_BLOCK = 256;
// The type byte of an integer of no bytes, 0: one of n bytes takes INTEGER_TYPE + n, or INTEGER_TYPE - n if negative.
constexpr int INTEGER_TYPE = 0x14;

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
        if (entry < 0) {
            refuse_null_key();
        }
        visit_bytes(
            entries, entry, entry + 1,
            [&](std::int64_t, const std::uint8_t* bytes, std::uint32_t size) { visit(i, bytes, size); },
            [](std::int64_t) { refuse_null_key(); });
    }
}

// The fewest big-endian bytes that hold magnitude: none for 0.
std::uint32_t bytes_of(std::uint64_t magnitude) {
    return magnitude == 0 ? 0 : static_cast<std::uint32_t>((64 - __builtin_clzll(magnitude) + 7) / 8);
}

// A key of fixed width, given as its word in the key's order, in a form whose bytewise order is the keys' order and
// in which no key is a prefix of another, written to out (9 bytes at most); returns its size. An integer takes a
// type byte and its fewest big-endian bytes: INTEGER_TYPE + n before the n bytes of a value >= 0, INTEGER_TYPE - n
// before the n bytes of the ones' complement of a negative value whose magnitude takes n bytes. Other keys take
// their word's 8 big-endian bytes.
std::uint32_t encode_word(KeyOrder order, std::uint64_t word, std::uint8_t* out) {
    if (order == KeyOrder::FLOAT) {
        const std::uint64_t big_endian = __builtin_bswap64(word);
        std::memcpy(out, &big_endian, sizeof big_endian);
        return 8;
    }
    const bool negative = order == KeyOrder::SIGNED && (word >> 63) == 0;
    // The magnitude of a negative value, word ^ 2^63 being the value: -(value + 1) + 1, without overflow.
    const std::uint64_t magnitude =
        !negative ? (order == KeyOrder::SIGNED ? word ^ WORD_SIGN_BIT : word) : ~word - WORD_SIGN_BIT + 1;
    const std::uint32_t size = bytes_of(magnitude);
    const std::uint64_t stored = negative ? ~magnitude : magnitude;
    out[0] = static_cast<std::uint8_t>(negative ? INTEGER_TYPE - size : INTEGER_TYPE + size);
    for (std::uint32_t b = 0; b < size; ++b) {
        out[1 + b] = static_cast<std::uint8_t>(stored >> (8 * (size - 1 - b)));
    }
    return 1 + size;
}

// Reads back into value a key that encode_word wrote for the order, from key[0 .. size): the int64 or uint64 of an
// integer (as its bits), the float64 bits of a float. Returns the bytes it took, or 0 when they hold no such key.
std::uint32_t decode_word(KeyOrder order, const std::uint8_t* key, std::int64_t size, std::uint64_t& value) {
    if (order == KeyOrder::FLOAT) {
        if (size < 8) {
            return 0;
        }
        std::uint64_t big_endian = 0;
        std::memcpy(&big_endian, key, sizeof big_endian);
        const std::uint64_t word = __builtin_bswap64(big_endian);
        // A float >= 0 has the sign bit of its word set, a negative one every bit of its word flipped; the word
        // of any other NaN than the one, or of -0, is none the join writes.
        value = (word >> 63) != 0 ? word ^ WORD_SIGN_BIT : ~word;
        double number = 0;
        std::memcpy(&number, &value, sizeof number);
        return float_word(number) == word ? 8 : 0;
    }
    if (size < 1) {
        return 0;
    }
    const int type = key[0] - INTEGER_TYPE;
    const bool negative = type < 0;
    const auto length = static_cast<std::uint32_t>(negative ? -type : type);
    if (length > 8 || size < 1 + static_cast<std::int64_t>(length) || (negative && order != KeyOrder::SIGNED)) {
        return 0;
    }
    std::uint64_t stored = 0;
    for (std::uint32_t b = 0; b < length; ++b) {
        stored = (stored << 8) | key[1 + b];
    }
    const std::uint64_t mask = length == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
    const std::uint64_t magnitude = negative ? ~stored & mask : stored;
    // The fewest bytes, and a magnitude the order's integers hold: 2^63 only as -2^63.
    const std::uint64_t largest = WORD_SIGN_BIT - (negative ? 0 : 1);
    if (bytes_of(magnitude) != length || (order == KeyOrder::SIGNED && magnitude > largest)) {
        return 0;
    }
    value = negative ? std::uint64_t{0} - magnitude : magnitude;
    return 1 + length;
}

}  // namespace

KeyColumn CompositeKeys::column() const {
    KeyChunk chunk;
    chunk.length = static_cast<std::int64_t>(offsets.size()) - 1;
    chunk.layout = KeyLayout::OFFSETS64;
    chunk.order = KeyOrder::BYTES;
    chunk.values = offsets.data();
    chunk.bytes = bytes.data();
    chunk.bytes_size = static_cast<std::int64_t>(bytes.size());
    KeyColumn joined;
    joined.chunks.push_back(chunk);
    return joined;
}

void compose_keys(const std::vector<KeyColumn>& columns, int threads, CompositeKeys& joined) {
    if (columns.empty()) {
        throw std::invalid_argument("at least one key column is needed");
    }
    const std::int64_t rows = columns.front().length();
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].length() != rows) {
            throw std::invalid_argument("key columns differ in length");
        }
        for (const KeyChunk& chunk : columns[c].chunks) {
            if (!holds_words(chunk) && !(c + 1 == columns.size() && holds_strings(chunk))) {
                throw std::invalid_argument("only the last key column may hold strings or binary");
            }
        }
    }
    // Each row's bytes are written where the bytes of the rows before it end, so their sizes are counted first. The
    // keys are read again to be written; a key that changed in between is cut to the room counted for it. Both
    // passes share the rows out among the threads.
    const auto row_count = static_cast<std::size_t>(rows);
    const int shares = threads_for_items(rows, threads, JOINED_ROWS_PER_THREAD);
    const auto share_begin = [&](int share) { return rows * share / shares; };
    const auto visit_keys = [&](std::size_t c, std::int64_t begin, std::int64_t end, const auto& visit) {
        visit_chunks(
            columns[c], begin, end, [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to, std::int64_t first) {
                const std::int64_t shift = first - from;
                if (holds_words(chunk)) {
                    visit_words(
                        chunk, from, to,
                        [&](std::int64_t i, std::uint64_t word) {
                            std::uint8_t encoded[9];
                            const std::uint32_t size = encode_word(chunk.order, word, encoded);
                            visit(static_cast<std::size_t>(shift + i), encoded, size);
                        },
                        [](std::int64_t) { refuse_null_key(); });
                } else {
                    visit_strings(chunk, from, to, [&](std::int64_t i, const std::uint8_t* bytes, std::uint32_t size) {
                        visit(static_cast<std::size_t>(shift + i), bytes, size);
                    });
                }
            });
    };
    joined.offsets.assign(row_count + 1, 0);
    std::int64_t* offsets = joined.offsets.data();
    run_worker_batches(shares, shares, [&](int left_border, int right_border) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            visit_keys(c, share_begin(left_border), share_begin(right_border),
                       [&](std::size_t row, const std::uint8_t*, std::uint32_t size) { offsets[row + 1] += size; });
        }
    });
    for (std::size_t i = 0; i < row_count; ++i) {
        offsets[i + 1] += offsets[i];
    }
    joined.bytes.assign(static_cast<std::size_t>(offsets[row_count]), 0);
    std::uint8_t* bytes = joined.bytes.data();
    // Rows are written a block at a time, column after column, each row from a cursor of the block's own.
    run_worker_batches(shares, shares, [&](int left_border, int right_border) {
        std::int64_t cursors[JOIN_BLOCK];
        const std::int64_t end = share_begin(right_border);
        for (std::int64_t block = share_begin(left_border); block < end; block += JOIN_BLOCK) {
            const std::int64_t block_end = std::min(end, block + JOIN_BLOCK);
            std::copy(offsets + block, offsets + block_end, cursors);
            for (std::size_t c = 0; c < columns.size(); ++c) {
                visit_keys(c, block, block_end, [&](std::size_t row, const std::uint8_t* key, std::uint32_t size) {
                    std::int64_t& cursor = cursors[static_cast<std::int64_t>(row) - block];
                    const std::int64_t room = offsets[row + 1] - cursor;
                    const auto copied = static_cast<std::size_t>(std::min<std::int64_t>(size, room));
                    if (copied > 0) {  // an empty string of an array without data has no bytes at all
                        std::memcpy(bytes + cursor, key, copied);
                    }
                    cursor += static_cast<std::int64_t>(copied);
                });
            }
        }
    });
}

KeyOrder joined_order(const KeyChunk& chunk) {
    return holds_strings(chunk) ? KeyOrder::BYTES : chunk.order;
}

std::vector<SplitKeys> split_keys(const std::int64_t* offsets, std::int64_t count, const std::uint8_t* bytes,
                                  std::int64_t bytes_size, const std::vector<KeyOrder>& orders, int threads) {
    if (orders.empty() || count < 0) {
        throw std::invalid_argument("joined keys need at least one key column and a count of no fewer than none");
    }
    if (std::find(orders.begin(), orders.end() - 1, KeyOrder::BYTES) != orders.end() - 1) {
        throw std::invalid_argument("only the last key column may hold strings or binary");
    }
    const bool strings_last = orders.back() == KeyOrder::BYTES;
    const std::size_t word_columns = orders.size() - (strings_last ? 1 : 0);
    std::vector<SplitKeys> columns(orders.size());
    for (std::size_t c = 0; c < orders.size(); ++c) {
        columns[c].order = orders[c];
        if (c < word_columns) {
            columns[c].words.resize(static_cast<std::size_t>(count));
        } else {
            columns[c].offsets.assign(static_cast<std::size_t>(count) + 1, 0);
        }
    }
    // Each key is read word after word; what is left of it is the last column's string, whose size is counted first
    // so that each string is then copied where the strings before it end. Both passes share the keys out among the
    // threads.
    const int shares = threads_for_items(count, threads, JOINED_ROWS_PER_THREAD);
    const auto share_begin = [&](int share) { return count * share / shares; };
    run_worker_batches(shares, shares, [&](int left_border, int right_border) {
        const std::int64_t end = share_begin(right_border);
        for (std::int64_t k = share_begin(left_border); k < end; ++k) {
            const std::int64_t stop = offsets[k + 1];
            std::int64_t at = offsets[k];
            if (at < 0 || stop < at || stop > bytes_size) {
                throw std::invalid_argument("a joined key's offsets point outside its bytes");
            }
            for (std::size_t c = 0; c < word_columns; ++c) {
                const std::uint32_t used =
                    decode_word(orders[c], bytes + at, stop - at, columns[c].words[static_cast<std::size_t>(k)]);
                if (used == 0) {
                    throw std::invalid_argument("a joined key does not hold keys of its columns' types");
                }
                at += used;
            }
            if (strings_last) {
                columns.back().offsets[static_cast<std::size_t>(k) + 1] = stop - at;
            } else if (at != stop) {
                throw std::invalid_argument("a joined key does not hold keys of its columns' types");
            }
        }
    });
    if (!strings_last) {
        return columns;
    }
    SplitKeys& strings = columns.back();
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
        strings.offsets[k + 1] += strings.offsets[k];
    }
    strings.bytes.resize(static_cast<std::size_t>(strings.offsets.back()));
    run_worker_batches(shares, shares, [&](int left_border, int right_border) {
        const std::int64_t end = share_begin(right_border);
        for (auto k = static_cast<std::size_t>(share_begin(left_border)); k < static_cast<std::size_t>(end); ++k) {
            const std::int64_t size = strings.offsets[k + 1] - strings.offsets[k];
            if (size > 0) {
                std::memcpy(strings.bytes.data() + strings.offsets[k], bytes + offsets[k + 1] - size,
                            static_cast<std::size_t>(size));
            }
        }
    });
    return columns;
}
