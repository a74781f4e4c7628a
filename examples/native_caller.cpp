// A native program using the library that the scores module exports: sorts a pair list by source, then takes
// each source's median and ranks a small matrix.
//
// Build against the installed headers and the module's shared object (see README.md, "Native callers").
#include <cstdio>
#include <vector>

#include "scores/scores.h"
#include "utils/utils.h"

int main() {
    std::vector<int> sources = {2, 0, 1, 0, 2, 2};
    std::vector<int> targets = {10, 11, 12, 13, 14, 15};
    std::vector<float> values = {0.5F, -1.0F, 4.0F, 3.0F, 2.0F, -6.0F};
    reorder(sources.data(), targets.data(), static_cast<int>(sources.size()), values.data());

    int start = 0;
    for (int end = 1; end <= static_cast<int>(sources.size()); ++end) {
        if (end == static_cast<int>(sources.size()) ||
            sources[static_cast<std::size_t>(end)] != sources[static_cast<std::size_t>(start)]) {
            std::printf("source %d: median %g\n", sources[static_cast<std::size_t>(start)],
                        quantile(values.data(), nullptr, start, end, QMEDIAN, false));
            start = end;
        }
    }

    std::vector<float> matrix = {3, 1, 2, 0.5F, 9, -1};
    std::vector<float> ranks(matrix.size());
    rank_data(matrix.data(), ranks.data(), 3, 2, nullptr, 0, 2);
    std::printf("ranks:");
    for (float rank : ranks) {
        std::printf(" %g", rank);
    }
    std::printf("\n");
    return 0;
}
