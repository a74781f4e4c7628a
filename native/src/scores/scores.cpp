#include "scores/scores.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The mean sums over this many double lanes: the t-th accepted value goes to lane t % MEAN_LANES, and the lanes
// are combined in one fixed order, so a result depends only on the values and their order. Independent lanes
// let the compiler vectorise the sum without reassociating it.
constexpr std::size_t MEAN_LANES = 8;

class AbsoluteSum {
public:
    AbsoluteSum() = default;
    // The state after count values whose lane sums are lanes[0], lanes[stride], ... lanes[7 * stride].
    AbsoluteSum(const double* lanes, std::size_t stride, std::int64_t count) : count_(count) {
        for (std::size_t lane = 0; lane < MEAN_LANES; ++lane) {
            lanes_[lane] = lanes[lane * stride];
        }
    }

    void add(float value) {
        lanes_[static_cast<std::size_t>(count_) % MEAN_LANES] += std::fabs(static_cast<double>(value));
        ++count_;
    }

    void add_range(const float* values, std::int64_t size) {
        std::int64_t i = 0;
        for (; i < size && static_cast<std::size_t>(count_) % MEAN_LANES != 0; ++i) {
            add(values[i]);
        }
        double lanes[MEAN_LANES];
        std::copy(lanes_, lanes_ + MEAN_LANES, lanes);
        constexpr auto lane_count = static_cast<std::int64_t>(MEAN_LANES);
        for (; i + lane_count <= size; i += lane_count) {
            for (std::size_t lane = 0; lane < MEAN_LANES; ++lane) {
                lanes[lane] += std::fabs(static_cast<double>(values[i + static_cast<std::int64_t>(lane)]));
            }
            count_ += lane_count;
        }
        std::copy(lanes, lanes + MEAN_LANES, lanes_);
        for (; i < size; ++i) {
            add(values[i]);
        }
    }

    float mean() const {
        if (count_ == 0) {
            return 0.0F;
        }
        const double total =
            ((lanes_[0] + lanes_[1]) + (lanes_[2] + lanes_[3])) + ((lanes_[4] + lanes_[5]) + (lanes_[6] + lanes_[7]));
        return static_cast<float>(total / static_cast<double>(count_));
    }

private:
    double lanes_[MEAN_LANES] = {};
    std::int64_t count_ = 0;
};

// floor(count * q) for q in [0, 1), computed exactly: q is a 24-bit integer mantissa times a power of two.
std::int64_t quantile_position(std::int64_t count, float q) {
    if (!(q > 0.0F)) {
        return 0;
    }
    if (q >= 1.0F) {
        return count - 1;
    }
    int exponent = 0;
    const float fraction = std::frexp(q, &exponent);  // q = fraction * 2^exponent, fraction in [0.5, 1)
    const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 24));
    const int shift = 24 - exponent;  // at least 24, since q < 1
    if (shift >= 63) {
        return 0;
    }
    return (count * mantissa) >> shift;
}

// The float of an order key; the key of every NaN gives a NaN.
inline float key_value(std::uint32_t key) {
    const std::uint32_t bits = (key & SIGN_BIT) != 0 ? key & MAGNITUDE_BITS : ~key;
    float value = 0.0F;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Below this many keys, std::nth_element (an insertion sort at that size) selects directly.
constexpr std::size_t SMALL_SELECTION = 16;
// From this size on, the pivot is the median of three medians of three.
constexpr std::size_t NINTHER_SELECTION = 256;

// A partition pass reads either keys or float values, which it turns into keys as it reads them (the first pass
// of a selection, so that no separate conversion pass is needed).
enum class Input { KEYS, VALUES };

template <Input input>
std::uint32_t key_at(const void* from, std::size_t i, std::uint32_t sign_mask) {
    if constexpr (input == Input::VALUES) {
        return order_key(static_cast<const float*>(from)[i], sign_mask);
    } else {
        return static_cast<const std::uint32_t*>(from)[i];
    }
}

// Where partition passes write: keys below the pivot go up from to[0], the others down from to[rest_begin - 1].
// Several passes may fill one output, so a selection can read its values from more than one place.
struct PartitionOutput {
    std::uint32_t* to;
    std::size_t below;
    std::size_t rest_begin;
};

// Splits from[start, size) into the keys below pivot and the others, written to out. Reading one buffer and
// writing another keeps every store off the loads' critical path. Branch-free: the cost does not depend on how
// predictable the comparisons are.
template <Input input>
void partition_scalar(const void* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t pivot,
                      PartitionOutput& out, std::size_t start = 0) {
    std::uint32_t* const to = out.to;
    std::size_t below = out.below;
    std::size_t rest_begin = out.rest_begin;
    for (std::size_t i = start; i < size; ++i) {
        const std::uint32_t key = key_at<input>(from, i, sign_mask);
        to[below] = key;
        to[rest_begin - 1] = key;
        const auto is_below = static_cast<std::size_t>(key < pivot);
        below += is_below;
        rest_begin -= 1 - is_below;
    }
    out.below = below;
    out.rest_begin = rest_begin;
}

#if defined(__x86_64__)
// For each mask of 8 comparison bits, the lane order that puts the set lanes first, in order, then the others.
struct LanePermutations {
    alignas(32) std::int32_t lanes[256][8];
};

constexpr LanePermutations make_lane_permutations() {
    LanePermutations permutations{};
    for (int mask = 0; mask < 256; ++mask) {
        int next = 0;
        for (int set = 1; set >= 0; --set) {
            for (int lane = 0; lane < 8; ++lane) {
                if (((mask >> lane) & 1) == set) {
                    permutations.lanes[mask][next++] = lane;
                }
            }
        }
    }
    return permutations;
}

constexpr LanePermutations LANE_PERMUTATIONS = make_lane_permutations();

// order_key on eight lanes.
template <Input input>
__attribute__((target("avx2"))) __m256i load_keys_avx2(const void* from, std::size_t i, __m256i sign_mask) {
    const __m256i loaded =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const std::uint32_t*>(from) + i));
    if constexpr (input == Input::VALUES) {
        const __m256i bits = _mm256_and_si256(loaded, sign_mask);
        const __m256i flip =
            _mm256_or_si256(_mm256_srai_epi32(bits, 31), _mm256_set1_epi32(static_cast<std::int32_t>(SIGN_BIT)));
        const __m256i nan =
            _mm256_cmpgt_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(static_cast<std::int32_t>(MAGNITUDE_BITS))),
                               _mm256_set1_epi32(static_cast<std::int32_t>(INFINITY_BITS)));
        return _mm256_or_si256(_mm256_xor_si256(bits, flip), nan);
    } else {
        return loaded;
    }
}

// partition_scalar eight keys at a time. Both stores of a step write whole vectors into the unclaimed middle of
// the output, which holds at least what is left to read, so the vector loop stops while that spans two vectors
// and the rest goes through the scalar loop.
template <Input input>
__attribute__((target("avx2"))) void partition_avx2(const void* from, std::size_t size, std::uint32_t sign_mask,
                                                    std::uint32_t pivot, PartitionOutput& out) {
    const __m256i signs = _mm256_set1_epi32(static_cast<std::int32_t>(sign_mask));
    const __m256i bias = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
    const __m256i biased_pivot = _mm256_xor_si256(_mm256_set1_epi32(static_cast<std::int32_t>(pivot)), bias);
    std::uint32_t* const to = out.to;
    std::size_t below = out.below;
    std::size_t rest_begin = out.rest_begin;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 8) {
        const __m256i keys = load_keys_avx2<input>(from, i, signs);
        const __m256i is_below = _mm256_cmpgt_epi32(biased_pivot, _mm256_xor_si256(keys, bias));
        const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(is_below)));
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(LANE_PERMUTATIONS.lanes[mask]));
        const __m256i packed = _mm256_permutevar8x32_epi32(keys, order);
        const auto below_count = static_cast<std::size_t>(__builtin_popcount(mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + below), packed);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + rest_begin - 8), packed);
        below += below_count;
        rest_begin -= 8 - below_count;
    }
    out.below = below;
    out.rest_begin = rest_begin;
    partition_scalar<input>(from, size, sign_mask, pivot, out, i);
}
#endif

using Partition = void (*)(const void* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t pivot,
                           PartitionOutput& out);

// The widest partition pass this CPU runs.
template <Input input>
Partition best_partition() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        return partition_avx2<input>;
    }
#endif
    return [](const void* from, std::size_t size, std::uint32_t sign_mask, std::uint32_t pivot, PartitionOutput& out) {
        partition_scalar<input>(from, size, sign_mask, pivot, out);
    };
}

std::uint32_t median_of_three(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

template <Input input>
std::uint32_t choose_pivot(const void* from, std::size_t size, std::uint32_t sign_mask) {
    const auto at = [from, sign_mask](std::size_t i) { return key_at<input>(from, i, sign_mask); };
    if (size < NINTHER_SELECTION) {
        return median_of_three(at(0), at(size / 2), at(size - 1));
    }
    const std::size_t step = size / 8;
    return median_of_three(median_of_three(at(0), at(step), at(2 * step)),
                           median_of_three(at(3 * step), at(4 * step), at(5 * step)),
                           median_of_three(at(6 * step), at(7 * step), at(size - 1)));
}

std::size_t bit_width(std::size_t value) {
    std::size_t width = 0;
    for (; value != 0; value >>= 1) {
        ++width;
    }
    return width;
}

// One partition pass of keys[0, size) into to; returns the number below pivot.
std::size_t partition_keys(Partition partition, const std::uint32_t* keys, std::size_t size, std::uint32_t pivot,
                           std::uint32_t* to) {
    PartitionOutput out{to, 0, size};
    partition(keys, size, ALL_BITS, pivot, out);
    return out.below;
}

// Rank k of keys[0, size), using spare (as large) as the other half of each partition pass: a quickselect that
// hands over to std::nth_element (introselect, O(size log size) at worst) when the pivots keep splitting badly.
std::uint32_t select_rank(std::uint32_t* keys, std::uint32_t* spare, std::size_t size, std::size_t k) {
    static const Partition partition = best_partition<Input::KEYS>();
    std::size_t rounds_left = 2 * bit_width(size) + 4;
    while (size > SMALL_SELECTION && rounds_left-- > 0) {
        const std::uint32_t pivot = choose_pivot<Input::KEYS>(keys, size, ALL_BITS);
        std::size_t below = partition_keys(partition, keys, size, pivot, spare);
        if (below == 0) {
            // The pivot is the smallest key: split off all its copies, which also ends runs of equal keys.
            below = partition_keys(partition, keys, size, pivot + 1, spare);
            if (k < below) {
                return pivot;
            }
        }
        std::uint32_t* const previous = keys;
        if (k < below) {
            keys = spare;
            size = below;
        } else {
            keys = spare + below;
            size -= below;
            k -= below;
        }
        spare = previous;
    }
    std::nth_element(keys, keys + k, keys + size);
    return keys[k];
}

// Asks for the start of the next stretch of values while the current one is selected: a selection reads its
// values once from memory and then works in cache, so the hardware prefetcher alone leaves that first read
// stalled.
constexpr std::int64_t PREFETCH_FLOATS = 8192;
constexpr std::int64_t FLOATS_PER_CACHE_LINE = 16;

void prefetch_values(const float* values, std::int64_t count) {
    const std::int64_t end = std::min(count, PREFETCH_FLOATS);
    for (std::int64_t i = 0; i < end; i += FLOATS_PER_CACHE_LINE) {
        __builtin_prefetch(values + i);
    }
}

void prefetch_run(const float* data_ptr, int start_ind, int end_ind) {
    if (start_ind >= 0) {
        prefetch_values(data_ptr + start_ind, static_cast<std::int64_t>(end_ind) - start_ind);
    }
}

// The values of a selection, in up to two stretches: their order does not matter to a rank.
struct SplitValues {
    const float* first;
    std::size_t first_size;
    const float* second;
    std::size_t second_size;

    std::size_t size() const { return first_size + second_size; }
};

// Rank k of the keys of the values (at least one), with keys and spare (as many each) as working room. The first
// pass turns the values into keys while it partitions them.
std::uint32_t select_rank_of_values(const SplitValues& values, std::size_t k, std::uint32_t sign_mask,
                                    std::uint32_t* keys, std::uint32_t* spare) {
    static const Partition partition = best_partition<Input::VALUES>();
    const std::size_t size = values.size();
    const bool first_larger = values.first_size >= values.second_size;
    const std::uint32_t pivot = first_larger
                                    ? choose_pivot<Input::VALUES>(values.first, values.first_size, sign_mask)
                                    : choose_pivot<Input::VALUES>(values.second, values.second_size, sign_mask);
    PartitionOutput out{keys, 0, size};
    partition(values.first, values.first_size, sign_mask, pivot, out);
    partition(values.second, values.second_size, sign_mask, pivot, out);
    const std::size_t below = out.below;
    if (below == 0 || k < below) {
        return select_rank(keys, spare, below == 0 ? size : below, k);
    }
    return select_rank(keys + below, spare, size - below, k - below);
}

// Quantile selection with key buffers that grow to the largest selection and are reused across calls.
class QuantileSelector {
public:
    float select(const float* data_ptr, const int* index_ptr, int start_ind, int end_ind, float q, bool absolute) {
        if (start_ind >= end_ind) {
            return 0.0F;
        }
        if (index_ptr == nullptr) {
            const int begin = std::max(start_ind, 0);
            if (begin >= end_ind) {
                return 0.0F;
            }
            return select(SplitValues{data_ptr + begin, static_cast<std::size_t>(end_ind - begin), nullptr, 0}, q,
                          absolute);
        }
        const std::uint32_t sign_mask = absolute ? MAGNITUDE_BITS : ALL_BITS;
        std::uint32_t* keys = reserve(static_cast<std::size_t>(static_cast<std::int64_t>(end_ind) - start_ind));
        std::size_t size = 0;
        for (int i = start_ind; i < end_ind; ++i) {
            const int position = index_ptr[i];
            if (position >= 0) {
                keys[size++] = order_key(data_ptr[position], sign_mask);
            }
        }
        if (size == 0) {
            return 0.0F;
        }
        if (std::isnan(q)) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        return key_value(select_rank(keys, keys + capacity_, size, position_of(size, q)));
    }

    float select(const SplitValues& values, float q, bool absolute) {
        const std::size_t size = values.size();
        if (size == 0) {
            return 0.0F;
        }
        if (std::isnan(q)) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        const std::uint32_t sign_mask = absolute ? MAGNITUDE_BITS : ALL_BITS;
        if (size == 1) {
            return key_value(order_key(values.first_size == 1 ? values.first[0] : values.second[0], sign_mask));
        }
        std::uint32_t* keys = reserve(size);
        return key_value(select_rank_of_values(values, position_of(size, q), sign_mask, keys, keys + capacity_));
    }

private:
    static std::size_t position_of(std::size_t size, float q) {
        return static_cast<std::size_t>(quantile_position(static_cast<std::int64_t>(size), q));
    }

    // Room for size keys and as many spare ones.
    std::uint32_t* reserve(std::size_t size) {
        if (size > capacity_) {
            keys_.reset();
            keys_.reset(new std::uint32_t[2 * size]);
            capacity_ = size;
        }
        return keys_.get();
    }

    std::unique_ptr<std::uint32_t[]> keys_;
    std::size_t capacity_ = 0;
};

// A source's partners before it, r < s, are the column s of the rows r; its later partners are its own row,
// already contiguous. The columns are gathered this many bytes at a time (at most MAX_TILE_SOURCES sources): a
// tile of consecutive sources finds its values in every earlier row as one contiguous stretch, so a pass over
// those rows fills the whole tile instead of taking one cache miss per value.
constexpr std::int64_t TILE_BYTES = std::int64_t{4} << 20;
constexpr std::int64_t MAX_TILE_SOURCES = 32;
constexpr std::int64_t ROW_BLOCK = 32;

// Start of row i of the condensed pair vector of n sources.
inline std::int64_t row_start(std::int64_t i, std::int64_t n) {
    return i * (2 * n - 1 - i) / 2;
}

// Fills columns[(s - first) * stride + r] with the value of pair (r, s), for the sources s in [first, last) and
// their partners r < s; stride is at least last - 1.
void gather_source_columns(const float* data_ptr, std::int64_t n, std::int64_t first, std::int64_t last, float* columns,
                           std::int64_t stride) {
    // Partners before the tile: pair (r, s) is at row_start(r) + s - r - 1, so every earlier row r holds the
    // tile's values as one stretch, starting at the tile's first source. Rows are taken ROW_BLOCK at a time so
    // that every column is written a cache line at a time.
    const auto stretch_of = [data_ptr, n, first](std::int64_t r) {
        return data_ptr + row_start(r, n) + (first - r - 1);
    };
    const float* stretches[ROW_BLOCK];
    for (std::int64_t block = 0; block < first; block += ROW_BLOCK) {
        const std::int64_t block_end = std::min(block + ROW_BLOCK, first);
        for (std::int64_t r = block; r < block_end; ++r) {
            stretches[r - block] = stretch_of(r);
        }
        // The next block's stretches lie rows apart, beyond what the hardware prefetcher predicts.
        for (std::int64_t r = block_end; r < std::min(block_end + ROW_BLOCK, first); ++r) {
            const float* stretch = stretch_of(r);
            for (std::int64_t s = 0; s < last - first; s += FLOATS_PER_CACHE_LINE) {
                __builtin_prefetch(stretch + s);
            }
            __builtin_prefetch(stretch + (last - first - 1));
        }
        const std::int64_t block_rows = block_end - block;
        for (std::int64_t s = 0; s < last - first; ++s) {
            float* out = columns + s * stride + block;
            for (std::int64_t j = 0; j < block_rows; ++j) {
                out[j] = stretches[j][s];
            }
        }
    }
    // Partners inside the tile.
    for (std::int64_t r = first; r < last; ++r) {
        const float* row = data_ptr + row_start(r, n);
        for (std::int64_t s = r + 1; s < last; ++s) {
            columns[(s - first) * stride + r] = row[s - r - 1];
        }
    }
}

// Scores the sources [start_ind, end_ind) tile by tile; score_source(column, s, row, n - 1 - s) gives the score
// of source s from its earlier partners' values (column) and its later ones' (row).
template <typename ScoreSource>
void score_pair_rows(const float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr,
                     ScoreSource score_source) {
    if (start_ind >= end_ind) {
        return;
    }
    const std::int64_t n = sources_size;
    const std::int64_t row_size = n - 1;
    const std::int64_t tile_sources = std::clamp<std::int64_t>(
        TILE_BYTES / static_cast<std::int64_t>(sizeof(float)) / std::max<std::int64_t>(row_size, 1), 1,
        MAX_TILE_SOURCES);
    std::vector<float> columns(
        static_cast<std::size_t>(std::min<std::int64_t>(tile_sources, end_ind - start_ind) * row_size));
    for (std::int64_t first = start_ind; first < end_ind; first += tile_sources) {
        const std::int64_t last = std::min<std::int64_t>(first + tile_sources, end_ind);
        const std::int64_t stride = last - 1;
        gather_source_columns(data_ptr, n, first, last, columns.data(), stride);
        for (std::int64_t s = first; s < last; ++s) {
            if (s + 1 < n) {
                prefetch_values(data_ptr + row_start(s + 1, n), n - 2 - s);
            }
            scores_ptr[s] =
                score_source(columns.data() + (s - first) * stride, s, data_ptr + row_start(s, n), n - 1 - s);
        }
    }
}

// One pass over the rows in order: row r adds its values to the lane r % MEAN_LANES of every later source of
// the batch (its partner r comes at position r in their partner order), and once row r is reached, source r
// has all its earlier partners and takes its own row in order. So every lane sums its values in the order
// the list form does, whatever the batch, and each value is read once per batch while the lane sums (one
// double per source and lane) stay in cache.
__attribute__((target_clones("avx2", "default"))) void mean_pair_rows(const float* data_ptr, int sources_size,
                                                                      int start_ind, int end_ind, float* scores_ptr) {
    const std::int64_t n = sources_size;
    const std::int64_t first = start_ind;
    const auto width = static_cast<std::size_t>(end_ind - start_ind);
    std::vector<double> lanes(MEAN_LANES * width, 0.0);
    for (std::int64_t r = 0; r < end_ind; ++r) {
        const float* row = data_ptr + row_start(r, n);  // row[j - r - 1] is the value of pair (r, j), j > r
        const std::int64_t column_begin = std::max(r + 1, first);
        double* lane = lanes.data() + (static_cast<std::size_t>(r) % MEAN_LANES) * width;
        const float* values = row + (column_begin - r - 1);
        const auto count = static_cast<std::size_t>(end_ind - column_begin);
        double* sums = lane + (column_begin - first);
        for (std::size_t k = 0; k < count; ++k) {
            sums[k] += std::fabs(static_cast<double>(values[k]));
        }
        if (r >= first) {
            AbsoluteSum sum(lanes.data() + (r - first), width, r);
            sum.add_range(row, n - 1 - r);
            scores_ptr[r] = sum.mean();
        }
    }
}

}  // namespace

float mean(float* data_ptr, int* index_ptr, int start_ind, int end_ind, bool /*absolute*/) {
    if (start_ind >= end_ind) {
        return 0.0F;
    }
    AbsoluteSum sum;
    if (index_ptr == nullptr) {
        const int begin = std::max(start_ind, 0);
        if (begin < end_ind) {
            sum.add_range(data_ptr + begin, end_ind - begin);
        }
    } else {
        for (int i = start_ind; i < end_ind; ++i) {
            if (index_ptr[i] >= 0) {
                sum.add(data_ptr[index_ptr[i]]);
            }
        }
    }
    return sum.mean();
}

float quantile(float* data_ptr, int* index_ptr, int start_ind, int end_ind, float q, bool absolute) {
    QuantileSelector selector;
    return selector.select(data_ptr, index_ptr, start_ind, end_ind, q, absolute);
}

int _mean(float* data_ptr, int* starts_ind_ptr, int* ends_ind_ptr, int start_ind, int end_ind, float* scores_ptr,
          bool absolute) {
    for (int k = start_ind; k < end_ind; ++k) {
        scores_ptr[k] = mean(data_ptr, nullptr, starts_ind_ptr[k], ends_ind_ptr[k], absolute);
    }
    return 0;
}

int _quantile(float* data_ptr, int* starts_ind_ptr, int* ends_ind_ptr, int start_ind, int end_ind, float* scores_ptr,
              float q, bool absolute) {
    QuantileSelector selector;
    for (int k = start_ind; k < end_ind; ++k) {
        if (k + 1 < end_ind) {
            prefetch_run(data_ptr, starts_ind_ptr[k + 1], ends_ind_ptr[k + 1]);
        }
        scores_ptr[k] = selector.select(data_ptr, nullptr, starts_ind_ptr[k], ends_ind_ptr[k], q, absolute);
    }
    return 0;
}

int __mean(float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr, bool /*absolute*/) {
    mean_pair_rows(data_ptr, sources_size, start_ind, end_ind, scores_ptr);
    return 0;
}

int __quantile(float* data_ptr, int sources_size, int start_ind, int end_ind, float* scores_ptr, float q,
               bool absolute) {
    QuantileSelector selector;
    score_pair_rows(data_ptr, sources_size, start_ind, end_ind, scores_ptr,
                    [&selector, q, absolute](const float* column, std::int64_t column_size, const float* row,
                                             std::int64_t row_size) {
                        const SplitValues values{column, static_cast<std::size_t>(column_size), row,
                                                 static_cast<std::size_t>(row_size)};
                        return selector.select(values, q, absolute);
                    });
    return 0;
}
