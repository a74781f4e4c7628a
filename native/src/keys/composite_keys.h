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
