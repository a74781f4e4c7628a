#pragma once

// What every function of the package's native entry shares: running work without the interpreter lock, and the
// checks of its arguments.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "scores/columns.h"
#include "scores/mean_states.h"
#include "utils/worker_batches.h"

namespace py = pybind11;

// Calls with fewer pairs than this end within a millisecond, sooner than the lock could be given up and taken back.
inline constexpr std::int64_t UNWATCHED_PAIRS = 1 << 16;
inline constexpr std::int64_t MOST_PAIRS = std::numeric_limits<int>::max();

// Runs work without the interpreter lock, under a watch that asks Python for pending signals every few
// milliseconds; a signal's exception (KeyboardInterrupt for Ctrl-C) is raised once every worker has stopped.
template <typename Work>
auto unlocked(std::int64_t pairs, const Work& work) -> decltype(work()) {
    if (pairs < UNWATCHED_PAIRS) {
        return work();
    }
    {
        const py::gil_scoped_release release;
        const InterruptWatch watch([] {
            const py::gil_scoped_acquire acquire;
            return PyErr_CheckSignals() != 0;
        });
        try {
            return work();
        } catch (const Interrupted&) {  // NOLINT(bugprone-empty-catch): the signal's exception is raised below
        }
    }
    throw py::error_already_set();
}

inline ElementType element_type(const py::array& array, const char* name) {
    struct Known {
        char kind;
        py::ssize_t size;
        ElementType type;
    };
    static constexpr Known known[] = {
        {'f', 4, ElementType::FLOAT32}, {'f', 8, ElementType::FLOAT64}, {'i', 4, ElementType::INT32},
        {'i', 8, ElementType::INT64},   {'u', 4, ElementType::UINT32},  {'u', 8, ElementType::UINT64},
    };
    const py::dtype dtype = array.dtype();
    for (const Known& candidate : known) {
        if (dtype.byteorder() != '>' && dtype.kind() == candidate.kind && dtype.itemsize() == candidate.size) {
            return candidate.type;
        }
    }
    throw py::type_error(std::string(name) + " must be a float32, float64, int32, int64, uint32 or uint64 array, got " +
                         py::str(static_cast<py::handle>(dtype)).cast<std::string>());
}

// A one-dimensional C-contiguous array of at least size elements (of any size when size is negative).
inline void check_flat(const py::array& array, const char* name, std::int64_t size) {
    if (array.ndim() != 1 || (array.flags() & py::array::c_style) == 0) {
        throw py::value_error(std::string(name) + " must be a one-dimensional contiguous array");
    }
    if (size >= 0 && array.shape(0) != size) {
        throw py::value_error(std::string(name) + " has " + std::to_string(array.shape(0)) + " elements, not " +
                              std::to_string(size));
    }
}

inline const std::uint8_t* missing_mask(const py::object& mask, const char* name, std::int64_t size) {
    if (mask.is_none()) {
        return nullptr;
    }
    const auto array = mask.cast<py::array>();
    check_flat(array, name, size);
    if (array.dtype().itemsize() != 1 || (array.dtype().kind() != 'b' && array.dtype().kind() != 'u')) {
        throw py::type_error(std::string(name) + " must be a bool array");
    }
    return static_cast<const std::uint8_t*>(array.data());
}

inline void check_threads(int threads) {
    if (threads < 1) {
        throw py::value_error("threads must be at least 1, got " + std::to_string(threads));
    }
}

// The value columns of one call, each as long as the list.
inline std::vector<ValueColumn> value_columns(const std::vector<py::array>& values,
                                              const std::vector<py::object>& missing,
                                              const std::vector<bool>& nan_is_missing, std::int64_t size) {
    if (values.empty() || missing.size() != values.size() || nan_is_missing.size() != values.size()) {
        throw py::value_error("one missing mask and one NaN rule are needed for each of at least one value column");
    }
    std::vector<ValueColumn> columns;
    for (std::size_t c = 0; c < values.size(); ++c) {
        check_flat(values[c], "values", size);
        ValueColumn column;
        column.type = element_type(values[c], "values");
        if (column.type != ElementType::FLOAT32 && column.type != ElementType::FLOAT64) {
            throw py::type_error("values must be float32 or float64 arrays");
        }
        column.data = values[c].data();
        column.missing = missing_mask(missing[c], "value missing mask", size);
        column.nan_is_missing = nan_is_missing[c];
        columns.push_back(column);
    }
    return columns;
}

// Mean states as NumPy arrays: words (columns, groups, width) of uint64, specials and counts (columns, groups).
using StateArrays = std::tuple<py::array_t<std::uint64_t>, py::array_t<std::uint32_t>, py::array_t<std::int64_t>>;

inline StateArrays new_states(std::size_t columns, std::int64_t groups, MeanStateArrays& arrays) {
    const auto column_count = static_cast<py::ssize_t>(columns);
    const auto group_count = static_cast<py::ssize_t>(groups);
    py::array_t<std::uint64_t> words({column_count, group_count, py::ssize_t{ExactAbsoluteSum::LIMBS}});
    py::array_t<std::uint32_t> specials({column_count, group_count});
    py::array_t<std::int64_t> counts({column_count, group_count});
    arrays.words = words.mutable_data();
    arrays.specials = specials.mutable_data();
    arrays.counts = counts.mutable_data();
    return {words, specials, counts};
}

// Mean states given as arrays: words of shape (columns, rows, width) from word first_word, specials and counts of
// shape (columns, rows).
inline MeanStateArrays state_arrays(const py::array_t<std::uint64_t, py::array::c_style>& words, int first_word,
                                    const py::array_t<std::uint32_t, py::array::c_style>& specials,
                                    const py::array_t<std::int64_t, py::array::c_style>& counts, std::int64_t& columns,
                                    std::int64_t& rows) {
    if (words.ndim() != 3 || specials.ndim() != 2 || counts.ndim() != 2) {
        throw py::value_error("words must have three dimensions, specials and counts two");
    }
    columns = words.shape(0);
    rows = words.shape(1);
    const auto width = static_cast<int>(words.shape(2));
    if (specials.shape(0) != columns || specials.shape(1) != rows || counts.shape(0) != columns ||
        counts.shape(1) != rows) {
        throw py::value_error("words, specials and counts must hold the same columns and rows");
    }
    if (first_word < 0 || width < 0 || first_word + width > ExactAbsoluteSum::LIMBS) {
        throw py::value_error("words " + std::to_string(first_word) + " to " + std::to_string(first_word + width) +
                              " lie outside the " + std::to_string(ExactAbsoluteSum::LIMBS) + " of a sum");
    }
    MeanStateArrays arrays;
    // The arrays are only read.
    arrays.words = const_cast<std::uint64_t*>(words.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    arrays.first_word = first_word;
    arrays.width = width;
    arrays.specials = const_cast<std::uint32_t*>(specials.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    arrays.counts = const_cast<std::int64_t*>(counts.data());       // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return arrays;
}
