#pragma once

#include <cstdint>

#include "scores/columns.h"
#include "scores/exact_mean.h"

// Partial states of means by group, as flat arrays that travel between processes and merge by addition, so that
// partitions reduced in any tree give the bits of one pass over every row. The state of column c and group k is at
// c * groups + k: its exact sum's words, width words of each from word first_word of the ExactAbsoluteSum (the
// others 0), the bits of the largest infinity or NaN magnitude met (0 for none), and the count of values.
struct MeanStateArrays {
    std::uint64_t* words = nullptr;
    int first_word = 0;
    int width = ExactAbsoluteSum::LIMBS;
    std::uint32_t* specials = nullptr;
    std::int64_t* counts = nullptr;
};

// The states of groups groups from rows [0, size): row i's value of every column (a missing one skipped) is added
// to group codes[i] (in [0, groups)), unless dropped (when given) is nonzero at i. Writes every state of states,
// whose words are the full width.
void group_mean_states(const std::int32_t* codes, const std::uint8_t* dropped, std::int64_t size,
                       const ValueColumn* columns, int column_count, std::int64_t groups,
                       const MeanStateArrays& states);

// The states of groups groups from rows states: row r's state of every column merged into group codes[r]. Writes
// every state of into, whose words are the full width.
void merge_mean_states(const std::int32_t* codes, std::int64_t rows, int column_count, const MeanStateArrays& from,
                       std::int64_t groups, const MeanStateArrays& into);

// The correctly rounded mean of each of count states, NaN for a state of no value.
void finish_mean_states(const MeanStateArrays& states, std::int64_t count, float* means);
