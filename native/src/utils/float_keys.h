#pragma once

#include <cstdint>
#include <cstring>

inline constexpr std::uint32_t SIGN_BIT = 0x80000000U;
inline constexpr std::uint32_t ALL_BITS = 0xFFFFFFFFU;
inline constexpr std::uint32_t MAGNITUDE_BITS = 0x7FFFFFFFU;
inline constexpr std::uint32_t INFINITY_BITS = 0x7F800000U;
inline constexpr std::uint32_t QUIET_NAN_BIT = 0x00400000U;
// The sign bit of a 64-bit word: flipped, it maps signed integers onto unsigned words of the same order.
inline constexpr std::uint64_t WORD_SIGN_BIT = std::uint64_t{1} << 63;

// A signed integer as the unsigned word of the same order, and back.
inline constexpr std::uint64_t signed_order_word(std::int64_t value) {
    return static_cast<std::uint64_t>(value) ^ WORD_SIGN_BIT;
}

inline constexpr std::int64_t signed_of_word(std::uint64_t word) {
    return static_cast<std::int64_t>(word ^ WORD_SIGN_BIT);
}

// Maps a float to an unsigned key whose integer order is the float order with -0 before +0 and every NaN after
// +inf, so sorting and selection work on integers with a strict weak order. sign_mask clears the sign bit when
// absolute values are wanted. Written with arithmetic rather than conditionals so that the compiler neither
// branches nor stops vectorising.
inline std::uint32_t order_key(float value, std::uint32_t sign_mask = ALL_BITS) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits &= sign_mask;
    const std::uint32_t flip = (0U - (bits >> 31)) | SIGN_BIT;
    const std::uint32_t nan = 0U - static_cast<std::uint32_t>((bits & MAGNITUDE_BITS) > INFINITY_BITS);
    return (bits ^ flip) | nan;
}
