// The package's own native entry, pairscores._native: the same core as the scores module, but every call that has
// real work to do runs without the interpreter lock, and Ctrl-C stops it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/package/arrow_entry.h"
#include "bindings/package/binding.h"
#include "bindings/package/streamed_entry.h"
#include "keys/arrow_columns.h"
#include "keys/key_codes.h"
#include "keys/key_ranges.h"
#include "keys/key_visitors.h"
#include "scores/grouped_scores.h"
#include "scores/mean_states.h"
#include "scores/pair_groups.h"
#include "scores/source_means.h"
#include "utils/worker_batches.h"

namespace {

// A score as the package names it: "mean", "median", or "quantile" with its q in [0, 1].
using ScoreName = std::pair<std::string, double>;

std::vector<Statistic> statistics_of(const std::vector<ScoreName>& names) {
    std::vector<Statistic> statistics;
    for (const auto& [name, q] : names) {
        if (name == "mean") {
            statistics.push_back(Statistic::mean());
        } else if (name == "median") {
            statistics.push_back(Statistic::quantile(0.5));
        } else if (name == "quantile") {
            if (!(q >= 0.0 && q <= 1.0)) {
                throw py::value_error("a quantile's q must be in [0, 1], got " + std::to_string(q));
            }
            statistics.push_back(Statistic::quantile(q));
        } else {
            throw py::value_error("score must be 'mean', 'median' or 'quantile', got '" + name + "'");
        }
    }
    return statistics;
}

// The scores of every column with every statistic (a row each), and when want_counts, how many values of each
// group each column scored (a row per column; else None).
std::tuple<py::array_t<float>, py::object> scored(const PairGroups& groups, const std::vector<ValueColumn>& columns,
                                                  const std::vector<Statistic>& statistics, bool want_counts,
                                                  int threads) {
    if (statistics.empty() && !want_counts) {
        throw py::value_error("at least one score is needed");
    }
    const auto group_count = static_cast<py::ssize_t>(groups.group_count());
    const auto rows = static_cast<py::ssize_t>(columns.size() * statistics.size());
    py::array_t<float> scores({rows, group_count});
    float* scores_ptr = scores.mutable_data();
    py::object counts = py::none();
    std::int64_t* counts_ptr = nullptr;
    if (want_counts) {
        py::array_t<std::int64_t> column_counts({static_cast<py::ssize_t>(columns.size()), group_count});
        counts_ptr = column_counts.mutable_data();
        counts = column_counts;
    }
    unlocked(groups.bounds.empty() ? 0 : groups.bounds.back(), [&] {
        score_groups(groups, columns.data(), static_cast<int>(columns.size()), statistics.data(),
                     static_cast<int>(statistics.size()), scores_ptr, counts_ptr, threads);
        return 0;
    });
    return {scores, counts};
}

// The groups' sources as a new array of the sources' dtype.
py::array array_of(const GroupSources& group_sources, const py::dtype& dtype, py::ssize_t group_count) {
    py::array array(dtype, std::vector<py::ssize_t>{group_count});
    if (group_count > 0) {
        std::memcpy(array.mutable_data(), group_sources.bytes(), group_sources.byte_size());
    }
    return array;
}

// The scores (a row per value column and statistic, every statistic a mean) and, when want_counts, the counts (a
// row per column; else None) of means and counts taken without a grouping, column after column.
std::tuple<py::array_t<float>, py::object> mean_rows(const LargeVector<float>& means,
                                                     const LargeVector<std::int64_t>& counts, std::size_t groups,
                                                     std::size_t columns, std::size_t statistics, bool want_counts) {
    py::array_t<float> scores({static_cast<py::ssize_t>(columns * statistics), static_cast<py::ssize_t>(groups)});
    for (std::size_t row = 0; row < columns * statistics; ++row) {
        const float* column_means = means.data() + (row / statistics) * groups;
        std::copy(column_means, column_means + groups, scores.mutable_data() + row * groups);
    }
    py::object column_counts = py::none();
    if (want_counts) {
        py::array_t<std::int64_t> rows({static_cast<py::ssize_t>(columns), static_cast<py::ssize_t>(groups)});
        std::copy(counts.begin(), counts.end(), rows.mutable_data());
        column_counts = rows;
    }
    return {scores, column_counts};
}

// score_pairs' results from means and counts taken by source without a grouping: every statistic is a mean.
std::tuple<py::array, py::object, py::array_t<float>, py::object, bool, bool> scored_means(
    const py::array& sources, const SourceMeans& means, std::size_t columns, std::size_t statistics, bool want_counts,
    bool want_rows) {
    const auto group_count = static_cast<py::ssize_t>(means.group_count);
    const py::array group_sources = array_of(means.sources, sources.dtype(), group_count);
    py::object rows = py::none();
    if (want_rows) {
        py::array_t<std::int64_t> first_rows(group_count);
        std::copy(means.first_rows.begin(), means.first_rows.end(), first_rows.mutable_data());
        rows = first_rows;
    }
    auto [scores, counts] = mean_rows(means.means, means.counts, static_cast<std::size_t>(means.group_count), columns,
                                      statistics, want_counts);
    return {group_sources, rows, scores, counts, means.missing_group, means.in_order};
}

bool means_only(const std::vector<Statistic>& statistics) {
    return std::all_of(statistics.begin(), statistics.end(),
                       [](const Statistic& s) { return s.kind == Statistic::Kind::MEAN; });
}

// Groups the pairs by source and scores each group. Returns the source of each group (in the sources' dtype),
// a row of each group to read its source from (only when want_rows), the scores (one row per value column and
// score, in that order), the counts of values scored (one row per value column, only when want_counts), whether
// group 0 holds the pairs without a source, and whether the pairs were already in grouped order (sorted by
// source, none missing).
std::tuple<py::array, py::object, py::array_t<float>, py::object, bool, bool> score_pairs(
    const py::array& sources, const py::object& source_missing, bool missing_is_group,
    const std::vector<py::array>& values, const std::vector<py::object>& value_missing,
    const std::vector<bool>& nan_is_missing, const std::vector<ScoreName>& scores, bool want_counts, int threads,
    bool want_rows) {
    check_threads(threads);
    const std::vector<Statistic> statistics = statistics_of(scores);
    check_flat(sources, "sources", -1);
    const std::int64_t size = sources.shape(0);
    if (size > MOST_PAIRS) {
        throw py::value_error("at most " + std::to_string(MOST_PAIRS) + " pairs can be grouped at once, got " +
                              std::to_string(size));
    }
    SourceColumn column;
    column.type = element_type(sources, "sources");
    if (column.type == ElementType::FLOAT32 || column.type == ElementType::FLOAT64) {
        throw py::type_error("sources must be an integer array");
    }
    column.data = sources.data();
    column.missing = missing_mask(source_missing, "source missing mask", size);
    column.missing_is_group = missing_is_group;
    const std::vector<ValueColumn> columns = value_columns(values, value_missing, nan_is_missing, size);
    // Means of sorted sources are scored over their runs; of others, in one pass where their range allows.
    PairGroups sorted;
    bool grouped = false;
    if (means_only(statistics) && !columns.empty() && (!statistics.empty() || want_counts)) {
        SourceMeans means;
        const bool by_source = unlocked(size, [&] {
            grouped = group_sorted_pairs(column, static_cast<int>(size), threads, sorted);
            return !grouped && means_by_source(column, size, columns.data(), static_cast<int>(columns.size()), threads,
                                               want_rows, means, !statistics.empty());
        });
        if (by_source) {
            return scored_means(sources, means, columns.size(), statistics.size(), want_counts, want_rows);
        }
    }
    // One column can travel with its pairs through the grouping when no row is asked for.
    const ValueColumn* carried = want_rows || columns.size() != 1 ? nullptr : columns.data();
    const PairGroups groups =
        grouped ? std::move(sorted)
                : unlocked(size, [&] { return group_pairs(column, static_cast<int>(size), threads, carried); });
    const auto group_count = static_cast<py::ssize_t>(groups.group_count());
    const py::array group_sources = array_of(groups.sources, sources.dtype(), group_count);
    py::object rows = py::none();
    if (want_rows) {
        py::array_t<std::int64_t> first_rows(group_count);
        std::int64_t* rows_ptr = first_rows.mutable_data();
        for (py::ssize_t k = 0; k < group_count; ++k) {
            rows_ptr[k] = groups.first_row(k);
        }
        rows = first_rows;
    }
    const bool in_order = groups.order.empty() && groups.values.empty() && column.missing == nullptr;
    auto [scores_array, counts] = scored(groups, columns, statistics, want_counts, threads);
    return {group_sources, rows, scores_array, counts, groups.missing_group, in_order};
}

// Groups the pairs by the keys of their rows (key columns as KeyInputs takes them: a null key is a key of its own,
// first, when nulls_form_group, else its row is dropped) and scores each group, in one call. Means and counts are
// taken in one pass by the columns' codes where their combinations are few, every other score over a grouping by
// the combined codes. Returns the first row of each group, ascending by key, the keys of those rows of each column
// of strings or binary (as KeyInputs::first_keys gives them), the scores and counts (as score_pairs gives them),
// and whether the rows came in the keys' order, none dropped.
std::tuple<py::array_t<std::int64_t>, py::list, py::array_t<float>, py::object, bool> score_keys(
    const py::list& key_columns, bool nulls_form_group, const std::vector<py::array>& values,
    const std::vector<py::object>& value_missing, const std::vector<bool>& nan_is_missing,
    const std::vector<ScoreName>& scores, bool want_counts, int threads) {
    check_threads(threads);
    const std::vector<Statistic> statistics = statistics_of(scores);
    if (statistics.empty() && !want_counts) {
        throw py::value_error("at least one score is needed");
    }
    const KeyInputs inputs(key_columns);
    const std::int64_t size = inputs.rows();
    const std::vector<ValueColumn> columns = value_columns(values, value_missing, nan_is_missing, size);
    const auto column_count = static_cast<int>(columns.size());
    const auto first_rows_of = [](const auto& rows) {
        py::array_t<std::int64_t> array(static_cast<py::ssize_t>(rows.size()));
        std::copy(rows.begin(), rows.end(), array.mutable_data());
        return array;
    };
    const bool means = means_only(statistics) && !columns.empty();
    const auto keyed_scores = [&](const KeyedMeans& keyed) {
        const std::vector<std::int64_t> first_rows(keyed.first_rows.begin(), keyed.first_rows.end());
        auto [scores_array, counts] =
            mean_rows(keyed.means, keyed.counts, first_rows.size(), columns.size(), statistics.size(), want_counts);
        return std::make_tuple(first_rows_of(first_rows), inputs.first_keys(first_rows), scores_array, counts,
                               keyed.in_order);
    };
    // Means and counts by one column of strings: added up as the keys are hashed.
    if (means && inputs.keys.size() == 1 && hashed_as_bytes(inputs.keys.front())) {
        KeyedMeans keyed;
        if (unlocked(size, [&] {
                check_key_columns(inputs.keys);
                return means_by_hashed_keys(inputs.keys.front(), nulls_form_group, columns.data(), column_count,
                                            !statistics.empty(), threads, keyed);
            })) {
            return keyed_scores(keyed);
        }
    }
    std::vector<ColumnCodes> codes = unlocked(size, [&] {
        check_key_columns(inputs.keys);
        std::vector<ColumnCodes> column_codes;
        column_codes.reserve(inputs.keys.size());
        for (const KeyColumn& column : inputs.keys) {
            column_codes.push_back(encode_column(column, threads, false));
        }
        return column_codes;
    });
    std::vector<std::uint64_t> radixes;
    std::vector<const std::uint32_t*> code_columns;
    radixes.reserve(codes.size());
    code_columns.reserve(codes.size());
    for (const ColumnCodes& column_codes : codes) {
        radixes.push_back(static_cast<std::uint64_t>(column_codes.distinct) + 1);
        code_columns.push_back(column_codes.codes.data());
    }
    if (means && code_range_fits(radixes, size, column_count)) {
        return keyed_scores(unlocked(size, [&] {
            return means_by_codes(code_columns, radixes, nulls_form_group, size, columns.data(), column_count, threads,
                                  !statistics.empty());
        }));
    }
    const KeyCodes encoded = unlocked(size, [&] { return combine_codes(codes, nulls_form_group, threads); });
    SourceColumn column;
    column.type = ElementType::INT32;
    column.data = encoded.codes.data();
    column.missing = encoded.missing.empty() ? nullptr : encoded.missing.data();
    // Every code in [0, group_count) is some row's, so group k is code k, whose first row the encoder found.
    const py::array_t<std::int64_t> first_rows = first_rows_of(encoded.first_rows);
    const py::list first_keys = inputs.first_keys(encoded.first_rows);
    if (means) {
        SourceMeans by_code;
        if (unlocked(size, [&] {
                return means_by_source(column, size, columns.data(), column_count, threads, false, by_code,
                                       !statistics.empty());
            })) {
            auto [scores_array, counts] = mean_rows(by_code.means, by_code.counts, encoded.first_rows.size(),
                                                    columns.size(), statistics.size(), want_counts);
            return {first_rows, first_keys, scores_array, counts, by_code.in_order};
        }
    }
    const ValueColumn* carried = columns.size() == 1 ? columns.data() : nullptr;
    const PairGroups groups = unlocked(size, [&] {
        return group_dense_codes(encoded.codes.data(), column.missing, static_cast<int>(size), encoded.group_count,
                                 threads, carried);
    });
    const bool in_order = groups.order.empty() && groups.values.empty() && column.missing == nullptr;
    auto [scores_array, counts] = scored(groups, columns, statistics, want_counts, threads);
    return {first_rows, first_keys, scores_array, counts, in_order};
}

// Scores the rows of a CSR matrix straight from its row pointers: one row of scores per score.
py::array_t<float> score_rows(const py::array& indptr, const py::array& values, const std::vector<ScoreName>& scores,
                              int threads) {
    check_threads(threads);
    const std::vector<Statistic> statistics = statistics_of(scores);
    check_flat(indptr, "indptr", -1);
    if (indptr.shape(0) < 1) {
        throw py::value_error("indptr must have at least one element");
    }
    const std::vector<ValueColumn> columns = value_columns({values}, {py::none()}, {false}, -1);
    const std::int64_t row_count = indptr.shape(0) - 1;
    const std::int64_t values_size = values.shape(0);
    const ElementType type = element_type(indptr, "indptr");
    if (type != ElementType::INT32 && type != ElementType::INT64) {
        throw py::type_error("indptr must be an int32 or int64 array");
    }
    // The row pointers are read and checked without the lock, as the values are scored: each is read once, into
    // the groups, so that another thread writing them changes nothing after the check.
    const void* bounds = indptr.data();
    const PairGroups groups = unlocked(values_size + row_count, [&] {
        return type == ElementType::INT32
                   ? groups_of_bounds(static_cast<const std::int32_t*>(bounds), row_count, values_size)
                   : groups_of_bounds(static_cast<const std::int64_t*>(bounds), row_count, values_size);
    });
    return std::get<0>(scored(groups, columns, statistics, false, threads));
}

py::array_t<float> score_exhaustive(const py::array_t<float, py::array::c_style>& data, int sources_size,
                                    const ScoreName& score, int threads) {
    check_threads(threads);
    const Statistic statistic = statistics_of({score})[0];
    if (sources_size < 0) {
        throw py::value_error("sources_size must be at least 0, got " + std::to_string(sources_size));
    }
    const std::int64_t pairs = static_cast<std::int64_t>(sources_size) * (sources_size - 1) / 2;
    if (data.ndim() != 1 || data.shape(0) != pairs) {
        throw py::value_error(std::to_string(sources_size) + " sources have " + std::to_string(pairs) +
                              " pairs, but data does not hold as many values in one dimension");
    }
    py::array_t<float> scores(sources_size);
    const float* data_ptr = data.data();
    float* scores_ptr = scores.mutable_data();
    unlocked(pairs, [&] {
        score_condensed(data_ptr, sources_size, statistic, scores_ptr, threads);
        return 0;
    });
    return scores;
}

template <typename Key>
void partition_keys(const py::array& keys, const py::array& bounds, const RowColumns& columns, std::int64_t* counts,
                    int threads) {
    partition_by_ranges(static_cast<const Key*>(keys.data()), static_cast<int>(keys.shape(0)),
                        static_cast<const Key*>(bounds.data()), static_cast<int>(bounds.shape(0)), columns, counts,
                        threads);
}

// The columns (each as long as keys, of 1, 2, 4 or 8 bytes an element) with their rows split by the ranges that
// bounds (ascending, in the keys' dtype) cut: each column's rows of each range in order, range after range, and
// the number of rows in each range.
std::tuple<std::vector<py::array>, py::array_t<std::int64_t>> partition_ranges(const py::array& keys,
                                                                               const py::array& bounds,
                                                                               const std::vector<py::array>& columns,
                                                                               int threads) {
    check_threads(threads);
    check_flat(keys, "keys", -1);
    check_flat(bounds, "bounds", -1);
    if (keys.shape(0) > MOST_PAIRS || bounds.shape(0) >= MOST_KEY_RANGES) {
        throw py::value_error("at most " + std::to_string(MOST_PAIRS) + " keys and " +
                              std::to_string(MOST_KEY_RANGES - 1) + " bounds are taken at once");
    }
    if (keys.dtype().kind() != bounds.dtype().kind() || keys.dtype().itemsize() != bounds.dtype().itemsize()) {
        throw py::type_error("keys and bounds must have the same dtype");
    }
    const ElementType type = element_type(keys, "keys");
    RowColumns moved;
    std::vector<py::array> partitioned;
    for (const py::array& column : columns) {
        check_flat(column, "columns", keys.shape(0));
        const auto width = static_cast<int>(column.dtype().itemsize());
        if (width != 1 && width != 2 && width != 4 && width != 8) {
            throw py::type_error("columns must have elements of 1, 2, 4 or 8 bytes");
        }
        partitioned.emplace_back(column.dtype(), std::vector<py::ssize_t>{keys.shape(0)});
        moved.from.push_back(column.data());
        moved.to.push_back(partitioned.back().mutable_data());
        moved.width.push_back(width);
    }
    py::array_t<std::int64_t> counts(bounds.shape(0) + 1);
    std::int64_t* counts_ptr = counts.mutable_data();
    unlocked(keys.shape(0), [&] {
        switch (type) {
            case ElementType::INT32: partition_keys<std::int32_t>(keys, bounds, moved, counts_ptr, threads); break;
            case ElementType::INT64: partition_keys<std::int64_t>(keys, bounds, moved, counts_ptr, threads); break;
            case ElementType::UINT32: partition_keys<std::uint32_t>(keys, bounds, moved, counts_ptr, threads); break;
            case ElementType::UINT64: partition_keys<std::uint64_t>(keys, bounds, moved, counts_ptr, threads); break;
            case ElementType::FLOAT32: partition_keys<float>(keys, bounds, moved, counts_ptr, threads); break;
            case ElementType::FLOAT64: partition_keys<double>(keys, bounds, moved, counts_ptr, threads); break;
        }
        return 0;
    });
    return {partitioned, counts};
}

// Group codes (int32, each in [0, groups)), read once here, so that the states are written within their arrays.
const std::int32_t* group_codes(const py::array& codes, std::int64_t groups, std::int64_t size) {
    check_flat(codes, "codes", size);
    if (codes.dtype().kind() != 'i' || codes.dtype().itemsize() != 4) {
        throw py::type_error("codes must be an int32 array");
    }
    if (groups < 0 || groups > MOST_PAIRS) {
        throw py::value_error("groups must be in [0, " + std::to_string(MOST_PAIRS) + "], got " +
                              std::to_string(groups));
    }
    return static_cast<const std::int32_t*>(codes.data());
}

void check_codes(const std::int32_t* codes, const std::uint8_t* dropped, std::int64_t size, std::int64_t groups) {
    for (std::int64_t i = 0; i < size; ++i) {
        if ((dropped == nullptr || dropped[i] == 0) && (codes[i] < 0 || codes[i] >= groups)) {
            throw py::value_error("code " + std::to_string(codes[i]) + " at row " + std::to_string(i) +
                                  " is outside [0, " + std::to_string(groups) + ")");
        }
    }
}

// The exact mean states of every group of the rows: each row's values (a missing one skipped) added to the state
// of its group code, rows whose dropped mask is set left out.
StateArrays mean_states(const py::array& codes, const py::object& dropped, std::int64_t groups,
                        const std::vector<py::array>& values, const std::vector<py::object>& value_missing,
                        const std::vector<bool>& nan_is_missing) {
    const std::int64_t size = codes.ndim() == 1 ? codes.shape(0) : -1;
    const std::int32_t* codes_ptr = group_codes(codes, groups, size);
    const std::uint8_t* dropped_ptr = missing_mask(dropped, "dropped mask", size);
    const std::vector<ValueColumn> columns = value_columns(values, value_missing, nan_is_missing, size);
    check_codes(codes_ptr, dropped_ptr, size, groups);
    MeanStateArrays states;
    StateArrays result = new_states(columns.size(), groups, states);
    unlocked(size, [&] {
        group_mean_states(codes_ptr, dropped_ptr, size, columns.data(), static_cast<int>(columns.size()), groups,
                          states);
        return 0;
    });
    return result;
}

// The states of rows merged by group: row r's state into that of group codes[r].
StateArrays merged_mean_states(const py::array& codes, std::int64_t groups,
                               const py::array_t<std::uint64_t, py::array::c_style>& words, int first_word,
                               const py::array_t<std::uint32_t, py::array::c_style>& specials,
                               const py::array_t<std::int64_t, py::array::c_style>& counts) {
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    const MeanStateArrays from = state_arrays(words, first_word, specials, counts, columns, rows);
    const std::int32_t* codes_ptr = group_codes(codes, groups, rows);
    check_codes(codes_ptr, nullptr, rows, groups);
    MeanStateArrays into;
    StateArrays result = new_states(static_cast<std::size_t>(columns), groups, into);
    unlocked(rows * columns, [&] {
        merge_mean_states(codes_ptr, rows, static_cast<int>(columns), from, groups, into);
        return 0;
    });
    return result;
}

// The correctly rounded means of the states, NaN for a state of no value: float32 of shape (columns, groups).
py::array_t<float> finished_mean_states(const py::array_t<std::uint64_t, py::array::c_style>& words, int first_word,
                                        const py::array_t<std::uint32_t, py::array::c_style>& specials,
                                        const py::array_t<std::int64_t, py::array::c_style>& counts) {
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    const MeanStateArrays states = state_arrays(words, first_word, specials, counts, columns, rows);
    py::array_t<float> means({static_cast<py::ssize_t>(columns), static_cast<py::ssize_t>(rows)});
    float* means_ptr = means.mutable_data();
    unlocked(rows * columns, [&] {
        finish_mean_states(states, rows * columns, means_ptr);
        return 0;
    });
    return means;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The native entry of pairscores: grouping and scoring without the interpreter lock.";
    // A thread that cannot start for want of memory or address space is a memory error like any other, and an Arrow
    // type a column cannot hold a wrong kind of input.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the translator signature pybind11 takes
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const std::system_error& error) {
            const int code = error.code().value();
            if (code == EAGAIN || code == ENOMEM) {
                PyErr_SetString(PyExc_MemoryError, error.what());
            } else {
                PyErr_SetString(PyExc_RuntimeError, error.what());
            }
        } catch (const ArrowTypeError& error) {
            PyErr_SetString(PyExc_TypeError, error.what());
        }
    });
    define_key_functions(m);
    define_streamed_means(m);
    m.def("score_pairs", &score_pairs, py::arg("sources"), py::arg("source_missing"), py::arg("missing_is_group"),
          py::arg("values"), py::arg("value_missing"), py::arg("nan_is_missing"), py::arg("scores"),
          py::arg("want_counts"), py::arg("threads"), py::arg("want_rows"));
    m.def("score_keys", &score_keys, py::arg("key_columns"), py::arg("nulls_form_group"), py::arg("values"),
          py::arg("value_missing"), py::arg("nan_is_missing"), py::arg("scores"), py::arg("want_counts"),
          py::arg("threads"));
    m.def("partition_ranges", &partition_ranges, py::arg("keys"), py::arg("bounds"), py::arg("columns"),
          py::arg("threads"));
    m.def("mean_states", &mean_states, py::arg("codes"), py::arg("dropped"), py::arg("groups"), py::arg("values"),
          py::arg("value_missing"), py::arg("nan_is_missing"));
    m.def("merge_mean_states", &merged_mean_states, py::arg("codes"), py::arg("groups"), py::arg("words"),
          py::arg("first_word"), py::arg("specials"), py::arg("counts"));
    m.def("finish_mean_states", &finished_mean_states, py::arg("words"), py::arg("first_word"), py::arg("specials"),
          py::arg("counts"));
    m.def("score_rows", &score_rows, py::arg("indptr"), py::arg("values"), py::arg("scores"), py::arg("threads"));
    m.def("score_exhaustive", &score_exhaustive, py::arg("data"), py::arg("sources_size"), py::arg("score"),
          py::arg("threads"));
}
