#pragma once

#include <cstdint>

// For each mask of 8 lane bits, the lane order that puts the set lanes first, in order, then the others: a
// vector permuted by it and stored whole writes its selected lanes contiguously (an eight-lane compress).
struct LanePermutations {
    alignas(32) std::int32_t lanes[256][8];
};

constexpr LanePermutations make_lane_permutations() {
    LanePermutations permutations{};
    for (int mask = 0; mask < 256; ++mask) {
        int next = 0;
        for (int set = 1; set >= 0; --set) {
            for (int lane = 0; lane < 8; ++lane) {
                if (((mask >> lane) & 1) == set) {
                    permutations.lanes[mask][next++] = lane;
                }
            }
        }
    }
    return permutations;
}

inline constexpr LanePermutations LANE_PERMUTATIONS = make_lane_permutations();
