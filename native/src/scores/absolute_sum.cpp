#include "scores/absolute_sum.h"

#include <algorithm>
#include <cmath>

#include "scores/run_prefetcher.h"
#include "scores/singleton_runs.h"
#include "utils/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

void add_absolute_blocks_scalar(const float* values, std::int64_t blocks, double* lanes) {
    double sums[MEAN_LANES];
    for (std::size_t lane = 0; lane < MEAN_LANES; ++lane) {
        sums[lane] = lanes[lane];
    }
    for (std::int64_t b = 0; b < blocks; ++b) {
        const float* block = values + b * static_cast<std::int64_t>(MEAN_LANES);
        for (std::size_t lane = 0; lane < MEAN_LANES; ++lane) {
            sums[lane] += std::fabs(static_cast<double>(block[lane]));
        }
    }
    for (std::size_t lane = 0; lane < MEAN_LANES; ++lane) {
        lanes[lane] = sums[lane];
    }
}

// Measured on runs of 16 to 1000 values: 256 to 1024 floats ahead gave the same times, and the long runs' sums
// went from 1.6 to 1.1 times a plain read of their values.
constexpr std::int64_t MEAN_PREFETCH_DISTANCE = 512;

#if defined(__x86_64__)
// Lanes 0-3 and 4-7 in two vectors, low and high; each lane still adds its values one after another.
__attribute__((target("avx2"), always_inline)) inline void add_absolute_block_avx2(__m256d& low, __m256d& high,
                                                                                   __m256 block) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    low = _mm256_add_pd(low, _mm256_and_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(block)), magnitude));
    high = _mm256_add_pd(high, _mm256_and_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(block, 1)), magnitude));
}

// Adds the whole blocks of values[0, size) to the lanes, a cache line's worth a step with read_ahead(i) called
// before step i; returns how many values were added.
template <typename ReadAhead>
__attribute__((target("avx2"), always_inline)) inline std::int64_t add_absolute_lines_avx2(__m256d& low, __m256d& high,
                                                                                           const float* values,
                                                                                           std::int64_t size,
                                                                                           ReadAhead read_ahead) {
    std::int64_t i = 0;
    for (; i + 16 <= size; i += 16) {
        read_ahead(i);
        add_absolute_block_avx2(low, high, _mm256_loadu_ps(values + i));
        add_absolute_block_avx2(low, high, _mm256_loadu_ps(values + i + 8));
    }
    if (i + 8 <= size) {
        add_absolute_block_avx2(low, high, _mm256_loadu_ps(values + i));
        i += 8;
    }
    return i;
}

__attribute__((target("avx2"))) void add_absolute_blocks_avx2(const float* values, std::int64_t blocks, double* lanes) {
    __m256d low = _mm256_loadu_pd(lanes);
    __m256d high = _mm256_loadu_pd(lanes + 4);
    // Asks for the values MEAN_PREFETCH_DISTANCE ahead that are still to be read.
    const std::int64_t size = blocks * 8;
    add_absolute_lines_avx2(low, high, values, size, [values, size](std::int64_t i) {
        if (i + MEAN_PREFETCH_DISTANCE < size) {
            __builtin_prefetch(values + i + MEAN_PREFETCH_DISTANCE);
        }
    });
    _mm256_storeu_pd(lanes, low);
    _mm256_storeu_pd(lanes + 4, high);
}

// The mean of one run from its lane sums, its last block masked: a masked lane adds +0, which leaves every lane
// sum as it is.
__attribute__((target("avx2"))) float mean_run_avx2(const float* data_ptr, int begin, int size,
                                                    RunPrefetcher& prefetcher) {
    const float* values = data_ptr + begin;
    __m256d low = _mm256_setzero_pd();
    __m256d high = _mm256_setzero_pd();
    const auto i = static_cast<int>(add_absolute_lines_avx2(
        low, high, values, size, [&prefetcher, begin](std::int64_t at) { prefetcher.ahead_of(begin + at); }));
    if (i < size) {
        const __m256i in_run =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(size - i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        add_absolute_block_avx2(low, high, _mm256_maskload_ps(values + i, in_run));
    }
    const __m256d pairs = _mm256_hadd_pd(low, high);  // l0+l1, l4+l5, l2+l3, l6+l7
    const __m128d halves = _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    const double total = _mm_cvtsd_f64(halves) + _mm_cvtsd_f64(_mm_unpackhi_pd(halves, halves));
    return correctly_rounded_mean(total, values, size);
}

__attribute__((target("avx2"))) void mean_runs_avx2(const float* data_ptr, const int* starts_ind_ptr,
                                                    const int* ends_ind_ptr, int start_ind, int end_ind,
                                                    float* scores_ptr) {
    if (start_ind >= end_ind) {
        return;
    }
    RunPrefetcher prefetcher(data_ptr, std::max(starts_ind_ptr[start_ind], 0), ends_ind_ptr[end_ind - 1],
                             MEAN_PREFETCH_DISTANCE);
    for (int k = start_ind; k < end_ind; ++k) {
        const int begin = std::max(starts_ind_ptr[k], 0);
        const int end = ends_ind_ptr[k];
        if (end - begin == 1) {
            // The lane sums of one value are the value's magnitude and zeros, which add up to it exactly.
            const int first = singleton_block_at(starts_ind_ptr, ends_ind_ptr, k, end_ind);
            if (first >= 0) {
                singleton_means_avx2(data_ptr + first, scores_ptr + k);
                k += SINGLETON_BLOCK - 1;
            } else {
                scores_ptr[k] = singleton_mean(data_ptr[begin]);
            }
            continue;
        }
        prefetcher.ahead_of(begin);
        scores_ptr[k] = begin < end ? mean_run_avx2(data_ptr, begin, end - begin, prefetcher) : 0.0F;
    }
}
#endif

void mean_runs_scalar(const float* data_ptr, const int* starts_ind_ptr, const int* ends_ind_ptr, int start_ind,
                      int end_ind, float* scores_ptr) {
    for (int k = start_ind; k < end_ind; ++k) {
        scores_ptr[k] = mean_of_range(data_ptr, starts_ind_ptr[k], ends_ind_ptr[k]);
    }
}

}  // namespace

void mean_runs(const float* data_ptr, const int* starts_ind_ptr, const int* ends_ind_ptr, int start_ind, int end_ind,
               float* scores_ptr) {
    using Runs = void (*)(const float*, const int*, const int*, int, int, float*);
#if defined(__x86_64__)
    static const Runs runs = widest_kernel<Runs>(mean_runs_scalar, mean_runs_avx2);
#else
    static const Runs runs = mean_runs_scalar;
#endif
    runs(data_ptr, starts_ind_ptr, ends_ind_ptr, start_ind, end_ind, scores_ptr);
}

void add_absolute_blocks(const float* values, std::int64_t blocks, double* lanes) {
    using Blocks = void (*)(const float*, std::int64_t, double*);
#if defined(__x86_64__)
    static const Blocks add = widest_kernel<Blocks>(add_absolute_blocks_scalar, add_absolute_blocks_avx2);
#else
    static const Blocks add = add_absolute_blocks_scalar;
#endif
    add(values, blocks, lanes);
}
