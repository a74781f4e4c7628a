"""Times pairscores.score_file beside polars' streaming engine and DuckDB on Parquet pair lists larger than the
memory budget, once sorted by source and once in random order, with each contender's peak resident memory; then
(with --keys) pair lists in random order keyed by 16-character barcodes, and by an int and a string column.

Every contender runs in a fresh interpreter, reads the same file, writes its scores to a Parquet file and is held
to the same budget: ours through `memory`, DuckDB through its memory_limit; polars' streaming engine has no budget
to set. The floor is one streaming read of the pair list's bytes in memory, on two threads.

With --streams, score_frame reads the same file as a stream within the same budget (a DuckDB relation, a polars
LazyFrame over scan_parquet, a pyarrow RecordBatchReader), its time and peak beside score_file's.

pyarrow alone reading the same columns on two threads is timed beside them, and with --before, another build of
pairscores (a folder it is installed in, main's say), side by side with ours.

Run: python bench/bench_file.py [--pairs 100000000] [--sources 1000000] [--memory 1GiB,256MiB] [--repeats 3]
                                [--keys] [--streams] [--scores mean] [--before FOLDER]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from harness import floor_seconds, format_seconds

ROW_GROUP = 1 << 20
BATCH = 1 << 22


def write_pairs(folder, pairs, sources):
    """The same pairs twice, sorted by source and in random order: int64 ids spread over 2^40, float64 values."""
    rng = np.random.default_rng(19)
    ids = np.unique(rng.integers(0, 1 << 40, sources * 2))[:sources]
    paths = {"sorted": folder / "sorted.parquet", "random": folder / "random.parquet"}
    schema = pa.schema([("source", pa.int64()), ("value", pa.float64())])
    with pq.ParquetWriter(paths["sorted"], schema) as by_source, pq.ParquetWriter(paths["random"], schema) as shuffled:
        per_batch = pairs // sources
        for begin in range(0, sources, BATCH // per_batch):
            chunk = ids[begin : begin + BATCH // per_batch]
            source = np.repeat(chunk, per_batch)
            value = rng.normal(size=source.size)
            by_source.write_table(pa.table({"source": source, "value": value}), row_group_size=ROW_GROUP)
        for begin in range(0, pairs, BATCH):
            size = min(BATCH, pairs - begin)
            source = ids[rng.integers(0, sources, size)]
            shuffled.write_table(pa.table({"source": source, "value": rng.normal(size=size)}), row_group_size=ROW_GROUP)
    return paths


def write_keyed_pairs(folder, pairs, sources):
    """Pairs in random order keyed by strings: 16-character barcodes of `sources` distinct values, and an int column
    beside a string column (1000 x 1000 distinct pairs)."""
    rng = np.random.default_rng(23)
    barcodes = np.unique(rng.choice(np.frombuffer(b"ACGT", "S1"), (sources * 2, 16)).view("S16").ravel())[:sources]
    words = np.array([f"gene-{i:05d}".encode() for i in range(1000)])
    paths = {"barcodes": folder / "barcodes.parquet", "int+string": folder / "int-string.parquet"}
    barcode_schema = pa.schema([("source", pa.string()), ("value", pa.float64())])
    pair_schema = pa.schema([("sample", pa.int64()), ("source", pa.string()), ("value", pa.float64())])
    with (
        pq.ParquetWriter(paths["barcodes"], barcode_schema) as by_barcode,
        pq.ParquetWriter(paths["int+string"], pair_schema) as by_pair,
    ):
        for begin in range(0, pairs, BATCH):
            size = min(BATCH, pairs - begin)
            keys = pa.array(barcodes[rng.integers(0, barcodes.size, size)]).cast(pa.string())
            values = pa.array(rng.normal(size=size))
            by_barcode.write_table(pa.table({"source": keys, "value": values}), row_group_size=ROW_GROUP)
            group = pa.array(rng.integers(0, 1000, size))
            word = pa.array(words[rng.integers(0, words.size, size)]).cast(pa.string())
            by_pair.write_table(pa.table({"sample": group, "source": word, "value": values}), row_group_size=ROW_GROUP)
    return paths


OURS = """
import pairscores
pairscores.score_file({path!r}, {keys!r}, score={score!r}, output={output!r}, memory={memory!r}, progress=False)
"""
POLARS = """
import polars as pl
scan = pl.scan_parquet({path!r})
value = pl.col("value").abs().mean() if {score!r} == "mean" else pl.col("value").median()
scan.group_by({keys!r}).agg(value).sink_parquet({output!r})
"""
DUCKDB = """
import duckdb
connection = duckdb.connect()
connection.execute("SET memory_limit = '{memory_bytes}B'")
connection.execute("SET threads = 2")
statistic = "avg(abs(value))" if {score!r} == "mean" else "quantile_disc(value, 0.5)"
connection.execute(
    f"COPY (SELECT {sql_keys}, {{statistic}} AS value FROM read_parquet('{path}') GROUP BY {sql_keys}) "
    "TO '{output}' (FORMAT parquet)"
)
"""
# The same pair file read as a stream by score_frame, within the same budget: a DuckDB relation, a polars
# LazyFrame over scan_parquet, and a pyarrow RecordBatchReader.
STREAMS = {
    "ours, duckdb relation": """
import duckdb, pairscores
connection = duckdb.connect()
connection.execute("SET threads = 2")
connection.execute("SET memory_limit = '{memory_bytes}B'")
relation = connection.read_parquet({path!r})
pairscores.score_frame(relation, {keys!r}, score={score!r}, memory={memory!r}).write_parquet({output!r})
""",
    "ours, polars scan": """
import polars as pl, pairscores
scores = pairscores.score_frame(pl.scan_parquet({path!r}), {keys!r}, score={score!r}, memory={memory!r})
scores.collect().write_parquet({output!r})
""",
    "ours, arrow reader": """
import pyarrow as pa, pyarrow.parquet as pq, pairscores
# pre_buffer would keep every row group read until the file is closed.
file = pq.ParquetFile({path!r}, pre_buffer=False)
columns = [*{keys!r}, "value"]
reader = pa.RecordBatchReader.from_batches(file.schema_arrow.select(columns) if hasattr(file.schema_arrow, "select")
    else pa.schema([file.schema_arrow.field(name) for name in columns]), file.iter_batches(1 << 16, columns=columns))
pq.write_table(pairscores.score_frame(reader, {keys!r}, score={score!r}, memory={memory!r}), {output!r})
""",
}
# pyarrow alone reading the same columns batch by batch, on the same threads: the floor of any streaming reader.
PYARROW = """
import pyarrow as pa, pyarrow.parquet as pq
pa.set_cpu_count(2)
pa.set_io_thread_count(2)
for batch in pq.ParquetFile({path!r}, pre_buffer=False).iter_batches(1 << 20, columns=[*{keys!r}, "value"]):
    pass
"""
PEAK = "\nprint(next(line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM:')))"


def run(code, package=None):
    """Wall time and peak resident memory (MiB) of a fresh interpreter running code, importing pairscores from the
    folder package where given; None when it fails. polars gets the same two threads as every contender."""
    environment = {**os.environ, "POLARS_MAX_THREADS": "2"}
    if package is not None:
        environment["PYTHONPATH"] = str(package)
    started = time.perf_counter()
    process = subprocess.run([sys.executable, "-c", code + PEAK], capture_output=True, text=True, env=environment)
    if process.returncode:
        print(f"    failed: {process.stderr.strip().splitlines()[-1][:150]}")
        return None
    return time.perf_counter() - started, int(process.stdout.split()[-1]) / 1024


def parse_bytes(text):
    units = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
    for unit, size in units.items():
        if text.endswith(unit):
            return int(float(text[: -len(unit)]) * size)
    return int(text)


def compare(paths, layouts, memory_text, floor, arguments, folder):
    """Each layout's mean and median, every contender in fresh interpreters, beside the faster peer and the floor."""
    memory = parse_bytes(memory_text)
    contenders = {"ours": OURS, "polars streaming": POLARS, "duckdb": DUCKDB, "pyarrow read": PYARROW}
    if arguments.before is not None:
        contenders = {"ours": OURS, "ours before": OURS} | contenders
    if arguments.streams:
        contenders |= STREAMS
    chosen = [*arguments.contenders.split(","), *(["ours,"] if arguments.streams else [])]
    for layout in layouts:
        keys = ["sample", "source"] if layout == "int+string" else ["source"]
        for score in arguments.scores.split(","):
            print(f"\n{layout}, {score}, budget {memory_text}")
            times = {}
            for name, template in contenders.items():
                if name.split()[0] not in chosen:
                    continue
                output = str(folder / f"scores-{name.replace(',', '').replace(' ', '-')}.parquet")
                code = template.format(
                    path=str(paths[layout]),
                    keys=keys,
                    sql_keys=", ".join(keys),
                    score=score,
                    output=output,
                    memory=memory_text,
                    memory_bytes=memory,
                )
                package = arguments.before if name == "ours before" else None
                runs = [run(code, package) for _ in range(arguments.repeats)]
                if None in runs:
                    print(f"  {name:<20}failed")
                    continue
                seconds = statistics.median(t for t, _ in runs)
                peak = max(p for _, p in runs)
                times[name] = seconds
                ratio = ""
                if name.startswith("ours,") and "ours" in times:
                    ratio = f"   ÷ score_file = {seconds / times['ours']:6.3f}"
                elif name != "ours" and "ours" in times:
                    ratio = f"   ours/theirs = {times['ours'] / seconds:6.3f}"
                print(f"  {name:<20}{format_seconds(seconds)}   peak {peak:7.0f} MiB{ratio}")
            peers = [seconds for name, seconds in times.items() if name in ("polars streaming", "duckdb")]
            if "ours" in times and peers:
                ours = times["ours"]
                read = f"   ours / pyarrow read = {ours / times['pyarrow read']:.2f}" if "pyarrow read" in times else ""
                print(f"  ours / faster peer = {ours / min(peers):.3f}   ours / floor = {ours / floor:.1f}{read}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=100_000_000)
    parser.add_argument("--sources", type=int, default=1_000_000)
    parser.add_argument("--memory", default="1GiB", help="budgets, comma-separated, e.g. 1GiB,256MiB")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--data", type=Path, help="a folder to keep the generated files in between runs")
    parser.add_argument("--only", choices=["sorted", "random", "barcodes", "int+string"])
    parser.add_argument("--keys", action="store_true", help="also the pair lists keyed by strings")
    parser.add_argument("--contenders", default="ours,polars,duckdb,pyarrow")
    parser.add_argument("--scores", default="mean,median", help="the scores, comma-separated")
    parser.add_argument("--before", type=Path, help="a folder with another build of pairscores, timed beside ours")
    parser.add_argument("--streams", action="store_true", help="also score_frame on the file read as streams")
    arguments = parser.parse_args()
    folder = arguments.data or Path(tempfile.mkdtemp(prefix="bench-file-"))
    folder.mkdir(parents=True, exist_ok=True)
    paths = {"sorted": folder / "sorted.parquet", "random": folder / "random.parquet"}
    layouts = [arguments.only] if arguments.only else ["sorted", "random"]
    if arguments.keys and not arguments.only:
        layouts += ["barcodes", "int+string"]
    if any(layout in ("sorted", "random") for layout in layouts) and not all(path.exists() for path in paths.values()):
        started = time.perf_counter()
        paths = write_pairs(folder, arguments.pairs, arguments.sources)
        print(f"wrote {arguments.pairs:,} pairs twice in {time.perf_counter() - started:.1f} s")
    keyed = {"barcodes": folder / "barcodes.parquet", "int+string": folder / "int-string.parquet"}
    if any(layout in keyed for layout in layouts) and not all(path.exists() for path in keyed.values()):
        started = time.perf_counter()
        keyed = write_keyed_pairs(folder, arguments.pairs, arguments.sources)
        print(f"wrote {arguments.pairs:,} pairs keyed by strings twice in {time.perf_counter() - started:.1f} s")
    paths = {**paths, **keyed}
    rows = pq.ParquetFile(paths[layouts[0]]).metadata.num_rows
    floor = floor_seconds([np.ones(rows, np.int64), np.ones(rows, np.float64)], threads=2)
    print(f"{rows:,} pairs, float64 values (int64 ids: {rows * 16 / 2**30:.2f} GiB in memory)")
    print(f"floor (one streaming read of int64 ids and float64 values in memory, 2 threads): {format_seconds(floor)}")
    for memory_text in arguments.memory.split(","):
        compare(paths, layouts, memory_text, floor, arguments, folder)


if __name__ == "__main__":
    main()
