#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/arrow_c.h"
#include "keys/key_columns.h"

// Thrown for an Arrow type that a column cannot hold (a list as a key, a string as a value).
class ArrowTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A column taken whole from an Arrow stream: its schema and every chunk, released when the column goes.
class ArrowColumn {
public:
    // Moves every array out of stream, then releases the stream. Throws std::runtime_error with the producer's
    // message when it fails.
    explicit ArrowColumn(ArrowArrayStream& stream);
    ~ArrowColumn();
    ArrowColumn(const ArrowColumn&) = delete;
    ArrowColumn& operator=(const ArrowColumn&) = delete;

    const ArrowSchema& schema() const { return schema_; }
    const std::vector<ArrowArray>& chunks() const { return chunks_; }
    std::int64_t length() const;

private:
    ArrowSchema schema_{};
    std::vector<ArrowArray> chunks_;
};

// The column's chunks as the key encoder reads them, in place: integers, floats, bool, dates, times, timestamps
// and durations, strings and binary of every layout, dictionary-encoded columns of these, and the null type.
// data_sizes, when not empty, holds for each chunk of strings (or of a dictionary of strings) the size of its
// bytes, which the Arrow C interface does not carry; without it each chunk's last offset, read once, is taken
// for it. Throws ArrowTypeError for any other type.
KeyColumn key_column_of(const ArrowColumn& column, const std::vector<std::int64_t>& data_sizes = {});

// How a value column's elements are held: floats read in place, other numbers converted.
enum class ArrowValueKind { FLOAT32, FLOAT64, CONVERTED, NULLS };

// The kind of the values of a column, from its format; throws ArrowTypeError for a type that is no real number.
ArrowValueKind value_kind_of(const ArrowSchema& schema);

// Writes the column's values, chunk after chunk, as floats of the given type (for CONVERTED: rounded to float,
// as a cast to float32 rounds them), and nonzero to missing[i] for every null value when missing is given.
template <typename Float>
void copy_values(const ArrowColumn& column, Float* values, std::uint8_t* missing);

// Writes nonzero to missing[i] for every null value of the column.
void copy_validity(const ArrowColumn& column, std::uint8_t* missing);

// The format string of a schema, for messages.
std::string format_of(const ArrowSchema& schema);
