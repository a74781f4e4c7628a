/*
 * Python bindings that score pairs by source, either from an explicit sorted source list or from a
 * condensed vector of all pairs. Both paths clamp the thread count, check the array sizes, and
 * only then read the data through raw pointers. The indexed path first groups equal neighbouring
 * sources into runs and returns one source and one score per run; the exhaustive path splits the
 * sources into batches and returns one score per source. Bad input raises a Python exception, but
 * an unknown score name does not.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scores/pair_rows.h"
#include "scores/run_scores.h"
#include "scores/statistic.h"
#include "scores/statistic_scores.h"
#include "utils/source_runs.h"
#include "utils/worker_batches.h"
#include "pairscores/scores/scores.h"
#include "pairscores/utils/utils.h"

namespace py = pybind11;

using NumPyFloatArray = py::array_t<float, py::array::c_style>;
using NumPyIntArray = py::array_t<int, py::array::c_style>;

namespace {

// Pair counts are narrowed to int further on, so a larger array has to be refused before the cast.
constexpr py::ssize_t MAX_INDEX_SIZE = std::numeric_limits<int>::max();

// The entry points' thread count: at most one thread per item, at least one.
int clamp_process_num(int process_num, py::ssize_t item_count) {
    // Asking for 8 threads on 3 items gives 3. Zero items give 0, so empty input raises the same
    // error as a process_num below 1.
    const py::ssize_t clamped = std::min<py::ssize_t>(process_num, item_count);
    if (clamped < 1) {
        throw std::runtime_error("Process number error");
    }
    return static_cast<int>(clamped);
}

// Below this many pairs a thread, starting one more thread costs more than the share of work it takes over.
constexpr std::int64_t MODULE_PAIRS_PER_THREAD = 4096;

int threads_for(std::int64_t pair_count, int process_num) {
    return threads_for_items(pair_count, process_num, MODULE_PAIRS_PER_THREAD);
}

// "mean" and "median" name statistics; any other name scores nothing, and every score is NaN.
std::optional<Statistic> statistic_named(const std::string& score) {
    // The match is exact and case-sensitive.
    if (score == MEAN) {
        return Statistic::mean();
    }
    if (score == MEDIAN) {
        return Statistic::quantile(QMEDIAN);
    }
    return std::nullopt;
}

std::pair<NumPyFloatArray, NumPyFloatArray> score_indexed(const NumPyFloatArray& data,
                                                          const NumPyIntArray& source_indexes, const std::string& score,
                                                          int process_num) {
    const py::buffer_info source_ind_buf = source_indexes.request();
    const py::buffer_info data_buf = data.request();
    // A zero-dimensional array has no shape[0] to read below.
    if (source_ind_buf.ndim == 0) {
        throw py::value_error("source_indexes must have at least one dimension, got a zero-dimensional array");
    }
    const py::ssize_t pair_count = source_ind_buf.shape[0];
    if (pair_count > MAX_INDEX_SIZE) {
        throw py::value_error("source_indexes has " + std::to_string(pair_count) +
                              " pairs, more than the largest supported count " + std::to_string(MAX_INDEX_SIZE));
    }
    process_num = clamp_process_num(process_num, pair_count);
    const int index_size = static_cast<int>(pair_count);
    // The first extent alone does not prove that many elements exist: an array of shape (5, 0) has
    // a first extent of 5 and no elements.
    if (source_ind_buf.size < index_size) {
        throw py::value_error("source_indexes has " + std::to_string(source_ind_buf.size) +
                              " elements, fewer than its first extent " + std::to_string(index_size));
    }
    // This is only a lower bound, so a longer data array is accepted.
    if (data_buf.size < index_size) {
        throw py::value_error("data has " + std::to_string(data_buf.size) + " elements, fewer than the " +
                              std::to_string(index_size) + " pairs of source_indexes");
    }
    const auto* source_ind_ptr = static_cast<const int*>(source_ind_buf.ptr);
    const auto* data_ptr = static_cast<const float*>(data_buf.ptr);

    // Each thread groups one chunk of pairs and then scores the runs that start in it.
    const int chunk_count = threads_for(index_size, process_num);
    SourceRuns<int> runs = group_source_runs(source_ind_ptr, index_size, chunk_count);
    // A negative position means the order holds. For sources {0, 2, 1} the position is 2, and the
    // message compares element 2 (value 1) with element 1 (value 2).
    if (runs.decrease_position >= 0) {
        const std::ptrdiff_t at = runs.decrease_position;
        throw py::value_error("source_indexes must be sorted in non-decreasing order, but source_indexes[" +
                              std::to_string(at) + "] = " + std::to_string(source_ind_ptr[at]) +
                              " is less than source_indexes[" + std::to_string(at - 1) +
                              "] = " + std::to_string(source_ind_ptr[at - 1]));
    }
    // The output size is known only once the grouping has counted the runs.
    const auto sources_size = static_cast<py::ssize_t>(runs.run_count());
    NumPyFloatArray sources(sources_size);
    NumPyFloatArray scores(sources_size);
    const std::optional<Statistic> statistic = statistic_named(score);
    // A null statistic stands for an unknown score name. The pointer refers to the local optional,
    // which outlives the call.
    score_source_runs(runs, data_ptr, statistic ? &*statistic : nullptr, sources.mutable_data(), scores.mutable_data());
    return {sources, scores};
}

NumPyFloatArray score_exhaustive(const NumPyFloatArray& data, int sources_size, const std::string& score,
                                 int process_num) {
    const py::buffer_info data_buf = data.request();
    // This also rejects a sources_size below 1, before it can reach the pair count or the size of
    // the result.
    process_num = clamp_process_num(process_num, sources_size);
    // The cast comes before the product because 70000 sources make 2449965000 pairs, more than an
    // int holds. A single source makes 0 pairs, so empty data passes the check below.
    const std::int64_t pair_count = static_cast<std::int64_t>(sources_size) * (sources_size - 1) / 2;
    if (data_buf.size < pair_count) {
        throw py::value_error("data has " + std::to_string(data_buf.size) + " elements, fewer than the " +
                              std::to_string(pair_count) + " pairs of " + std::to_string(sources_size) + " sources");
    }
    const auto* data_ptr = static_cast<const float*>(data_buf.ptr);
    NumPyFloatArray scores(sources_size);
    float* scores_ptr = scores.mutable_data();
    const std::optional<Statistic> statistic = statistic_named(score);
    if (!statistic) {
        // An unknown name needs no workers, but it gets here only after the size checks, so short
        // data still raises.
        std::fill_n(scores_ptr, sources_size, std::numeric_limits<float>::quiet_NaN());
        return scores;
    }
    // The batches divide the sources, while the thread count follows the pairs, which grow with
    // the square of the sources: 100 sources already make 4950 pairs.
    run_worker_batches(sources_size, threads_for(pair_count, process_num), [=](int left_border, int right_border) {
        statistic_pair_rows(data_ptr, sources_size, left_border, right_border, *statistic, scores_ptr);
    });
    return scores;
}

}  // namespace

// No argument names are registered, so Python callers must pass the arguments by position.
// pybind11 turns py::value_error into ValueError and std::runtime_error into RuntimeError.
PYBIND11_MODULE(scores, m) {
    m.def("_score_indexed", &score_indexed);
    m.def("_score_exhaustive", &score_exhaustive);
}
