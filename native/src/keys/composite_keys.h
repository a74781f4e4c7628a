#pragma once

#include <cstdint>
#include <vector>

#include "keys/key_columns.h"
#include "utils/large_buffer.h"

// The keys of several columns joined into one byte string a row, whose bytewise order is the order of the keys
// column after column: a float as the 8 big-endian bytes of its word in the key's order, any other key of fixed
// width (integers, bool, dates and times, as the integers they hold) as a type byte and its fewest big-endian bytes,
// and the last column's strings or binary (in any layout, or a dictionary of them) as their bytes. Row i is
// bytes[offsets[i] .. offsets[i + 1]).
struct CompositeKeys {
    LargeVector<std::uint8_t> bytes;
    LargeVector<std::int64_t> offsets;

    // The joined keys as a key column of int64 offsets, over this object's buffers.
    KeyColumn column() const;
};

// Joins the rows of the columns, all as long as the first, none null, on up to threads worker threads, into joined
// (whose buffers are reused: joining batch after batch into one takes no fresh memory once the largest is done);
// throws std::invalid_argument for a null key, a column of byte strings that is not the last, or an offset, view or
// index outside the keys' buffers.
void compose_keys(const std::vector<KeyColumn>& columns, int threads, CompositeKeys& joined);

// The order a chunk's keys are joined in, which split_keys takes them back by: BYTES for strings, binary or a
// dictionary of them, the chunk's own order for any other key.
KeyOrder joined_order(const KeyChunk& chunk);

// One key column split back out of joined keys, in the order joined_order gives it. Fixed-width keys are one word
// each: the int64 of a SIGNED key, the uint64 of an UNSIGNED one, the float64 bits of a FLOAT one (NaN and -0 as
// the join compared them: one NaN, and 0). Byte strings are offsets into bytes: key k is bytes[offsets[k] ..
// offsets[k + 1]).
struct SplitKeys {
    KeyOrder order = KeyOrder::SIGNED;
    LargeVector<std::uint64_t> words;
    LargeVector<std::int64_t> offsets;
    LargeVector<std::uint8_t> bytes;
};

// Splits count joined keys, key k being bytes[offsets[k] .. offsets[k + 1]) of bytes_size bytes, back into the
// columns they were joined from, whose orders are given (BYTES, if at all, last), on up to threads worker threads.
// Throws std::invalid_argument for an offset outside the bytes, or a key that compose_keys could not have joined
// from columns of these orders.
std::vector<SplitKeys> split_keys(const std::int64_t* offsets, std::int64_t count, const std::uint8_t* bytes,
                                  std::int64_t bytes_size, const std::vector<KeyOrder>& orders, int threads);
