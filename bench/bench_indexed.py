"""Times _score_indexed beside what a user would otherwise call, on the same inputs, checking equal answers.

Run: python bench/bench_indexed.py [--repeats N] [--quick]
"""

import argparse

import numpy as np
import pandas as pd
import polars as pl
from harness import Table, floor_seconds, median_seconds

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
    graph_sources = pairs // 20
    sixteen = np.repeat(np.arange(graph_sources, dtype=np.int32), 16)
    neighbours = np.repeat(np.arange(graph_sources, dtype=np.int32), rng.integers(5, 51, graph_sources))
    example = np.sort(rng.integers(0, 50_000, pairs // 5)).astype(np.int32)  # examples/score_pairs.py's shape
    named = [
        (f"{pairs / 1e6:g}M pairs, 20k equal runs", equal),
        (f"{pairs / 1e6:g}M pairs, Zipf run lengths", zipf),
        (f"{graph_sources / 1e6:g}M sources x 16 pairs", sixteen),
        (f"{graph_sources / 1e6:g}M sources x 5-50 pairs", neighbours),
        (f"{example.size / 1e6:g}M pairs in 50k sources (the example)", example),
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


def numpy_partition_median(data, source_indexes):
    starts, ends = run_bounds(source_indexes)
    out = np.empty(starts.size, np.float32)
    for k, (s, e) in enumerate(zip(starts.tolist(), ends.tolist(), strict=True)):
        out[k] = np.partition(data[s:e], (e - s) // 2)[(e - s) // 2]
    return out


def numpy_reshaped(data, width, score):
    rows = data.reshape(-1, width)
    if score == "mean":
        return np.abs(rows).mean(1, dtype=np.float64).astype(np.float32)
    return np.partition(rows, width // 2, axis=1)[:, width // 2]


def order_bits(data):
    """The float32 order as unsigned integers (no NaN in these workloads)."""
    bits = data.view(np.uint32)
    return np.where(bits >> 31 != 0, ~bits, bits | np.uint32(0x80000000))


def numpy_key_sort_median(data, source_indexes):
    """One sort of 64-bit keys, the source in the high half and the value's order bits in the low half."""
    starts, ends = run_bounds(source_indexes)
    keys = (source_indexes.astype(np.uint64) << np.uint64(32)) | order_bits(data).astype(np.uint64)
    keys.sort()
    picked = (keys[starts + (ends - starts) // 2] & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    return np.where(picked >> 31 != 0, picked & np.uint32(0x7FFFFFFF), ~picked).view(np.float32)


def pandas_score(data, source_indexes, score):
    frame = pd.DataFrame({"s": source_indexes, "v": data})
    if score == "mean":
        return frame.assign(v=frame.v.abs()).groupby("s", sort=True).v.mean().to_numpy(np.float32)
    return frame.groupby("s", sort=True).v.quantile(0.5, interpolation="higher").to_numpy(np.float32)


def polars_frame(data, source_indexes):
    return pl.DataFrame({"s": source_indexes, "v": data}).with_columns(pl.col("s").set_sorted())


def polars_score(frame, score, lazy):
    """The fastest polars form on a prebuilt frame: eager, or lazy (which plans the aggregation first)."""
    expression = pl.col("v").abs().mean() if score == "mean" else pl.col("v").quantile(0.5, interpolation="higher")
    if lazy:
        result = frame.lazy().group_by("s", maintain_order=True).agg(expression).collect()
    else:
        result = frame.group_by("s", maintain_order=True).agg(expression)
    return result.get_column("v").to_numpy().astype(np.float32)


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
        run_count = np.unique(source_indexes).size
        slow_ok = source_indexes.size <= 2_000_000 or run_count <= 100_000
        lengths = np.diff(np.append(run_bounds(source_indexes)[0], source_indexes.size))
        width = int(lengths[0]) if np.all(lengths == lengths[0]) else 0
        frame = polars_frame(data, source_indexes)
        for score in ("mean", "median"):
            table = Table(f"{name}: {score}")

            def ours():
                return scores._score_indexed(data, source_indexes, score, PROCESS_NUM)[1]

            seconds, expected = median_seconds(ours, args.repeats)
            table.row("scores._score_indexed", seconds, ours=True)
            peers = {}
            if width > 1:
                peers[f"numpy on the reshaped (-1, {width}) array"] = lambda: numpy_reshaped(data, width, score)
            if score == "mean":
                peers["numpy abs + add.reduceat"] = lambda: numpy_mean(data, source_indexes)
            else:
                peers["numpy sort of 64-bit keys + pick"] = lambda: numpy_key_sort_median(data, source_indexes)
                if slow_ok and run_count <= 100_000:
                    peers["numpy loop of np.partition"] = lambda: numpy_partition_median(data, source_indexes)
            if slow_ok:
                peers["pandas groupby"] = lambda: pandas_score(data, source_indexes, score)
            peers["polars group_by, eager"] = lambda: polars_score(frame, score, lazy=False)
            peers["polars group_by, lazy"] = lambda: polars_score(frame, score, lazy=True)
            fastest = None
            for peer, call in peers.items():
                peer_seconds, answer = median_seconds(call, args.repeats)
                check(peer, expected, answer, score)
                table.row(peer, peer_seconds)
                fastest = min(fastest or peer_seconds, peer_seconds)
            floor = floor_seconds([data, source_indexes], PROCESS_NUM)
            table.row(f"floor: one read of both arrays, {PROCESS_NUM} threads", floor)
            print(f"  ours / fastest peer = {table.ours / fastest:.3f}   ours / floor = {table.ours / floor:.3f}")


if __name__ == "__main__":
    main()
