#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "keys/arrow_columns.h"
#include "keys/key_columns.h"

// The native entry's functions over Arrow columns and key columns: encoding keys into group codes, and reading
// value columns in place.
void define_key_functions(pybind11::module_& module);

// Takes the stream out of a capsule made by an object's __arrow_c_stream__(), leaving it released there.
std::shared_ptr<ArrowColumn> column_of_capsule(const pybind11::capsule& capsule);

// Key columns as the native entry takes them from Python, each an Arrow stream capsule, (capsule, the size of each
// chunk's bytes), or (NumPy array, missing mask or None), read in place; the holders keep them alive.
struct KeyInputs {
    explicit KeyInputs(const pybind11::list& columns);

    std::int64_t rows() const { return keys.empty() ? 0 : keys.front().length(); }
    // For each column of strings or binary, its keys at rows, copied as (offsets (int64), bytes (uint8), a mask
    // of the null keys or None); None for the other columns.
    pybind11::list first_keys(const std::vector<std::int64_t>& rows) const;

    std::vector<std::shared_ptr<ArrowColumn>> holders;
    std::vector<pybind11::array> arrays;
    std::vector<KeyColumn> keys;
    std::vector<bool> holds_bytes;
};
