#pragma once

#include <cstdint>
#include <vector>

#include "keys/key_columns.h"

// Ranges are numbered in 16 bits: at most this many, so fewer bounds than that.
inline constexpr std::int64_t MOST_KEY_RANGES = std::int64_t{1} << 16;

// Columns of the same rows, each read from from[c] and written to to[c], width[c] bytes an element (1, 2, 4 or 8).
struct RowColumns {
    std::vector<const void*> from;
    std::vector<void*> to;
    std::vector<int> width;
};

// Splits rows by key range, stably, on up to threads worker threads: the range of a key is the number of bounds at
// or below it, so bounds (sorted ascending) cut the keys into bound_count + 1 ranges. Writes every column's rows of
// range 0 in order, then those of range 1, and so on, and the number of rows in each range to counts. A NaN key
// falls in range 0. Key is one of int32_t, int64_t, uint32_t, uint64_t, float and double; size is below 2^31.
template <typename Key>
void partition_by_ranges(const Key* keys, int size, const Key* bounds, int bound_count, const RowColumns& columns,
                         std::int64_t* counts, int threads);

// The same split for byte-string keys (strings or binary in any Arrow layout, or dictionaries of them), as an order:
// the range of a key is the number of bounds (byte strings, ascending bytewise) at or below it, and a null key is
// in range 0. Writes the rows of range 0 in order to order, then those of range 1, and so on, and the number of
// rows in each range to counts (bounds.length() + 1 of them). The keys have fewer than 2^31 rows; throws
// std::invalid_argument for an offset, view or index outside the keys' buffers.
void order_by_byte_ranges(const KeyColumn& keys, const KeyColumn& bounds, std::int64_t* order, std::int64_t* counts,
                          int threads);
