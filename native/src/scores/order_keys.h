#pragma once

// Order keys: the unsigned integers whose order is the float order of selections (see order_key), one at a time or
// eight or sixteen at a time, and the two kinds of input a selection pass reads.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/float_keys.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The float of an order key; the key of every NaN gives a NaN.
inline float key_value(std::uint32_t key) {
    const std::uint32_t bits = (key & SIGN_BIT) != 0 ? key & MAGNITUDE_BITS : ~key;
    float value = 0.0F;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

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

#if defined(__x86_64__)
// order_key on the eight floats whose bits are loaded.
__attribute__((target("avx2"))) inline __m256i order_keys_avx2(__m256i loaded, __m256i sign_mask) {
    const __m256i bits = _mm256_and_si256(loaded, sign_mask);
    const __m256i flip =
        _mm256_or_si256(_mm256_srai_epi32(bits, 31), _mm256_set1_epi32(static_cast<std::int32_t>(SIGN_BIT)));
    const __m256i nan =
        _mm256_cmpgt_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(static_cast<std::int32_t>(MAGNITUDE_BITS))),
                           _mm256_set1_epi32(static_cast<std::int32_t>(INFINITY_BITS)));
    return _mm256_or_si256(_mm256_xor_si256(bits, flip), nan);
}

template <Input input>
__attribute__((target("avx2"))) inline __m256i load_keys_avx2(const void* from, std::size_t i, __m256i sign_mask) {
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
__attribute__((target("avx512f"))) inline __m512i order_keys_avx512(__m512i loaded, std::uint32_t sign_mask) {
    const __m512i bits = _mm512_and_si512(loaded, _mm512_set1_epi32(static_cast<std::int32_t>(sign_mask)));
    const __m512i flip =
        _mm512_or_si512(_mm512_srai_epi32(bits, 31), _mm512_set1_epi32(static_cast<std::int32_t>(SIGN_BIT)));
    const __mmask16 nan =
        _mm512_cmpgt_epu32_mask(_mm512_and_si512(bits, _mm512_set1_epi32(static_cast<std::int32_t>(MAGNITUDE_BITS))),
                                _mm512_set1_epi32(static_cast<std::int32_t>(INFINITY_BITS)));
    return _mm512_mask_mov_epi32(_mm512_xor_si512(bits, flip), nan, _mm512_set1_epi32(-1));
}

// The keys of the lanes in_run of sixteen values (or keys) at from, and 0 in the others, which are not read.
template <Input input>
__attribute__((target("avx512f"))) inline __m512i load_keys_avx512(const void* from, __mmask16 in_run,
                                                                   std::uint32_t sign_mask) {
    const __m512i loaded = _mm512_maskz_loadu_epi32(in_run, from);
    if constexpr (input == Input::VALUES) {
        return order_keys_avx512(loaded, sign_mask);
    } else {
        return loaded;
    }
}

#pragma GCC diagnostic pop
#endif
