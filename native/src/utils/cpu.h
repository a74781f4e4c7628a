#pragma once

#include <cstdint>

inline constexpr std::int64_t FLOATS_PER_CACHE_LINE = 16;

// Run-time choice of the vector paths. A build with SCORES_SCALAR_ONLY defined takes the scalar twin of every
// vector path, and one with SCORES_NO_AVX512 the AVX2 paths, so that the tests can check each path on a CPU that
// has wider ones.
inline bool cpu_has_avx2() {
#if defined(SCORES_SCALAR_ONLY) || !defined(__x86_64__)
    return false;
#else
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    return has_avx2;
#endif
}

inline bool cpu_has_avx512() {
#if defined(SCORES_SCALAR_ONLY) || defined(SCORES_NO_AVX512) || !defined(__x86_64__)
    return false;
#else
    static const bool has_avx512 = __builtin_cpu_supports("avx512f");
    return has_avx512;
#endif
}
