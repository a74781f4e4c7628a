#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// The source runs that start in one chunk of positions of a non-decreasing int array: run k holds the value
// sources[k] over [bounds[k], bounds[k + 1]), so bounds and bounds + 1 are its starts and ends. The chunk's last
// run may end past the chunk.
struct ChunkRuns {
    std::unique_ptr<int[]> sources;
    std::unique_ptr<int[]> bounds;  // size + 1 entries, or none when no run starts in the chunk
    int size = 0;
    int capacity = 0;   // runs the buffers have room for (and a few entries more)
    int most_runs = 0;  // runs the chunk can hold: one per position

    int* starts() const { return bounds.get(); }
    int* ends() const { return bounds.get() + 1; }
};

// Maximal runs of equal values in a non-decreasing int array, chunk by chunk in array order.
struct SourceRuns {
    std::vector<ChunkRuns> chunks;
    // First position whose value is below its predecessor's, or -1 when the array is non-decreasing; the chunks
    // are empty unless it is -1.
    std::ptrdiff_t decrease_position = -1;

    std::size_t run_count() const;
};

// Groups source_ind_ptr[0, index_size) into source runs, in chunk_count chunks of positions (the worker batches
// of index_size), each scanned on its own thread; the runs do not depend on the split.
SourceRuns group_source_runs(const int* source_ind_ptr, int index_size, int chunk_count = 1);
