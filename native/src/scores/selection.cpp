#include "scores/selection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "scores/order_keys.h"
#include "scores/run_prefetcher.h"
#include "scores/singleton_runs.h"
#include "scores/small_selection.h"
#include "utils/cpu.h"
#include "utils/float_keys.h"
#include "utils/lane_permutations.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

std::size_t position_of(std::size_t size, double q) {
    return static_cast<std::size_t>(quantile_position(static_cast<std::int64_t>(size), q));
}

// From this size on, the pivot is the median of three medians of three.
constexpr std::size_t NINTHER_SELECTION = 256;

// Where partition passes write: keys below the pivot go up from to[0], the others down from to[rest_begin - 1].
// Several passes may fill one output, so a selection can read its values from more than one place.
struct PartitionOutput {
    std::uint32_t* to;
    std::size_t below;
    std::size_t rest_begin;
};

// Splits from[start, size) into the keys below pivot and the others, written to out. Reading one buffer and
// writing another keeps every store off the loads' critical path. Branch-free: the cost does not depend on how
// predictable the comparisons are.
template <Input input>
void partition_scalar(const void* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t pivot,
                      PartitionOutput& out, std::size_t start = 0) {
    std::uint32_t* const to = out.to;
    std::size_t below = out.below;
    std::size_t rest_begin = out.rest_begin;
    for (std::size_t i = start; i < size; ++i) {
        const std::uint32_t key = key_at<input>(from, i, sign_mask);
        to[below] = key;
        to[rest_begin - 1] = key;
        const auto is_below = static_cast<std::size_t>(key < pivot);
        below += is_below;
        rest_begin -= 1 - is_below;
    }
    out.below = below;
    out.rest_begin = rest_begin;
}

#if defined(__x86_64__)
// partition_scalar eight keys at a time. Both stores of a step write whole vectors into the unclaimed middle of
// the output, which holds at least what is left to read, so the vector loop stops while that spans two vectors
// and the rest goes through the scalar loop.
template <Input input>
__attribute__((target("avx2"))) void partition_avx2(const void* from, std::size_t size, std::uint32_t sign_mask,
                                                    std::uint32_t pivot, PartitionOutput& out) {
    const __m256i signs = _mm256_set1_epi32(static_cast<std::int32_t>(sign_mask));
    const __m256i bias = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
    const __m256i biased_pivot = _mm256_xor_si256(_mm256_set1_epi32(static_cast<std::int32_t>(pivot)), bias);
    std::uint32_t* const to = out.to;
    std::size_t below = out.below;
    std::size_t rest_begin = out.rest_begin;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 8) {
        const __m256i keys = load_keys_avx2<input>(from, i, signs);
        const __m256i is_below = _mm256_cmpgt_epi32(biased_pivot, _mm256_xor_si256(keys, bias));
        const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(is_below)));
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(LANE_PERMUTATIONS.lanes[mask]));
        const __m256i packed = _mm256_permutevar8x32_epi32(keys, order);
        const auto below_count = static_cast<std::size_t>(__builtin_popcount(mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + below), packed);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + rest_begin - 8), packed);
        below += below_count;
        rest_begin -= 8 - below_count;
    }
    out.below = below;
    out.rest_begin = rest_begin;
    partition_scalar<input>(from, size, sign_mask, pivot, out, i);
}
#endif

using Partition = void (*)(const void* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t pivot,
                           PartitionOutput& out);

// The widest partition pass this CPU runs.
template <Input input>
Partition best_partition() {
    const Partition scalar = [](const void* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t pivot,
                                PartitionOutput& out) { partition_scalar<input>(from, size, sign_mask, pivot, out); };
#if defined(__x86_64__)
    return widest_kernel<Partition>(scalar, partition_avx2<input>);
#else
    return scalar;
#endif
}

std::uint32_t median_of_three(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

template <Input input>
std::uint32_t choose_pivot(const void* from, std::size_t size, std::uint32_t sign_mask) {
    const auto at = [from, sign_mask](std::size_t i) { return key_at<input>(from, i, sign_mask); };
    if (size < NINTHER_SELECTION) {
        return median_of_three(at(0), at(size / 2), at(size - 1));
    }
    const std::size_t step = size / 8;
    return median_of_three(median_of_three(at(0), at(step), at(2 * step)),
                           median_of_three(at(3 * step), at(4 * step), at(5 * step)),
                           median_of_three(at(6 * step), at(7 * step), at(size - 1)));
}

std::size_t bit_width(std::size_t value) {
    std::size_t width = 0;
    for (; value != 0; value >>= 1) {
        ++width;
    }
    return width;
}

// One partition pass of keys[0, size) into to; returns the number below pivot.
std::size_t partition_keys(Partition partition, const std::uint32_t* keys, std::size_t size, std::uint32_t pivot,
                           std::uint32_t* to) {
    PartitionOutput out{to, 0, size};
    partition(keys, size, ALL_BITS, pivot, out);
    return out.below;
}

// Rank k of keys[0, size), using spare (as large) as the other half of each partition pass: a quickselect that
// selects in registers once at most SMALL_RUN keys are left, and hands over to std::nth_element (introselect,
// O(size log size) at worst) when the pivots keep splitting badly.
std::uint32_t select_rank(std::uint32_t* keys, std::uint32_t* spare, std::size_t size, std::size_t k) {
    static const Partition partition = best_partition<Input::KEYS>();
    std::size_t rounds_left = 2 * bit_width(size) + 4;
    while (size > SMALL_RUN && rounds_left-- > 0) {
        const std::uint32_t pivot = choose_pivot<Input::KEYS>(keys, size, ALL_BITS);
        std::size_t below = partition_keys(partition, keys, size, pivot, spare);
        if (below == 0) {
            // The pivot is the smallest key: split off all its copies, which also ends runs of equal keys.
            below = partition_keys(partition, keys, size, pivot + 1, spare);
            if (k < below) {
                return pivot;
            }
        }
        std::uint32_t* const previous = keys;
        if (k < below) {
            keys = spare;
            size = below;
        } else {
            keys = spare + below;
            size -= below;
            k -= below;
        }
        spare = previous;
    }
    if (size <= SMALL_RUN) {
        return select_small<Input::KEYS>(keys, size, k);
    }
    std::nth_element(keys, keys + k, keys + size);
    return keys[k];
}

// Rank k of the keys of the values (at least one), with keys and spare (as many each) as working room. The first
// pass turns the values into keys while it partitions them.
std::uint32_t select_rank_of_values(const SplitValues& values, std::size_t k, std::uint32_t sign_mask,
                                    std::uint32_t* keys, std::uint32_t* spare) {
    static const Partition partition = best_partition<Input::VALUES>();
    const std::size_t size = values.size();
    const bool first_larger = values.first_size >= values.second_size;
    const std::uint32_t pivot = first_larger
                                    ? choose_pivot<Input::VALUES>(values.first, values.first_size, sign_mask)
                                    : choose_pivot<Input::VALUES>(values.second, values.second_size, sign_mask);
    PartitionOutput out{keys, 0, size};
    partition(values.first, values.first_size, sign_mask, pivot, out);
    partition(values.second, values.second_size, sign_mask, pivot, out);
    const std::size_t below = out.below;
    if (below == 0 || k < below) {
        return select_rank(keys, spare, below == 0 ? size : below, k);
    }
    return select_rank(keys + below, spare, size - below, k - below);
}

// Without a prefetch short runs take nearly twice as long. Runs of 16 took 0.85 of the time at 512 floats that they
// took at 128 (runs of 2 and 4, 1.03 to 1.07; runs of 1000, the same).
constexpr std::int64_t SELECTION_PREFETCH_DISTANCE = 512;

// The band pass of a sampled selection: counts the keys below lo and writes the keys in [lo, hi] to band,
// from band[out.size] on. The band has room for every key read and a vector more.
struct BandOutput {
    std::uint32_t* band;
    std::size_t size;
    std::size_t below;
    // How many floats from the pass's first value on may be read: the pass asks for those BAND_PREFETCH_DISTANCE
    // ahead of it, so that the next runs' values arrive while this one is read.
    std::size_t readable;
};

// Measured on runs of 1000 and 5000 values: the median took 0.7 of the time it took with no prefetch in the pass.
constexpr std::size_t BAND_PREFETCH_DISTANCE = 1024;

inline void read_ahead(const float* from, std::size_t i, const BandOutput& out) {
    if (i + BAND_PREFETCH_DISTANCE < out.readable) {
        __builtin_prefetch(from + i + BAND_PREFETCH_DISTANCE);
    }
}

void band_pass_scalar(const float* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t lo, std::uint32_t hi,
                      BandOutput& out, std::size_t start = 0) {
    std::uint32_t* const band = out.band;
    std::size_t band_size = out.size;
    std::size_t below = out.below;
    for (std::size_t i = start; i < size; ++i) {
        if (i % FLOATS_PER_CACHE_LINE == 0) {
            read_ahead(from, i, out);
        }
        const std::uint32_t key = order_key(from[i], sign_mask);
        band[band_size] = key;
        below += static_cast<std::size_t>(key < lo);
        band_size += static_cast<std::size_t>(key >= lo && key <= hi);
    }
    out.size = band_size;
    out.below = below;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void band_pass_avx2(const float* from, std::size_t size, std::uint32_t sign_mask,
                                                    std::uint32_t lo, std::uint32_t hi, BandOutput& out) {
    const __m256i signs = _mm256_set1_epi32(static_cast<std::int32_t>(sign_mask));
    const __m256i bias = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
    const __m256i biased_lo = _mm256_xor_si256(_mm256_set1_epi32(static_cast<std::int32_t>(lo)), bias);
    const __m256i biased_hi = _mm256_xor_si256(_mm256_set1_epi32(static_cast<std::int32_t>(hi)), bias);
    std::uint32_t* const band = out.band;
    std::size_t band_size = out.size;
    std::size_t below = out.below;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        read_ahead(from, i, out);
        const __m256i keys = load_keys_avx2<Input::VALUES>(from, i, signs);
        const __m256i biased = _mm256_xor_si256(keys, bias);
        const auto below_mask =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(biased_lo, biased))));
        const auto above_mask =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(biased, biased_hi))));
        const unsigned in_band = ~(below_mask | above_mask) & 0xFFU;
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(LANE_PERMUTATIONS.lanes[in_band]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(band + band_size), _mm256_permutevar8x32_epi32(keys, order));
        band_size += static_cast<std::size_t>(__builtin_popcount(in_band));
        below += static_cast<std::size_t>(__builtin_popcount(below_mask));
    }
    out.size = band_size;
    out.below = below;
    band_pass_scalar(from, size, sign_mask, lo, hi, out, i);
}

#pragma GCC diagnostic push  // as for order_keys_avx512
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void band_pass_avx512(const float* from, std::size_t size, std::uint32_t sign_mask,
                                                         std::uint32_t lo, std::uint32_t hi, BandOutput& out) {
    const __m512i lows = _mm512_set1_epi32(static_cast<std::int32_t>(lo));
    const __m512i highs = _mm512_set1_epi32(static_cast<std::int32_t>(hi));
    std::uint32_t* const band = out.band;
    std::size_t band_size = out.size;
    std::size_t below = out.below;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        read_ahead(from, i, out);
        const __m512i keys = order_keys_avx512(_mm512_loadu_si512(from + i), sign_mask);
        const __mmask16 below_mask = _mm512_cmplt_epu32_mask(keys, lows);
        const __mmask16 in_band = _mm512_mask_cmple_epu32_mask(static_cast<__mmask16>(~below_mask), keys, highs);
        _mm512_storeu_si512(band + band_size, _mm512_maskz_compress_epi32(in_band, keys));
        band_size += static_cast<std::size_t>(__builtin_popcount(in_band));
        below += static_cast<std::size_t>(__builtin_popcount(below_mask));
    }
    out.size = band_size;
    out.below = below;
    band_pass_scalar(from, size, sign_mask, lo, hi, out, i);
}
#pragma GCC diagnostic pop
#endif

using BandPass = void (*)(const float* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t lo,
                          std::uint32_t hi, BandOutput& out);

BandPass best_band_pass() {
    const BandPass scalar = [](const float* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t lo,
                               std::uint32_t hi,
                               BandOutput& out) { band_pass_scalar(from, size, sign_mask, lo, hi, out); };
#if defined(__x86_64__)
    return widest_kernel<BandPass>(scalar, band_pass_avx2, band_pass_avx512);
#else
    return scalar;
#endif
}

// From this many values on, a selection starts with a sampled band pass.
constexpr std::size_t SAMPLED_SELECTION = 256;
constexpr std::size_t BAND_SLACK = 16;

// A sampled selection draws SMALL_RUN keys spread evenly over the values. The answer's rank among them is
// within SAMPLE_MARGIN of its expected rank unless the sample is unlucky (about one run in a hundred of random
// values), so one pass that keeps only the keys between the sample's keys of those two ranks leaves about a third
// of the keys to select among.
constexpr std::size_t SAMPLE_MARGIN = 10;

// Rank k of the keys of the values, by one band pass and a selection in the band; false when the
// band misses rank k, so that the caller selects among all the values instead.
bool select_sampled(const SplitValues& values, std::size_t k, std::uint32_t sign_mask, std::uint32_t* band,
                    std::uint32_t* spare, std::size_t readable, std::uint32_t& answer) {
    static const BandPass band_pass = best_band_pass();
    const std::size_t size = values.size();
    std::uint32_t sample[SMALL_RUN];
    for (std::size_t s = 0; s < SMALL_RUN; ++s) {
        const std::size_t i = (2 * s + 1) * size / (2 * SMALL_RUN);
        const float value = i < values.first_size ? values.first[i] : values.second[i - values.first_size];
        sample[s] = order_key(value, sign_mask);
    }
    // The band's bounds are the sample's keys SAMPLE_MARGIN ranks either side of the answer's expected rank, or
    // no bound where that rank falls outside the sample.
    const std::size_t expected = k * SMALL_RUN / size;
    const bool has_lo = expected >= SAMPLE_MARGIN;
    const bool has_hi = expected + SAMPLE_MARGIN < SMALL_RUN;
    const RankKeys<2> bounds = select_small_ranks<Input::KEYS, 2>(
        sample, SMALL_RUN, Ranks<2>{has_lo ? expected - SAMPLE_MARGIN : 0, has_hi ? expected + SAMPLE_MARGIN : 0},
        ALL_BITS);
    const std::uint32_t lo = has_lo ? bounds[0] : 0;
    const std::uint32_t hi = has_hi ? bounds[1] : ALL_BITS;
    BandOutput out{band, 0, 0, readable};
    band_pass(values.first, values.first_size, sign_mask, lo, hi, out);
    out.readable = 0;  // the pass reads ahead of the first stretch only
    band_pass(values.second, values.second_size, sign_mask, lo, hi, out);
    if (k < out.below || k - out.below >= out.size) {
        return false;
    }
    answer = select_rank(band, spare, out.size, k - out.below);
    return true;
}

// Scores the SINGLETON_BLOCK runs of one value from run k as one vector where they lie at consecutive positions
// and the CPU has AVX2; false (nothing scored) otherwise.
bool singleton_quantile_block([[maybe_unused]] const float* data_ptr, [[maybe_unused]] const int* starts_ind_ptr,
                              [[maybe_unused]] const int* ends_ind_ptr, [[maybe_unused]] int k,
                              [[maybe_unused]] int end_ind, [[maybe_unused]] std::uint32_t sign_mask,
                              [[maybe_unused]] float* scores_ptr) {
#if defined(__x86_64__)
    // The family has no scalar twin of its own: the caller's loop over the runs is it.
    using Block = void (*)(const float*, std::uint32_t, float*);
    static const Block block = widest_kernel<Block>(nullptr, singleton_quantiles_avx2);
    if (block != nullptr) {
        const int first = singleton_block_at(starts_ind_ptr, ends_ind_ptr, k, end_ind);
        if (first >= 0) {
            block(data_ptr + first, sign_mask, scores_ptr + k);
            return true;
        }
    }
#endif
    return false;
}

}  // namespace

std::int64_t quantile_position(std::int64_t count, double q) {
    if (!(q > 0.0)) {
        return 0;
    }
    if (q >= 1.0) {
        return count - 1;
    }
    // q = mantissa * 2^(exponent - 1075), read off its bits: a 128-bit integer product and a shift, exact for any
    // count below 2^63, with no library call.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &q, sizeof bits);
    auto exponent = static_cast<int>((bits >> 52) & 0x7FFU);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent != 0) {
        mantissa |= std::uint64_t{1} << 52;
    } else {
        exponent = 1;  // subnormal
    }
    const int shift = 1075 - exponent;  // at least 53, since q < 1
    if (shift >= 127) {
        return 0;
    }
    __extension__ typedef unsigned __int128 Product;  // NOLINT(modernize-use-using): the extension needs a typedef
    const Product product = static_cast<Product>(count) * mantissa;
    return static_cast<std::int64_t>(product >> shift);
}

float QuantileSelector::select(const float* data_ptr, const int* index_ptr, int start_ind, int end_ind, double q,
                               bool absolute) {
    if (start_ind >= end_ind) {
        return 0.0F;
    }
    if (index_ptr == nullptr) {
        const int begin = std::max(start_ind, 0);
        if (begin >= end_ind) {
            return 0.0F;
        }
        return select(SplitValues{data_ptr + begin, static_cast<std::size_t>(end_ind - begin), nullptr, 0}, q,
                      absolute);
    }
    const std::uint32_t sign_mask = absolute ? MAGNITUDE_BITS : ALL_BITS;
    std::uint32_t* keys = reserve(static_cast<std::size_t>(static_cast<std::int64_t>(end_ind) - start_ind));
    std::size_t size = 0;
    for (int i = start_ind; i < end_ind; ++i) {
        const int position = index_ptr[i];
        if (position >= 0) {
            keys[size++] = order_key(data_ptr[position], sign_mask);
        }
    }
    if (size == 0) {
        return 0.0F;
    }
    if (std::isnan(q)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return key_value(select_rank(keys, keys + capacity_, size, position_of(size, q)));
}

float QuantileSelector::select(const SplitValues& values, double q, bool absolute, std::size_t readable) {
    const std::size_t size = values.size();
    if (size == 0) {
        return 0.0F;
    }
    if (std::isnan(q)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    const std::uint32_t sign_mask = absolute ? MAGNITUDE_BITS : ALL_BITS;
    const std::size_t k = position_of(size, q);
    if (size <= SMALL_RUN) {
        if (values.second_size == 0) {
            return key_value(select_small<Input::VALUES>(values.first, size, k, sign_mask));
        }
        float gathered[SMALL_RUN];
        std::copy_n(values.first, values.first_size, gathered);
        std::copy_n(values.second, values.second_size, gathered + values.first_size);
        return key_value(select_small<Input::VALUES>(gathered, size, k, sign_mask));
    }
    std::uint32_t* keys = reserve(size);
    if (size >= SAMPLED_SELECTION) {
        std::uint32_t answer = 0;
        if (select_sampled(values, k, sign_mask, keys, keys + capacity_, readable, answer)) {
            return key_value(answer);
        }
    }
    return key_value(select_rank_of_values(values, k, sign_mask, keys, keys + capacity_));
}

void QuantileSelector::select_runs(const float* data_ptr, const int* starts_ind_ptr, const int* ends_ind_ptr,
                                   int start_ind, int end_ind, double q, bool absolute, float* scores_ptr) {
    if (start_ind >= end_ind) {
        return;
    }
    if (std::isnan(q)) {
        for (int k = start_ind; k < end_ind; ++k) {
            scores_ptr[k] =
                std::max(starts_ind_ptr[k], 0) < ends_ind_ptr[k] ? std::numeric_limits<float>::quiet_NaN() : 0.0F;
        }
        return;
    }
    static const SmallSelections small_selections = small_value_selections();
    const std::uint32_t sign_mask = absolute ? MAGNITUDE_BITS : ALL_BITS;
    const int batch_end = ends_ind_ptr[end_ind - 1];
    RunPrefetcher prefetcher(data_ptr, std::max(starts_ind_ptr[start_ind], 0), batch_end, SELECTION_PREFETCH_DISTANCE);
    // Neighbouring runs are often as long, and share their rank.
    std::size_t ranked_size = 0;
    Ranks<1> rank{0};
    for (int k = start_ind; k < end_ind; ++k) {
        const int begin = std::max(starts_ind_ptr[k], 0);
        const int end = ends_ind_ptr[k];
        prefetcher.ahead_of(end);
        if (end - begin == 1) {
            // Every rank of one value is the value itself, as its key gives it back.
            if (singleton_quantile_block(data_ptr, starts_ind_ptr, ends_ind_ptr, k, end_ind, sign_mask, scores_ptr)) {
                k += SINGLETON_BLOCK - 1;
            } else {
                scores_ptr[k] = key_value(order_key(data_ptr[begin], sign_mask));
            }
            continue;
        }
        const auto size = static_cast<std::size_t>(end - begin);
        if (begin < end && size <= SMALL_RUN) {
            if (size != ranked_size) {
                ranked_size = size;
                rank[0] = position_of(size, q);
            }
            scores_ptr[k] = key_value(small_selections[size - 1](data_ptr + begin, size, rank, sign_mask)[0]);
        } else {
            scores_ptr[k] = begin < end ? select(SplitValues{data_ptr + begin, size, nullptr, 0}, q, absolute,
                                                 static_cast<std::size_t>(std::max(batch_end, end) - begin))
                                        : 0.0F;
        }
    }
}

std::uint32_t* QuantileSelector::reserve(std::size_t size) {
    // A band pass may write a vector past the keys it keeps.
    size += BAND_SLACK;
    if (size > capacity_) {
        keys_.reset();
        keys_.reset(new std::uint32_t[2 * size]);
        capacity_ = size;
    }
    return keys_.get();
}
