#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "package/arrow_columns.h"

// The native entry's functions over Arrow columns and key columns: encoding keys into group codes, and reading
// value columns in place.
void define_key_functions(pybind11::module_& module);

// Takes the stream out of a capsule made by an object's __arrow_c_stream__(), leaving it released there.
std::shared_ptr<ArrowColumn> column_of_capsule(const pybind11::capsule& capsule);
