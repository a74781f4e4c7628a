#pragma once

#include <cstdint>
#include <type_traits>

#include "scores/columns.h"

// Maps every source dtype onto unsigned 64-bit keys in the same order.
template <typename Source>
inline std::uint64_t key_of(Source source) {
    if constexpr (std::is_same_v<Source, std::int32_t>) {
        return static_cast<std::uint32_t>(source) ^ 0x80000000U;
    } else if constexpr (std::is_same_v<Source, std::int64_t>) {
        return static_cast<std::uint64_t>(source) ^ (std::uint64_t{1} << 63);
    } else {
        return static_cast<std::uint64_t>(source);
    }
}

// The bits of the source whose key is key, as the source column holds them.
template <typename Source>
inline std::uint64_t source_bits(std::uint64_t key) {
    if constexpr (std::is_same_v<Source, std::int32_t>) {
        return static_cast<std::uint32_t>(key) ^ 0x80000000U;
    } else if constexpr (std::is_same_v<Source, std::int64_t>) {
        return key ^ (std::uint64_t{1} << 63);
    } else {
        return key;
    }
}

template <typename Source>
inline std::uint64_t source_bits_of(Source source) {
    return source_bits<Source>(key_of(source));
}

// Calls work(sources) with the column's sources as the integers they are.
template <typename Work>
void with_sources(const SourceColumn& column, const Work& work) {
    switch (column.type) {
        case ElementType::INT32: work(static_cast<const std::int32_t*>(column.data)); break;
        case ElementType::INT64: work(static_cast<const std::int64_t*>(column.data)); break;
        case ElementType::UINT32: work(static_cast<const std::uint32_t*>(column.data)); break;
        default: work(static_cast<const std::uint64_t*>(column.data)); break;
    }
}

// The bits of the source whose key is key, in the column's type.
inline std::uint64_t source_bits_of_key(const SourceColumn& column, std::uint64_t key) {
    switch (column.type) {
        case ElementType::INT32: return source_bits<std::int32_t>(key);
        case ElementType::INT64: return source_bits<std::int64_t>(key);
        default: return key;
    }
}
