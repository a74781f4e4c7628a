#pragma once

#include <pybind11/pybind11.h>

// The native entry's functions over Arrow columns and key columns: encoding keys into group codes, and reading
// value columns in place.
void define_key_functions(pybind11::module_& module);
