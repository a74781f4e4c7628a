#include "scores/selection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "scores/run_prefetcher.h"
#include "scores/singleton_runs.h"
#include "utils/cpu.h"
#include "utils/lane_permutations.h"
#include "utils/utils.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

std::size_t position_of(std::size_t size, float q) {
    return static_cast<std::size_t>(quantile_position(static_cast<std::int64_t>(size), q));
}

// The float of an order key; the key of every NaN gives a NaN.
inline float key_value(std::uint32_t key) {
    const std::uint32_t bits = (key & SIGN_BIT) != 0 ? key & MAGNITUDE_BITS : ~key;
    float value = 0.0F;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// From this size on, the pivot is the median of three medians of three.
constexpr std::size_t NINTHER_SELECTION = 256;

// A partition pass reads either keys or float values, which it turns into keys as it reads them (the first pass
// of a selection, so that no separate conversion pass is needed).
enum class Input { KEYS, VALUES };

template <Input input>
std::uint32_t key_at(const void* from, std::size_t i, std::uint32_t sign_mask) {
    if constexpr (input == Input::VALUES) {
        return order_key(static_cast<const float*>(from)[i], sign_mask);
    } else {
        return static_cast<const std::uint32_t*>(from)[i];
    }
}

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
// order_key on the eight floats whose bits are loaded.
__attribute__((target("avx2"))) __m256i order_keys_avx2(__m256i loaded, __m256i sign_mask) {
    const __m256i bits = _mm256_and_si256(loaded, sign_mask);
    const __m256i flip =
        _mm256_or_si256(_mm256_srai_epi32(bits, 31), _mm256_set1_epi32(static_cast<std::int32_t>(SIGN_BIT)));
    const __m256i nan =
        _mm256_cmpgt_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(static_cast<std::int32_t>(MAGNITUDE_BITS))),
                           _mm256_set1_epi32(static_cast<std::int32_t>(INFINITY_BITS)));
    return _mm256_or_si256(_mm256_xor_si256(bits, flip), nan);
}

template <Input input>
__attribute__((target("avx2"))) __m256i load_keys_avx2(const void* from, std::size_t i, __m256i sign_mask) {
    const __m256i loaded =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const std::uint32_t*>(from) + i));
    if constexpr (input == Input::VALUES) {
        return order_keys_avx2(loaded, sign_mask);
    } else {
        return loaded;
    }
}

// GCC 12's AVX-512 intrinsics start their results from a self-initialised "undefined" vector, which
// -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// order_key on the sixteen floats whose bits are loaded.
__attribute__((target("avx512f"))) __m512i order_keys_avx512(__m512i loaded, std::uint32_t sign_mask) {
    const __m512i bits = _mm512_and_si512(loaded, _mm512_set1_epi32(static_cast<std::int32_t>(sign_mask)));
    const __m512i flip =
        _mm512_or_si512(_mm512_srai_epi32(bits, 31), _mm512_set1_epi32(static_cast<std::int32_t>(SIGN_BIT)));
    const __mmask16 nan =
        _mm512_cmpgt_epu32_mask(_mm512_and_si512(bits, _mm512_set1_epi32(static_cast<std::int32_t>(MAGNITUDE_BITS))),
                                _mm512_set1_epi32(static_cast<std::int32_t>(INFINITY_BITS)));
    return _mm512_mask_mov_epi32(_mm512_xor_si512(bits, flip), nan, _mm512_set1_epi32(-1));
}

#pragma GCC diagnostic pop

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
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        return partition_avx2<input>;
    }
#endif
    return [](const void* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t pivot, PartitionOutput& out) {
        partition_scalar<input>(from, size, sign_mask, pivot, out);
    };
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

// Ranks in [0, size) of one small selection, and the keys of those ranks.
template <std::size_t rank_count>
using Ranks = std::array<std::size_t, rank_count>;
template <std::size_t rank_count>
using RankKeys = std::array<std::uint32_t, rank_count>;

// The keys of the given ranks among the keys at from[0, size), 1 <= size <= SMALL_RUN: values turned into keys,
// or keys.
template <Input input, std::size_t rank_count>
RankKeys<rank_count> select_small_scalar(const void* from, std::size_t size, const Ranks<rank_count>& ranks,
                                         std::uint32_t sign_mask) {
    std::uint32_t keys[SMALL_RUN];
    for (std::size_t i = 0; i < size; ++i) {
        keys[i] = key_at<input>(from, i, sign_mask);
    }
    RankKeys<rank_count> answers{};
    if constexpr (rank_count == 1) {
        std::nth_element(keys, keys + ranks[0], keys + size);
        answers[0] = keys[ranks[0]];
    } else {
        std::sort(keys, keys + size);
        for (std::size_t r = 0; r < rank_count; ++r) {
            answers[r] = keys[ranks[r]];
        }
    }
    return answers;
}

#if defined(__x86_64__)
// select_small_scalar in vectors: key i has rank k exactly when it is the largest key with at most k keys below it,
// so each lane counts the keys below its own and the answer is the largest key whose count is at most k. Lanes
// past size are masked out of the load and of the answer. No branch depends on the values. The counts serve every
// rank asked for.
template <Input input, std::size_t vectors, std::size_t rank_count>
__attribute__((target("avx2"))) RankKeys<rank_count> select_small_avx2(const void* from, std::size_t size,
                                                                       const Ranks<rank_count>& ranks,
                                                                       std::uint32_t sign_mask) {
    const __m256i signs = _mm256_set1_epi32(static_cast<std::int32_t>(sign_mask));
    const __m256i bias = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
    const __m256i lane_numbers = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Keys with the sign bit flipped, so that signed comparisons order them as unsigned.
    alignas(32) std::int32_t biased[vectors * 8];
    __m256i keys[vectors];
    __m256i in_run[vectors];
    __m256i below[vectors];
    for (std::size_t v = 0; v < vectors; ++v) {
        in_run[v] = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(size - 8 * v)), lane_numbers);
        const __m256i loaded =
            _mm256_maskload_epi32(static_cast<const int*>(from) + 8 * v, in_run[v]);  // lanes past size stay unread
        if constexpr (input == Input::VALUES) {
            keys[v] = _mm256_xor_si256(order_keys_avx2(loaded, signs), bias);
        } else {
            keys[v] = _mm256_xor_si256(loaded, bias);
        }
        below[v] = _mm256_setzero_si256();
        _mm256_store_si256(reinterpret_cast<__m256i*>(biased + 8 * v), keys[v]);
    }
    for (std::size_t j = 0; j < size; ++j) {
        const __m256i key = _mm256_set1_epi32(biased[j]);
        for (std::size_t v = 0; v < vectors; ++v) {
            below[v] = _mm256_sub_epi32(below[v], _mm256_cmpgt_epi32(keys[v], key));
        }
    }
    RankKeys<rank_count> answers{};
    for (std::size_t r = 0; r < rank_count; ++r) {
        const __m256i rank_limit = _mm256_set1_epi32(static_cast<std::int32_t>(ranks[r]) + 1);
        __m256i best = bias;
        for (std::size_t v = 0; v < vectors; ++v) {
            const __m256i within = _mm256_and_si256(in_run[v], _mm256_cmpgt_epi32(rank_limit, below[v]));
            best = _mm256_max_epi32(best, _mm256_blendv_epi8(bias, keys[v], within));
        }
        __m128i half = _mm_max_epi32(_mm256_castsi256_si128(best), _mm256_extracti128_si256(best, 1));
        half = _mm_max_epi32(half, _mm_shuffle_epi32(half, 0x4E));
        half = _mm_max_epi32(half, _mm_shuffle_epi32(half, 0xB1));
        answers[r] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(half)) ^ SIGN_BIT;
    }
    return answers;
}

#pragma GCC diagnostic push  // as for order_keys_avx512
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// select_small_avx2 on sixteen lanes, with unsigned comparisons into mask registers.
template <Input input, std::size_t vectors, std::size_t rank_count>
__attribute__((target("avx512f"))) RankKeys<rank_count> select_small_avx512(const void* from, std::size_t size,
                                                                            const Ranks<rank_count>& ranks,
                                                                            std::uint32_t sign_mask) {
    const __m512i lane_numbers = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i ones = _mm512_set1_epi32(1);
    alignas(64) std::uint32_t stored[vectors * 16];
    __m512i keys[vectors];
    __mmask16 in_run[vectors];
    __m512i below[vectors];
    for (std::size_t v = 0; v < vectors; ++v) {
        in_run[v] = _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(static_cast<std::int32_t>(size - 16 * v)), lane_numbers);
        const __m512i loaded = _mm512_maskz_loadu_epi32(in_run[v], static_cast<const std::uint32_t*>(from) + 16 * v);
        if constexpr (input == Input::VALUES) {
            keys[v] = order_keys_avx512(loaded, sign_mask);
        } else {
            keys[v] = loaded;
        }
        below[v] = _mm512_setzero_si512();
        _mm512_store_si512(stored + 16 * v, keys[v]);
    }
    for (std::size_t j = 0; j < size; ++j) {
        const __m512i key = _mm512_set1_epi32(static_cast<std::int32_t>(stored[j]));
        for (std::size_t v = 0; v < vectors; ++v) {
            below[v] = _mm512_mask_add_epi32(below[v], _mm512_cmpgt_epu32_mask(keys[v], key), below[v], ones);
        }
    }
    RankKeys<rank_count> answers{};
    for (std::size_t r = 0; r < rank_count; ++r) {
        const __m512i rank_limit = _mm512_set1_epi32(static_cast<std::int32_t>(ranks[r]));
        __m512i best = _mm512_setzero_si512();
        for (std::size_t v = 0; v < vectors; ++v) {
            const __mmask16 within = in_run[v] & _mm512_cmple_epu32_mask(below[v], rank_limit);
            best = _mm512_mask_max_epu32(best, within, best, keys[v]);
        }
        best = _mm512_max_epu32(best, _mm512_shuffle_i64x2(best, best, 0x4E));
        best = _mm512_max_epu32(best, _mm512_shuffle_i64x2(best, best, 0xB1));
        best = _mm512_max_epu32(best, _mm512_shuffle_epi32(best, _MM_PERM_BADC));
        best = _mm512_max_epu32(best, _mm512_shuffle_epi32(best, _MM_PERM_CDAB));
        answers[r] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(best)));
    }
    return answers;
}
#pragma GCC diagnostic pop

#pragma GCC diagnostic push  // as for order_keys_avx512
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The lanes l of a sixteen-lane vector with l & bit set, as a mask.
constexpr unsigned lanes_with(unsigned bit) {
    unsigned mask = 0;
    for (unsigned lane = 0; lane < 16; ++lane) {
        mask |= ((lane & bit) != 0 ? 1U : 0U) << lane;
    }
    return mask;
}

// One step of a bitonic network: every lane meets the lane distance away, and keeps the larger key when it is the
// upper lane of the pair, unless its block of `block` lanes sorts downwards.
template <unsigned block, unsigned distance>
__attribute__((target("avx512f"), always_inline)) inline __m512i bitonic_step_avx512(__m512i keys) {
    __m512i partners;
    if constexpr (distance == 1) {
        partners = _mm512_shuffle_epi32(keys, _MM_PERM_CDAB);
    } else if constexpr (distance == 2) {
        partners = _mm512_shuffle_epi32(keys, _MM_PERM_BADC);
    } else if constexpr (distance == 4) {
        partners = _mm512_shuffle_i32x4(keys, keys, 0xB1);
    } else {
        partners = _mm512_shuffle_i32x4(keys, keys, 0x4E);
    }
    constexpr auto takes_larger = static_cast<__mmask16>(lanes_with(distance) ^ lanes_with(block));
    return _mm512_mask_max_epu32(_mm512_min_epu32(keys, partners), takes_larger, keys, partners);
}

// The keys of one vector of a selection (lanes past size hold the largest key, so that they sort last).
template <Input input>
__attribute__((target("avx512f"), always_inline)) inline __m512i load_padded_keys_avx512(const void* from,
                                                                                         std::size_t size,
                                                                                         std::uint32_t sign_mask) {
    const __m512i lane_numbers = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __mmask16 in_run = _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(static_cast<std::int32_t>(size)), lane_numbers);
    const __m512i loaded = _mm512_maskz_loadu_epi32(in_run, from);
    __m512i keys = loaded;
    if constexpr (input == Input::VALUES) {
        keys = order_keys_avx512(loaded, sign_mask);
    }
    return _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), in_run, keys);
}

// Sorts a bitonic vector.
__attribute__((target("avx512f"), always_inline)) inline __m512i bitonic_merge_avx512(__m512i keys) {
    keys = bitonic_step_avx512<16, 8>(keys);
    keys = bitonic_step_avx512<16, 4>(keys);
    keys = bitonic_step_avx512<16, 2>(keys);
    return bitonic_step_avx512<16, 1>(keys);
}

__attribute__((target("avx512f"), always_inline)) inline __m512i bitonic_sort_avx512(__m512i keys) {
    keys = bitonic_step_avx512<2, 1>(keys);
    keys = bitonic_step_avx512<4, 2>(keys);
    keys = bitonic_step_avx512<4, 1>(keys);
    keys = bitonic_step_avx512<8, 4>(keys);
    keys = bitonic_step_avx512<8, 2>(keys);
    keys = bitonic_step_avx512<8, 1>(keys);
    return bitonic_merge_avx512(keys);
}

__attribute__((target("avx512f"), always_inline)) inline std::uint32_t lane_of(__m512i keys, std::size_t lane) {
    const __m512i picked = _mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(lane)), keys);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(picked)));
}

// Sorts a bitonic sequence of count vectors (ordered by vector, then by lane): each step between vectors leaves
// every vector of the first half below every one of the second, and both halves bitonic.
template <std::size_t count>
__attribute__((target("avx512f"), always_inline)) inline void bitonic_merge_vectors_avx512(__m512i* keys) {
    for (std::size_t distance = count / 2; distance > 0; distance /= 2) {
        for (std::size_t i = 0; i < count; ++i) {
            if ((i & distance) == 0) {
                const __m512i smaller = _mm512_min_epu32(keys[i], keys[i + distance]);
                keys[i + distance] = _mm512_max_epu32(keys[i], keys[i + distance]);
                keys[i] = smaller;
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        keys[i] = bitonic_merge_avx512(keys[i]);
    }
}

// Sorts count vectors: both halves sorted, the second reversed, and the bitonic whole merged.
template <std::size_t count>
__attribute__((target("avx512f"), always_inline)) inline void bitonic_sort_vectors_avx512(__m512i* keys) {
    if constexpr (count == 1) {
        keys[0] = bitonic_sort_avx512(keys[0]);
    } else {
        constexpr std::size_t half = count / 2;
        bitonic_sort_vectors_avx512<half>(keys);
        bitonic_sort_vectors_avx512<half>(keys + half);
        const __m512i reversed = _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        for (std::size_t i = 0; i < half / 2; ++i) {
            std::swap(keys[half + i], keys[count - 1 - i]);
        }
        for (std::size_t i = half; i < count; ++i) {
            keys[i] = _mm512_permutexvar_epi32(reversed, keys[i]);
        }
        bitonic_merge_vectors_avx512<count>(keys);
    }
}

// The keys of a selection of up to 16 * vectors keys sorted in registers by a bitonic network, and the keys of the
// ranks asked for read off the sorted lanes.
template <Input input, std::size_t vectors, std::size_t rank_count>
__attribute__((target("avx512f"))) RankKeys<rank_count> select_sorted_avx512(const void* from, std::size_t size,
                                                                             const Ranks<rank_count>& ranks,
                                                                             std::uint32_t sign_mask) {
    static_assert(vectors >= 1 && vectors <= 4);
    const auto* keys_from = static_cast<const std::uint32_t*>(from);
    __m512i keys[vectors];
    for (std::size_t v = 0; v < vectors; ++v) {
        keys[v] = load_padded_keys_avx512<input>(keys_from + 16 * v, size > 16 * v ? size - 16 * v : 0, sign_mask);
    }
    if constexpr (vectors == 3) {
        // Sorted as four vectors whose last holds only the largest key, with every step on that one left out: the
        // first two sorted, the third sorted and reversed, and the merge's steps between vectors.
        bitonic_sort_vectors_avx512<2>(keys);
        const __m512i reversed = _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i third = _mm512_permutexvar_epi32(reversed, bitonic_sort_avx512(keys[2]));
        const __m512i middle = _mm512_min_epu32(keys[1], third);
        keys[2] = bitonic_merge_avx512(_mm512_max_epu32(keys[1], third));
        keys[1] = bitonic_merge_avx512(_mm512_max_epu32(keys[0], middle));
        keys[0] = bitonic_merge_avx512(_mm512_min_epu32(keys[0], middle));
    } else {
        bitonic_sort_vectors_avx512<vectors>(keys);
    }
    RankKeys<rank_count> answers{};
    for (std::size_t r = 0; r < rank_count; ++r) {
        answers[r] = lane_of(keys[ranks[r] / 16], ranks[r] % 16);
    }
    return answers;
}
#pragma GCC diagnostic pop

// The in-register selections of one vector width, by the number of vectors a selection fills.
struct Avx2Selection {
    static constexpr std::size_t LANES = 8;
    template <Input input, std::size_t vectors, std::size_t rank_count>
    static RankKeys<rank_count> select(const void* from, std::size_t size, const Ranks<rank_count>& ranks,
                                       std::uint32_t sign_mask) {
        return select_small_avx2<input, vectors, rank_count>(from, size, ranks, sign_mask);
    }
};

struct Avx512Selection {
    static constexpr std::size_t LANES = 16;
    template <Input input, std::size_t vectors, std::size_t rank_count>
    static RankKeys<rank_count> select(const void* from, std::size_t size, const Ranks<rank_count>& ranks,
                                       std::uint32_t sign_mask) {
        return select_sorted_avx512<input, vectors, rank_count>(from, size, ranks, sign_mask);
    }
};

template <typename Width, Input input, std::size_t rank_count, std::size_t... vector_counts>
RankKeys<rank_count> select_in_vectors(const void* from, std::size_t size, const Ranks<rank_count>& ranks,
                                       std::uint32_t sign_mask, std::index_sequence<vector_counts...> /*counts*/) {
    using Select = RankKeys<rank_count> (*)(const void*, std::size_t, const Ranks<rank_count>&, std::uint32_t);
    static constexpr Select by_vectors[] = {&Width::template select<input, vector_counts + 1, rank_count>...};
    return by_vectors[(size - 1) / Width::LANES](from, size, ranks, sign_mask);
}
#endif

template <Input input, std::size_t rank_count>
RankKeys<rank_count> select_small_ranks(const void* from, std::size_t size, const Ranks<rank_count>& ranks,
                                        std::uint32_t sign_mask) {
#if defined(__x86_64__)
    if (cpu_has_avx512()) {
        return select_in_vectors<Avx512Selection, input, rank_count>(
            from, size, ranks, sign_mask, std::make_index_sequence<SMALL_RUN / Avx512Selection::LANES>());
    }
    if (cpu_has_avx2()) {
        return select_in_vectors<Avx2Selection, input, rank_count>(
            from, size, ranks, sign_mask, std::make_index_sequence<SMALL_RUN / Avx2Selection::LANES>());
    }
#endif
    return select_small_scalar<input, rank_count>(from, size, ranks, sign_mask);
}

// The in-register selections of one rank among 1 to SMALL_RUN values, by size - 1, on the widest vectors this CPU
// has: a loop over many short runs looks its selection up once per run instead of choosing the path each time.
using SmallSelect = RankKeys<1> (*)(const void* from, std::size_t size, const Ranks<1>& ranks, std::uint32_t sign_mask);
using SmallSelections = std::array<SmallSelect, SMALL_RUN>;

#if defined(__x86_64__)
template <typename Width, std::size_t... vector_counts>
SmallSelections small_selections_of(std::index_sequence<vector_counts...> /*counts*/) {
    static constexpr SmallSelect by_vectors[] = {&Width::template select<Input::VALUES, vector_counts + 1, 1>...};
    SmallSelections by_size{};
    for (std::size_t size = 1; size <= SMALL_RUN; ++size) {
        by_size[size - 1] = by_vectors[(size - 1) / Width::LANES];
    }
    return by_size;
}
#endif

SmallSelections small_value_selections() {
#if defined(__x86_64__)
    if (cpu_has_avx512()) {
        return small_selections_of<Avx512Selection>(std::make_index_sequence<SMALL_RUN / Avx512Selection::LANES>());
    }
    if (cpu_has_avx2()) {
        return small_selections_of<Avx2Selection>(std::make_index_sequence<SMALL_RUN / Avx2Selection::LANES>());
    }
#endif
    SmallSelections by_size{};
    by_size.fill(&select_small_scalar<Input::VALUES, 1>);
    return by_size;
}

template <Input input>
std::uint32_t select_small(const void* from, std::size_t size, std::size_t k, std::uint32_t sign_mask = ALL_BITS) {
    return select_small_ranks<input, 1>(from, size, Ranks<1>{k}, sign_mask)[0];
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
#if defined(__x86_64__)
    if (cpu_has_avx512()) {
        return band_pass_avx512;
    }
    if (cpu_has_avx2()) {
        return band_pass_avx2;
    }
#endif
    return [](const float* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t lo, std::uint32_t hi,
              BandOutput& out) { band_pass_scalar(from, size, sign_mask, lo, hi, out); };
}

// From this many values on, a selection starts with a sampled band pass.
constexpr std::size_t SAMPLED_SELECTION = 256;
constexpr std::size_t BAND_SLACK = 16;

// A sampled selection draws SMALL_RUN keys spread evenly over the values. The answer's rank among them is
// within SAMPLE_MARGIN of its expected rank unless the sample is unlucky (about one run in a hundred of random
// values), so one pass that keeps only the keys between the sample's keys of those two ranks leaves about a third
// of the keys to select among.
constexpr std::size_t SAMPLE_MARGIN = 10;

// Rank k of the keys of the values, by one band pass and a selection in the band; nullopt-like false when the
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

// singleton_block_at where the CPU has AVX2; -1 (no block) elsewhere.
int singleton_block(const int* starts_ind_ptr, const int* ends_ind_ptr, int k) {
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        return singleton_block_at(starts_ind_ptr, ends_ind_ptr, k);
    }
#endif
    static_cast<void>(starts_ind_ptr);
    static_cast<void>(ends_ind_ptr);
    static_cast<void>(k);
    return -1;
}

void singleton_quantiles(const float* values, std::uint32_t sign_mask, float* scores_ptr) {
#if defined(__x86_64__)
    singleton_quantiles_avx2(values, sign_mask, scores_ptr);
#else
    static_cast<void>(values);
    static_cast<void>(sign_mask);
    static_cast<void>(scores_ptr);
#endif
}

}  // namespace

std::int64_t quantile_position(std::int64_t count, float q) {
    if (!(q > 0.0F)) {
        return 0;
    }
    if (q >= 1.0F) {
        return count - 1;
    }
    // q = mantissa * 2^(exponent - 150), read off its bits: an integer product and a shift, no library call.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &q, sizeof bits);
    auto exponent = static_cast<int>((bits >> 23) & 0xFFU);
    auto mantissa = static_cast<std::int64_t>(bits & 0x7FFFFFU);
    if (exponent != 0) {
        mantissa |= std::int64_t{1} << 23;
    } else {
        exponent = 1;  // subnormal
    }
    const int shift = 150 - exponent;  // at least 24, since q < 1
    if (shift >= 63) {
        return 0;
    }
    return (count * mantissa) >> shift;
}

float QuantileSelector::select(const float* data_ptr, const int* index_ptr, int start_ind, int end_ind, float q,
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

float QuantileSelector::select(const SplitValues& values, float q, bool absolute, std::size_t readable) {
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
                                   int start_ind, int end_ind, float q, bool absolute, float* scores_ptr) {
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
            const int first = k + SINGLETON_BLOCK <= end_ind ? singleton_block(starts_ind_ptr, ends_ind_ptr, k) : -1;
            if (first >= 0) {
                singleton_quantiles(data_ptr + first, sign_mask, scores_ptr + k);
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
