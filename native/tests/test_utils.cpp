#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/large_buffer.h"
#include "utils/source_runs.h"
#include "utils/worker_batches.h"
#include "pairscores/utils/utils.h"

namespace {

using Borders = std::vector<std::pair<int, int>>;

Borders batches_of(int item_count, int process_num) {
    Borders borders;
    std::mutex lock;
    // The callback runs on several threads at once, so the shared list needs the lock. The threads
    // finish in no fixed order, hence the sort before returning.
    run_worker_batches(item_count, process_num, [&](int left_border, int right_border) {
        const std::lock_guard<std::mutex> guard(lock);
        borders.emplace_back(left_border, right_border);
    });
    std::sort(borders.begin(), borders.end());
    return borders;
}

TEST(RunWorkerBatches, CutsContiguousBatchesWithTheRemainderLast) {
    // Each batch has 10 / 4 = 2 items and the last one also takes the 2 left over, giving [6, 10).
    EXPECT_EQ(batches_of(10, 4), (Borders{{0, 2}, {2, 4}, {4, 6}, {6, 10}}));
    EXPECT_EQ(batches_of(10, 3), (Borders{{0, 3}, {3, 6}, {6, 10}}));
    // With fewer items than threads the batch size is 3 / 5 = 0. The first four batches are empty,
    // but the work is still called for them, and the last takes everything.
    EXPECT_EQ(batches_of(3, 5), (Borders{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 3}}));
    EXPECT_EQ(batches_of(7, 1), (Borders{{0, 7}}));
}

TEST(RunWorkerBatches, StartsNothingBelowOneThread) {
    EXPECT_TRUE(batches_of(10, 0).empty());
    EXPECT_TRUE(batches_of(10, -2).empty());
}

TEST(RunWorkerBatches, RethrowsTheFirstWorkerFailureAfterEveryBatchRan) {
    std::atomic<int> finished{0};
    const auto work = [&](int left_border, int) {
        // Ten items in five batches start at 0, 2, 4, 6 and 8. Two of them fail, in either order
        // of time, and the one that comes first by position must win.
        if (left_border == 2 || left_border == 4) {
            ++finished;
            if (left_border == 2) {
                throw std::bad_alloc();
            }
            throw std::logic_error("second");
        }
        ++finished;
    };
    EXPECT_THROW(run_worker_batches(10, 5, work), std::bad_alloc);
    // Each batch counts itself before it throws, so 5 shows that a failure stops none of the
    // others.
    EXPECT_EQ(finished.load(), 5);
    // A single batch runs on the calling thread; its failure reaches the caller the same way.
    EXPECT_THROW(run_worker_batches(10, 1, [](int, int) { throw std::bad_alloc(); }), std::bad_alloc);
}

TEST(RunWorkerBatches, JoinsStartedThreadsWhenAThreadCannotStart) {
    std::atomic<int> finished{0};
    int started = 0;
    const ThreadStart fail_third = [&started](std::function<void()> task) {
        // The third start fails as it would when the system is out of threads. The two threads
        // already running must be joined first: destroying a joinable std::thread ends the
        // program.
        if (++started == 3) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(task));
    };
    EXPECT_THROW(run_worker_batches(
                     10, 5, [&](int, int) { ++finished; }, fail_third),
                 std::system_error);
    // Only the two batches whose threads had started ran; the rest are dropped, not run on the
    // calling thread.
    EXPECT_EQ(finished.load(), 2);
}

// Input and expected runs, where run k covers positions starts[k] up to but not including ends[k].
// A decrease position of -1 means that the input never decreases; otherwise the expected runs are
// left empty.
struct GroupingCase {
    const char* name;
    std::vector<int> source_indexes;
    std::vector<int> sources;
    std::vector<int> starts;
    std::vector<int> ends;
    std::ptrdiff_t decrease_position;
};

// The runs of every chunk, one after another.
struct FlatRuns {
    std::vector<int> sources;
    std::vector<int> starts;
    std::vector<int> ends;
    std::ptrdiff_t decrease_position;
};

// Groups the input and joins the runs of all chunks into plain vectors. A run that crosses a chunk
// border must appear once, with its full extent, for the joined lists to match.
FlatRuns group_flat(const std::vector<int>& source_indexes, int chunk_count = 1) {
    SourceRuns<int> runs =
        group_source_runs(source_indexes.data(), static_cast<int>(source_indexes.size()), chunk_count);
    FlatRuns flat{{}, {}, {}, runs.decrease_position};
    // Chunks are absent exactly when there is nothing to group or the input decreases, so a caller
    // can't mistake partial runs for a result.
    EXPECT_EQ(runs.chunks.empty(), runs.decrease_position >= 0 || source_indexes.empty());
    for (const ChunkRuns<int>& chunk : runs.chunks) {
        // The chunk's size says how many entries are filled, and its buffers may have room for
        // more.
        flat.sources.insert(flat.sources.end(), chunk.sources.data(), chunk.sources.data() + chunk.size);
        flat.starts.insert(flat.starts.end(), chunk.starts(), chunk.starts() + chunk.size);
        flat.ends.insert(flat.ends.end(), chunk.ends(), chunk.ends() + chunk.size);
    }
    EXPECT_EQ(runs.run_count(), flat.sources.size());
    return flat;
}

class GroupingTable : public testing::TestWithParam<GroupingCase> {};

TEST_P(GroupingTable, FindsRunsOrTheFirstDecreaseWhateverTheChunks) {
    const GroupingCase& c = GetParam();
    // Up to one chunk per position, so chunks start inside runs, at run starts, and hold no run start at all.
    for (int chunk_count = 1; chunk_count <= std::max<int>(1, static_cast<int>(c.source_indexes.size()));
         ++chunk_count) {
        SCOPED_TRACE(chunk_count);
        const FlatRuns runs = group_flat(c.source_indexes, chunk_count);
        EXPECT_EQ(runs.decrease_position, c.decrease_position);
        // After a decrease there are no runs to compare; group_flat has already checked that no
        // chunks came back.
        if (c.decrease_position < 0) {
            EXPECT_EQ(runs.sources, c.sources);
            EXPECT_EQ(runs.starts, c.starts);
            EXPECT_EQ(runs.ends, c.ends);
        }
    }
}

// In the worked example 3, 3, 5, 5, 5, 9 the runs are [0, 2), [2, 5) and [5, 6). A decrease is
// reported at the smaller element, not the one before it: 1, 2, 2, 1, 3 gives 3. GoogleTest builds
// test names from the name field, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupingTable,
    testing::Values(GroupingCase{"worked_example", {3, 3, 5, 5, 5, 9}, {3, 5, 9}, {0, 2, 5}, {2, 5, 6}, -1},
                    GroupingCase{"empty", {}, {}, {}, {}, -1},
                    GroupingCase{"negative_sources", {-1, -1, 0}, {-1, 0}, {0, 2}, {2, 3}, -1},
                    GroupingCase{"one_long_run", std::vector<int>(37, 4), {4}, {0}, {37}, -1},
                    GroupingCase{"decrease_after_run", {1, 2, 2, 1, 3}, {}, {}, {}, 3},
                    GroupingCase{"decrease_inside_block", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -5, 0}, {}, {}, {}, 10},
                    GroupingCase{"decrease_at_last_position", {2, 2, 2, 2, 2, 2, 2, 2, 2, 1}, {}, {}, {}, 9},
                    GroupingCase{"every_position_its_own_run",
                                 {-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
                                 {-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
                                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                                 -1},
                    GroupingCase{"changes_in_every_lane",
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18},
                                 {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                                 -1}),
    [](const testing::TestParamInfo<GroupingCase>& case_info) { return std::string(case_info.param.name); });

TEST(GroupSourceRuns, FindsEveryRunBoundaryAcrossVectorBlocks) {
    std::vector<int> source_indexes;
    std::vector<int> expected_ends;
    for (int source = 0; source < 40; ++source) {
        // Run lengths go from 1 to 19 and start over, so boundaries drift through many alignments.
        // The sources rise by 3 from -50, so neighbouring runs always differ.
        source_indexes.insert(source_indexes.end(), static_cast<std::size_t>(source % 19 + 1), source * 3 - 50);
        expected_ends.push_back(static_cast<int>(source_indexes.size()));
    }
    const FlatRuns runs = group_flat(source_indexes);
    EXPECT_EQ(runs.ends, expected_ends);
    EXPECT_EQ(runs.decrease_position, -1);
}

// More runs than a chunk's first room: a chunk whose spread probes see the runs starts with room for a run per
// position, and one whose probes all fall inside runs grows its buffers in the middle of the scan.
TEST(GroupSourceRuns, FindsMillionsOfRunsWhereverTheChunksProbe) {
    const int size = 9 << 20;
    std::vector<int> source_indexes(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        source_indexes[static_cast<std::size_t>(i)] = i;
    }
    // No change at the positions a single chunk probes: each repeats its predecessor's source.
    std::vector<int> expected_starts;
    for (int p = 0; p < 64; ++p) {
        const auto probe = static_cast<std::size_t>((2 * std::int64_t{p} + 1) * size / 128);
        // Taking over the predecessor's value merges two runs but keeps the input ascending, since
        // the next element is larger still. The 64 changes leave 9437184 - 64 = 9437120 runs.
        source_indexes[probe] = source_indexes[probe - 1];
    }
    for (int i = 0; i < size; ++i) {
        if (i == 0 || source_indexes[static_cast<std::size_t>(i)] != source_indexes[static_cast<std::size_t>(i) - 1]) {
            expected_starts.push_back(i);
        }
    }
    for (int chunk_count : {1, 2}) {
        SCOPED_TRACE(chunk_count);
        const FlatRuns runs = group_flat(source_indexes, chunk_count);
        EXPECT_EQ(runs.decrease_position, -1);
        EXPECT_EQ(runs.starts, expected_starts);
        ASSERT_EQ(runs.ends.size(), expected_starts.size());
        EXPECT_EQ(runs.ends.back(), size);
    }
}

TEST(GroupSourceRuns, ChunkedScanAgreesWithOneChunkIncludingRunsAcrossChunkBorders) {
    std::vector<int> source_indexes;
    for (int source = 0; static_cast<int>(source_indexes.size()) < (5 << 20); ++source) {
        // Run lengths vary from 1 to at most 50000, for example 1, 7920 and 15839 for the first
        // three sources, so chunk borders tend to fall inside long runs.
        source_indexes.insert(source_indexes.end(), static_cast<std::size_t>((source * 7919) % 50000 + 1), source);
    }
    const int size = static_cast<int>(source_indexes.size());
    const FlatRuns single = group_flat(source_indexes, 1);
    for (int chunk_count : {2, 3, 7}) {
        const FlatRuns chunked = group_flat(source_indexes, chunk_count);
        EXPECT_EQ(chunked.starts, single.starts);
        EXPECT_EQ(chunked.ends, single.ends);
        EXPECT_EQ(chunked.sources, single.sources);
    }
    // The first decrease is found whichever chunk holds it, and before a later one.
    source_indexes[static_cast<std::size_t>(size - 10)] = -1;
    // This decrease lies before the one planted at size - 10. With three chunks it falls in the
    // middle chunk and the other in the last, so the chunk results have to be compared by
    // position.
    source_indexes[static_cast<std::size_t>(size / 2) + 3] = -1;
    EXPECT_EQ(group_source_runs(source_indexes.data(), size, 3).decrease_position, size / 2 + 3);
    EXPECT_EQ(group_source_runs(source_indexes.data(), size, 1).decrease_position, size / 2 + 3);
}

// Every source type the package groups: runs whose values straddle the type's sign bit (where a signed compare of
// unsigned sources would see a decrease), of lengths that put changes at every lane of a vector block, with one
// long run that whole groups of blocks skip.
template <typename Source>
class WideSourceRuns : public testing::Test {};

using SourceTypes = testing::Types<std::int32_t, std::int64_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(WideSourceRuns, SourceTypes);

TYPED_TEST(WideSourceRuns, FindsTheRunsOfEveryTypeAndItsFirstDecrease) {
    using Source = TypeParam;
    // The value where the sign bit flips: 0 for signed types, and 2^31 or 2^63 for unsigned ones.
    const Source middle = std::is_signed_v<Source> ? Source{0} : Source{1} << (8 * sizeof(Source) - 1);
    std::vector<Source> sources;
    std::vector<int> starts;
    std::vector<Source> run_sources;
    // Values start 300 below the middle and rise by 1, 2 and 3 in turn, 6 for every three runs, so
    // run 150 starts exactly at the middle.
    Source value = middle - Source{300};
    for (int run = 0; run < 600; ++run) {
        starts.push_back(static_cast<int>(sources.size()));
        run_sources.push_back(value);
        const int length = run == 301 ? 1000 : run % 13 + 1;
        sources.insert(sources.end(), static_cast<std::size_t>(length), value);
        value = static_cast<Source>(value + Source{1} + static_cast<Source>(run % 3));
    }
    const int size = static_cast<int>(sources.size());
    for (int chunk_count : {1, 2, 3}) {
        SCOPED_TRACE(chunk_count);
        const SourceRuns<Source> runs = group_source_runs(sources.data(), size, chunk_count);
        ASSERT_EQ(runs.decrease_position, -1);
        std::vector<int> found_starts;
        std::vector<Source> found_sources;
        int last_end = 0;
        for (const ChunkRuns<Source>& chunk : runs.chunks) {
            found_starts.insert(found_starts.end(), chunk.starts(), chunk.starts() + chunk.size);
            found_sources.insert(found_sources.end(), chunk.sources.data(), chunk.sources.data() + chunk.size);
            // A chunk that lies wholly inside a run started earlier has no runs of its own, and
            // indexing size - 1 would then go out of bounds.
            if (chunk.size > 0) {
                last_end = chunk.ends()[chunk.size - 1];
            }
        }
        EXPECT_EQ(found_starts, starts);
        EXPECT_EQ(found_sources, run_sources);
        EXPECT_EQ(last_end, size);
    }
    // A step down across the sign bit, then a later one: the first is found.
    sources[static_cast<std::size_t>(size / 2)] = middle - Source{1};
    // The type's minimum near the end adds a second decrease, which must not be reported even when
    // another chunk finds it.
    sources[static_cast<std::size_t>(size - 5)] = std::numeric_limits<Source>::min();
    for (int chunk_count : {1, 3}) {
        const SourceRuns<Source> runs = group_source_runs(sources.data(), size, chunk_count);
        const auto expected = static_cast<std::ptrdiff_t>(
            std::is_sorted(sources.begin(), sources.begin() + size / 2 + 1) ? size / 2 + 1 : size / 2);
        EXPECT_EQ(runs.decrease_position, expected);
        EXPECT_TRUE(runs.chunks.empty());
    }
}

// A large array freed is kept for the next one of its size, which writes over it. Past the limit the oldest are
// freed; a request that none fits frees them all, so that what is kept never outgrows what was once in use.
TEST(LargeBlocks, FreedArraysAreTakenAgainBySameSizedOnesWithinTheLimit) {
    constexpr std::size_t block = large_blocks::LEAST_BLOCK_BYTES * 4;
    EXPECT_EQ(large_blocks::block_bytes(1), large_blocks::LEAST_BLOCK_BYTES);
    EXPECT_EQ(large_blocks::block_bytes(block / 4 * 3), block);
    EXPECT_EQ(large_blocks::block_bytes(block + 1), 2 * block);
    // Past 1 GiB, whole huge pages: no address space is reserved that the array does not use.
    EXPECT_EQ(large_blocks::block_bytes((std::size_t{1} << 30) + 1), (std::size_t{1} << 30) + large_blocks::HUGE_PAGE);
    const std::size_t former = large_blocks::keep_at_most(0);
    large_blocks::keep_at_most(2 * block);
    const std::uint32_t* first_data = nullptr;
    {
        LargeVector<std::uint32_t> first(block / sizeof(std::uint32_t), 0xdeadbeefU);
        first_data = first.data();
    }
    LargeVector<std::uint32_t> again(block / sizeof(std::uint32_t) / 4 * 3, 7U);
    EXPECT_EQ(again.data(), first_data);
    EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](std::uint32_t value) { return value == 7U; }));
    LargeVector<std::uint32_t>().swap(again);
    EXPECT_EQ(large_blocks::take(block), first_data) << "a freed array is kept under the size it was rounded to";
    large_blocks::give_back(const_cast<std::uint32_t*>(first_data), block);

    const auto fresh = [] { return ::operator new (block, std::align_val_t{large_blocks::HUGE_PAGE}); };
    void* second = fresh();
    void* third = fresh();
    large_blocks::give_back(second, block);
    large_blocks::give_back(third, block);  // past the limit: the first is freed
    EXPECT_EQ(large_blocks::take(block), third);
    EXPECT_EQ(large_blocks::take(block), second);
    EXPECT_EQ(large_blocks::take(block), nullptr);

    large_blocks::give_back(second, block);
    large_blocks::give_back(third, block);
    EXPECT_EQ(large_blocks::take(2 * block), nullptr) << "no kept block is that large: all are freed";
    EXPECT_EQ(large_blocks::take(block), nullptr);

    // A smaller array takes the smallest larger block, which comes back under its own size.
    large_blocks::keep_at_most(8 * block);
    void* larger = ::operator new (2 * block, std::align_val_t{large_blocks::HUGE_PAGE});
    void* largest = ::operator new (4 * block, std::align_val_t{large_blocks::HUGE_PAGE});
    large_blocks::give_back(largest, 4 * block);
    large_blocks::give_back(larger, 2 * block);
    EXPECT_EQ(large_blocks::take(block), larger);
    large_blocks::give_back(larger, block);
    EXPECT_EQ(large_blocks::take(block), larger);
    EXPECT_EQ(large_blocks::take(block), largest);
    large_blocks::give_back(larger, block);
    large_blocks::give_back(largest, block);
    EXPECT_EQ(large_blocks::take(4 * block), largest);
    EXPECT_EQ(large_blocks::take(2 * block), larger);
    large_blocks::give_back(larger, 2 * block);
    large_blocks::give_back(largest, 4 * block);
    large_blocks::keep_at_most(2 * block);

    void* kept = fresh();
    large_blocks::give_back(kept, block);
    large_blocks::keep_at_most(0);
    EXPECT_EQ(large_blocks::take(block), nullptr);
    large_blocks::keep_at_most(former);
}

// The pages of a lent block past what its array writes would otherwise stay resident while a new block is taken
// beside it: memory in use and kept would outgrow what was once in use.
TEST(LargeBlocks, ALentBlocksUnwrittenPagesGoBackWhenANewBlockIsTaken) {
    constexpr std::size_t block = large_blocks::LEAST_BLOCK_BYTES;
    const std::size_t former = large_blocks::keep_at_most(0);
    large_blocks::keep_at_most(8 * block);
    auto* larger = static_cast<char*>(::operator new (4 * block, std::align_val_t{large_blocks::HUGE_PAGE}));
    std::fill(larger, larger + 4 * block, 'x');
    const auto resident_tail_pages = [larger] {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident(3 * block / page);
        EXPECT_EQ(mincore(larger + block, 3 * block, resident.data()), 0);
        return std::count_if(resident.begin(), resident.end(), [](unsigned char in) { return (in & 1) != 0; });
    };
    large_blocks::give_back(larger, 4 * block);
    ASSERT_EQ(large_blocks::take(block), larger);
    EXPECT_GT(resident_tail_pages(), 0) << "marked free, the pages stay until the kernel runs short";
    EXPECT_EQ(large_blocks::take(8 * block), nullptr);
    EXPECT_EQ(resident_tail_pages(), 0);
    large_blocks::give_back(larger, block);
    EXPECT_EQ(large_blocks::take(4 * block), larger) << "given back whole, under its own size";
    ::operator delete (larger, std::align_val_t{large_blocks::HUGE_PAGE});
    large_blocks::keep_at_most(former);
}

// A child forked while another thread frees and takes large arrays can take its own: it never waits for a lock
// that a thread it does not have held.
TEST(LargeBlocks, AForkedChildTakesLargeArraysWhateverItsParentsThreadsHeld) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Their own allocators hold locks of their own across a fork, which the child may wait for.
    GTEST_SKIP() << "the sanitizers' allocators do not follow a child forked from several threads";
#else
    constexpr std::size_t elements = large_blocks::LEAST_BLOCK_BYTES / sizeof(std::uint32_t);
    std::atomic<bool> done{false};
    // The lock is held longest while kept blocks are freed.
    const std::size_t limit = large_blocks::keep_at_most(0);
    std::thread churn([&] {
        while (!done.load()) {
            large_blocks::keep_at_most(limit);
            {
                LargeVector<std::uint32_t> block(elements);
                block[0] = 1;
            }
            large_blocks::keep_at_most(0);
        }
    });
    int stuck = 0;
    for (int fork_number = 0; fork_number < 200; ++fork_number) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);  // a child waiting for the lock forever is killed
            LargeVector<std::uint32_t> block(elements);
            block[0] = 2;
            _exit(block[0] == 2 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        stuck += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        if (stuck > 0) {
            break;
        }
    }
    done = true;
    churn.join();
    large_blocks::keep_at_most(limit);
    EXPECT_EQ(stuck, 0);
#endif
}

}  // namespace
