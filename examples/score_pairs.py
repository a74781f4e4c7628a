"""Scores a generated pair list of four million (cell, distance) pairs three ways, as people use the package: a
pandas frame with string keys, a Parquet file, and the command line; each time beside pandas' own group-by."""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import pairscores

PAIR_COUNT = 4_000_000
CELL_COUNT = 50_000


def timed(work):
    started = time.perf_counter()
    result = work()
    return result, time.perf_counter() - started


def report(what, seconds):
    print(f"{what:<72} {seconds * 1000:8.1f} ms")


rng = np.random.default_rng(0)
cells = np.array([f"cell-{index:05d}" for index in range(CELL_COUNT)], dtype=object)
pairs = pd.DataFrame(
    {"cell": cells[rng.integers(0, CELL_COUNT, PAIR_COUNT)], "distance": rng.normal(0.0, 1.0, PAIR_COUNT)}
)
print(f"{PAIR_COUNT:,} pairs over {CELL_COUNT:,} cells with string keys, {len(os.sched_getaffinity(0))} CPUs")

ours, our_time = timed(lambda: pairscores.score_frame(pairs, "cell", "distance"))
theirs, their_time = timed(lambda: pairs["distance"].abs().groupby(pairs["cell"]).mean())
np.testing.assert_allclose(ours["distance"], theirs.to_numpy(), rtol=1e-6)
report("pairscores.score_frame(pairs, 'cell', 'distance')", our_time)
report("pairs['distance'].abs().groupby(pairs['cell']).mean()", their_time)
print(ours.head(3).to_string(index=False))

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "pairs.parquet")
    pairs.to_parquet(path, row_group_size=500_000)
    scored, file_time = timed(lambda: pairscores.score_file(path, "cell", "distance", ["mean", "median", "count"]))
    loaded, load_time = timed(lambda: pd.read_parquet(path))
    _, group_time = timed(lambda: loaded["distance"].abs().groupby(loaded["cell"]).mean())
    print()
    report("pairscores.score_file(path, 'cell', 'distance', [mean, median, count])", file_time)
    report("pd.read_parquet(path), then the same group-by mean alone", load_time + group_time)
    print(scored.head(3).to_string(index=False))

    output = os.path.join(folder, "scores.csv")
    command = [sys.executable, "-m", "pairscores", "score", path, "--source", "cell", "--value", "distance"]
    command += ["--score", "mean", "median", "-o", output]
    _, command_time = timed(lambda: subprocess.run(command, check=True))
    with open(output) as file:
        head = [next(file).rstrip() for _ in range(3)]
    print()
    report("pairscores score pairs.parquet ... --score mean median -o scores.csv", command_time)
    print("(the interpreter's start included); scores.csv begins:")
    print("\n".join(head))
