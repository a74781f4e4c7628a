/*
 * Exposes to Python two functions that reduce the pair values of each source to one float: a mean,
 * a median, or NaN for another score name. One takes a sorted array giving the source of each pair
 * and scores its runs of equal values; the other takes only a source count n and expects a value
 * for each of the n * (n - 1) / 2 pairs. Both check sizes before reading any data, allocate the
 * result arrays, and then hand raw pointers to worker batches that fill them.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scores/scores.h"
#include "utils/source_runs.h"
#include "utils/utils.h"
#include "utils/worker_batches.h"

namespace py = pybind11;

using NumPyFloatArray = py::array_t<float, py::array::c_style>;
using NumPyIntArray = py::array_t<int, py::array::c_style>;

namespace {

// Pair counts are narrowed to int below, so a longer array has to be refused before that cast.
constexpr py::ssize_t MAX_INDEX_SIZE = std::numeric_limits<int>::max();

// The entry points' thread count: at most one thread per item, at least one.
int clamp_process_num(int process_num, py::ssize_t item_count) {
    // 8 threads for 3 items become 3. With no items the result is 0, so empty input ends in the
    // error below, as does a process_num under 1.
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

// The name is resolved to this once, before the workers start, so they branch on a value and
// compare no strings.
enum class Score { MEAN_SCORE, MEDIAN_SCORE, NONE };

// A name that is neither "mean" nor "median" scores nothing: every score is NaN.
Score score_named(const std::string& score) {
    if (score == MEAN) {
        return Score::MEAN_SCORE;
    }
    return score == MEDIAN ? Score::MEDIAN_SCORE : Score::NONE;
}

std::pair<NumPyFloatArray, NumPyFloatArray> score_indexed(const NumPyFloatArray& data,
                                                          const NumPyIntArray& source_indexes, const std::string& score,
                                                          int process_num) {
    const py::buffer_info source_ind_buf = source_indexes.request();
    const py::buffer_info data_buf = data.request();
    // A zero-dimensional array has no shape[0], so this test comes before the read.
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
    // The size is the product of all extents: an array of shape (5, 0) has a first extent of 5 but
    // nothing to read.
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

    // Each thread groups one chunk of pairs and then scores the runs that start in it, so a run's bounds are
    // read where they were written and every pair is read once.
    const int chunk_count = threads_for(index_size, process_num);
    SourceRuns runs = group_source_runs(source_ind_ptr, index_size, chunk_count);
    // A negative position means the order holds. For [1, 3, 2] the message names index 2, whose 2
    // is less than the 3 before it. Order matters because a source that came back later would form
    // a second run.
    if (runs.decrease_position >= 0) {
        const std::ptrdiff_t at = runs.decrease_position;
        throw py::value_error("source_indexes must be sorted in non-decreasing order, but source_indexes[" +
                              std::to_string(at) + "] = " + std::to_string(source_ind_ptr[at]) +
                              " is less than source_indexes[" + std::to_string(at - 1) +
                              "] = " + std::to_string(source_ind_ptr[at - 1]));
    }
    const auto sources_size = static_cast<py::ssize_t>(runs.run_count());
    NumPyFloatArray sources(sources_size);
    NumPyFloatArray scores(sources_size);
    // A chunk's runs follow the runs of the chunks before it.
    std::vector<py::ssize_t> first_runs(runs.chunks.size(), 0);
    // Running sum of the chunk sizes: 3, 0 and 2 runs give first positions 0, 3 and 3.
    for (std::size_t c = 1; c < runs.chunks.size(); ++c) {
        first_runs[c] = first_runs[c - 1] + runs.chunks[c - 1].size;
    }
    float* sources_ptr = sources.mutable_data();
    float* scores_ptr = scores.mutable_data();
    const Score named = score_named(score);
    // The items shared out are chunks, not pairs. Each chunk writes only its own slice of both
    // result arrays, beginning at its first_runs entry, so the workers need no lock.
    run_worker_batches(chunk_count, chunk_count, [&](int left_border, int right_border) {
        for (int c = left_border; c < right_border; ++c) {
            const auto index = static_cast<std::size_t>(c);
            const ChunkRuns& chunk = runs.chunks[index];
            float* chunk_scores_ptr = scores_ptr + first_runs[index];
            std::transform(chunk.sources.get(), chunk.sources.get() + chunk.size, sources_ptr + first_runs[index],
                           [](int source) { return static_cast<float>(source); });
            if (named == Score::MEAN_SCORE) {
                _mean(data_ptr, chunk.starts(), chunk.ends(), 0, chunk.size, chunk_scores_ptr, false);
            } else if (named == Score::MEDIAN_SCORE) {
                _quantile(data_ptr, chunk.starts(), chunk.ends(), 0, chunk.size, chunk_scores_ptr, QMEDIAN, false);
            } else {
                // The sources are still filled in for an unknown score name; only their scores are
                // NaN.
                std::fill_n(chunk_scores_ptr, chunk.size, std::numeric_limits<float>::quiet_NaN());
            }
        }
    });
    return {sources, scores};
}

NumPyFloatArray score_exhaustive(const NumPyFloatArray& data, int sources_size, const std::string& score,
                                 int process_num) {
    const py::buffer_info data_buf = data.request();
    // A source count under 1 ends here, before it can size the result array.
    process_num = clamp_process_num(process_num, sources_size);
    // Widened before multiplying, as 100000 sources give a product of 9999900000, beyond int. 4
    // sources have 6 pairs, and a single source has none, so empty data is accepted for it.
    const std::int64_t pair_count = static_cast<std::int64_t>(sources_size) * (sources_size - 1) / 2;
    if (data_buf.size < pair_count) {
        throw py::value_error("data has " + std::to_string(data_buf.size) + " elements, fewer than the " +
                              std::to_string(pair_count) + " pairs of " + std::to_string(sources_size) + " sources");
    }
    auto* data_ptr = static_cast<float*>(data_buf.ptr);
    NumPyFloatArray scores(sources_size);
    float* scores_ptr = scores.mutable_data();
    const Score named = score_named(score);
    if (named == Score::NONE) {
        std::fill_n(scores_ptr, sources_size, std::numeric_limits<float>::quiet_NaN());
        return scores;
    }
    // Batches are ranges of sources, while the thread count follows from the number of pairs,
    // which is what the work grows with.
    run_worker_batches(sources_size, threads_for(pair_count, process_num), [=](int left_border, int right_border) {
        if (named == Score::MEAN_SCORE) {
            __mean(data_ptr, sources_size, left_border, right_border, scores_ptr, false);
        } else {
            __quantile(data_ptr, sources_size, left_border, right_border, scores_ptr, QMEDIAN, false);
        }
    });
    return scores;
}

}  // namespace

// No argument names are registered, so Python callers must pass the arguments by position. The
// size and order checks reach them as ValueError, a failed thread count as RuntimeError.
PYBIND11_MODULE(scores, m) {
    m.def("_score_indexed", &score_indexed);
    m.def("_score_exhaustive", &score_exhaustive);
}
