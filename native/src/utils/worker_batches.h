#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

// The threads worth starting for items items when each thread should have at least items_per_thread of them: at
// most threads and at least one. Starting a thread for fewer items costs more than the share of work it takes.
inline int threads_for_items(std::int64_t items, int threads, std::int64_t items_per_thread) {
    return static_cast<int>(std::clamp<std::int64_t>(items / items_per_thread, 1, std::max(threads, 1)));
}

// Cuts pieces laid end to end, piece p over [bounds[p], bounds[p + 1]), into threads shares of about equal size:
// share t covers the pieces [cuts[t], cuts[t + 1]), each share starting where a piece does.
template <typename Bounds>
std::vector<std::size_t> equal_shares(const Bounds& bounds, int threads) {
    using Bound = typename Bounds::value_type;
    const std::size_t pieces = bounds.size() - 1;
    std::vector<std::size_t> cuts(static_cast<std::size_t>(std::max(threads, 1)) + 1, pieces);
    cuts[0] = 0;
    const auto first = static_cast<std::uint64_t>(bounds.front());
    const auto size = static_cast<std::uint64_t>(bounds.back()) - first;
    for (int t = 1; t < threads; ++t) {
        const auto position =
            static_cast<Bound>(first + size * static_cast<std::uint64_t>(t) / static_cast<std::uint64_t>(threads));
        cuts[static_cast<std::size_t>(t)] =
            static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end() - 1, position) - bounds.begin());
    }
    return cuts;
}

// Work of one worker batch: the half-open range [left_border, right_border) of items.
using BatchWork = std::function<void(int left_border, int right_border)>;
// Starts a thread running the task; std::thread's constructor by default.
using ThreadStart = std::function<std::thread(std::function<void()> task)>;

// Cuts [0, item_count) into process_num contiguous batches of item_count / process_num items (the last takes
// the remainder) and runs work on each in its own thread. Every started thread is joined before this returns or
// throws; a failed thread start is re-thrown first, then the first failure of a worker in batch order. Does
// nothing for process_num < 1. A single batch runs on the calling thread unless start_thread is given or an
// InterruptWatch is active on the calling thread.
void run_worker_batches(int item_count, int process_num, const BatchWork& work,
                        const ThreadStart& start_thread = nullptr);

// Thrown by run_worker_batches, once every worker has been joined, when its InterruptWatch said to stop.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// While one lives on a thread, run_worker_batches called there runs every batch on a worker thread, and the
// calling thread, instead of only waiting, asks interrupted() every WATCH_PERIOD whether to stop. Once it says
// yes, the workers see stop_requested(), the call joins them and throws Interrupted, and so does every later
// call under the same watch. Nothing changes on threads without a watch.
class InterruptWatch {
public:
    static constexpr std::chrono::milliseconds WATCH_PERIOD{5};

    explicit InterruptWatch(std::function<bool()> interrupted);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The watch of the calling thread, or null.
    static InterruptWatch* current();

    bool stopping() const { return stop_.load(std::memory_order_relaxed); }
    // Asks interrupted() and remembers a yes.
    bool poll();

private:
    std::function<bool()> interrupted_;
    std::atomic<bool> stop_{false};
    InterruptWatch* previous_;
};

// On a worker thread of run_worker_batches: whether the watch of the call it works for has said to stop. Long
// loops ask this every so often and return early; the call throws Interrupted anyway, so what they leave is
// never read.
bool stop_requested();

// Throws Interrupted when stop_requested(): for work that must not carry on with what it has half done.
inline void throw_if_stop_requested() {
    if (stop_requested()) {
        throw Interrupted();
    }
}
