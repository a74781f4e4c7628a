"""Times pairscores.dask.score_frame beside what a Dask user would write (a groupby on the source), on a local
cluster (by default one worker process of two threads, our scoring on two threads too; pin the run with
`taskset -c 2,3`), on Parquet input, means (by tree reduction but over known divisions) and medians:

- partitioned by source, the source the index with known divisions;
- unsorted;
- sorted by a source column across partitions, without an index;
- unsorted, with string keys (cell barcodes);
- unsorted, 150M pairs on workers whose memory limit is below their share of the input (ours only: Dask's groupby
  is the reference of the other rows).

Each contender runs on a frame persisted in the workers' memory, and once end to end from the files; every row
gives the peak resident memory of the busiest worker. The floor is one streaming read of the pairs in memory on two
threads.

Run: taskset -c 2,3 python bench/bench_dask.py [--pairs 50000000] [--sources 1000000] [--repeats 3]
     [--layouts ...] [--scores mean median] [--workers 1] [--threads 2]
"""

import argparse
import shutil
import tempfile
import time
from pathlib import Path

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd
from harness import floor_seconds, format_seconds

import pairscores.dask

PARTITIONS = 16
LAYOUTS = ("by_source", "unsorted", "sorted_column", "strings", "memory_limited")


def write_parquet(folder, pairs, sources):
    """The same pairs four ways: by source with known divisions, in random order, sorted by a source column, and in
    random order keyed by barcode strings."""
    rng = np.random.default_rng(5)
    source = rng.integers(0, sources, pairs).astype(np.int64)
    value = rng.normal(size=pairs).astype(np.float32)
    unsorted = pd.DataFrame({"source": source, "value": value})
    dd.from_pandas(unsorted, npartitions=PARTITIONS, sort=False).to_parquet(folder / "unsorted", write_index=False)
    order = np.argsort(source, kind="stable")
    by_source = pd.DataFrame({"value": value[order]}, index=pd.Index(source[order], name="source"))
    dd.from_pandas(by_source, npartitions=PARTITIONS, sort=True).to_parquet(folder / "by_source")
    ordered = pd.DataFrame({"source": source[order], "value": value[order]})
    dd.from_pandas(ordered, npartitions=PARTITIONS, sort=False).to_parquet(folder / "sorted_column", write_index=False)
    barcodes = np.array([f"{code:016x}-1" for code in rng.integers(0, 2**62, sources)], dtype=object)
    strings = pd.DataFrame({"source": pd.Series(barcodes[source], dtype="str"), "value": value})
    dd.from_pandas(strings, npartitions=PARTITIONS, sort=False).to_parquet(folder / "strings", write_index=False)


def write_unsorted(folder, pairs, sources):
    """Pairs in random order only, for the memory-limited run."""
    rng = np.random.default_rng(6)
    parts = [
        dask.delayed(pd.DataFrame)(
            {"source": rng.integers(0, sources, pairs // 64), "value": rng.normal(size=pairs // 64).astype(np.float32)}
        )
        for _ in range(64)
    ]
    dd.from_delayed(parts).to_parquet(folder, write_index=False)


def read(folder, layout):
    if layout == "by_source":
        return dd.read_parquet(folder / layout, index="source", calculate_divisions=True)
    return dd.read_parquet(folder / layout)


def dask_groupby(frame, score):
    """What a Dask user would write: one groupby on the source column (or index)."""
    if frame.index.name == "source":
        frame = frame.reset_index()
    if score == "mean":
        return frame.assign(value=frame.value.abs()).groupby("source").value.mean()
    return frame.groupby("source").value.median()


def reset_peaks(client):
    client.run(lambda: Path("/proc/self/clear_refs").write_text("5"))


def peak_mib(client):
    def high_water_mark():
        line = next(line for line in Path("/proc/self/status").read_text().splitlines() if line.startswith("VmHWM:"))
        return int(line.split()[1]) / 1024

    return max(client.run(high_water_mark).values())


def timed(client, build, repeats):
    """Median wall time of building and computing the graph, the last result, and the busiest worker's peak."""
    times = []
    result = None
    reset_peaks(client)
    for _ in range(repeats):
        started = time.perf_counter()
        result = build().compute()
        times.append(time.perf_counter() - started)
    return float(np.median(times)), result, peak_mib(client)


def check(ours, theirs, score):
    ours = ours.sort_values("source")
    theirs = theirs.sort_index()
    np.testing.assert_array_equal(ours["source"].to_numpy(), theirs.index.to_numpy())
    if score == "mean":  # Dask's median averages the two middle values; ours takes the upper one
        np.testing.assert_allclose(ours["value"].to_numpy(), theirs.to_numpy(), rtol=1e-6)


def cluster(workers, threads, memory_limit="auto"):
    return distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=threads,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        memory_limit=memory_limit,
    )


def run_layout(client, folder, layout, args, floor, contenders=("ours", "dask")):
    persisted = client.persist(read(folder, layout))
    distributed.wait(persisted)
    repeats, threads = args.repeats, args.threads
    for score in args.scores:
        print(f"\n{layout}: {score}")
        rows = {}
        if "ours" in contenders:
            rows["pairscores.dask.score_frame, persisted"] = lambda: pairscores.dask.score_frame(
                persisted, score=score, threads=threads
            )
            rows["pairscores.dask.score_frame, from Parquet"] = lambda: pairscores.dask.score_frame(
                read(folder, layout), score=score, threads=threads
            )
        if "dask" in contenders:
            rows["dask groupby, persisted"] = lambda: dask_groupby(persisted, score)
            rows["dask groupby, from Parquet"] = lambda: dask_groupby(read(folder, layout), score)
        seconds = {}
        results = {}
        for name, build in rows.items():
            seconds[name], results[name], peak = timed(client, build, repeats)
            print(f"  {name:<44}{format_seconds(seconds[name])}   busiest worker peak {peak:7.0f} MiB")
        if "dask" in contenders and "ours" in contenders:
            check(results["pairscores.dask.score_frame, persisted"], results["dask groupby, persisted"], score)
            for kind in ("persisted", "from Parquet"):
                ratio = seconds[f"pairscores.dask.score_frame, {kind}"] / seconds[f"dask groupby, {kind}"]
                print(f"  ours / dask groupby, {kind} = {ratio:.3f}")
        if "ours" in contenders:
            ours = seconds["pairscores.dask.score_frame, persisted"]
            print(f"  ours persisted / floor = {ours / floor:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=50_000_000)
    parser.add_argument("--sources", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--layouts", nargs="+", choices=LAYOUTS, default=LAYOUTS)
    parser.add_argument("--scores", nargs="+", choices=("mean", "median"), default=("mean", "median"))
    parser.add_argument("--workers", type=int, default=1, help="worker processes of the local cluster")
    parser.add_argument("--threads", type=int, default=2, help="threads of each worker, and of our scoring")
    parser.add_argument("--data", type=Path, help="a folder to keep the generated files in between runs")
    parser.add_argument(
        "--memory-limit", default="600MiB", help="each worker's limit in the memory-limited run, below its share"
    )
    parser.add_argument("--limited-pairs", type=int, default=150_000_000, help="the pairs of the memory-limited run")
    args = parser.parse_args()
    folder = args.data or Path(tempfile.mkdtemp(prefix="pairscores-bench-"))
    try:
        if not (folder / "strings").exists():
            write_parquet(folder, args.pairs, args.sources)
        floor = floor_seconds([np.ones(args.pairs, np.int64), np.ones(args.pairs, np.float32)], threads=args.threads)
        print(
            f"pairscores.dask benchmark: {args.pairs / 1e6:g}M pairs in {args.sources / 1e6:g}M sources, "
            f"{PARTITIONS} Parquet partitions, {args.workers} worker processes of {args.threads} threads (ours "
            f"{args.threads} threads), medians of {args.repeats}; "
            f"floor {format_seconds(floor)}"
        )
        with cluster(args.workers, args.threads) as local, distributed.Client(local) as client:
            for layout in args.layouts:
                if layout != "memory_limited":
                    run_layout(client, folder, layout, args, floor)
        if "memory_limited" in args.layouts:
            if not (folder / "memory_limited").exists():
                write_unsorted(folder / "memory_limited", args.limited_pairs, args.sources)
            share = args.limited_pairs * 12 / 2 / 2**20
            print(f"\nmemory-limited workers: limit {args.memory_limit} each, share of the input {share:.0f} MiB each")
            # Spill what the workers hold well before the limit, pause late, and never restart a worker.
            spill = {"distributed.worker.memory.target": 0.4, "distributed.worker.memory.spill": 0.5}
            spill["distributed.worker.memory.terminate"] = False
            with (
                dask.config.set(spill),
                cluster(args.workers, args.threads, args.memory_limit) as local,
                distributed.Client(local) as client,
            ):
                run_layout(client, folder, "memory_limited", args, floor, contenders=("ours",))
    finally:
        if args.data is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
