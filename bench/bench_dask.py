"""Times pairscores.dask.score_frame beside what a Dask user would write (a groupby on the source), on a local
cluster of two worker processes, on Parquet input partitioned by source with known divisions and on unsorted input.

Each contender runs on a frame persisted in the workers' memory (so reading Parquet is not what is measured), and
once end to end from the files; every row gives the peak resident memory of the busiest worker.

Run: python bench/bench_dask.py [--pairs 50000000] [--sources 1000000] [--repeats 3]
"""

import argparse
import shutil
import tempfile
import time
from pathlib import Path

import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd
from harness import format_seconds

import pairscores.dask

PARTITIONS = 16


def write_parquet(folder, pairs, sources):
    """The same pairs twice: sorted by source with known divisions, and in random order."""
    rng = np.random.default_rng(5)
    source = rng.integers(0, sources, pairs).astype(np.int64)
    value = rng.normal(size=pairs).astype(np.float32)
    unsorted = dd.from_pandas(pd.DataFrame({"source": source, "value": value}), npartitions=PARTITIONS, sort=False)
    unsorted.to_parquet(folder / "unsorted", write_index=False)
    order = np.argsort(source, kind="stable")
    by_source = pd.DataFrame({"value": value[order]}, index=pd.Index(source[order], name="source"))
    dd.from_pandas(by_source, npartitions=PARTITIONS, sort=True).to_parquet(folder / "by_source")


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=50_000_000)
    parser.add_argument("--sources", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="pairscores-bench-"))
    try:
        write_parquet(folder, args.pairs, args.sources)
        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            print(
                f"pairscores.dask benchmark: {args.pairs / 1e6:g}M pairs in {args.sources / 1e6:g}M sources, "
                f"{PARTITIONS} Parquet partitions, 2 worker processes of 1 thread, medians of {args.repeats}"
            )
            for layout in ("by_source", "unsorted"):
                persisted = client.persist(read(folder, layout))
                distributed.wait(persisted)
                for score in ("mean", "median"):
                    print(f"\n{layout} input: {score}")
                    rows = {
                        "pairscores.dask.score_frame, persisted": lambda: pairscores.dask.score_frame(
                            persisted, score=score, threads=1
                        ),
                        "dask groupby, persisted": lambda: dask_groupby(persisted, score),
                        "pairscores.dask.score_frame, from Parquet": lambda: pairscores.dask.score_frame(
                            read(folder, layout), score=score, threads=1
                        ),
                        "dask groupby, from Parquet": lambda: dask_groupby(read(folder, layout), score),
                    }
                    seconds = {}
                    results = {}
                    for name, build in rows.items():
                        seconds[name], results[name], peak = timed(client, build, args.repeats)
                        print(f"  {name:<44}{format_seconds(seconds[name])}   busiest worker peak {peak:7.0f} MiB")
                    ours = results["pairscores.dask.score_frame, persisted"]
                    theirs = results["dask groupby, persisted"].sort_index()
                    ours = ours.sort_values("source")
                    np.testing.assert_array_equal(ours["source"].to_numpy(), theirs.index.to_numpy())
                    if score == "mean":  # Dask's median averages the two middle values; ours takes the upper
                        np.testing.assert_allclose(ours["value"].to_numpy(), theirs.to_numpy(), rtol=1e-6)
                    for kind in ("persisted", "from Parquet"):
                        ratio = seconds[f"pairscores.dask.score_frame, {kind}"] / seconds[f"dask groupby, {kind}"]
                        print(f"  ours / dask groupby, {kind} = {ratio:.3f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
