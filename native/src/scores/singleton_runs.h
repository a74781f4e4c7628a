#pragma once

#include <cstdint>
#include <cstring>

#include "utils/float_keys.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Runs of one value each are scored this many at a time where they lie at consecutive positions: a list with a
// source per pair is nothing but such runs.
inline constexpr int SINGLETON_BLOCK = 8;

// The mean of a run of one value: its magnitude, with a NaN made quiet as the double sum of the longer runs makes it.
inline float singleton_mean(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits &= MAGNITUDE_BITS;
    bits |= bits > INFINITY_BITS ? QUIET_NAN_BIT : 0U;
    float mean = 0.0F;
    std::memcpy(&mean, &bits, sizeof mean);
    return mean;
}

#if defined(__x86_64__)
// The position of the first value when the runs [k, k + SINGLETON_BLOCK), all before end_ind, hold one value each,
// at consecutive positions from a non-negative one; -1 otherwise.
__attribute__((target("avx2"))) inline int singleton_block_at(const int* starts_ind_ptr, const int* ends_ind_ptr, int k,
                                                              int end_ind) {
    if (k + SINGLETON_BLOCK > end_ind) {
        return -1;
    }
    const int first = starts_ind_ptr[k];
    const __m256i positions = _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(starts_ind_ptr + k));
    const __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ends_ind_ptr + k));
    const __m256i one_each =
        _mm256_and_si256(_mm256_cmpeq_epi32(starts, positions),
                         _mm256_cmpeq_epi32(ends, _mm256_add_epi32(positions, _mm256_set1_epi32(1))));
    return first >= 0 && _mm256_movemask_ps(_mm256_castsi256_ps(one_each)) == 0xFF ? first : -1;
}

// The magnitudes of eight values, and a mask of the lanes that hold a NaN.
__attribute__((target("avx2"))) inline __m256i magnitudes_avx2(const float* values, __m256i& nan) {
    const __m256i magnitudes = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values)),
                                                _mm256_set1_epi32(static_cast<std::int32_t>(MAGNITUDE_BITS)));
    nan = _mm256_cmpgt_epi32(magnitudes, _mm256_set1_epi32(static_cast<std::int32_t>(INFINITY_BITS)));
    return magnitudes;
}

// singleton_mean of eight values, written to scores_ptr.
__attribute__((target("avx2"))) inline void singleton_means_avx2(const float* values, float* scores_ptr) {
    __m256i nan;
    const __m256i magnitudes = magnitudes_avx2(values, nan);
    const __m256i means =
        _mm256_or_si256(magnitudes, _mm256_and_si256(nan, _mm256_set1_epi32(static_cast<std::int32_t>(QUIET_NAN_BIT))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(scores_ptr), means);
}

// The quantile of each of eight runs of one value: the value itself (its magnitude when sign_mask clears the sign),
// and for a NaN the NaN that the key of every NaN gives.
__attribute__((target("avx2"))) inline void singleton_quantiles_avx2(const float* values, std::uint32_t sign_mask,
                                                                     float* scores_ptr) {
    __m256i nan;
    magnitudes_avx2(values, nan);
    const __m256i kept = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values)),
                                          _mm256_set1_epi32(static_cast<std::int32_t>(sign_mask)));
    const __m256i quantiles =
        _mm256_blendv_epi8(kept, _mm256_set1_epi32(static_cast<std::int32_t>(MAGNITUDE_BITS)), nan);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(scores_ptr), quantiles);
}
#endif
