#include "utils/worker_batches.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

namespace {

// Both live in the thread's static TLS block, made with the thread itself: a module loaded at run time otherwise gets
// its thread-local block on first use in each thread, from malloc, and glibc aborts the process when that fails,
// where a thread that cannot be made is an error the call reports.
thread_local InterruptWatch* current_watch __attribute__((tls_model("initial-exec"))) = nullptr;
// The watch whose call a worker thread works for.
thread_local const InterruptWatch* worker_watch __attribute__((tls_model("initial-exec"))) = nullptr;

// Counts the workers still running, so that a watching caller can wait for them with a timeout.
class Remaining {
public:
    explicit Remaining(int count) : count_(count) {}

    void finished() {
        const std::lock_guard<std::mutex> guard(lock_);
        if (--count_ == 0) {
            all_done_.notify_all();
        }
    }

    // Waits until every worker has finished, polling the watch every period meanwhile.
    void wait(InterruptWatch& watch) {
        std::unique_lock<std::mutex> guard(lock_);
        while (count_ > 0) {
            if (all_done_.wait_for(guard, InterruptWatch::WATCH_PERIOD, [this] { return count_ == 0; })) {
                break;
            }
            if (!watch.stopping()) {
                guard.unlock();
                watch.poll();
                guard.lock();
            }
        }
    }

    // Forgets a worker that never started.
    void not_started(int count) {
        const std::lock_guard<std::mutex> guard(lock_);
        count_ -= count;
    }

private:
    std::mutex lock_;
    std::condition_variable all_done_;
    int count_;
};

}  // namespace

InterruptWatch::InterruptWatch(std::function<bool()> interrupted)
    : interrupted_(std::move(interrupted)), previous_(current_watch) {
    current_watch = this;
}

InterruptWatch::~InterruptWatch() {
    current_watch = previous_;
}

InterruptWatch* InterruptWatch::current() {
    return current_watch;
}

bool InterruptWatch::poll() {
    if (!stopping() && interrupted_()) {
        stop_.store(true, std::memory_order_relaxed);
    }
    return stopping();
}

bool stop_requested() {
    return worker_watch != nullptr && worker_watch->stopping();
}

void run_worker_batches(int item_count, int process_num, const BatchWork& work, const ThreadStart& start_thread) {
    if (process_num < 1) {
        return;
    }
    InterruptWatch* const watch = InterruptWatch::current();
    if (watch != nullptr && watch->stopping()) {
        throw Interrupted();
    }
    if (process_num == 1 && !start_thread && watch == nullptr) {
        work(0, item_count);  // the one batch runs on the calling thread, which waits for it anyway
        return;
    }
    // One slot per batch, allocated before any thread exists, so a worker records its failure without allocating.
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(process_num));
    std::exception_ptr start_failure;
    std::queue<std::thread> threads;
    Remaining remaining(process_num);
    const int batch_size = item_count / process_num;
    int started = 0;
    for (int i = 0; i < process_num; ++i) {
        const int left_border = i * batch_size;
        const int right_border = i == process_num - 1 ? item_count : (i + 1) * batch_size;
        std::exception_ptr& failure = failures[static_cast<std::size_t>(i)];
        try {
            std::function<void()> task = [&work, &failure, &remaining, watch, left_border, right_border] {
                worker_watch = watch;
                try {
                    work(left_border, right_border);
                } catch (...) {
                    failure = std::current_exception();
                }
                worker_watch = nullptr;
                remaining.finished();
            };
            std::thread thread = start_thread ? start_thread(std::move(task)) : std::thread(std::move(task));
            ++started;
            try {
                threads.push(std::move(thread));
            } catch (...) {
                thread.join();
                throw;
            }
        } catch (...) {
            start_failure = std::current_exception();
            break;
        }
    }
    remaining.not_started(process_num - started);
    if (watch != nullptr) {
        remaining.wait(*watch);
    }
    while (!threads.empty()) {
        threads.front().join();
        threads.pop();
    }
    if (start_failure) {
        std::rethrow_exception(start_failure);
    }
    if (watch != nullptr && watch->stopping()) {
        throw Interrupted();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}
