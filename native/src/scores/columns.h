#pragma once

#include <cstdint>
#include <stdexcept>

// Element types of the columns that the package reads in place.
enum class ElementType { FLOAT32, FLOAT64, INT32, INT64, UINT32, UINT64 };

// The source of every pair, read in place: integers of any of the four widths and signs.
struct SourceColumn {
    const void* data = nullptr;
    ElementType type = ElementType::INT32;
    // Nonzero marks a pair without a source; null when every pair has one.
    const std::uint8_t* missing = nullptr;
    // Pairs without a source form one group of their own, ahead of every other; otherwise they are dropped.
    bool missing_is_group = false;
};

inline bool holds_integers(const SourceColumn& sources) {
    return sources.type != ElementType::FLOAT32 && sources.type != ElementType::FLOAT64;
}

// Calls visit with the sources' data as the integers they hold.
template <typename Visit>
auto visit_sources(const SourceColumn& sources, const Visit& visit) {
    switch (sources.type) {
        case ElementType::INT32: return visit(static_cast<const std::int32_t*>(sources.data));
        case ElementType::INT64: return visit(static_cast<const std::int64_t*>(sources.data));
        case ElementType::UINT32: return visit(static_cast<const std::uint32_t*>(sources.data));
        case ElementType::UINT64: return visit(static_cast<const std::uint64_t*>(sources.data));
        default: throw std::invalid_argument("sources must be of an integer type");
    }
}

// The values of every pair, read in place: float32, or float64 rounded to float32 as each is read (as a cast to
// float32 rounds it).
struct ValueColumn {
    const void* data = nullptr;
    ElementType type = ElementType::FLOAT32;
    // Nonzero marks a missing value, which the column's scores skip; null when none is missing.
    const std::uint8_t* missing = nullptr;
    // A NaN value is missing too (pandas' rule); otherwise it is a value like any other.
    bool nan_is_missing = false;
};
