#pragma once

// Run-time choice of the vector paths. A build with SCORES_SCALAR_ONLY defined takes the scalar twin of every
// vector path, so that the tests can check each against the other.
inline bool cpu_has_avx2() {
#if defined(SCORES_SCALAR_ONLY) || !defined(__x86_64__)
    return false;
#else
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    return has_avx2;
#endif
}
