"""Pair lists in files, read batch by batch with pyarrow: Parquet files and folders, CSV and TSV (gzip allowed),
Arrow IPC files and streams (Feather)."""

from __future__ import annotations

import dataclasses
import os
import re
import threading
from collections import deque
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq

from pairscores._formats import FORMATS_BY_SUFFIX

GZIP_MAGIC = b"\x1f\x8b"
# What pyarrow says of a CSV value that does not convert to its column's type, inferred from the first block.
CSV_TYPE_ERROR = re.compile(r"In CSV column #(\d+): CSV conversion error to [^:]*: invalid value '(.*)'")
INTEGER_TEXT = re.compile(r"\s*[+-]?\d+\s*")
# Parquet row groups decoded ahead of the one being scored, at most, and the threads that decode them. Fewer are
# read ahead where the bytes they decode to would pass the caller's share of the budget for reading.
PARQUET_READAHEAD = 4
PARQUET_READERS = 2


def file_format(path: Path) -> str:
    """The format by the extension (after a ".gz"), or else by the first bytes."""
    if path.is_dir():
        return "parquet"
    suffixes = [suffix.lower() for suffix in path.suffixes]
    if suffixes and suffixes[-1] == ".gz":
        suffixes.pop()
    if suffixes and suffixes[-1] in FORMATS_BY_SUFFIX:
        return FORMATS_BY_SUFFIX[suffixes[-1]]
    with open(path, "rb") as file:
        head = file.read(8)
    if head.startswith(b"PAR1"):
        return "parquet"
    if head.startswith(b"ARROW1"):
        return "ipc"
    if head.startswith(b"\xff\xff\xff\xff"):
        return "ipc-stream"
    line = text_head(path)
    return "tsv" if "\t" in line and "," not in line else "csv"


def text_head(path: Path) -> str:
    import gzip

    opener: Any = gzip.open if is_gzip(path) else open
    with opener(path, "rb") as file:
        return file.readline(1 << 16).decode("utf-8", "replace")  # type: ignore[no-any-return]


def is_gzip(path: Path) -> bool:
    with open(path, "rb") as file:
        return file.read(2) == GZIP_MAGIC


@dataclasses.dataclass
class PairFile:
    """One pair list on disk: its schema, its rows when the metadata says (else None), and its batches, read
    afresh on every call of batches()."""

    path: Path
    format: str
    schema: pa.Schema
    rows: int | None
    size: int

    @property
    def progress_total(self) -> int:
        """Progress is counted in rows where the metadata gives them, otherwise in bytes read."""
        return self.rows if self.rows is not None else self.size

    def batches(
        self, columns: list[str], batch_rows: int, threads: bool, readahead_bytes: int
    ) -> Iterator[tuple[pa.RecordBatch, int]]:
        """The file's batches of the columns, in file order, each with the progress it makes; the batches decoded
        ahead of the one handed out take about readahead_bytes at most."""
        if self.format == "parquet":
            yield from parquet_batches(self.path, self.schema, columns, batch_rows, threads, readahead_bytes)
        elif self.format in ("csv", "tsv"):
            raw = pa.OSFile(str(self.path))
            stream = pa.CompressedInputStream(raw, "gzip") if is_gzip(self.path) else raw
            with raw, stream:
                reader = pa_csv.open_csv(
                    stream,
                    read_options=pa_csv.ReadOptions(use_threads=threads, block_size=max(1 << 20, batch_rows * 16)),
                    parse_options=csv_parse_options(self.format),
                    convert_options=pa_csv.ConvertOptions(
                        include_columns=columns, column_types={name: self.schema.field(name).type for name in columns}
                    ),
                )
                done = 0
                for batch in reader:
                    position = raw.tell()
                    yield batch, position - done
                    done = position
        else:
            with pa.OSFile(str(self.path)) as file:
                if self.format == "ipc":
                    reader = pa.ipc.open_file(file)
                    stored: Iterator[pa.RecordBatch] = (
                        reader.get_batch(index) for index in range(reader.num_record_batches)
                    )
                else:
                    stored = iter(pa.ipc.open_stream(file))
                for batch in stored:
                    selected = batch.select(columns)
                    for begin in range(0, max(selected.num_rows, 1), batch_rows):
                        piece = selected.slice(begin, batch_rows)
                        yield piece, piece.get_total_buffer_size()

    def exact_keys(self, sources: list[str]) -> PairFile:
        """The same file with its CSV source columns that the first block shows as float64 read as uint64 first:
        integers past 2^63 are read exactly, as pandas reads them, and a column of other numbers is widened back
        to float64 by its first value that is no such integer."""
        if self.format not in ("csv", "tsv"):
            return self
        schema = self.schema
        for name in sources:
            index = schema.get_field_index(name)
            if schema.field(index).type == pa.float64():
                schema = schema.set(index, schema.field(index).with_type(pa.uint64()))
        return dataclasses.replace(self, schema=schema)

    def widened(self, error: pa.ArrowInvalid, sources: list[str]) -> PairFile | None:
        """The same file with the CSV column that a later block could not convert to the type inferred from the
        first block read as the next wider type, as a reader of the whole file infers it: null, then int64, then
        float64 for values; for sources, null, int64, uint64, float64 and strings, an integer never read as
        float64, which would round it. None when the error is no such thing."""
        match = CSV_TYPE_ERROR.search(str(error))
        if self.format not in ("csv", "tsv") or match is None or int(match.group(1)) >= len(self.schema):
            return None
        index = int(match.group(1))
        field = self.schema.field(index)
        wider = wider_type(field.type, match.group(2), field.name in sources)
        return (
            None if wider is None else dataclasses.replace(self, schema=self.schema.set(index, field.with_type(wider)))
        )

    def row_group_ranges(self, column: str) -> list[tuple[Any, Any]] | None:
        """The (min, max) of column in each Parquet row group, in file order; None when the file is no Parquet or
        a row group has no statistics."""
        if self.format != "parquet":
            return None
        ranges = []
        for name in parquet_files(self.path):
            metadata = pq.ParquetFile(name).metadata
            names = metadata.schema.names
            if column not in names:
                return None
            index = names.index(column)
            for group in range(metadata.num_row_groups):
                statistics = metadata.row_group(group).column(index).statistics
                if statistics is None or not statistics.has_min_max:
                    return None
                ranges.append((statistics.min, statistics.max))
        return ranges


@dataclasses.dataclass
class ParquetDataset:
    """The Parquet files of a path, and the hive partitions of a folder's files (``key=value`` folders): their
    fields, dictionaries of every value found, as pyarrow's dataset reader types them, and each file's entry in
    each field's dictionary (none for a field its folders do not name)."""

    files: list[str]
    partitions: pa.Schema
    dictionaries: dict[str, pa.Array]
    entries: list[dict[str, int]]

    def partition_column(self, file: int, field: pa.Field, rows: int) -> pa.Array:
        """A partition column of rows rows of the file at index file: its entry in every row, or nulls."""
        entry = self.entries[file].get(field.name)
        if entry is None:
            return pa.nulls(rows, field.type)
        indices = pa.Array.from_buffers(pa.int32(), rows, [None, pa.py_buffer(np.full(rows, entry, np.int32))])
        return pa.DictionaryArray.from_arrays(indices, self.dictionaries[field.name])


def parquet_dataset(path: Path) -> ParquetDataset:
    """The Parquet files of a path: the file itself, or a folder's files and hive partitions as pyarrow's dataset
    discovery finds them (imported only for a folder, as it imports pandas)."""
    if not Path(path).is_dir():
        return ParquetDataset([os.fspath(path)], pa.schema([]), {}, [{}])
    import pyarrow.dataset as pa_dataset

    discovery = pa_dataset.HivePartitioning.discover(infer_dictionary=True)
    dataset = pa_dataset.dataset(path, format="parquet", partitioning=discovery)
    partitions = dataset.partitioning.schema if dataset.partitioning is not None else pa.schema([])
    dictionaries = dict(
        zip(partitions.names, dataset.partitioning.dictionaries if len(partitions) else [], strict=True)
    )
    files, entries = [], []
    for fragment in dataset.get_fragments():
        files.append(fragment.path)
        keys = pa_dataset.get_partition_keys(fragment.partition_expression)
        entries.append({name: dictionaries[name].index(value).as_py() for name, value in keys.items()})
    return ParquetDataset(files, partitions, dictionaries, entries)


def parquet_files(path: Path) -> list[str]:
    return parquet_dataset(path).files


def parquet_schema(files: list[str]) -> pa.Schema:
    """The schema of a folder of Parquet files: every column any file has, a column that a file lacks read as
    nulls there, as pyarrow's dataset reader fills it. A column whose type differs between files is refused,
    naming both files."""
    schema: pa.Schema | None = None
    first_of: dict[str, str] = {}
    for name in files:
        own = pq.read_schema(name)
        for field in own:
            first_of.setdefault(field.name, name)
        if schema is None:
            schema = own
            continue
        for field in own:
            index = schema.get_field_index(field.name)
            if index < 0:
                schema = schema.append(field)
            elif schema.field(index).type == pa.null():
                schema = schema.set(index, field)
            elif field.type != schema.field(index).type and field.type != pa.null():
                raise ValueError(
                    f"column {field.name!r} is {field.type} in {name!r} but {schema.field(index).type} in "
                    f"{first_of[field.name]!r}; the files of one dataset must agree on their columns' types"
                )
    return schema if schema is not None else pa.schema([])


def dataset_schema(dataset: ParquetDataset) -> pa.Schema:
    """The columns of the files, then the partition fields."""
    schema = parquet_schema(dataset.files)
    for field in dataset.partitions:
        if field.name not in schema.names:
            schema = schema.append(field)
    return schema


def parquet_batches(
    path: Path, schema: pa.Schema, columns: list[str], batch_rows: int, threads: bool, readahead_bytes: int
) -> Iterator[tuple[pa.RecordBatch, int]]:
    """The batches of a Parquet file or folder in file order. Row groups are decoded a few ahead on a small pool
    of threads, so that decoding overlaps scoring: as many as fit readahead_bytes by the largest row group decoded
    so far, one at least; pre-buffering is off, as it reads the column chunks ahead of the decoder as far as the
    file goes."""
    local = threading.local()

    def open_file(name: str) -> pq.ParquetFile:
        files = local.__dict__.setdefault("files", {})
        if name not in files:
            files.clear()
            files[name] = pq.ParquetFile(name, pre_buffer=False, buffer_size=1 << 20)
        return files[name]

    wanted = pa.schema([schema.field(column) for column in columns])
    dataset = parquet_dataset(path)

    def conformed(table: pa.Table | pa.RecordBatch, file: int) -> pa.Table | pa.RecordBatch:
        """A file's columns as the dataset has them: a partition column holds the file's partition, and another
        column the file lacks is all nulls."""
        if table.schema.equals(wanted):
            return table
        arrays = [
            table.column(field.name).cast(field.type)
            if field.name in table.schema.names
            else dataset.partition_column(file, field, table.num_rows)
            if field.name in dataset.partitions.names
            else pa.nulls(table.num_rows, field.type)
            for field in wanted
        ]
        kind = pa.Table if isinstance(table, pa.Table) else pa.RecordBatch
        return kind.from_arrays(arrays, schema=wanted)

    def present(name: str) -> list[str]:
        return [column for column in columns if column in open_file(name).schema_arrow.names]

    def read(file: int, group: int) -> pa.Table:
        name = dataset.files[file]
        return conformed(open_file(name).read_row_group(group, columns=present(name), use_threads=threads), file)

    groups = []
    for file, name in enumerate(dataset.files):
        metadata = pq.ParquetFile(name).metadata
        groups += [(file, group, metadata.row_group(group).num_rows) for group in range(metadata.num_row_groups)]
    pool = ThreadPoolExecutor(PARQUET_READERS if threads else 1, thread_name_prefix="pairscores-parquet")
    pending: deque[Any] = deque()
    # Until a row group is decoded, its size is unknown and one is read ahead.
    largest = 0

    def decoded(table: pa.Table) -> pa.Table:
        nonlocal largest
        largest = max(largest, table.nbytes)
        return table

    def ahead() -> int:
        return max(1, min(PARQUET_READAHEAD, readahead_bytes // largest)) if largest else 1

    def batches_of(table: pa.Table) -> Iterator[tuple[pa.RecordBatch, int]]:
        # Where the budget holds back the read-ahead, the memory the allocator keeps counts as much as the batches.
        yield from table_batches(decoded(table), batch_rows, release=ahead() < PARQUET_READAHEAD)

    try:
        for file, group, rows in groups:
            if rows > batch_rows * PARQUET_READAHEAD:
                # A row group too large to hold whole is read batch by batch, in turn.
                while pending:
                    yield from table_batches(pending.popleft().result(), batch_rows)
                opened = pq.ParquetFile(dataset.files[file], pre_buffer=False, buffer_size=1 << 20)
                own = [column for column in columns if column in opened.schema_arrow.names]
                for batch in opened.iter_batches(batch_rows, row_groups=[group], columns=own, use_threads=threads):
                    yield conformed(batch, file), batch.num_rows
                continue
            pending.append(pool.submit(read, file, group))
            while len(pending) > ahead():
                yield from batches_of(pending.popleft().result())
        while pending:
            yield from batches_of(pending.popleft().result())
    finally:
        pool.shutdown(cancel_futures=True)


def table_batches(table: pa.Table, batch_rows: int, release: bool = False) -> Iterator[tuple[pa.RecordBatch, int]]:
    """The table's batches; with release, the pages the table took go back to the system once they are handed
    out, where the allocator would keep them for the next row group's decoding threads."""
    batches = table.combine_chunks().to_batches(batch_rows)
    del table
    while batches:
        batch = batches.pop(0)
        yield batch, batch.num_rows
        del batch
    if release:
        pa.default_memory_pool().release_unused()


def wider_type(kind: pa.DataType, value: str, key: bool) -> pa.DataType | None:
    """The first type past a CSV column's kind that holds value, which the kind could not: null, then int64, then
    float64 for values; for keys, null, int64, uint64, float64 (for numbers that are no integers, which it would
    round) and strings. None past the last."""
    ladder = [pa.null(), pa.int64(), pa.uint64(), pa.float64(), pa.string()]
    if kind in ladder:
        rung = ladder.index(kind)
    elif pa.types.is_floating(kind) or pa.types.is_temporal(kind):
        rung = 3
    elif pa.types.is_integer(kind) or pa.types.is_boolean(kind):
        rung = 1
    else:
        return None
    number = int(value) if INTEGER_TEXT.fullmatch(value) else None
    try:
        real = float(value) is not None
    except ValueError:
        real = False
    holds = [
        False,
        number is not None and -(2**63) <= number < 2**63,
        key and number is not None and 0 <= number < 2**64,
        real and not (key and number is not None),
        key,
    ]
    return next((ladder[step] for step in range(rung + 1, len(ladder)) if holds[step]), None)


def csv_parse_options(kind: str) -> pa_csv.ParseOptions:
    return pa_csv.ParseOptions(delimiter="\t" if kind == "tsv" else ",")


def open_pairs(path: str | os.PathLike[str]) -> PairFile:
    """Opens a pair list and reads its schema; FileNotFoundError when there is nothing at path, ValueError when
    it is in no format this reads."""
    path = Path(path)
    if not path.exists():
        raise FileNotFoundError(f"no such file or folder: {str(path)!r}")
    kind = file_format(path)
    try:
        if kind == "parquet":
            dataset = parquet_dataset(path)
            size = sum(Path(name).stat().st_size for name in dataset.files)
            rows = sum(pq.ParquetFile(name).metadata.num_rows for name in dataset.files)
            return PairFile(path, kind, dataset_schema(dataset), rows, size)
        if kind in ("csv", "tsv"):
            stream = pa.input_stream(str(path), compression="gzip" if is_gzip(path) else None)
            with stream:
                schema = pa_csv.open_csv(stream, parse_options=csv_parse_options(kind)).schema
            return PairFile(path, kind, schema, None, path.stat().st_size)
        with pa.OSFile(str(path)) as file:
            schema = (pa.ipc.open_file(file) if kind == "ipc" else pa.ipc.open_stream(file)).schema
        return PairFile(path, kind, schema, None, path.stat().st_size)
    except (pa.ArrowInvalid, OSError) as error:
        raise ValueError(f"cannot read {str(path)!r} as {kind}: {error}") from error
