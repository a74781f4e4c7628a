#include "scores/small_selection.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "utils/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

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
        keys[v] = load_keys_avx512<input>(static_cast<const std::uint32_t*>(from) + 16 * v, in_run[v], sign_mask);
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
    return _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), in_run, load_keys_avx512<input>(from, in_run, sign_mask));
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

// select_in_vectors for every size up to SMALL_RUN, as one kernel of the family's signature.
template <typename Width, Input input, std::size_t rank_count>
RankKeys<rank_count> select_small_vectors(const void* from, std::size_t size, const Ranks<rank_count>& ranks,
                                          std::uint32_t sign_mask) {
    return select_in_vectors<Width, input, rank_count>(from, size, ranks, sign_mask,
                                                       std::make_index_sequence<SMALL_RUN / Width::LANES>());
}
#endif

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

}  // namespace

template <Input input, std::size_t rank_count>
RankKeys<rank_count> select_small_ranks(const void* from, std::size_t size, const Ranks<rank_count>& ranks,
                                        std::uint32_t sign_mask) {
    using Select = RankKeys<rank_count> (*)(const void*, std::size_t, const Ranks<rank_count>&, std::uint32_t);
#if defined(__x86_64__)
    static const Select select = widest_kernel<Select>(select_small_scalar<input, rank_count>,
                                                       select_small_vectors<Avx2Selection, input, rank_count>,
                                                       select_small_vectors<Avx512Selection, input, rank_count>);
#else
    static const Select select = select_small_scalar<input, rank_count>;
#endif
    return select(from, size, ranks, sign_mask);
}

template RankKeys<1> select_small_ranks<Input::KEYS, 1>(const void*, std::size_t, const Ranks<1>&, std::uint32_t);
template RankKeys<1> select_small_ranks<Input::VALUES, 1>(const void*, std::size_t, const Ranks<1>&, std::uint32_t);
template RankKeys<2> select_small_ranks<Input::KEYS, 2>(const void*, std::size_t, const Ranks<2>&, std::uint32_t);

SmallSelections small_value_selections() {
#if defined(__x86_64__)
    switch (widest_instruction_set()) {
        case InstructionSet::AVX512:
            return small_selections_of<Avx512Selection>(std::make_index_sequence<SMALL_RUN / Avx512Selection::LANES>());
        case InstructionSet::AVX2:
            return small_selections_of<Avx2Selection>(std::make_index_sequence<SMALL_RUN / Avx2Selection::LANES>());
        case InstructionSet::SCALAR: break;
    }
#endif
    SmallSelections by_size{};
    by_size.fill(&select_small_scalar<Input::VALUES, 1>);
    return by_size;
}
