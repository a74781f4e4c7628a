"""Pair lists in files, read batch by batch with pyarrow: Parquet files and folders, CSV and TSV (gzip allowed),
Arrow IPC files and streams (Feather)."""

from __future__ import annotations

import dataclasses
import os
import shutil
import stat
import sys
import threading
from collections import deque
from collections.abc import Iterator, Mapping
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq

from pairscores._formats import FORMATS_BY_NAME, FORMATS_BY_SUFFIX

GZIP_MAGIC = b"\x1f\x8b"
# An integer as CSV writes it (after its white space is trimmed), which float64 would round past 2^53.
INTEGER_TEXT = r"^[+-]?[0-9]+$"
# Parquet row groups decoded ahead of the one being scored, at most, and the threads that decode them. Fewer are
# read ahead where the bytes they decode to would pass the caller's share of the budget for reading.
PARQUET_READAHEAD = 4
PARQUET_READERS = 2
# Rows of a CSV file read as text at a time, where its types are found.
TEXT_BATCH_ROWS = 1 << 16
# The types a CSV column is widened through, as a reader of the whole file infers them: null, int64, uint64 (for
# keys), float64 (for keys, only where some value is no integer, which float64 would round) and strings (keys).
CSV_LADDER = (pa.null(), pa.int64(), pa.uint64(), pa.float64(), pa.string())


def is_stream(path: str | os.PathLike[str]) -> bool:
    """Whether path is read as a stream, once from its start: "-" (stdin), a pipe, a FIFO or a process
    substitution (/dev/fd/N), anything that is neither a file nor a folder."""
    if os.fspath(path) == "-":
        return True
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


def spooled(path: str | os.PathLike[str], folder: Path) -> Path:
    """A stream copied into a file of the work folder, a megabyte at a time: unsorted input is read more than
    once, and Parquet and Arrow IPC files are read from their end. The file keeps the stream's extension."""
    name = os.fspath(path)
    copy = folder / ("stdin" if name == "-" else "input" + "".join(Path(name).suffixes))
    with open(copy, "wb") as file:
        if name == "-":
            shutil.copyfileobj(sys.stdin.buffer, file, 1 << 20)
        else:
            with open(name, "rb") as stream:
                shutil.copyfileobj(stream, file, 1 << 20)
    return copy


def format_named(name: str) -> str:
    """The format a name given for it stands for: an extension without its dot, like "csv" or "parquet"."""
    kind = FORMATS_BY_NAME.get(name.lower().removeprefix("."))
    if kind is None:
        raise ValueError(f"format must be one of {', '.join(FORMATS_BY_NAME)}, got {name!r}")
    return kind


def csv_types(types: Mapping[str, Any] | None) -> dict[str, pa.DataType]:
    """Column types given for CSV input, each a pyarrow type or its name ("string", "int64", "float32",
    "timestamp[ms]"...)."""
    if types is None:
        return {}
    if not isinstance(types, Mapping):
        raise TypeError(f"types must map column names to types, like {{'cell': 'string'}}, got {types!r}")
    found = {}
    for name, kind in types.items():
        if isinstance(kind, pa.DataType):
            found[name] = kind
            continue
        try:
            found[name] = pa.type_for_alias(kind)
        except (ValueError, TypeError, KeyError):
            raise ValueError(
                f"the type of column {name!r} must be a type like 'string', 'int64' or 'float64', got {kind!r}"
            ) from None
    return found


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
    # For CSV: the delimiter, and the columns whose types the caller gave, which are never widened.
    delimiter: str = ","
    typed: frozenset[str] = frozenset()

    @property
    def progress_total(self) -> int:
        """Progress is counted in rows where the metadata gives them, otherwise in bytes read."""
        return self.rows if self.rows is not None else self.size

    def batches(
        self,
        columns: list[str],
        batch_rows: int,
        threads: bool,
        readahead_bytes: int,
        strings_can_be_null: bool = False,
    ) -> Iterator[tuple[pa.RecordBatch, int]]:
        """The file's batches of the columns, in file order, each with the progress it makes; the batches decoded
        ahead of the one handed out take about readahead_bytes at most. With strings_can_be_null, a CSV string
        field that reads as a missing number ("", "NA", "null"...) is null."""
        if self.format == "parquet":
            yield from parquet_batches(self.path, self.schema, columns, batch_rows, threads, readahead_bytes)
        elif self.format in ("csv", "tsv"):
            raw = pa.OSFile(str(self.path))
            stream = pa.CompressedInputStream(raw, "gzip") if is_gzip(self.path) else raw
            with raw, stream:
                reader = pa_csv.open_csv(
                    stream,
                    read_options=pa_csv.ReadOptions(use_threads=threads, block_size=max(1 << 20, batch_rows * 16)),
                    parse_options=pa_csv.ParseOptions(delimiter=self.delimiter),
                    convert_options=pa_csv.ConvertOptions(
                        include_columns=columns,
                        column_types={name: self.schema.field(name).type for name in columns},
                        strings_can_be_null=strings_can_be_null,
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
            if schema.field(index).type == pa.float64() and name not in self.typed:
                schema = schema.set(index, schema.field(index).with_type(pa.uint64()))
        return dataclasses.replace(self, schema=schema)

    def widened(self, sources: list[str], values: list[str]) -> PairFile | None:
        """The same CSV file with each source and value column whose type, inferred from the first block, does not
        hold every value of the file read as the first type of CSV_LADDER past it that does, found by reading the
        columns as text; None when no column needs a wider type, where the file's fault is another."""
        if self.format not in ("csv", "tsv"):
            return None
        names = [
            name
            for name in dict.fromkeys([*sources, *values])
            if name not in self.typed and rung_of(self.schema.field(name).type) is not None
        ]
        # Each type a column may take, its own first, and whether it holds every value read so far.
        holds = {name: dict.fromkeys([self.schema.field(name).type, *CSV_LADDER], True) for name in names}
        integers = dict.fromkeys(names, True)
        as_text = dataclasses.replace(self, schema=pa.schema([field.with_type(pa.string()) for field in self.schema]))
        for batch, _ in as_text.batches(names, TEXT_BATCH_ROWS, True, 0, strings_can_be_null=True):
            for name in names:
                text = pc.utf8_trim_whitespace(batch.column(name).drop_null())
                integers[name] &= pc.all(pc.match_substring_regex(text, INTEGER_TEXT)).as_py() is not False
                holds[name] = {kind: held and converts(text, kind) for kind, held in holds[name].items()}
        schema = self.schema
        for name in names:
            field = schema.field(name)
            if holds[name][field.type]:
                continue
            key = name in sources
            allowed = {pa.uint64(): key, pa.float64(): not (key and integers[name]), pa.string(): key}
            rung = rung_of(field.type)
            assert rung is not None
            wider = next(
                (kind for kind in CSV_LADDER[rung + 1 :] if allowed.get(kind, True) and holds[name][kind]), None
            )
            if wider is not None:
                schema = schema.set(schema.get_field_index(name), field.with_type(wider))
        return None if schema.equals(self.schema) else dataclasses.replace(self, schema=schema)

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


class ResumedPairs:
    """A pair file whose read has begun: the first batches() call goes on with that read, handing out the batches
    already read first, so that a way that gives up on the first batches passes them on instead of reading them
    again; a later call reads the file afresh. Everything else is the file's."""

    def __init__(
        self, pairs: PairFile, read: list[tuple[pa.RecordBatch, int]], rest: Iterator[tuple[pa.RecordBatch, int]]
    ) -> None:
        self.pairs = pairs
        self.read: list[tuple[pa.RecordBatch, int]] | None = read
        self.rest = rest

    def __getattr__(self, name: str) -> Any:
        return getattr(self.pairs, name)

    def batches(
        self, columns: list[str], batch_rows: int, threads: bool, readahead_bytes: int
    ) -> Iterator[tuple[pa.RecordBatch, int]]:
        """The batches of the read begun, of its columns (which hold these), then those of new reads."""
        if self.read is None:
            yield from self.pairs.batches(columns, batch_rows, threads, readahead_bytes)
            return
        read, self.read = self.read, None
        while read:
            yield read.pop(0)
        yield from self.rest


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


def rung_of(kind: pa.DataType) -> int | None:
    """The step of CSV_LADDER a CSV column's inferred type stands at: floats and times with float64, booleans
    with int64; None for a type that is not widened."""
    if kind in CSV_LADDER:
        return CSV_LADDER.index(kind)
    if pa.types.is_floating(kind) or pa.types.is_temporal(kind):
        return 3
    if pa.types.is_integer(kind) or pa.types.is_boolean(kind):
        return 1
    return None


def converts(text: pa.Array, kind: pa.DataType) -> bool:
    """Whether every value of a column of text converts to kind."""
    if kind == pa.null():
        return len(text) == 0
    try:
        text.cast(kind)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return False
    return True


def open_pairs(
    path: str | os.PathLike[str],
    kind: str | None = None,
    delimiter: str | None = None,
    types: Mapping[str, Any] | None = None,
    shown: str | None = None,
) -> PairFile:
    """Opens a pair list and reads its schema: in the format kind, else by its extension or its first bytes; CSV
    split at delimiter (by default a comma, a tab for TSV) with the columns of types read as those types.
    FileNotFoundError when there is nothing at path, ValueError when it is in no format this reads; messages name
    the input as shown (by default its path)."""
    path = Path(path)
    shown = repr(shown if shown is not None else str(path))
    if not path.exists():
        raise FileNotFoundError(f"no such file or folder: {shown}")
    kind = kind or file_format(path)
    typed = csv_types(types)
    if kind not in ("csv", "tsv") and (delimiter is not None or typed):
        raise ValueError(f"a delimiter and column types are given for CSV and TSV input only; {shown} is {kind}")
    if delimiter is not None and (not isinstance(delimiter, str) or len(delimiter) != 1):
        raise ValueError(f"delimiter must be one character, got {delimiter!r}")
    try:
        if kind == "parquet":
            dataset = parquet_dataset(path)
            size = sum(Path(name).stat().st_size for name in dataset.files)
            rows = sum(pq.ParquetFile(name).metadata.num_rows for name in dataset.files)
            return PairFile(path, kind, dataset_schema(dataset), rows, size)
        if kind in ("csv", "tsv"):
            delimiter = delimiter or ("\t" if kind == "tsv" else ",")
            stream = pa.input_stream(str(path), compression="gzip" if is_gzip(path) else None)
            with stream:
                schema = pa_csv.open_csv(
                    stream,
                    parse_options=pa_csv.ParseOptions(delimiter=delimiter),
                    convert_options=pa_csv.ConvertOptions(column_types=typed),
                ).schema
            missing = sorted(set(typed) - set(schema.names))
            if missing:
                raise ValueError(f"{shown} has no column {missing[0]!r} to give a type; its columns are {schema.names}")
            return PairFile(path, kind, schema, None, path.stat().st_size, delimiter, frozenset(typed))
        with pa.OSFile(str(path)) as file:
            schema = (pa.ipc.open_file(file) if kind == "ipc" else pa.ipc.open_stream(file)).schema
        return PairFile(path, kind, schema, None, path.stat().st_size)
    except (pa.ArrowInvalid, OSError) as error:
        raise ValueError(f"cannot read {shown} as {kind}: {error}") from error
