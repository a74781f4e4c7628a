#pragma once

#include <algorithm>
#include <cstdint>

#include "utils/cpu.h"

// Asks for the values a given distance ahead of the position being scored, each cache line once, so that they
// arrive while the values before them are scored: a short run is over before the hardware prefetcher has caught
// up with the stream, and a long sum keeps too few loads in flight to reach the memory's bandwidth by itself.
class RunPrefetcher {
public:
    // Asks for values in [begin, end) only.
    RunPrefetcher(const float* data_ptr, std::int64_t begin, std::int64_t end, std::int64_t distance)
        : data_ptr_(data_ptr), end_(end), distance_(distance), next_(begin) {}

    void ahead_of(std::int64_t position) {
        next_ = std::max(next_, position - position % FLOATS_PER_CACHE_LINE);  // nothing behind the reader
        const std::int64_t target = std::min(position + distance_, end_);
        for (; next_ < target; next_ += FLOATS_PER_CACHE_LINE) {
            __builtin_prefetch(data_ptr_ + next_);
        }
    }

private:
    const float* data_ptr_;
    std::int64_t end_;
    std::int64_t distance_;
    std::int64_t next_;
};
