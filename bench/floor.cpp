// The floor of a call: one streaming read of its input bytes on a given number of threads, with independent
// AVX2 accumulators so that neither the adds nor the loop limit the read. Built by the benchmarks, not shipped.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

__attribute__((target("avx2"))) std::uint64_t read_bytes(const char* begin, std::int64_t size) {
    __m256i a = _mm256_setzero_si256();
    __m256i b = a;
    __m256i c = a;
    __m256i d = a;
    std::int64_t i = 0;
    for (; i + 128 <= size; i += 128) {
        a = _mm256_add_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + i)));
        b = _mm256_add_epi32(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + i + 32)));
        c = _mm256_add_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + i + 64)));
        d = _mm256_add_epi32(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + i + 96)));
    }
    std::uint64_t tail = 0;
    for (; i < size; ++i) {
        tail += static_cast<unsigned char>(begin[i]);
    }
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d));
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    for (std::uint32_t lane : lanes) {
        tail += lane;
    }
    return tail;
}

}  // namespace

extern "C" {

// Best wall time, in seconds, of `repeats` reads of the arrays (each cut into `threads` equal slices, one thread
// per slice, all arrays read by every thread in turn).
double stream_read_seconds(const char* const* arrays, const std::int64_t* sizes, int count, int threads, int repeats) {
    double best = 1e30;
    volatile std::uint64_t sink = 0;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::uint64_t sum = 0;
                for (int k = 0; k < count; ++k) {
                    const std::int64_t slice = sizes[k] / threads / 128 * 128;
                    const std::int64_t begin = slice * t;
                    const std::int64_t end = t == threads - 1 ? sizes[k] : begin + slice;
                    sum += read_bytes(arrays[k] + begin, end - begin);
                }
                sums[static_cast<std::size_t>(t)] = sum;
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        best = std::min(best, seconds);
        for (std::uint64_t sum : sums) {
            sink = sink + sum;
        }
    }
    return best;
}

// Best wall time of `repeats` single-threaded copies of each array into its destination (pages already touched):
// one streaming read and write of the same bytes.
double stream_copy_seconds(const char* const* from, char* const* to, const std::int64_t* sizes, int count,
                           int repeats) {
    double best = 1e30;
    for (int k = 0; k < count; ++k) {
        std::memset(to[k], 0, static_cast<std::size_t>(sizes[k]));
    }
    for (int repeat = 0; repeat < repeats; ++repeat) {
        const auto started = std::chrono::steady_clock::now();
        for (int k = 0; k < count; ++k) {
            std::memcpy(to[k], from[k], static_cast<std::size_t>(sizes[k]));
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return best;
}

// Best wall time of `repeats` rankings-to-be: for each row, the items (float order key << 32 | column) of its
// columns sorted by a plain LSD radix sort of three 11-bit passes, rows shared out among `threads` threads.
double radix_rows_seconds(const float* data, int rows, int columns, int threads, int repeats) {
    double best = 1e30;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([=] {
                std::vector<std::uint64_t> items(static_cast<std::size_t>(columns));
                std::vector<std::uint64_t> spare(items.size());
                std::vector<std::uint32_t> counts(2048);
                for (int row = rows * t / threads; row < rows * (t + 1) / threads; ++row) {
                    const float* values = data + static_cast<std::int64_t>(row) * columns;
                    for (int c = 0; c < columns; ++c) {
                        std::uint32_t bits = 0;
                        std::memcpy(&bits, values + c, sizeof bits);
                        const std::uint32_t key = (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
                        items[static_cast<std::size_t>(c)] = (std::uint64_t{key} << 32) | static_cast<std::uint32_t>(c);
                    }
                    for (int shift = 32; shift < 64; shift += 11) {
                        std::fill(counts.begin(), counts.end(), 0U);
                        for (std::uint64_t item : items) {
                            ++counts[(item >> shift) & 2047U];
                        }
                        std::uint32_t next = 0;
                        for (std::uint32_t& bucket : counts) {
                            const std::uint32_t bucket_count = bucket;
                            bucket = next;
                            next += bucket_count;
                        }
                        for (std::uint64_t item : items) {
                            spare[counts[(item >> shift) & 2047U]++] = item;
                        }
                        items.swap(spare);
                    }
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return best;
}
}
