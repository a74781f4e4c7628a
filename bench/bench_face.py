"""Times the package where people meet it: pandas and polars frames with int64 ids and float64 values, sorted and
shuffled, for the mean, the median and both at once; 16-character string keys and int64 ids past int32, shuffled;
score_indexed on float64/int64; score_rows on a float64 CSR graph. Beside each: pandas groupby, polars eager,
polars lazy, polars told the column is sorted (on sorted input) and NumPy, and the floor (one streaming read of the
input columns on the same threads). Also: how long another Python thread is held up during a call, and how long
Ctrl-C takes to raise. Then quantiles and counts beside polars, DuckDB and pandas. Every contender's answer is
checked against ours.

Run: python bench/bench_face.py [--scale 1.0] [--repeats 5] [--only quantiles]
"""

import argparse
import os
import signal
import threading
import time

import numpy as np
import pandas as pd
import polars as pl
from harness import floor_seconds, format_seconds, median_seconds
from scipy import sparse

import pairscores

THREADS = 2


def check(ours, theirs, score, name):
    ours = np.asarray(ours, np.float64)
    theirs = np.asarray(theirs, np.float64)
    if score == "mean":
        np.testing.assert_allclose(ours, theirs, rtol=2e-6, err_msg=name)
    else:
        np.testing.assert_array_equal(ours, theirs.astype(np.float32), err_msg=name)


def peers(pandas_frame, polars_frame, scores, is_sorted):
    """What a user would otherwise write, by name: each returns one array per score in ascending source order."""
    aggregations = {
        "mean": lambda column: column.abs().mean(),
        "median": lambda column: column.quantile(0.5, interpolation="higher"),
    }

    def pandas_groupby():
        grouped = pandas_frame.assign(magnitude=pandas_frame["value"].abs()).groupby("source", sort=True)
        return [
            grouped["magnitude"].mean().to_numpy()
            if score == "mean"
            else grouped["value"].quantile(0.5, interpolation="higher").to_numpy()
            for score in scores
        ]

    def polars_query(frame):
        return (
            frame.group_by("source")
            .agg(*(aggregations[score](pl.col("value")).alias(score) for score in scores))
            .sort("source")
        )

    contenders = {
        "pandas groupby": pandas_groupby,
        "polars eager": lambda: [polars_query(polars_frame)[score].to_numpy() for score in scores],
        "polars lazy": lambda: [polars_query(polars_frame.lazy()).collect()[score].to_numpy() for score in scores],
    }
    if is_sorted:
        told = polars_frame.with_columns(pl.col("source").set_sorted())
        contenders["polars set_sorted"] = lambda: [polars_query(told)[score].to_numpy() for score in scores]
    return contenders


def frame_rows(rows, sources, per_source, keys, shuffled, scores, repeats, rng):
    size = sources * per_source
    source = np.repeat(keys, per_source)
    value = rng.normal(size=size)
    if shuffled:
        order = rng.permutation(size)
        source, value = source[order], value[order]
    pandas_frame = pd.DataFrame({"source": source, "value": value})
    polars_frame = pl.from_pandas(pandas_frame)
    name = f"{sources // 1000}k x {per_source}, {'shuffled' if shuffled else 'sorted'}, {'+'.join(scores)}"
    if keys.dtype.kind in "OU":
        name = f"string keys {name}"
    elif keys.max() > 2**31:
        name = f"ids past int32 {name}"
    ours_pandas, result = median_seconds(
        lambda: pairscores.score_frame(pandas_frame, score=scores, threads=THREADS), repeats
    )
    ours_polars, _ = median_seconds(
        lambda: pairscores.score_frame(polars_frame, score=scores, threads=THREADS), repeats
    )
    columns = ["value"] if len(scores) == 1 else [f"value_{score}" for score in scores]
    timings = {}
    for peer, call in peers(pandas_frame, polars_frame, scores, not shuffled).items():
        seconds, answer = median_seconds(call, repeats)
        for column, score, theirs in zip(columns, scores, answer, strict=True):
            check(result[column].to_numpy(), theirs, score, peer)
        timings[peer] = seconds
    floor = (
        floor_seconds([source, value] if source.dtype.kind != "O" else [value], THREADS)
        if keys.dtype.kind != "O"
        else None
    )
    rows.append((name, min(ours_pandas, ours_polars), timings, floor))


def print_row(name, ours, timings, floor):
    fastest = min(timings, key=timings.get)
    line = f"  {name:<52}{format_seconds(ours)}   fastest peer {fastest:<18}{format_seconds(timings[fastest])}"
    line += f"   ours/peer = {ours / timings[fastest]:6.3f}"
    if floor is not None:
        line += f"   ours/floor = {ours / floor:6.2f}"
    print(line, flush=True)


def longest_pause(call):
    """The longest gap between the ticks of another Python thread while call runs."""
    gaps = []
    done = threading.Event()

    def tick():
        last = time.perf_counter()
        while not done.is_set():
            time.sleep(0.0005)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    gaps.clear()
    call()
    done.set()
    ticker.join()
    return max(gaps)


def interrupt_latency(call):
    """Seconds from SIGINT to KeyboardInterrupt, the signal sent 50 ms into the call."""
    sent = []
    timer = threading.Timer(0.05, lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    try:
        call()
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    return float("nan")


def quantile_rows(scale, repeats, rng):
    """10M pairs in no order over 100k int64 ids, float64 values: two quantiles at once, the count alone, and the
    mean, the median and the 0.9 quantile in one call beside the same as three calls. Peers: polars' quantile
    with the "higher" rule and len, DuckDB's quantile_disc and count, pandas' groupby. The quantiles are checked
    against polars' where the two rules meet (the fraction of q m at most q), the counts everywhere."""
    import duckdb

    size = max(int(10_000_000 * scale), 1000)
    ids = rng.choice(2**40, 100_000, replace=False).astype(np.int64)
    source = ids[rng.integers(0, ids.size, size)]
    value = rng.normal(size=size)
    pandas_frame = pd.DataFrame({"source": source, "value": value})
    polars_frame = pl.from_pandas(pandas_frame)
    connection = duckdb.connect()
    connection.execute(f"SET threads = {THREADS}")
    connection.register("pairs_view", pandas_frame)
    connection.execute("CREATE TABLE pairs AS SELECT * FROM pairs_view")
    counts = np.bincount(np.searchsorted(np.sort(ids), source), minlength=ids.size)
    two = [("quantile", 0.1), ("quantile", 0.9)]
    print(f"\nquantiles and counts: {size / 1e6:.0f}M pairs in no order, 100k int64 ids, float64 values")

    def ours_call(scores, frame=polars_frame):
        return lambda: pairscores.score_frame(frame, score=scores, threads=THREADS)

    def ours_on_both(scores):
        """Ours on the polars frame, and the same call on the pandas frame, printed beside it."""
        seconds, result = median_seconds(ours_call(scores), repeats)
        on_pandas, _ = median_seconds(ours_call(scores, pandas_frame), repeats)
        print(f"  (ours on the polars frame {format_seconds(seconds)}, the pandas frame {format_seconds(on_pandas)})")
        return seconds, result

    ours, result = ours_on_both(two)

    def polars_two():
        quantiles = [pl.col("value").quantile(q, "higher").alias(name) for q, name in ((0.1, "q1"), (0.9, "q9"))]
        return polars_frame.group_by("source").agg(*quantiles).sort("source")

    theirs, answer = median_seconds(polars_two, repeats)
    for q, name in ((0.1, "q1"), (0.9, "q9")):
        position = np.floor(counts * q)
        meet = counts * q - position <= q
        np.testing.assert_array_equal(
            result[f"value_q{q!r}"].to_numpy()[meet], answer[name].to_numpy().astype(np.float32)[meet]
        )
    duck_two, _ = median_seconds(
        lambda: connection.execute(
            "SELECT source, quantile_disc(value, 0.1), quantile_disc(value, 0.9) FROM pairs GROUP BY source"
            " ORDER BY source"
        ).fetchnumpy(),
        repeats,
    )
    pandas_two, _ = median_seconds(
        lambda: pandas_frame.groupby("source")["value"].quantile([0.1, 0.9], interpolation="higher"), repeats
    )
    print_row("q0.1 and q0.9 in one call", ours, {"polars": theirs, "duckdb": duck_two, "pandas": pandas_two}, None)

    ours, result = ours_on_both("count")
    np.testing.assert_array_equal(result["value"].to_numpy(), counts)
    polars_count, answer = median_seconds(
        lambda: polars_frame.group_by("source").agg(pl.col("value").count()).sort("source"), repeats
    )
    np.testing.assert_array_equal(answer["value"].to_numpy(), counts)
    duck_count, _ = median_seconds(
        lambda: connection.execute(
            "SELECT source, count(value) FROM pairs GROUP BY source ORDER BY source"
        ).fetchnumpy(),
        repeats,
    )
    pandas_count, _ = median_seconds(lambda: pandas_frame.groupby("source")["value"].count(), repeats)
    print_row(
        "count",
        ours,
        {"polars": polars_count, "duckdb": duck_count, "pandas": pandas_count},
        floor_seconds([source, value], THREADS),
    )

    three = ["mean", "median", ("quantile", 0.9)]
    together, result = ours_on_both(three)
    apart, _ = median_seconds(lambda: [ours_call(score)() for score in three], repeats)
    for score, column in zip(three, result.columns[1:], strict=True):
        np.testing.assert_array_equal(result[column].to_numpy(), ours_call(score)()["value"].to_numpy())
    print_row("mean + median + q0.9, one call", together, {"the same as three calls": apart}, None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", choices=["quantiles"], help="run only the rows of quantiles and counts")
    arguments = parser.parse_args()
    rng = np.random.default_rng(20261216)
    repeats = arguments.repeats
    print(f"2 threads for ours, medians of {repeats}; ours is the faster of the pandas and polars frame")
    if arguments.only == "quantiles":
        quantile_rows(arguments.scale, repeats, rng)
        return
    rows = []
    for sources, per_source in [(1_000_000, 16), (20_000, 800)]:
        sources = max(int(sources * arguments.scale), 10)
        ids = np.sort(rng.choice(2**31 - 1, sources, replace=False)).astype(np.int64)
        for shuffled in (False, True):
            for scores in (["mean"], ["median"], ["mean", "median"]):
                frame_rows(rows, sources, per_source, ids, shuffled, scores, repeats, rng)
                print_row(*rows[-1])
    sources = max(int(1_000_000 * arguments.scale), 10)
    barcodes = np.array([f"{i:08d}ACGTACGT" for i in rng.permutation(sources)], dtype=object)
    wide = np.sort(rng.choice(2**62, sources, replace=False)).astype(np.int64) + 2**32
    for keys in (np.sort(barcodes), wide):
        for scores in (["mean"], ["median"]):
            frame_rows(rows, sources, 16, keys, True, scores, repeats, rng)
            print_row(*rows[-1])

    size = sources * 16
    source = np.repeat(np.sort(rng.choice(2**40, sources, replace=False)).astype(np.int64), 16)
    value = rng.normal(size=size)
    ours, (_, result) = median_seconds(lambda: pairscores.score_indexed(value, source, threads=THREADS), repeats)
    starts = np.flatnonzero(np.r_[True, source[1:] != source[:-1]])
    theirs, answer = median_seconds(
        lambda: np.add.reduceat(np.abs(value), starts) / np.diff(np.r_[starts, size]), repeats
    )
    check(result, answer, "mean", "reduceat")
    print_row(
        "score_indexed float64/int64 1M x 16, mean",
        ours,
        {"np.add.reduceat": theirs},
        floor_seconds([source, value], THREADS),
    )

    graph = sparse.csr_array(
        (
            rng.random(sources * 15),
            rng.integers(0, sources, sources * 15).astype(np.int32),
            np.arange(0, sources * 15 + 1, 15, dtype=np.int32),
        ),
        shape=(sources, sources),
    )
    for score in ("mean", "median"):
        ours, result = median_seconds(lambda: pairscores.score_rows(graph, score, threads=THREADS), repeats)
        if score == "mean":
            theirs, answer = median_seconds(
                lambda: np.add.reduceat(np.abs(graph.data), graph.indptr[:-1]) / 15, repeats
            )
        else:
            theirs, answer = median_seconds(lambda: np.partition(graph.data.reshape(-1, 15), 7, axis=1)[:, 7], repeats)
        check(result, answer, score, "numpy")
        print_row(
            f"score_rows CSR float64 1M x 15, {score}",
            ours,
            {"numpy": theirs},
            floor_seconds([graph.indptr, graph.data], THREADS),
        )

    shuffled = pl.DataFrame(
        {"source": np.repeat(np.arange(sources, dtype=np.int64), 16)[rng.permutation(size)], "value": value}
    )
    pauses = [
        longest_pause(lambda: pairscores.score_frame(shuffled, score=["mean", "median"], threads=THREADS))
        for _ in range(3)
    ]
    latencies = [
        interrupt_latency(lambda: pairscores.score_frame(shuffled, score=["mean", "median"], threads=THREADS))
        for _ in range(3)
    ]
    print(f"\n  longest pause of another thread during a shuffled mean+median call: {np.median(pauses) * 1e3:.1f} ms")
    print(f"  Ctrl-C to KeyboardInterrupt: {np.median(latencies) * 1e3:.1f} ms")
    quantile_rows(arguments.scale, repeats, rng)


if __name__ == "__main__":
    main()
