#pragma once

#include <cstddef>
#include <vector>

#include "utils/large_buffer.h"

// The source runs that start in one chunk of positions of a non-decreasing integer array: run k holds the value
// sources[k] over [bounds[k], bounds[k + 1]), so bounds and bounds + 1 are its starts and ends. The chunk's last
// run may end past the chunk.
template <typename Source>
struct ChunkRuns {
    LargeVector<Source> sources;
    LargeVector<int> bounds;  // size + 1 entries, or none when no run starts in the chunk
    int size = 0;
    int capacity = 0;   // runs the buffers have room for (and a few entries more)
    int most_runs = 0;  // runs the chunk can hold: one per position

    const int* starts() const { return bounds.data(); }
    const int* ends() const { return bounds.data() + 1; }
};

// Maximal runs of equal values in a non-decreasing integer array, chunk by chunk in array order.
template <typename Source>
struct SourceRuns {
    std::vector<ChunkRuns<Source>> chunks;
    // First position whose value is below its predecessor's, or -1 when the array is non-decreasing; the chunks
    // are empty unless it is -1.
    std::ptrdiff_t decrease_position = -1;

    std::size_t run_count() const {
        std::size_t count = 0;
        for (const ChunkRuns<Source>& chunk : chunks) {
            count += static_cast<std::size_t>(chunk.size);
        }
        return count;
    }
};

// Groups sources[0, size) into source runs, in chunk_count chunks of positions (the worker batches of size),
// each scanned on its own thread; the runs do not depend on the split. Defined for int32, int64, uint32 and
// uint64 sources.
template <typename Source>
SourceRuns<Source> group_source_runs(const Source* sources, int size, int chunk_count = 1);
