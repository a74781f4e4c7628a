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

// The instruction sets a kernel family may have variants for, narrowest first.
enum class InstructionSet { SCALAR, AVX2, AVX512 };

// The widest instruction set this CPU runs and this build allows, found once.
inline InstructionSet widest_instruction_set() {
    static const InstructionSet widest = cpu_has_avx512() ? InstructionSet::AVX512
                                         : cpu_has_avx2() ? InstructionSet::AVX2
                                                          : InstructionSet::SCALAR;
    return widest;
}

// The one place a kernel family chooses its variant: the widest this CPU runs among those the family has (a null
// variant is one it lacks), else its scalar twin. Each family keeps the result in a static, so it chooses once.
template <typename Kernel>
Kernel widest_kernel(Kernel scalar, Kernel avx2, Kernel avx512 = nullptr) {
    const InstructionSet widest = widest_instruction_set();
    if (widest == InstructionSet::AVX512 && avx512 != nullptr) {
        return avx512;
    }
    if (widest != InstructionSet::SCALAR && avx2 != nullptr) {
        return avx2;
    }
    return scalar;
}
