"""score_frame by keys as people hold them (strings, barcodes, several columns, unsorted ints, int64 ids) on pandas,
polars, pyarrow and DuckDB frames, beside the group-by each library offers and the floor (one read of the input's
bytes); then score_indexed on the scores module's own input (sorted float32 values, int32 sources) beside the module.

    python3 bench/bench_keys.py [--rows 10000000] [--repeats 3] [--threads 2] [--only ints,barcodes]
"""

import argparse
import os
import sys

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
from harness import Table, floor_seconds, median_seconds

import pairscores
import scores


def workloads(rows, rng):
    ids = np.char.mod("id%010d", np.arange(100_000))
    small = np.char.mod("id%04d", np.arange(100))
    barcode_count = max(rows // 16, 1)
    barcodes = np.array(["".join(code) for code in rng.choice(list("ACGT"), (barcode_count, 16))])
    values = rng.normal(size=rows)
    yield "12-char strings, 100k groups", {"k": ids[rng.integers(0, ids.size, rows)], "v": values}, ["k"]
    yield "6-char strings, 100 groups", {"k": small[rng.integers(0, small.size, rows)], "v": values}, ["k"]
    yield (
        "16-char barcodes, 1M x 16, shuffled",
        {"k": barcodes[rng.permutation(np.repeat(np.arange(barcode_count), 16))[:rows]], "v": values},
        ["k"],
    )
    yield (
        "two int columns, 100 x 100",
        {"a": rng.integers(0, 100, rows), "b": rng.integers(0, 100, rows), "v": values},
        ["a", "b"],
    )
    yield (
        "an int and a string column",
        {"a": rng.integers(0, 100, rows), "k": small[rng.integers(0, small.size, rows)], "v": values},
        ["a", "k"],
    )
    yield "unsorted ints, 100k groups", {"k": rng.integers(0, 100_000, rows), "v": values}, ["k"]
    yield "unsorted ints, 100 groups", {"k": rng.integers(0, 100, rows), "v": values}, ["k"]
    ids = rng.choice(1 << 40, 100_000, replace=False).astype(np.int64)
    yield "int64 ids over 2^40, 100k groups", {"k": ids[rng.integers(0, ids.size, rows)], "v": values}, ["k"]


def frames(columns):
    table = pa.table({name: pa.array(column) for name, column in columns.items()})
    return {
        "pandas": table.to_pandas(types_mapper={pa.string(): pd.StringDtype("pyarrow", np.nan)}.get),
        "polars": pl.from_arrow(table),
        "pyarrow": table,
        "duckdb": duckdb.from_arrow(table),
    }, table


def peers(keys, score, made, connection):
    polars_frame = made["polars"]
    aggregate = {
        "mean": pl.col("v").abs().mean(),
        "count": pl.col("v").count(),
        "median": pl.col("v").quantile(0.5, "higher"),
    }[score]
    sql_score = {"mean": "avg(abs(v))", "count": "count(v)", "median": "quantile_disc(v, 0.5)"}[score]
    sql_keys = ", ".join(keys)
    yield "polars eager", lambda: polars_frame.group_by(keys).agg(aggregate).sort(keys)
    yield "polars lazy", lambda: polars_frame.lazy().group_by(keys).agg(aggregate).sort(keys).collect()
    yield (
        "duckdb on its table",
        lambda: connection.sql(f"select {sql_keys}, {sql_score} from pairs group by all order by all").fetchnumpy(),
    )
    pandas_frame = made["pandas"]
    if score == "mean":
        yield "pandas groupby", lambda: pandas_frame.assign(v=pandas_frame["v"].abs()).groupby(keys)["v"].mean()
    elif score == "count":
        yield "pandas groupby", lambda: pandas_frame.groupby(keys)["v"].count()
    else:
        yield "pandas groupby", lambda: pandas_frame.groupby(keys)["v"].quantile(0.5, interpolation="higher")


def indexed(threads, repeats):
    """score_indexed on sorted float32/int32 arrays, 1M sources x 16, beside scores._score_indexed on the same
    arrays, timed in turns so that both see the same machine, and beside pandas and the floor."""
    sources = np.repeat(np.arange(1_000_000, dtype=np.int32), 16)
    values = np.random.default_rng(1).normal(size=sources.size).astype(np.float32)
    floor = floor_seconds([values.view(np.uint8), sources.view(np.uint8)], threads)
    frame = pd.DataFrame({"k": sources, "v": values})
    for score in ("mean", "median"):
        package, module = [], []
        for _ in range(3 * repeats):
            package.append(
                median_seconds(lambda: pairscores.score_indexed(values, sources, score, threads=threads), 1)[0]
            )
            module.append(median_seconds(lambda: scores._score_indexed(values, sources, score, threads), 1)[0])
        report = Table(f"score_indexed, sorted float32/int32, 1M x 16: {score}")
        report.row("pairscores.score_indexed", float(np.median(package)), ours=True)
        report.row("scores._score_indexed", float(np.median(module)))
        if score == "mean":
            pandas_seconds, _ = median_seconds(
                lambda: frame.assign(v=frame["v"].abs()).groupby("k")["v"].mean(), repeats
            )
        else:
            pandas_seconds, _ = median_seconds(
                lambda: frame.groupby("k")["v"].quantile(0.5, interpolation="higher"), repeats
            )
        report.row("pandas groupby", pandas_seconds)
        print(f"  floor {floor * 1e3:.2f} ms, ours/floor = {np.median(package) / floor:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--only", default="", help="comma-separated words: the workloads whose titles hold one")
    arguments = parser.parse_args()
    only = [word for word in arguments.only.split(",") if word]
    threads = arguments.threads
    pl.Config.set_streaming_chunk_size(None)  # polars' defaults
    rng = np.random.default_rng(0)
    print(f"{arguments.rows} rows in no order, float64 values, {threads} threads, medians of {arguments.repeats}")
    for title, columns, keys in workloads(arguments.rows, rng):
        if only and not any(word in title for word in only):
            continue
        made, table = frames(columns)
        connection = duckdb.connect()
        connection.execute(f"set threads = {threads}")
        connection.register("arrow_pairs", table)
        connection.execute("create table pairs as select * from arrow_pairs")
        buffers = [
            np.frombuffer(buffer, np.uint8)
            for column in table.columns
            for chunk in column.chunks
            for buffer in chunk.buffers()
            if buffer is not None
        ]
        floor = floor_seconds(buffers, threads)
        for score in ("mean", "count", "median"):
            report = Table(f"{title}: {score}")
            ours = {}
            for library, frame in made.items():
                ours[library], _ = median_seconds(
                    lambda frame=frame: pairscores.score_frame(frame, keys, "v", score, threads=threads),
                    arguments.repeats,
                )
            report.row("pairscores on a pandas frame", ours["pandas"], ours=True)
            fastest = None
            for name, call in peers(keys, score, made, connection):
                seconds, _ = median_seconds(call, arguments.repeats)
                report.row(name, seconds)
                fastest = seconds if fastest is None else min(fastest, seconds)
            for library in ("polars", "pyarrow", "duckdb"):
                print(f"  {'pairscores on a ' + library + ' frame':<44}{ours[library] * 1e3:10.2f} ms")
            best = min(ours.values())
            print(
                f"  ours (fastest frame) / fastest peer = {best / fastest:.3f}   "
                f"polars frame / pandas frame = {ours['polars'] / ours['pandas']:.3f}   "
                f"floor {floor * 1e3:.2f} ms, ours/floor = {best / floor:.1f}"
            )
        connection.close()
    if not only or any(word in "score_indexed" for word in only):
        indexed(threads, arguments.repeats)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
