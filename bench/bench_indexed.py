"""Times _score_indexed beside what a user would otherwise call, on the same inputs, checking equal answers.

Run: python bench/bench_indexed.py [--repeats N] [--quick]
"""

import argparse

import numpy as np
import pandas as pd
import polars as pl
from harness import Table, median_seconds

import scores

PROCESS_NUM = 2


def workloads(rng, quick):
    pairs = 2_000_000 if quick else 20_000_000
    equal = np.repeat(np.arange(20_000, dtype=np.int32), pairs // 20_000)
    lengths = np.minimum(rng.zipf(1.5, pairs), 100_000)
    lengths = lengths[: np.searchsorted(np.cumsum(lengths), pairs) + 1]
    zipf = np.repeat(np.arange(lengths.size, dtype=np.int32), lengths)[:pairs]
    singletons = np.arange(pairs // 20, dtype=np.int32)
    tiny = np.repeat(np.arange(100, dtype=np.int32), 10)
    named = [
        (f"{pairs / 1e6:g}M pairs, 20k equal runs", equal),
        (f"{pairs / 1e6:g}M pairs, Zipf run lengths", zipf),
        (f"{singletons.size / 1e6:g}M singleton runs", singletons),
        ("1000 pairs, 100 runs (call overhead)", tiny),
    ]
    return [(name, idx, rng.normal(0, 1, idx.size).astype(np.float32)) for name, idx in named]


def run_bounds(source_indexes):
    starts = np.concatenate([[0], np.flatnonzero(np.diff(source_indexes)) + 1])
    return starts, np.append(starts[1:], source_indexes.size)


def numpy_mean(data, source_indexes):
    starts, ends = run_bounds(source_indexes)
    return (np.add.reduceat(np.abs(data).astype(np.float64), starts) / (ends - starts)).astype(np.float32)


def numpy_lexsort_median(data, source_indexes):
    starts, ends = run_bounds(source_indexes)
    order = np.lexsort((data, source_indexes))
    return data[order][starts + (ends - starts) // 2]


def numpy_partition_median(data, source_indexes):
    starts, ends = run_bounds(source_indexes)
    out = np.empty(starts.size, np.float32)
    for k, (s, e) in enumerate(zip(starts.tolist(), ends.tolist(), strict=True)):
        out[k] = np.partition(data[s:e], (e - s) // 2)[(e - s) // 2]
    return out


def pandas_score(data, source_indexes, score):
    frame = pd.DataFrame({"s": source_indexes, "v": data})
    if score == "mean":
        return frame.assign(v=frame.v.abs()).groupby("s", sort=True).v.mean().to_numpy(np.float32)
    return frame.groupby("s", sort=True).v.quantile(0.5, interpolation="higher").to_numpy(np.float32)


def polars_score(data, source_indexes, score):
    frame = pl.DataFrame({"s": source_indexes, "v": data}).with_columns(pl.col("s").set_sorted())
    expression = pl.col("v").abs().mean() if score == "mean" else pl.col("v").quantile(0.5, interpolation="higher")
    return frame.group_by("s", maintain_order=True).agg(expression).get_column("v").to_numpy().astype(np.float32)


def check(name, expected, actual, score):
    ok = np.allclose(actual, expected, rtol=1e-06, atol=0) if score == "mean" else np.array_equal(actual, expected)
    if not ok:
        raise AssertionError(f"{name} disagrees with _score_indexed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="a tenth of the data, for a smoke run")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    print(f"_score_indexed benchmark, {PROCESS_NUM} threads, medians of {args.repeats} runs")
    for name, source_indexes, data in workloads(rng, args.quick):
        slow_ok = source_indexes.size <= 2_000_000 or np.unique(source_indexes).size <= 100_000
        for score in ("mean", "median"):
            table = Table(f"{name}: {score}")

            def ours():
                return scores._score_indexed(data, source_indexes, score, PROCESS_NUM)[1]

            seconds, expected = median_seconds(ours, args.repeats)
            table.row("scores._score_indexed", seconds, ours=True)
            peers = {}
            if score == "mean":
                peers["numpy abs + add.reduceat"] = lambda: numpy_mean(data, source_indexes)
            else:
                peers["numpy lexsort + pick"] = lambda: numpy_lexsort_median(data, source_indexes)
                if slow_ok:
                    peers["numpy loop of np.partition"] = lambda: numpy_partition_median(data, source_indexes)
            peers["pandas groupby"] = lambda: pandas_score(data, source_indexes, score)
            peers["polars group_by (sorted key)"] = lambda: polars_score(data, source_indexes, score)
            fastest = None
            for peer, call in peers.items():
                peer_seconds, answer = median_seconds(call, args.repeats)
                check(peer, expected, answer, score)
                table.row(peer, peer_seconds)
                fastest = min(fastest or peer_seconds, peer_seconds)
            floor, _ = median_seconds(lambda: (np.sum(data), np.sum(source_indexes)), args.repeats)
            table.row("floor: np.sum over both arrays", floor)
            print(f"  ours / fastest peer = {table.ours / fastest:.3f}   ours / floor = {table.ours / floor:.3f}")


if __name__ == "__main__":
    main()
