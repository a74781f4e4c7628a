#include "scores/grouped_scores.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "scores/absolute_sum.h"
#include "scores/pair_rows.h"
#include "scores/selection.h"
#include "scores/statistic_scores.h"
#include "utils/worker_batches.h"

namespace {

// Values that need no gathering are scored in batches of about this many, so that a stop is seen between them.
constexpr int IN_PLACE_BATCH = 1 << 20;
// Values that are gathered (reordered, rounded from float64, or with missing ones left out) go through a buffer of
// about this many per thread, small enough to stay in cache for every statistic that reads it.
constexpr int GATHER_BATCH = 1 << 15;
// The rows of the values to gather are known this many positions ahead, and asked for that far ahead.
constexpr int GATHER_PREFETCH_DISTANCE = 32;

// counts[k] = ends[k] - starts[k] for k in [first, last).
void count_runs(const int* starts, const int* ends, int first, int last, std::int64_t* counts) {
    for (int k = first; k < last; ++k) {
        counts[k] = ends[k] - starts[k];
    }
}

// Copies the count values at data to out, rounded to float32, leaving NaN out when nan_is_missing; returns the
// values written. Every value is converted and NaN is counted first, in loops the compiler turns into vector
// instructions; only when some value is NaN are the rest moved down over it.
template <typename Value, bool nan_is_missing>
int copy_rounded(const Value* __restrict data, int count, float* __restrict out) {
    for (int i = 0; i < count; ++i) {
        out[i] = static_cast<float>(data[i]);
    }
    if constexpr (!nan_is_missing) {
        return count;
    }
    int nan_count = 0;
    for (int i = 0; i < count; ++i) {
        nan_count += static_cast<int>(out[i] != out[i]);
    }
    if (nan_count == 0) {
        return count;
    }
    int written = 0;
    for (int i = 0; i < count; ++i) {
        if (!std::isnan(out[i])) {
            out[written++] = out[i];
        }
    }
    return written;
}

// Gathers the values of groups [first, last) into out, each group's values that are not missing in the list's
// order, rounded to float32; writes each group's bounds in out to starts and ends. Returns the values written.
template <typename Value, bool ordered, bool masked, bool nan_is_missing>
int gather(const Value* data, const PairGroups& groups, const std::uint8_t* missing, int first, int last, float* out,
           int* starts, int* ends) {
    const int* bounds = groups.bounds.data();
    const int* order = groups.order.data();
    const int order_end = bounds[groups.bounds.size() - 1];
    int written = 0;
    if constexpr (!ordered && !masked) {
        // The groups lie one after another: copied as one span, whose groups keep their bounds when no value was
        // left out, and copied group by group otherwise.
        const int span = bounds[last] - bounds[first];
        if (copy_rounded<Value, nan_is_missing>(data + bounds[first], span, out) == span) {
            for (int k = first; k < last; ++k) {
                starts[k - first] = bounds[k] - bounds[first];
                ends[k - first] = bounds[k + 1] - bounds[first];
            }
            return span;
        }
        for (int k = first; k < last; ++k) {
            starts[k - first] = written;
            written += copy_rounded<Value, nan_is_missing>(data + bounds[k], bounds[k + 1] - bounds[k], out + written);
            ends[k - first] = written;
        }
        return written;
    }
    for (int k = first; k < last; ++k) {
        starts[k - first] = written;
        for (int p = bounds[k]; p < bounds[k + 1]; ++p) {
            int row = p;
            if constexpr (ordered) {
                if (p + GATHER_PREFETCH_DISTANCE < order_end) {
                    const int ahead = order[p + GATHER_PREFETCH_DISTANCE];
                    __builtin_prefetch(data + ahead);
                    if constexpr (masked) {
                        __builtin_prefetch(missing + ahead);
                    }
                }
                row = order[p];
            }
            const Value value = data[row];
            if constexpr (masked) {
                if (missing[row] != 0) {
                    continue;
                }
            }
            if constexpr (nan_is_missing) {
                if (std::isnan(value)) {
                    continue;
                }
            }
            out[written++] = static_cast<float>(value);
        }
        ends[k - first] = written;
    }
    return written;
}

using Gather = int (*)(const void*, const PairGroups&, const std::uint8_t*, int, int, float*, int*, int*);

template <typename Value, bool ordered, bool masked, bool nan_is_missing>
int gather_erased(const void* data, const PairGroups& groups, const std::uint8_t* missing, int first, int last,
                  float* out, int* starts, int* ends) {
    return gather<Value, ordered, masked, nan_is_missing>(static_cast<const Value*>(data), groups, missing, first, last,
                                                          out, starts, ends);
}

template <typename Value>
Gather gather_for(bool ordered, bool masked, bool nan_is_missing) {
    const int choice = (ordered ? 4 : 0) | (masked ? 2 : 0) | (nan_is_missing ? 1 : 0);
    static constexpr Gather gathers[8] = {
        gather_erased<Value, false, false, false>, gather_erased<Value, false, false, true>,
        gather_erased<Value, false, true, false>,  gather_erased<Value, false, true, true>,
        gather_erased<Value, true, false, false>,  gather_erased<Value, true, false, true>,
        gather_erased<Value, true, true, false>,   gather_erased<Value, true, true, true>,
    };
    return gathers[choice];
}

// One column's way to its values: in place, or gathered batch by batch.
struct ColumnPlan {
    const float* in_place = nullptr;
    Gather gather = nullptr;
    const void* values = nullptr;  // what gather reads
    const ValueColumn* column = nullptr;
};

ColumnPlan plan_of(const ValueColumn& column, const PairGroups& groups, bool carried) {
    ColumnPlan plan;
    plan.column = &column;
    if (carried) {
        // The values lie in grouped order already, as float32; only NaN may still have to be left out.
        plan.values = groups.values.data();
        if (column.nan_is_missing) {
            plan.gather = gather_for<float>(false, false, true);
        } else {
            plan.in_place = groups.values.data();
        }
        return plan;
    }
    plan.values = column.data;
    const bool ordered = !groups.order.empty();
    if (column.type == ElementType::FLOAT32 && !ordered && column.missing == nullptr && !column.nan_is_missing) {
        plan.in_place = static_cast<const float*>(column.data);
    } else if (column.type == ElementType::FLOAT32) {
        plan.gather = gather_for<float>(ordered, column.missing != nullptr, column.nan_is_missing);
    } else {
        plan.gather = gather_for<double>(ordered, column.missing != nullptr, column.nan_is_missing);
    }
    return plan;
}

// The groups from first to before last whose values number about batch at most, and at least one group.
int batch_end(const LargeVector<int>& bounds, int first, int last, int batch) {
    const auto limit = static_cast<std::int64_t>(bounds[static_cast<std::size_t>(first)]) + batch;
    const auto* begin = bounds.data() + first + 1;
    const auto* end = bounds.data() + last + 1;
    const auto* past = std::upper_bound(begin, end, limit, [](std::int64_t value, int bound) { return value < bound; });
    return std::max(first + 1, static_cast<int>(past - bounds.data()) - 1);
}

// Work of one thread: the groups [first, last) of every column with every statistic.
void score_share(const PairGroups& groups, const std::vector<ColumnPlan>& plans, const Statistic* statistics,
                 int statistic_count, float* scores, std::int64_t* counts, int first, int last) {
    const std::int64_t group_count = groups.group_count();
    std::vector<float> values;
    std::vector<int> starts;
    std::vector<int> ends;
    QuantileSelector selector;
    for (std::size_t c = 0; c < plans.size(); ++c) {
        const ColumnPlan& plan = plans[c];
        float* column_scores = scores + static_cast<std::int64_t>(c) * statistic_count * group_count;
        std::int64_t* column_counts = counts == nullptr ? nullptr : counts + static_cast<std::int64_t>(c) * group_count;
        const int batch = plan.in_place != nullptr ? IN_PLACE_BATCH : GATHER_BATCH;
        for (int k = first; k < last;) {
            if (stop_requested()) {
                return;
            }
            const int next = batch_end(groups.bounds, k, last, batch);
            if (plan.in_place != nullptr) {
                // The group bounds serve as the runs' starts and ends; the scores land at the groups' own numbers.
                const int* bounds = groups.bounds.data();
                for (int s = 0; s < statistic_count; ++s) {
                    statistic_runs(plan.in_place, bounds, bounds + 1, k, next, statistics[s],
                                   groups.may_have_empty_groups, selector, column_scores + s * group_count);
                }
                if (column_counts != nullptr) {
                    count_runs(bounds, bounds + 1, k, next, column_counts);
                }
            } else {
                const auto size = static_cast<std::size_t>(groups.bounds[static_cast<std::size_t>(next)] -
                                                           groups.bounds[static_cast<std::size_t>(k)]);
                values.resize(std::max(values.size(), size));
                starts.resize(std::max(starts.size(), static_cast<std::size_t>(next - k)));
                ends.resize(starts.size());
                plan.gather(plan.values, groups, plan.column->missing, k, next, values.data(), starts.data(),
                            ends.data());
                for (int s = 0; s < statistic_count; ++s) {
                    statistic_runs(values.data(), starts.data(), ends.data(), 0, next - k, statistics[s], true,
                                   selector, column_scores + s * group_count + k);
                }
                if (column_counts != nullptr) {
                    count_runs(starts.data(), ends.data(), 0, next - k, column_counts + k);
                }
            }
            k = next;
        }
    }
}

}  // namespace

void score_groups(const PairGroups& groups, const ValueColumn* columns, int column_count, const Statistic* statistics,
                  int statistic_count, float* scores, std::int64_t* counts, int threads) {
    const std::int64_t group_count = groups.group_count();
    if (group_count == 0 || column_count <= 0 || (statistic_count <= 0 && counts == nullptr)) {
        return;
    }
    std::vector<ColumnPlan> plans;
    plans.reserve(static_cast<std::size_t>(column_count));
    for (int c = 0; c < column_count; ++c) {
        plans.push_back(plan_of(columns[c], groups, c == 0 && !groups.values.empty()));
    }
    const std::int64_t pairs = groups.bounds.back() - groups.bounds.front();
    threads = static_cast<int>(
        std::min<std::int64_t>(threads_for_items(pairs, threads, GROUPED_PAIRS_PER_THREAD), group_count));
    // Each thread takes the groups that start in its equal share of the positions.
    const std::vector<std::size_t> shares = equal_shares(groups.bounds, threads);
    run_worker_batches(threads, threads, [&](int left_border, int right_border) {
        for (int t = left_border; t < right_border; ++t) {
            score_share(groups, plans, statistics, statistic_count, scores, counts,
                        static_cast<int>(shares[static_cast<std::size_t>(t)]),
                        static_cast<int>(shares[static_cast<std::size_t>(t) + 1]));
        }
    });
}

void score_condensed(const float* data_ptr, int sources_size, Statistic statistic, float* scores_ptr, int threads) {
    if (sources_size <= 0) {
        return;
    }
    const std::int64_t pairs = static_cast<std::int64_t>(sources_size) * (sources_size - 1) / 2;
    threads = std::min(threads_for_items(pairs, threads, GROUPED_PAIRS_PER_THREAD), sources_size);
    // Sources a batch: about IN_PLACE_BATCH values' worth.
    const int batch = std::max(1, static_cast<int>(IN_PLACE_BATCH / std::max(sources_size, 1)));
    run_worker_batches(sources_size, threads, [&](int left_border, int right_border) {
        for (int first = left_border; first < right_border; first += batch) {
            if (stop_requested()) {
                return;
            }
            const int last = std::min(right_border, first + batch);
            statistic_pair_rows(data_ptr, sources_size, first, last, statistic, scores_ptr);
        }
    });
}
