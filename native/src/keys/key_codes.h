#pragma once

#include <cstdint>
#include <vector>

#include "keys/key_columns.h"
#include "utils/large_buffer.h"

// The rows of one or more key columns as dense group codes, numbered in the keys' ascending order: by the first
// column, then the next. A null key sorts before every other key of its column.
struct KeyCodes {
    // The group of every row, in [0, group_count).
    LargeVector<std::int32_t> codes;
    // When rows with a null key are dropped and some are: nonzero for those rows (whose codes mean nothing).
    LargeVector<std::uint8_t> missing;
    std::int64_t group_count = 0;
    // The first row of each group, from which a caller can read the group's keys.
    std::vector<std::int64_t> first_rows;
};

// A column's rows as codes in [0, distinct]: 0 for a null key, the others numbered in ascending key order. Codes
// that are not dense may leave numbers in [1, distinct] that no row has.
struct ColumnCodes {
    LargeVector<std::uint32_t> codes;
    std::uint32_t distinct = 0;
    // Whether some row has code 0.
    bool has_null = false;
    bool dense = false;
};

// Throws std::invalid_argument unless there are columns, all of one length below 2^31.
void check_key_columns(const std::vector<KeyColumn>& columns);

// The codes of one column (below 2^31 rows) on up to threads worker threads, dense when asked: integers of a
// narrow range are numbered from their range (dense or not), every other key by hashing (always dense).
ColumnCodes encode_column(const KeyColumn& column, int threads, bool dense);

// Combines the codes of every column (each as encode_column gives them, all of one length) into the dense group
// codes of encode_keys, taking the columns' codes over.
KeyCodes combine_codes(std::vector<ColumnCodes>& columns, bool nulls_form_group, int threads);

// Encodes the rows of columns (all of one length, below 2^31) on up to threads worker threads. Keys are hashed
// into tables of each thread's own, whose distinct keys are then merged, sorted and numbered; integers whose range
// is narrow are numbered straight from it. When nulls_form_group, a null is a key like any other; otherwise a row
// with a null key in any column is dropped. Throws std::invalid_argument for offsets, views or indices that point
// outside their buffers, or columns of different lengths.
KeyCodes encode_keys(const std::vector<KeyColumn>& columns, bool nulls_form_group, int threads);

// Byte-string keys copied out of their column: key k spans [offsets[k], offsets[k + 1]) of bytes, and nulls[k] is
// nonzero for a null key.
struct CopiedKeys {
    std::vector<std::int64_t> offsets;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> nulls;
};

// The keys of a column of strings or binary (in any layout, or a dictionary of them) at rows, each read within the
// bounds its chunk was taken with, so that a caller need not read buffers that another thread may be rewriting.
// Throws std::invalid_argument for a row outside the column, or an offset, view or index outside its buffers.
CopiedKeys copy_byte_keys(const KeyColumn& column, const std::vector<std::int64_t>& rows);
