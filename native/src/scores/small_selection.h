#pragma once

// Selections among at most SMALL_RUN keys, made in registers where the CPU has vectors wide enough.

#include <array>
#include <cstddef>
#include <cstdint>

#include "scores/order_keys.h"

// Selections up to this many values are made in registers, by counting for each value how many are smaller.
inline constexpr std::size_t SMALL_RUN = 64;

// Ranks in [0, size) of one small selection, and the keys of those ranks.
template <std::size_t rank_count>
using Ranks = std::array<std::size_t, rank_count>;
template <std::size_t rank_count>
using RankKeys = std::array<std::uint32_t, rank_count>;

// The keys of the given ranks (each below size) among the keys at from[0, size), 1 <= size <= SMALL_RUN: values
// turned into keys (sign_mask applied first), or keys.
template <Input input, std::size_t rank_count>
RankKeys<rank_count> select_small_ranks(const void* from, std::size_t size, const Ranks<rank_count>& ranks,
                                        std::uint32_t sign_mask);

extern template RankKeys<1> select_small_ranks<Input::KEYS, 1>(const void*, std::size_t, const Ranks<1>&,
                                                               std::uint32_t);
extern template RankKeys<1> select_small_ranks<Input::VALUES, 1>(const void*, std::size_t, const Ranks<1>&,
                                                                 std::uint32_t);
extern template RankKeys<2> select_small_ranks<Input::KEYS, 2>(const void*, std::size_t, const Ranks<2>&,
                                                               std::uint32_t);

template <Input input>
std::uint32_t select_small(const void* from, std::size_t size, std::size_t k, std::uint32_t sign_mask = ALL_BITS) {
    return select_small_ranks<input, 1>(from, size, Ranks<1>{k}, sign_mask)[0];
}

// The in-register selections of one rank among 1 to SMALL_RUN values, by size - 1, on the widest vectors this CPU
// has: a loop over many short runs looks its selection up once per run instead of choosing the path each time.
using SmallSelect = RankKeys<1> (*)(const void* from, std::size_t size, const Ranks<1>& ranks, std::uint32_t sign_mask);
using SmallSelections = std::array<SmallSelect, SMALL_RUN>;

SmallSelections small_value_selections();
