#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "scores/scores.h"
#include "utils/utils.h"

namespace py = pybind11;

using NumPyFloatArray = py::array_t<float, py::array::c_style>;
using NumPyIntArray = py::array_t<int, py::array::c_style>;

namespace {

constexpr py::ssize_t MAX_INDEX_SIZE = std::numeric_limits<int>::max();

// The entry points' thread count: at most one thread per item, at least one.
int clamp_process_num(int process_num, py::ssize_t item_count) {
    const py::ssize_t clamped = std::min<py::ssize_t>(process_num, item_count);
    if (clamped < 1) {
        throw std::runtime_error("Process number error");
    }
    return static_cast<int>(clamped);
}

// Below this many pairs a thread, starting one more thread costs more than the share of work it takes over.
constexpr std::int64_t MIN_PAIRS_PER_THREAD = 4096;

// Runs the worker that the score names over the batches of [0, item_count), on at most process_num threads and
// on fewer when there are too few pairs to share. A name that is neither "mean" nor "median" runs nothing and
// leaves every score NaN.
void score_batches(const std::string& score, int item_count, std::int64_t pair_count, int process_num,
                   float* scores_ptr, const BatchWork& mean_work, const BatchWork& median_work) {
    process_num = static_cast<int>(
        std::clamp<std::int64_t>(pair_count / MIN_PAIRS_PER_THREAD, 1, static_cast<std::int64_t>(process_num)));
    if (score == MEAN) {
        run_worker_batches(item_count, process_num, mean_work);
    } else if (score == MEDIAN) {
        run_worker_batches(item_count, process_num, median_work);
    } else {
        std::fill_n(scores_ptr, item_count, std::numeric_limits<float>::quiet_NaN());
    }
}

std::pair<NumPyFloatArray, NumPyFloatArray> score_indexed(const NumPyFloatArray& data,
                                                          const NumPyIntArray& source_indexes, const std::string& score,
                                                          int process_num) {
    const py::buffer_info source_ind_buf = source_indexes.request();
    const py::buffer_info data_buf = data.request();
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
    if (source_ind_buf.size < index_size) {
        throw py::value_error("source_indexes has " + std::to_string(source_ind_buf.size) +
                              " elements, fewer than its first extent " + std::to_string(index_size));
    }
    if (data_buf.size < index_size) {
        throw py::value_error("data has " + std::to_string(data_buf.size) + " elements, fewer than the " +
                              std::to_string(index_size) + " pairs of source_indexes");
    }
    const auto* source_ind_ptr = static_cast<const int*>(source_ind_buf.ptr);
    auto* data_ptr = static_cast<float*>(data_buf.ptr);

    SourceRuns runs = group_source_runs(source_ind_ptr, index_size, process_num);
    if (runs.decrease_position >= 0) {
        const std::ptrdiff_t at = runs.decrease_position;
        throw py::value_error("source_indexes must be sorted in non-decreasing order, but source_indexes[" +
                              std::to_string(at) + "] = " + std::to_string(source_ind_ptr[at]) +
                              " is less than source_indexes[" + std::to_string(at - 1) +
                              "] = " + std::to_string(source_ind_ptr[at - 1]));
    }
    const int sources_size = static_cast<int>(runs.sources.size());
    NumPyFloatArray sources(sources_size);
    float* sources_ptr = sources.mutable_data();
    std::transform(runs.sources.begin(), runs.sources.end(), sources_ptr,
                   [](int source) { return static_cast<float>(source); });
    NumPyFloatArray scores(sources_size);
    float* scores_ptr = scores.mutable_data();

    int* starts = runs.starts.data();
    int* ends = runs.ends.data();
    score_batches(
        score, sources_size, index_size, std::min(process_num, sources_size), scores_ptr,
        [=](int left_border, int right_border) {
            _mean(data_ptr, starts, ends, left_border, right_border, scores_ptr, false);
        },
        [=](int left_border, int right_border) {
            _quantile(data_ptr, starts, ends, left_border, right_border, scores_ptr, QMEDIAN, false);
        });
    return {sources, scores};
}

NumPyFloatArray score_exhaustive(const NumPyFloatArray& data, int sources_size, const std::string& score,
                                 int process_num) {
    const py::buffer_info data_buf = data.request();
    process_num = clamp_process_num(process_num, sources_size);
    const std::int64_t pair_count = static_cast<std::int64_t>(sources_size) * (sources_size - 1) / 2;
    if (data_buf.size < pair_count) {
        throw py::value_error("data has " + std::to_string(data_buf.size) + " elements, fewer than the " +
                              std::to_string(pair_count) + " pairs of " + std::to_string(sources_size) + " sources");
    }
    auto* data_ptr = static_cast<float*>(data_buf.ptr);
    NumPyFloatArray scores(sources_size);
    float* scores_ptr = scores.mutable_data();
    score_batches(
        score, sources_size, pair_count, process_num, scores_ptr,
        [=](int left_border, int right_border) {
            __mean(data_ptr, sources_size, left_border, right_border, scores_ptr, false);
        },
        [=](int left_border, int right_border) {
            __quantile(data_ptr, sources_size, left_border, right_border, scores_ptr, QMEDIAN, false);
        });
    return scores;
}

}  // namespace

PYBIND11_MODULE(scores, m) {
    m.def("_score_indexed", &score_indexed);
    m.def("_score_exhaustive", &score_exhaustive);
}
