// Every allocation a call makes is made to fail in turn: the call either succeeds with its normal result or throws
// std::bad_alloc to its caller, with every thread joined (a worker still running would outlive the vectors it
// reads) and nothing leaked (checked by the sanitized build).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "keys/key_ranges.h"
#include "scores/grouped_scores.h"
#include "scores/pair_groups.h"
#include "utils/large_buffer.h"
#include "utils/radix_sort.h"
#include "utils/source_runs.h"
#include "utils/worker_batches.h"
#include "pairscores/scores/scores.h"
#include "pairscores/utils/utils.h"

namespace {

// The number of allocations made so far, and the one that is to fail (0: none); how many were of huge pages.
std::atomic<long> allocations{0};
// Atomic because worker threads read it while they allocate. Allocation numbers start at 1, so the
// value 0 matches none of them.
std::atomic<long> failing_allocation{0};
std::atomic<long> huge_page_allocations{0};

// The replaced operator new functions below all get their memory here, so one numbering covers
// plain, array, aligned and nothrow requests from every thread.
void* allocate(std::size_t size, std::size_t alignment = 0) {
    // fetch_add hands each number out once, even when several workers allocate at the same moment,
    // so at most one request per run matches failing_allocation.
    const long number = allocations.fetch_add(1) + 1;
    // 1 << 21 is 2 MiB. Requests without an explicit alignment arrive with 0 and are not counted
    // here.
    if (alignment >= (std::size_t{1} << 21)) {
        huge_page_allocations.fetch_add(1);
    }
    // The failure comes before any memory is obtained, so the throw itself leaves nothing to
    // release.
    if (number == failing_allocation.load()) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte. aligned_alloc gets a size rounded up to a multiple of the alignment: 5000000
    // bytes at 2097152 become 3 * 2097152 = 6291456.
    void* memory = alignment == 0 ? std::malloc(size == 0 ? 1 : size)
                                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (memory != nullptr) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

// std::stable_sort asks for its buffer without exceptions; a failure there means a slower sort, not an error.
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    // The function is noexcept, so an escaping bad_alloc would end the process; null is how this
    // form reports failure. The request still takes a number like the others.
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// The language calls this form only when a constructor throws after a nothrow new.
void operator delete(void* memory, const std::nothrow_t& /*tag*/) noexcept {
    std::free(memory);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
// free also releases memory from aligned_alloc, so the aligned and the unaligned forms of delete
// can share it.
void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
    std::free(memory);
}

// Replacement allocation functions must stand at global scope, which is why the unnamed namespace
// closes before them and opens again after. They apply to the test's own vectors too, so what runs
// inside a measured call matters.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
// The size is ignored, since free needs only the pointer. The sized forms are replaced along with
// the unsized ones so that each matches the malloc above.
void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

namespace {

// Freed large arrays are not kept, so that every call asks for its own and each of those can be made to fail.
const std::size_t no_kept_blocks = large_blocks::keep_at_most(0);

// Runs call with its n-th allocation failing, for n = 1, 2, ... until a run makes fewer than n allocations;
// check(failed) looks at what the call left behind. Returns how many allocations the call makes.
long fail_every_allocation(const std::function<void()>& call, const std::function<void(bool failed)>& check) {
    // A call that makes three allocations runs four times: n = 1, 2 and 3 each throw, then n = 4
    // is never reached, the call completes with made = 3, and 3 is returned.
    for (long n = 1;; ++n) {
        bool failed = false;
        // Restarting the count makes n relative to this run. It relies on no worker of the
        // previous run still allocating.
        allocations = 0;
        failing_allocation = n;
        try {
            call();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        // Disarmed before check, whose assertions and vector copies may allocate themselves. The
        // count is read before check for the same reason.
        failing_allocation = 0;
        const long made = allocations.load();
        check(failed);
        if (!failed) {
            // A call that swallows its failure, for instance one from the nothrow operator new,
            // returns normally with made >= n. That is reported here and ends the sweep, because a
            // later n would no longer tell where the call really ends.
            EXPECT_LT(made, n) << "an allocation failed without reaching the caller";
            return made;
        }
    }
}

std::vector<float> normal_values(std::size_t size, unsigned seed) {
    // A fixed seed makes the input the same in every run, so results can be compared exactly.
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0F, 1.0F);
    std::vector<float> values(size);
    for (float& value : values) {
        value = normal(generator);
    }
    return values;
}

TEST(AllocationFailures, RunWorkersAndKernels) {
    std::vector<float> data = normal_values(5000, 1);
    // The four groups hold 10, 90, 3900 and 1000 values, so short and long ranges are both scored.
    std::vector<int> starts = {0, 10, 100, 4000};
    std::vector<int> ends = {10, 100, 4000, 5000};
    std::vector<float> expected(4);
    // The reference is computed while no failure is armed; the measured runs use the same
    // arguments.
    _quantile(data.data(), starts.data(), ends.data(), 0, 4, expected.data(), QMEDIAN, false);
    std::vector<float> scores(4);
    const long made = fail_every_allocation(
        [&] { _quantile(data.data(), starts.data(), ends.data(), 0, 4, scores.data(), QMEDIAN, false); },
        [&](bool failed) {
            if (!failed) {
                EXPECT_EQ(scores, expected);
            }
        });
    // Guards against an empty sweep: with no allocation in the call, nothing would have been made
    // to fail.
    EXPECT_GT(made, 0);
    // The 100 positions belong to a condensed vector of 100 * 99 / 2 = 4950 pairs, which fits in
    // the 5000 values. Entry 3 pairs the source with itself and is UNDEFINED_INDEX.
    std::vector<int> positions = unary_vector(3, 100);
    const float median = quantile(data.data(), positions.data(), 0, 100, QMEDIAN, true);
    // The assertion sits inside the call because it applies only when the call returns; after a
    // throw there is no output to look at, so check is empty.
    fail_every_allocation([&] { EXPECT_EQ(quantile(data.data(), positions.data(), 0, 100, QMEDIAN, true), median); },
                          [](bool) {});
    fail_every_allocation([&] { EXPECT_EQ(unary_vector(3, 100), positions); }, [](bool) {});
}

TEST(AllocationFailures, PairRowWorkers) {
    const int n = 300;
    // 300 sources give 300 * 299 / 2 = 44850 pairs.
    std::vector<float> data = normal_values(static_cast<std::size_t>(n * (n - 1) / 2), 2);
    for (bool median : {false, true}) {
        // This vector and scores both start zeroed, so a cell that the call does not write
        // compares equal.
        std::vector<float> expected(n);
        const auto run = [&](float* scores) {
            if (median) {
                __quantile(data.data(), n, 20, 280, scores, QMEDIAN, false);
            } else {
                __mean(data.data(), n, 20, 280, scores, false);
            }
        };
        run(expected.data());
        std::vector<float> scores(n);
        EXPECT_GT(fail_every_allocation([&] { run(scores.data()); },
                                        [&](bool failed) {
                                            if (!failed) {
                                                EXPECT_EQ(scores, expected);
                                            }
                                        }),
                  0);
    }
}

TEST(AllocationFailures, GroupingAndWorkerBatchesOnSeveralThreads) {
    std::vector<int> source_indexes;
    for (int source = 0; source < 3000; ++source) {
        // Source s appears s % 7 + 1 times, so run lengths cycle through 1 to 7 and the array is
        // non-decreasing, as grouping needs. The total is 11994 positions, or 3998 per chunk;
        // source 1000 covers [3997, 4004), so its run crosses the first chunk border.
        source_indexes.insert(source_indexes.end(), static_cast<std::size_t>(source % 7 + 1), source);
    }
    const int size = static_cast<int>(source_indexes.size());
    const std::size_t expected = group_source_runs(source_indexes.data(), size, 3).run_count();
    // The sweep has to cover more than three allocations, that is, more than one for each of the
    // three chunks.
    EXPECT_GT(
        fail_every_allocation(
            [&] { EXPECT_EQ(group_source_runs(source_indexes.data(), size, 3).run_count(), expected); }, [](bool) {}),
        3);
}

// The package's grouping and scoring, on enough pairs for several threads (and, at the larger size, buffers of
// 4 MiB and more, which the huge-page allocator makes): each way of grouping, then the scores of every group.
class PackageGrouping : public testing::TestWithParam<int> {};

TEST_P(PackageGrouping, AndScoringOnSeveralThreads) {
    const int size = GetParam();
    std::mt19937_64 generator(5);
    std::vector<std::int64_t> counted(static_cast<std::size_t>(size));
    std::vector<std::int64_t> radix(static_cast<std::size_t>(size));
    std::vector<std::int64_t> sorted(static_cast<std::size_t>(size));
    std::vector<std::uint8_t> missing(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < counted.size(); ++i) {
        // The three key arrays differ in shape: up to 3000 distinct values in random order, values
        // below 2^20 in random order, and a non-decreasing array with runs of seven.
        counted[i] = static_cast<std::int64_t>(generator() % 3000);
        radix[i] = static_cast<std::int64_t>(generator() % (1U << 20));
        sorted[i] = static_cast<std::int64_t>(i / 7);
        // About one pair in fifty is marked missing. Bytes are used because the source column
        // takes a plain pointer to the flags.
        missing[i] = static_cast<std::uint8_t>(generator() % 50 == 0);
    }
    std::vector<double> values(static_cast<std::size_t>(size));
    for (double& value : values) {
        value = static_cast<double>(generator() % 1000) - 500.0;
    }
    ValueColumn column;
    // The column holds a pointer into values, so values must stay alive and unresized while run is
    // used.
    column.data = values.data();
    column.type = ElementType::FLOAT64;
    const Statistic statistics[] = {Statistic::mean(), Statistic::quantile(0.5)};
    // Values travel with the pairs only when no source is missing.
    const std::pair<bool, bool> ways[] = {{false, false}, {true, false}, {false, true}};
    // Past two threads' worth, only the radix passes with every source present and no value carried: their
    // items are what takes the huge pages.
    const bool huge = size > 140000;
    for (const std::vector<std::int64_t>* keys : {&counted, &radix, &sorted}) {
        for (const auto& way : ways) {
            // Of the nine combinations the large size keeps one. Keys and ways are compared by
            // address, which works because both loops iterate by reference.
            if (huge && (keys != &radix || &way != &ways[0])) {
                continue;
            }
            {
                const bool with_missing = way.first;
                const bool carried = way.second;
                SourceColumn sources;
                sources.data = keys->data();
                sources.type = ElementType::INT64;
                sources.missing = with_missing ? missing.data() : nullptr;
                sources.missing_is_group = with_missing;
                // Grouping and scoring are swept as one call, so a failure while scoring also has
                // to release the finished groups during unwinding.
                const auto run = [&] {
                    const PairGroups groups = group_pairs(sources, size, 2, carried ? &column : nullptr);
                    // The size is known only after grouping: two statistics for each group.
                    std::vector<float> scores(static_cast<std::size_t>(2 * groups.group_count()));
                    score_groups(groups, &column, 1, statistics, 2, scores.data(), nullptr, 2);
                    return scores;
                };
                // Reset just before the reference run, and read before the sweep, so the check
                // below sees the huge-page requests of one undisturbed run.
                huge_page_allocations = 0;
                const std::vector<float> expected = run();
                if (keys == &radix) {
                    EXPECT_EQ(huge_page_allocations > 0, huge) << "a buffer of 4 MiB or more, or none";
                }
                std::vector<float> scores;
                // The result is moved into scores, so the assignment adds no allocation to the
                // count, and a run that throws leaves scores empty.
                const long made = fail_every_allocation([&] { scores = run(); },
                                                        [&](bool failed) {
                                                            if (!failed) {
                                                                EXPECT_EQ(scores, expected);
                                                            }
                                                            scores.clear();
                                                        });
                EXPECT_GT(made, 3);
            }
        }
    }
}

// Two threads of grouping; then radix items of 4 MiB.
INSTANTIATE_TEST_SUITE_P(AllocationFailures, PackageGrouping, testing::Values(140000, 1 << 19));

TEST(AllocationFailures, KeyRangesAndTheParallelRadixSort) {
    const int size = 200000;
    std::mt19937_64 generator(6);
    std::vector<double> keys(static_cast<std::size_t>(size));
    std::vector<std::uint64_t> words(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = static_cast<double>(generator() % 100000);
        words[i] = generator();
    }
    // Three bounds cut the keys, which are whole numbers from 0 to 99999, into four ranges, hence
    // the bounds.size() + 1 counts.
    const std::vector<double> bounds = {100.0, 5000.0, 70000.0};
    std::vector<std::uint64_t> moved(words.size());
    RowColumns columns;
    columns.from = {words.data()};
    columns.to = {moved.data()};
    // The width is in bytes, the size of one std::uint64_t.
    columns.width = {8};
    std::vector<std::int64_t> counts(bounds.size() + 1);
    partition_by_ranges(keys.data(), size, bounds.data(), 3, columns, counts.data(), 3);
    // Copies are needed because the measured calls write into the same moved and counts; columns
    // keeps the address of moved, so that vector must not be reallocated.
    const std::vector<std::uint64_t> expected_moved = moved;
    const std::vector<std::int64_t> expected_counts = counts;
    EXPECT_GT(fail_every_allocation(
                  [&] { partition_by_ranges(keys.data(), size, bounds.data(), 3, columns, counts.data(), 3); },
                  [&](bool failed) {
                      if (!failed) {
                          EXPECT_EQ(moved, expected_moved);
                          EXPECT_EQ(counts, expected_counts);
                      }
                  }),
              2);
    std::vector<std::uint64_t> spare(words.size());
    std::vector<std::uint64_t> sorting = words;
    // Dropping 30 of 64 bits leaves a 34-bit key, the width passed to the sort below. Words that
    // differ only in the low 30 bits have equal keys and must keep their input order, which the
    // stable reference sort shows.
    const auto key_of = [](std::uint64_t word) { return word >> 30; };
    std::vector<std::uint64_t> reference = words;
    std::stable_sort(reference.begin(), reference.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return key_of(a) < key_of(b); });
    fail_every_allocation(
        [&] {
            // A run that threw may have left the array partly sorted, so each run starts from the
            // input again. The sizes match, so the copy reuses the storage and adds no allocation
            // to the sweep.
            sorting = words;
            // The sorted words are read through the returned pointer, not assumed to be in sorting
            // rather than in spare.
            const std::uint64_t* result =
                parallel_radix_sort(sorting.data(), spare.data(), words.size(), 34, key_of, 3);
            EXPECT_TRUE(std::equal(reference.begin(), reference.end(), result));
        },
        [](bool) {});
}

TEST(AllocationFailures, RankData) {
    const int rows = 40;
    const int columns = 300;
    // Widening rows first makes the product 40 * 300 = 12000 a std::size_t computation.
    std::vector<float> data = normal_values(static_cast<std::size_t>(rows) * columns, 3);
    std::vector<float> expected(data.size());
    rank_data(data.data(), expected.data(), columns, rows, nullptr, 0, 3);
    std::vector<float> ranks(data.size());
    // Ranks go to a separate array, so a failed run leaves the input intact for the next one. The
    // null sample pointer ranks all columns.
    fail_every_allocation([&] { rank_data(data.data(), ranks.data(), columns, rows, nullptr, 0, 3); },
                          [&](bool failed) {
                              if (!failed) {
                                  EXPECT_EQ(ranks, expected);
                              }
                          });
}

TEST(AllocationFailures, ReorderAndSwapChangeNothingWhenTheyThrow) {
    // The comparison path, and radix sorts of one and of three passes.
    for (const auto& [size, source_range] : {std::pair{100, 1 << 30}, std::pair{3000, 50}, std::pair{3000, 1 << 30}}) {
        std::mt19937 generator(static_cast<unsigned>(source_range));
        std::uniform_int_distribution<int> sources_of(0, source_range - 1);
        std::vector<int> sources(static_cast<std::size_t>(size));
        // Sized for the largest case. With 100 pairs the other 2900 entries stay 0 and lie beyond
        // the size given to reorder.
        std::vector<int> targets(3000);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            sources[i] = sources_of(generator);
            targets[i] = static_cast<int>(i);
        }
        const std::vector<float> values = normal_values(sources.size(), 4);
        std::vector<int> s;
        std::vector<int> t;
        std::vector<float> v;
        // Restores the unsorted input, once before the sweep and again after each check, so every
        // run has real sorting to do.
        const auto fresh = [&] {
            s = sources;
            t = targets;
            v = values;
        };
        fresh();
        // The count comes from s, since t can be longer.
        fail_every_allocation([&] { reorder(s.data(), t.data(), static_cast<int>(s.size()), v.data()); },
                              [&](bool failed) {
                                  if (failed) {
                                      // Holds only while reorder obtains every temporary before
                                      // its first write; an allocation moved after a write would
                                      // show up here.
                                      EXPECT_EQ(s, sources);
                                      EXPECT_EQ(t, targets);
                                      EXPECT_EQ(v, values);
                                  } else {
                                      EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
                                  }
                                  fresh();
                              });
    }
    // Swap gathers: cell i takes the old cell order[i], so {1, 2, 3} becomes {3, 1, 2}.
    std::vector<int> order = {2, 0, 1};
    std::vector<float> floats = {1, 2, 3};
    fail_every_allocation([&] { swap(floats.data(), order.data(), 3); },
                          [&](bool failed) {
                              // After a failure the old contents must still be there, not a partly
                              // gathered mix.
                              EXPECT_EQ(floats, failed ? (std::vector<float>{1, 2, 3}) : (std::vector<float>{3, 1, 2}));
                              floats = {1, 2, 3};
                          });
}

}  // namespace
