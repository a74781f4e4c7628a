#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The values of a selection, in up to two stretches: their order does not matter to a rank.
struct SplitValues {
    const float* first;
    std::size_t first_size;
    const float* second;
    std::size_t second_size;

    std::size_t size() const { return first_size + second_size; }
};

// floor(count * q) for q in [0, 1), exact for every count and every q (a float q is the same number as a double);
// 0 for q <= 0 and count - 1 for q >= 1.
std::int64_t quantile_position(std::int64_t count, double q);

// Quantile selection, NaN after every number, with key buffers that grow to the largest selection and are reused
// across calls.
class QuantileSelector {
public:
    // The kernel's selection: range form when index_ptr is null, else list form; negative positions skipped.
    float select(const float* data_ptr, const int* index_ptr, int start_ind, int end_ind, double q, bool absolute);
    // readable: how many floats from values.first on may be read; a long selection asks for those ahead of it.
    float select(const SplitValues& values, double q, bool absolute, std::size_t readable = 0);
    // scores_ptr[k] = the range-form select of [starts_ind_ptr[k], ends_ind_ptr[k]) for k in [start_ind, end_ind).
    void select_runs(const float* data_ptr, const int* starts_ind_ptr, const int* ends_ind_ptr, int start_ind,
                     int end_ind, double q, bool absolute, float* scores_ptr);

private:
    // Room for size keys and as many spare ones.
    std::uint32_t* reserve(std::size_t size);

    std::unique_ptr<std::uint32_t[]> keys_;
    std::size_t capacity_ = 0;
};
