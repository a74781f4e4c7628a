#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "utils/large_buffer.h"
#include "utils/worker_batches.h"

// Stable LSD radix sorting: the one sort behind row ranking, pair-list reordering and the grouping of pairs by
// source. Keys are unsigned integers narrowed to the bits their range needs; digits are as even as they can be,
// at most MAX_RADIX_BITS wide, so that a pass's buckets stay few enough for its scattered writes to stay in cache.

inline constexpr int MAX_RADIX_BITS = 11;
inline constexpr std::size_t MAX_RADIX_BUCKETS = std::size_t{1} << MAX_RADIX_BITS;
// Below this many items, 8-bit digits (more passes over 256 buckets) cost less than 11-bit ones, whose bucket
// counts alone outweigh a short list.
inline constexpr std::size_t WIDE_DIGIT_ITEMS = 4096;
inline constexpr int NARROW_RADIX_BITS = 8;
// Passes over many items ask this often whether their call has been told to stop.
inline constexpr std::size_t STOP_CHECK_ITEMS = std::size_t{1} << 16;

// The bits needed for keys in [0, key_range), at least 1.
inline int key_bits_of(std::uint64_t key_range) {
    int bits = 1;
    while (bits < 64 && (std::uint64_t{1} << bits) < key_range) {
        ++bits;
    }
    return bits;
}

// How keys of key_bits bits are cut into digits for a sort of size items.
struct RadixDigits {
    int passes = 1;
    int bits = 1;

    RadixDigits(int key_bits, std::size_t size) {
        const int widest = size < WIDE_DIGIT_ITEMS ? NARROW_RADIX_BITS : MAX_RADIX_BITS;
        passes = (key_bits + widest - 1) / widest;
        bits = (key_bits + passes - 1) / passes;
    }

    std::size_t buckets() const { return std::size_t{1} << bits; }
    std::size_t digit(std::uint64_t key, int pass) const {
        return static_cast<std::size_t>((key >> (pass * bits)) & (buckets() - 1));
    }
};

// Bucket counts of every pass, counted in one read of the keys, then turned into each bucket's first position.
// key_at(i) is the key of item i. Returns the passes in which every item falls in one bucket (passes to skip), bit
// p for pass p. starts keeps its capacity from one call to the next, so that sorting many small buckets allocates
// once.
template <typename KeyAt>
std::uint32_t radix_bucket_starts(const RadixDigits& digits, std::size_t size, const KeyAt& key_at,
                                  std::vector<std::uint32_t>& starts) {
    const std::size_t buckets = digits.buckets();
    starts.assign(static_cast<std::size_t>(digits.passes) * buckets, 0);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t key = key_at(i);
        for (int pass = 0; pass < digits.passes; ++pass) {
            ++starts[static_cast<std::size_t>(pass) * buckets + digits.digit(key, pass)];
        }
    }
    std::uint32_t trivial = 0;
    for (int pass = 0; pass < digits.passes; ++pass) {
        std::uint32_t* pass_starts = starts.data() + static_cast<std::size_t>(pass) * buckets;
        std::uint32_t next = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t count = pass_starts[b];
            trivial |= static_cast<std::uint32_t>(count == size) << pass;
            pass_starts[b] = next;
            next += count;
        }
    }
    return trivial;
}

// Sorts items[0, size) stably by key_of(item), a key below 2^key_bits, through spare (room for size items), on one
// thread. Returns whichever of the two buffers holds the sorted items.
template <typename Item, typename KeyOf>
Item* radix_sort(Item* items, Item* spare, std::size_t size, int key_bits, const KeyOf& key_of,
                 std::vector<std::uint32_t>& starts) {
    if (size < 2) {
        return items;
    }
    const RadixDigits digits(key_bits, size);
    const std::uint32_t trivial = radix_bucket_starts(
        digits, size, [&](std::size_t i) { return key_of(items[i]); }, starts);
    for (int pass = 0; pass < digits.passes; ++pass) {
        if (((trivial >> pass) & 1U) != 0) {
            continue;
        }
        std::uint32_t* pass_starts = starts.data() + static_cast<std::size_t>(pass) * digits.buckets();
        for (std::size_t i = 0; i < size; ++i) {
            spare[pass_starts[digits.digit(key_of(items[i]), pass)]++] = items[i];
        }
        std::swap(items, spare);
    }
    return items;
}

template <typename Item, typename KeyOf>
Item* radix_sort(Item* items, Item* spare, std::size_t size, int key_bits, const KeyOf& key_of) {
    std::vector<std::uint32_t> starts;
    return radix_sort(items, spare, size, key_bits, key_of, starts);
}

// The counts of a stable counting pass on worker threads, each thread counting one contiguous share of the items:
// where each share's items of each bucket start, and where each bucket starts (size after the last).
struct SharedBuckets {
    std::size_t shares = 1;
    std::size_t buckets = 1;
    std::vector<std::uint32_t> share_starts;  // shares * buckets: share s, bucket b at s * buckets + b
    std::vector<std::uint32_t> bucket_starts;

    std::size_t share_begin(std::size_t share, std::size_t size) const { return share * size / shares; }
    std::uint32_t* starts_of(std::size_t share) { return share_starts.data() + share * buckets; }

    // Runs body(share, i) for every item i of every share, one share a thread.
    template <typename Body>
    void each_item(std::size_t size, const Body& body) {
        run_worker_batches(static_cast<int>(shares), static_cast<int>(shares), [&](int share, int) {
            const auto index = static_cast<std::size_t>(share);
            const std::size_t end = share_begin(index + 1, size);
            for (std::size_t step = share_begin(index, size); step < end; step += STOP_CHECK_ITEMS) {
                if (stop_requested()) {
                    return;
                }
                const std::size_t step_end = std::min(end, step + STOP_CHECK_ITEMS);
                for (std::size_t i = step; i < step_end; ++i) {
                    body(index, i);
                }
            }
        });
    }
};

// Counts the items of each bucket (item i goes to bucket bucket_of(i) < buckets) in shares on up to threads
// threads, and turns the counts into the shares' starts: a bucket's items keep their order, the shares' one after
// another.
template <typename BucketOf>
SharedBuckets count_shared_buckets(std::size_t size, std::size_t buckets, int threads, const BucketOf& bucket_of) {
    SharedBuckets counted;
    counted.shares =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), 1, std::max<std::size_t>(size, 1));
    counted.buckets = buckets;
    counted.share_starts.assign(counted.shares * buckets, 0);
    counted.each_item(size, [&](std::size_t share, std::size_t i) { ++counted.starts_of(share)[bucket_of(i)]; });
    counted.bucket_starts.resize(buckets + 1);
    std::uint32_t next = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        counted.bucket_starts[b] = next;
        for (std::size_t share = 0; share < counted.shares; ++share) {
            std::uint32_t& start = counted.share_starts[share * buckets + b];
            const std::uint32_t count = start;
            start = next;
            next += count;
        }
    }
    counted.bucket_starts[buckets] = next;
    return counted;
}

// Thrown when the input was found to have changed between two reads of one call: another thread wrote it while
// the call ran without the interpreter lock.
class InputChanged : public std::runtime_error {
public:
    InputChanged() : std::runtime_error("the input changed while it was being read (another thread wrote it)") {}
};

// One stable counting pass on worker threads: item i (of size) goes to bucket bucket_of(i) < buckets, and
// place(i, position) puts it at its sorted position. Returns the first position of every bucket, and size after
// the last. bucket_of is asked twice per item, and the input it reads may change in between (another thread
// writing it), so every bucket is clamped and no position past the output is placed; once every share has
// placed its items, each share's cursor in each bucket must have reached the room it counted, which holds only
// when every position was placed exactly once. Otherwise the pass throws InputChanged, and what it placed is not
// to be read.
template <typename BucketOf, typename Place>
std::vector<std::uint32_t> parallel_counting_pass(std::size_t size, std::size_t buckets, int threads,
                                                  const BucketOf& bucket_of, const Place& place) {
    const auto clamped_bucket = [&](std::size_t i) { return std::min<std::size_t>(bucket_of(i), buckets - 1); };
    SharedBuckets counted = count_shared_buckets(size, buckets, threads, clamped_bucket);
    // Where each share's room in each bucket ends: the next share's start, or the next bucket's.
    std::vector<std::uint32_t> ends(counted.share_starts.size());
    for (std::size_t share = 0; share < counted.shares; ++share) {
        for (std::size_t b = 0; b < buckets; ++b) {
            ends[share * buckets + b] = share + 1 < counted.shares ? counted.share_starts[(share + 1) * buckets + b]
                                                                   : counted.bucket_starts[b + 1];
        }
    }
    counted.each_item(size, [&](std::size_t share, std::size_t i) {
        const auto position = static_cast<std::size_t>(counted.starts_of(share)[clamped_bucket(i)]++);
        if (position < size) {
            place(i, position);
        }
    });
    if (counted.share_starts != ends) {
        throw InputChanged();
    }
    return counted.bucket_starts;
}

// Sorts items[0, size) stably by key_of(item), a key below 2^key_bits, through spare (room for size items), one
// counting pass per digit on worker threads. Returns whichever of the two buffers holds the sorted items.
template <typename Item, typename KeyOf>
Item* parallel_radix_sort(Item* items, Item* spare, std::size_t size, int key_bits, const KeyOf& key_of, int threads) {
    if (size < 2) {
        return items;
    }
    const RadixDigits digits(key_bits, size);
    for (int pass = 0; pass < digits.passes; ++pass) {
        parallel_counting_pass(
            size, digits.buckets(), threads, [&](std::size_t i) { return digits.digit(key_of(items[i]), pass); },
            [&](std::size_t i, std::size_t position) { spare[position] = items[i]; });
        std::swap(items, spare);
    }
    return items;
}

// Sorts rows [0, size) stably by a key of key_bits bits into items: one counting pass on worker threads reads
// every row once (key_of_row(i), make_item(i)) and partitions the items on the key's top digit, the one pass whose
// scattered writes go to memory; then each partition, small enough to stay in cache, is sorted on the remaining bits
// (key_of(item)), the partitions shared among the threads. Returns the sorted items and calls
// after_sort(share, items, begin, end) on each thread for its share [begin, end) of them (which starts at a
// partition), once they are sorted;
// there are at most threads shares.
template <typename Item, typename KeyOfRow, typename MakeItem, typename KeyOf, typename AfterSort>
LargeVector<Item> partitioned_radix_sort(std::size_t size, int key_bits, const KeyOfRow& key_of_row,
                                         const MakeItem& make_item, const KeyOf& key_of, int threads,
                                         const AfterSort& after_sort) {
    // Uninitialised: the first pass writes every item, and the first touch of a page is the writing thread's.
    LargeVector<Item> items(size);
    Item* sorted = items.data();
    const int top_bits = std::min(key_bits, MAX_RADIX_BITS);
    const int low_bits = key_bits - top_bits;
    const auto bucket_of = [&](std::size_t i) { return static_cast<std::size_t>(key_of_row(i) >> low_bits); };
    // (Staging a cache line of each bucket and writing it whole measured no faster here than placing item by item.)
    const std::vector<std::uint32_t> bounds =
        parallel_counting_pass(size, std::size_t{1} << top_bits, threads, bucket_of,
                               [&](std::size_t i, std::size_t position) { sorted[position] = make_item(i); });
    threads = std::max(1, std::min(threads, static_cast<int>(size / WIDE_DIGIT_ITEMS) + 1));
    const std::vector<std::size_t> cuts = equal_shares(bounds, threads);
    const std::uint64_t low_mask = low_bits == 0 ? 0 : ~std::uint64_t{0} >> (64 - low_bits);
    run_worker_batches(threads, threads, [&](int share, int) {
        const auto first = cuts[static_cast<std::size_t>(share)];
        const auto last = cuts[static_cast<std::size_t>(share) + 1];
        std::vector<Item> spare;
        std::vector<std::uint32_t> starts;
        for (std::size_t b = first; b < last && low_bits > 0; ++b) {
            if (stop_requested()) {
                return;
            }
            Item* bucket = sorted + bounds[b];
            const std::size_t bucket_size = bounds[b + 1] - bounds[b];
            spare.resize(std::max(spare.size(), bucket_size));
            const Item* result = radix_sort(
                bucket, spare.data(), bucket_size, low_bits, [&](const Item& item) { return key_of(item) & low_mask; },
                starts);
            if (result != bucket) {
                std::copy_n(result, bucket_size, bucket);
            }
        }
        after_sort(share, static_cast<const Item*>(sorted), static_cast<std::size_t>(bounds[first]),
                   static_cast<std::size_t>(bounds[last]));
    });
    return items;
}
