#include "scores/pair_rows.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "scores/absolute_sum.h"
#include "scores/selection.h"
#include "utils/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Asks for the first values of the row that is selected next, while the current one is: a selection reads its
// values once from memory and then works in cache, so the hardware prefetcher alone leaves that first read
// stalled.
constexpr std::int64_t PREFETCH_FLOATS = 8192;

void prefetch_values(const float* values, std::int64_t count) {
    const std::int64_t end = std::min(count, PREFETCH_FLOATS);
    for (std::int64_t i = 0; i < end; i += FLOATS_PER_CACHE_LINE) {
        __builtin_prefetch(values + i);
    }
}

// A source's partners before it, r < s, are the column s of the rows r; its later partners are its own row,
// already contiguous. The columns are gathered this many bytes at a time (at most MAX_TILE_SOURCES sources): a
// tile of consecutive sources finds its values in every earlier row as one contiguous stretch, so a pass over
// those rows fills the whole tile instead of taking one cache miss per value.
constexpr std::int64_t TILE_BYTES = std::int64_t{4} << 20;
constexpr std::int64_t MAX_TILE_SOURCES = 32;
constexpr std::int64_t ROW_BLOCK = 32;

// Start of row i of the condensed pair vector of n sources.
inline std::int64_t row_start(std::int64_t i, std::int64_t n) {
    return i * (2 * n - 1 - i) / 2;
}

// Writes to[s * stride + j] = stretches[j][s] for the rows j < rows and the columns s < width.
void transpose_block_scalar(const float* const* stretches, std::int64_t rows, std::int64_t width, float* to,
                            std::int64_t stride, std::int64_t first_row = 0, std::int64_t first_column = 0) {
    for (std::int64_t s = 0; s < width; ++s) {
        for (std::int64_t j = s < first_column ? first_row : 0; j < rows; ++j) {
            to[s * stride + j] = stretches[j][s];
        }
    }
}

#if defined(__x86_64__)
// transpose_block_scalar eight rows by eight columns at a time, in registers.
__attribute__((target("avx2"))) void transpose_block_avx2(const float* const* stretches, std::int64_t rows,
                                                          std::int64_t width, float* to, std::int64_t stride) {
    const std::int64_t full_rows = rows / 8 * 8;
    const std::int64_t full_columns = width / 8 * 8;
    for (std::int64_t j = 0; j < full_rows; j += 8) {
        for (std::int64_t s = 0; s < full_columns; s += 8) {
            __m256 r[8];
            for (std::int64_t k = 0; k < 8; ++k) {
                r[k] = _mm256_loadu_ps(stretches[j + k] + s);
            }
            __m256 t[8];
            for (std::int64_t k = 0; k < 8; k += 2) {
                t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
                t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
            }
            __m256 u[8];
            for (std::int64_t k = 0; k < 8; k += 4) {
                u[k] = _mm256_shuffle_ps(t[k], t[k + 2], 0x44);
                u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], 0xEE);
                u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
                u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xEE);
            }
            for (std::int64_t k = 0; k < 4; ++k) {
                _mm256_storeu_ps(to + (s + k) * stride + j, _mm256_permute2f128_ps(u[k], u[k + 4], 0x20));
                _mm256_storeu_ps(to + (s + k + 4) * stride + j, _mm256_permute2f128_ps(u[k], u[k + 4], 0x31));
            }
        }
    }
    // The rows past the last full eight in every column, and every row of the columns past the last full eight.
    transpose_block_scalar(stretches, rows, width, to, stride, full_rows, full_columns);
}
#endif

using TransposeBlock = void (*)(const float* const* stretches, std::int64_t rows, std::int64_t width, float* to,
                                std::int64_t stride);

TransposeBlock best_transpose_block() {
    const TransposeBlock scalar = [](const float* const* stretches, std::int64_t rows, std::int64_t width, float* to,
                                     std::int64_t stride) {
        transpose_block_scalar(stretches, rows, width, to, stride);
    };
#if defined(__x86_64__)
    return widest_kernel<TransposeBlock>(scalar, transpose_block_avx2);
#else
    return scalar;
#endif
}

// Fills columns[(s - first) * stride + r] with the value of pair (r, s), for the sources s in [first, last) and
// their partners r < s; stride is at least last - 1.
void gather_source_columns(const float* data_ptr, std::int64_t n, std::int64_t first, std::int64_t last, float* columns,
                           std::int64_t stride) {
    // Partners before the tile: pair (r, s) is at row_start(r) + s - r - 1, so every earlier row r holds the
    // tile's values as one stretch, starting at the tile's first source. Rows are taken ROW_BLOCK at a time so
    // that every column is written a cache line at a time.
    const auto stretch_of = [data_ptr, n, first](std::int64_t r) {
        return data_ptr + row_start(r, n) + (first - r - 1);
    };
    const float* stretches[ROW_BLOCK];
    for (std::int64_t block = 0; block < first; block += ROW_BLOCK) {
        const std::int64_t block_end = std::min(block + ROW_BLOCK, first);
        for (std::int64_t r = block; r < block_end; ++r) {
            stretches[r - block] = stretch_of(r);
        }
        // The next block's stretches lie rows apart, beyond what the hardware prefetcher predicts.
        for (std::int64_t r = block_end; r < std::min(block_end + ROW_BLOCK, first); ++r) {
            const float* stretch = stretch_of(r);
            for (std::int64_t s = 0; s < last - first; s += FLOATS_PER_CACHE_LINE) {
                __builtin_prefetch(stretch + s);
            }
            __builtin_prefetch(stretch + (last - first - 1));
        }
        static const TransposeBlock transpose_block = best_transpose_block();
        transpose_block(stretches, block_end - block, last - first, columns + block, stride);
    }
    // Partners inside the tile.
    for (std::int64_t r = first; r < last; ++r) {
        const float* row = data_ptr + row_start(r, n);
        for (std::int64_t s = r + 1; s < last; ++s) {
            columns[(s - first) * stride + r] = row[s - r - 1];
        }
    }
}

// Scores the sources [start_ind, end_ind) tile by tile; score_source(column, s, row, n - 1 - s) gives the score
// of source s from its earlier partners' values (column) and its later ones' (row).
template <typename ScoreSource>
void score_pair_rows(const float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr,
                     ScoreSource score_source) {
    if (start_ind >= end_ind) {
        return;
    }
    const std::int64_t n = sources_size;
    const std::int64_t row_size = n - 1;
    const std::int64_t tile_sources = std::clamp<std::int64_t>(
        TILE_BYTES / static_cast<std::int64_t>(sizeof(float)) / std::max<std::int64_t>(row_size, 1), 1,
        MAX_TILE_SOURCES);
    std::vector<float> columns(
        static_cast<std::size_t>(std::min<std::int64_t>(tile_sources, end_ind - start_ind) * row_size));
    for (std::int64_t first = start_ind; first < end_ind; first += tile_sources) {
        const std::int64_t last = std::min<std::int64_t>(first + tile_sources, end_ind);
        const std::int64_t stride = last - 1;
        gather_source_columns(data_ptr, n, first, last, columns.data(), stride);
        for (std::int64_t s = first; s < last; ++s) {
            if (s + 1 < n) {
                prefetch_values(data_ptr + row_start(s + 1, n), n - 2 - s);
            }
            scores_ptr[s] =
                score_source(columns.data() + (s - first) * stride, s, data_ptr + row_start(s, n), n - 1 - s);
        }
    }
}

// The correctly rounded mean of source s from the double sum of its values, summed again exactly from its column
// and its row where the sum's error bound does not settle it.
float source_mean(const float* data_ptr, std::int64_t n, std::int64_t s, const AbsoluteSum& sum) {
    float mean = 0.0F;
    if (sum.certified_mean(mean)) {
        return mean;
    }
    ExactAbsoluteSum exact;
    for (std::int64_t r = 0; r < s; ++r) {
        exact.add(data_ptr[row_start(r, n) + (s - r - 1)]);
    }
    exact.add_range(data_ptr + row_start(s, n), n - 1 - s);
    return exact.mean(sum.count());
}

// One pass over the rows in order: row r adds its values to the lane r % MEAN_LANES of every later source of
// the batch (its partner r comes at position r in their partner order), and once row r is reached, source r
// has all its earlier partners and takes its own row in order. Each value is read once per batch while the lane
// sums (one double per source and lane) stay in cache.
__attribute__((always_inline)) inline void mean_pair_rows_in_order(const float* data_ptr, int sources_size,
                                                                   int start_ind, int end_ind, float* scores_ptr) {
    const std::int64_t n = sources_size;
    const std::int64_t first = start_ind;
    const auto width = static_cast<std::size_t>(end_ind - start_ind);
    std::vector<double> lanes(MEAN_LANES * width, 0.0);
    for (std::int64_t r = 0; r < end_ind; ++r) {
        const float* row = data_ptr + row_start(r, n);  // row[j - r - 1] is the value of pair (r, j), j > r
        const std::int64_t column_begin = std::max(r + 1, first);
        double* lane = lanes.data() + (static_cast<std::size_t>(r) % MEAN_LANES) * width;
        const float* values = row + (column_begin - r - 1);
        const auto count = static_cast<std::size_t>(end_ind - column_begin);
        double* sums = lane + (column_begin - first);
        for (std::size_t k = 0; k < count; ++k) {
            sums[k] += std::fabs(static_cast<double>(values[k]));
        }
        if (r >= first) {
            AbsoluteSum sum(lanes.data() + (r - first), width, r);
            sum.add_range(row, n - 1 - r);
            scores_ptr[r] = source_mean(data_ptr, n, r, sum);
        }
    }
}

void mean_pair_rows_scalar(const float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr) {
    mean_pair_rows_in_order(data_ptr, sources_size, start_ind, end_ind, scores_ptr);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void mean_pair_rows_avx2(const float* data_ptr, int sources_size, int start_ind,
                                                         int end_ind, float* scores_ptr) {
    mean_pair_rows_in_order(data_ptr, sources_size, start_ind, end_ind, scores_ptr);
}

// The same loops on 512-bit vectors: the column sums are a load, an add and a store of eight doubles a step.
__attribute__((target("avx512f,prefer-vector-width=512"))) void mean_pair_rows_avx512(const float* data_ptr,
                                                                                      int sources_size, int start_ind,
                                                                                      int end_ind, float* scores_ptr) {
    mean_pair_rows_in_order(data_ptr, sources_size, start_ind, end_ind, scores_ptr);
}
#endif

}  // namespace

void mean_pair_rows(const float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr) {
    // Chosen on first use rather than by an ifunc resolver, which would run before the sanitizers' runtimes exist.
    using Rows = void (*)(const float*, int, int, int, float*);
#if defined(__x86_64__)
    static const Rows rows = widest_kernel<Rows>(mean_pair_rows_scalar, mean_pair_rows_avx2, mean_pair_rows_avx512);
#else
    static const Rows rows = mean_pair_rows_scalar;
#endif
    rows(data_ptr, sources_size, start_ind, end_ind, scores_ptr);
}

void quantile_pair_rows(const float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr,
                        double q, bool absolute) {
    QuantileSelector selector;
    score_pair_rows(data_ptr, sources_size, start_ind, end_ind, scores_ptr,
                    [&selector, q, absolute](const float* column, std::int64_t column_size, const float* row,
                                             std::int64_t row_size) {
                        const SplitValues values{column, static_cast<std::size_t>(column_size), row,
                                                 static_cast<std::size_t>(row_size)};
                        return selector.select(values, q, absolute);
                    });
}
