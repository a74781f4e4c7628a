"""Scores a generated data set of a few million (source, target) pairs with both statistics."""

import time

import numpy as np

import scores

PAIR_COUNT = 4_000_000
SOURCE_COUNT = 50_000
PROCESS_NUM = 2

rng = np.random.default_rng(0)
source_indexes = np.sort(rng.integers(0, SOURCE_COUNT, PAIR_COUNT)).astype(np.int32)
data = rng.normal(0.0, 1.0, PAIR_COUNT).astype(np.float32)
print(f"{PAIR_COUNT:,} pairs over {np.unique(source_indexes).size:,} sources, {PROCESS_NUM} threads")

for score in ("mean", "median"):
    started = time.perf_counter()
    sources, result = scores._score_indexed(data, source_indexes, score, PROCESS_NUM)
    elapsed = time.perf_counter() - started
    print(
        f"{score:>6}: {sources.size:,} scores in {elapsed * 1000:.1f} ms; "
        f"source {int(sources[0])} -> {result[0]:.4f}, overall mean {result.mean():.4f}, "
        f"range [{result.min():.4f}, {result.max():.4f}]"
    )
