/*
 * Lays the runs of separate chunks end to end in two flat arrays: a running total of run counts
 * gives each chunk its own output range, so workers fill the ranges independently.
 */
#include "scores/run_scores.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "scores/selection.h"
#include "scores/statistic_scores.h"
#include "utils/worker_batches.h"

void score_source_runs(const SourceRuns<int>& runs, const float* data_ptr, const Statistic* statistic,
                       float* sources_ptr, float* scores_ptr) {
    // A chunk's runs follow the runs of the chunks before it.
    std::vector<std::size_t> first_runs(runs.chunks.size(), 0);
    // Chunks of 3, 0 and 2 runs start at 0, 3 and 3: an empty chunk takes no room.
    for (std::size_t c = 1; c < runs.chunks.size(); ++c) {
        first_runs[c] = first_runs[c - 1] + static_cast<std::size_t>(runs.chunks[c - 1].size);
    }
    const auto chunk_count = static_cast<int>(runs.chunks.size());
    run_worker_batches(chunk_count, chunk_count, [&](int left_border, int right_border) {
        // Local to the callback, so concurrent batches never share a selector, while the chunks of
        // one batch reuse it in turn.
        QuantileSelector selector;
        for (int c = left_border; c < right_border; ++c) {
            const auto index = static_cast<std::size_t>(c);
            const ChunkRuns<int>& chunk = runs.chunks[index];
            float* chunk_scores_ptr = scores_ptr + first_runs[index];
            std::transform(chunk.sources.data(), chunk.sources.data() + chunk.size, sources_ptr + first_runs[index],
                           [](int source) { return static_cast<float>(source); });
            // Sources are already written by here, with or without a statistic.
            if (statistic == nullptr) {
                std::fill_n(chunk_scores_ptr, chunk.size, std::numeric_limits<float>::quiet_NaN());
            } else {
                // Runs count from 0 within the chunk, so the score pointer is shifted to the
                // chunk's first run, while data_ptr stays unshifted.
                statistic_runs(data_ptr, chunk.starts(), chunk.ends(), 0, chunk.size, *statistic, false, selector,
                               chunk_scores_ptr);
            }
        }
    });
}
