#pragma once

#include <pybind11/pybind11.h>

// The native entry's accumulator of means over batches of rows: the mean of an unsorted file in one pass.
void define_streamed_means(pybind11::module_& module);
