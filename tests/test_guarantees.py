"""Repeated calls do not leak, and concurrent Python threads each get their exact results."""

import threading
from pathlib import Path

import numpy as np

import scores

SMALL_CALLS = 100_000
LARGE_CALLS = 100
# Resident memory may grow by at most this much over the soak: allocator caches and first-touch pages, not leaks.
GROWTH_BOUND_MIB = 8


def resident_mib():
    line = next(line for line in Path("/proc/self/status").read_text().splitlines() if line.startswith("VmRSS:"))
    return int(line.split()[1]) / 1024


def test_soak_of_small_and_large_calls_keeps_resident_memory_flat(rng):
    small_data = rng.normal(size=40).astype(np.float32)
    small_indexes = np.repeat(np.arange(8, dtype=np.int32), 5)
    small_condensed = small_data[:36]  # 9 sources
    large_indexes = np.repeat(np.arange(20_000, dtype=np.int32), 100)
    large_data = rng.normal(size=large_indexes.size).astype(np.float32)
    large_condensed = rng.normal(size=2000 * 1999 // 2).astype(np.float32)

    def calls(small, large):
        for i in range(small):
            score = "median" if i % 2 else "mean"
            scores._score_indexed(small_data, small_indexes, score, 2)
            scores._score_exhaustive(small_condensed, 9, score, 2)
        for i in range(large):
            score = "median" if i % 2 else "mean"
            scores._score_indexed(large_data, large_indexes, score, 2)
            scores._score_exhaustive(large_condensed, 2000, score, 2)

    calls(2_000, 4)  # warm-up: allocator arenas, thread stacks, NumPy caches
    before = resident_mib()
    calls(SMALL_CALLS, LARGE_CALLS)
    growth = resident_mib() - before
    assert growth < GROWTH_BOUND_MIB, f"resident memory grew by {growth:.1f} MiB"


def test_python_threads_calling_at_once_get_their_exact_results(rng):
    inputs = []
    for k in range(6):
        indexes = np.sort(rng.integers(0, 500 + k, 50_000)).astype(np.int32)
        data = rng.normal(size=indexes.size).astype(np.float32)
        condensed = rng.normal(size=300 * 299 // 2).astype(np.float32)
        score = ("mean", "median")[k % 2]
        expected = (
            scores._score_indexed(data, indexes, score, 1),
            scores._score_exhaustive(condensed, 300, score, 1),
        )
        inputs.append((data, indexes, condensed, score, expected))
    failures = []
    start = threading.Barrier(len(inputs))

    def run(data, indexes, condensed, score, expected):
        start.wait()
        for _ in range(20):
            sources, result = scores._score_indexed(data, indexes, score, 2)
            exhaustive = scores._score_exhaustive(condensed, 300, score, 2)
            if not (
                np.array_equal(sources, expected[0][0])
                and np.array_equal(result, expected[0][1])
                and np.array_equal(exhaustive, expected[1])
            ):
                failures.append(score)

    threads = [threading.Thread(target=run, args=arguments) for arguments in inputs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
