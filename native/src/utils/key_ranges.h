#pragma once

#include <cstdint>

// Splits rows by key range, stably, on up to threads worker threads: the range of a key is the number of bounds at
// or below it, so bounds (sorted ascending) cut the keys into bound_count + 1 ranges. Writes the rows of range 0
// in order, then those of range 1, and so on, to order, and the number of rows in each range to counts. A NaN key
// falls in range 0. Key is one of int32_t, int64_t, uint32_t, uint64_t, float and double; size is below 2^31.
template <typename Key>
void partition_by_ranges(const Key* keys, int size, const Key* bounds, int bound_count, std::int64_t* order,
                         std::int64_t* counts, int threads);
