"""Pair lists in files larger than memory: sorted input streamed batch by batch, means in one pass in any order
(their exact states spilled by hash partition past the budget), other unsorted input scored in memory when it fits
the budget and otherwise split by key range into spill files first."""

from __future__ import annotations

import dataclasses
import functools
import itertools
import os
import re
import shutil
import sys
import tempfile
from collections.abc import Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from pairscores._arguments import check_columns, names_of, score_names, scores_of
from pairscores._arrays import native_sources, resolve_threads
from pairscores._arrow import arrow_numbers, arrow_stream, plain_numbers
from pairscores._columns import (
    NATIVE_ORDER_CLASSES,
    RULES,
    MissingRules,
    arrow_keys,
    key_class,
    pandas_keys,
    pandas_values,
    result_frame,
)
from pairscores._engine import Keys, NativeKeys, StreamedMeans, Values, arrow_values, score_columns
from pairscores._folders import temporary_folder
from pairscores._keys import KeyColumn, drop_missing_keys, key_arrays
from pairscores._numbered import NumberedPairs, NumberingFull
from pairscores._ranges import sample_bounds
from pairscores._sink import Progress, Sink, check_output_is_not_input, output_format
from pairscores._spill import Spill, StateSpill, most_range_files
from pairscores._statistics import Score, Statistic

if TYPE_CHECKING:
    from pairscores._readers import ResumedPairs

# Bytes the in-memory scoring of an unsorted table takes per byte of the table: the batches as read, the same
# columns made contiguous, and the grouping's sort buffers.
FOOTPRINT = 5
# Bytes of a batch the streaming path holds per byte of the batch: the batches the reader decodes ahead, the
# batch being scored and the open run.
STREAM_FOOTPRINT = 4 * 8
# Bytes of a row of a pair list as batches are sized, before any is read: an int64 key and a float64 value.
ROW_BYTES = 16
# Share of the budget the reader's batches decoded ahead of the one being scored may take.
READ_SHARE = 0.25
# Share of the budget the one-pass means' exact states may take before they are spilled: their tables grow by
# doubling, so that they may take twice as much just before, beside the batches the reader decodes ahead and the
# memory its allocator keeps (about 0.8 of a 256 MiB budget over 1M-row Parquet row groups).
STATE_SHARE = 0.2
# Rows that the states held when they first outgrow their share must stand for, each, for spilling states to cost less
# than spilling rows: a state spilled takes about 36 bytes and a merge, a row about 16. Rows in no order rarely
# repeat a key within one budget's states: 20M pairs of 1M sources at 256 MiB gave 1.5 rows a state, and the state
# spill took 4.7 s where spilling the rows by key range took 1.4 s.
LEAST_ROWS_PER_SPILLED_STATE = 4
# Bytes of a slot of the table that numbers byte-string keys for the whole file.
NUMBERED_SLOT_BYTES = 32
MIN_BATCH_ROWS = 1 << 16
MAX_BATCH_ROWS = 1 << 20
# Share of the budget the table that numbers byte-string keys for the whole file may take.
NUMBERING_SHARE = 0.4
# Spill buckets are cut for this share of the budget, so that uneven buckets still fit it.
BUCKET_SHARE = 0.8
SAMPLE_SIZE = 1 << 16
MAX_SPILL_DEPTH = 4
# What the system says of a thread that cannot be started for want of memory or room for more threads.
THREAD_START_FAILURE = "Resource temporarily unavailable"
UNITS = {"": 1, "b": 1, "k": 10**3, "kb": 10**3, "kib": 2**10, "m": 10**6, "mb": 10**6, "mib": 2**20}
UNITS |= {"g": 10**9, "gb": 10**9, "gib": 2**30, "t": 10**12, "tb": 10**12, "tib": 2**40}


def parse_memory(memory: int | str | None) -> int:
    """The budget in bytes: an int, a string like "2GiB" or "500 MB", or by default a quarter of the machine's
    memory."""
    if memory is None:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // 4
    if isinstance(memory, bool) or not isinstance(memory, int | str | np.integer):
        raise TypeError(f"memory must be a number of bytes or a string like '2GiB', got {type(memory).__name__}")
    if isinstance(memory, str):
        match = re.fullmatch(r"\s*(\d+(?:\.\d*)?)\s*([a-zA-Z]*)\s*", memory)
        if match is None or match.group(2).lower() not in UNITS:
            raise ValueError(f"memory must be a number of bytes or a string like '2GiB', got {memory!r}")
        memory = int(float(match.group(1)) * UNITS[match.group(2).lower()])
    if memory < 1:
        raise ValueError(f"memory must be at least 1 byte, got {memory}")
    return int(memory)


def plain_value_type(kind: Any) -> bool:
    """Whether values of this type are read without pandas (by the engine's reader, which gives integers rounded
    once to float32 whether or not a batch holds a null, so that a value has the same bits in every batch):
    integers, float32 and float64."""
    import pyarrow as pa

    return bool(pa.types.is_integer(kind) or kind in (pa.float32(), pa.float64()))


def plain_key_type(kind: Any) -> bool:
    """Whether keys of this type group and sort natively as pandas groups and sorts them, so that a batch needs no
    pandas: integers, bool, strings and bytes (by their bytes), dates, timestamps and durations, and dictionaries of
    those (by their values)."""
    return key_class(kind) in NATIVE_ORDER_CLASSES


def byte_key_type(kind: Any) -> bool:
    """Whether keys of this type are byte strings the one-pass means number natively: strings and binary, and
    dictionaries of them."""
    return key_class(kind) == "bytes"


def numbered_keys(kinds: list[Any]) -> bool:
    """Whether key columns of these types are numbered natively as byte strings: one column of strings or binary
    (or a dictionary of them), or several, all integers but the last, which may also hold strings or binary (the
    columns joined into one byte string a row)."""
    import pyarrow as pa

    if len(kinds) == 1:
        return byte_key_type(kinds[0])
    return all(pa.types.is_integer(kind) for kind in kinds[:-1]) and (
        pa.types.is_integer(kinds[-1]) or byte_key_type(kinds[-1])
    )


def one_pass_means(schema: Any, call: FileCall) -> bool:
    """Whether the scores are means of keys numbered natively in one table for the whole file, each value column
    of numbers read without pandas: such a file's means are filled in one pass, in file order. One key column of
    integers, or keys numbered as byte strings (several only where rows without a key are dropped: the joined
    keys have no null)."""
    import pyarrow as pa

    sources, values = call.sources, call.values
    if [statistic.kind for statistic in call.scores] != ["mean"] or (len(sources) > 1 and call.rules.nulls_form_group):
        return False
    kinds = [schema.field(name).type for name in sources]
    single_integer = len(kinds) == 1 and pa.types.is_integer(kinds[0]) and kinds[0] != pa.uint64()
    if not (single_integer or numbered_keys(kinds)):
        return False
    return all(plain_value_type(schema.field(name).type) for name in values)


def distinct_estimate(seen: int, rows: int, total_rows: float) -> float:
    """The distinct keys of a file of total_rows rows in no order whose first rows met seen keys: the number K for
    which rows drawn at random among K keys meet seen of them, K(1 - exp(-rows / K)) = seen, at most a key a row."""
    if seen >= rows:
        return total_rows
    low, high = float(seen), float(max(total_rows, seen))
    if high * -np.expm1(-rows / high) <= seen:
        return high
    for _ in range(64):
        middle = (low + high) / 2
        low, high = (middle, high) if middle * -np.expm1(-rows / middle) < seen else (low, middle)
    return high


def number_keys(column: Any) -> Keys:
    """One column of integer or temporal keys (none missing), read in place as the integers they are, so that
    sorted keys are grouped by their runs; the result's keys are the groups' integers in the column's type."""
    numbers = plain_numbers(column)
    sources = native_sources(numbers)
    return Keys(sources, None, False, lambda codes: [arrow_numbers(codes.astype(numbers.dtype), column.type)])


def single_array(column: Any) -> Any:
    """A column as one Arrow array: chunks combined, a dictionary decoded (each batch carries its own)."""
    import pyarrow as pa

    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    return column.dictionary_decode() if pa.types.is_dictionary(column.type) else column


def series_of(column: Any, name: str) -> Any:
    """The pandas Series pyarrow's to_pandas makes of a column, without a copy for plain numbers. Dictionary
    columns are decoded first: each batch carries a dictionary of its own."""
    import pandas as pd
    import pyarrow as pa

    column = single_array(column)
    if (pa.types.is_integer(column.type) or pa.types.is_floating(column.type)) and column.null_count == 0:
        return pd.Series(column.to_numpy(), name=name, copy=False)
    return column.to_pandas().rename(name)


@dataclasses.dataclass
class FileCall:
    """What a call scores a pair file for: the columns, the scores, the threads, the budget, the work folder, the
    progress bar and the missing-data rules."""

    sources: list[str]
    values: list[str]
    scores: list[Statistic]
    threads: int
    budget: int
    folder: Path
    progress: Progress
    rules: MissingRules = RULES["file"]


class FileScoring:
    """One score_file call: the columns, the scores, the budget and the work folder."""

    def __init__(self, call: FileCall) -> None:
        self.call = call
        self.sources = call.sources
        # The first source orders the rows: the streaming cuts batches where it changes, and the spill splits by its
        # ranges, so that every group of keys lies in one piece.
        self.source = call.sources[0]
        self.values = call.values
        self.columns = [*call.sources, *(name for name in call.values if name not in call.sources)]
        self.scores = call.scores
        self.threads = call.threads
        self.budget = call.budget
        self.folder = call.folder
        self.progress = call.progress
        # Under rules whose rows without a key form a group, the input holds no row without a first key: the
        # caller scores those on their own.
        self.rules = call.rules
        self.rng = np.random.default_rng(0)
        self.read = 0
        # Whether the keys may be numbered for the whole file, where the one pass of means gave way.
        self.numbering_fits = True
        # What the one-pass means' tables of no key take, and the spills of their states.
        self.empty_means = 0
        self.state_spills: list[StateSpill] = []

    def score_table(self, table: Any) -> tuple[Any, bool]:
        """The scores of a table (or batch) of whole runs, in one call of the native entry, and whether its keys
        came sorted: a pyarrow Table where every column is read natively, else a pandas frame."""
        schema = table.schema
        if self.rules.nulls_form_group or (
            all(plain_key_type(schema.field(name).type) for name in self.sources)
            and all(plain_value_type(schema.field(name).type) for name in self.values)
        ):
            return self.score_arrow(table)
        return self.score_pandas(table)

    def score_arrow(self, table: Any) -> tuple[Any, bool]:
        """score_table read through Arrow alone, under the call's missing-data rules."""
        import pyarrow as pa
        import pyarrow.compute as pc

        columns = [single_array(table.column(name)) for name in self.sources]
        kind = columns[0].type
        keys: Keys | NativeKeys
        integers = pa.types.is_integer(kind) or pa.types.is_temporal(kind)
        if len(columns) == 1 and integers and not columns[0].null_count:
            keys = number_keys(columns[0])
        else:
            keys = arrow_keys(columns, self.sources)
        data = []
        for name in self.values:
            column = single_array(table.column(name))
            if not plain_value_type(column.type):
                column = pc.cast(column, pa.float64())
            data.append(Values(*arrow_values(column, name), self.rules.nan_is_missing))
        key_columns, names, result, in_order = score_columns(keys, data, self.values, self.scores, self.threads)
        return result_frame("pyarrow", self.sources, key_columns, names, result), in_order

    def score_pandas(self, table: Any) -> tuple[Any, bool]:
        """score_table through pandas Series, for the key and value types Arrow alone does not read as pandas."""
        columns = [series_of(table.column(name), name) for name in self.sources]
        try:
            keys = pandas_keys(columns)
        except TypeError as error:
            # The first column that cannot be a key on its own.
            for name, column in zip(self.sources, columns, strict=True):
                try:
                    pandas_keys([column])
                except TypeError:
                    raise TypeError(
                        f"column {name!r} of type {table.schema.field(name).type} cannot be a key"
                    ) from error
            raise
        data = [pandas_values(series_of(table.column(name), name)) for name in self.values]
        key_columns, names, result, in_order = score_columns(keys, data, self.values, self.scores, self.threads)
        return result_frame("pandas", self.sources, key_columns, names, result), in_order

    def empty_scores(self, schema: Any) -> Any:
        """The scores of a file of no rows, with the columns and dtypes of any other's."""
        return self.score_table(schema.empty_table().select(self.columns))[0]

    def read_batches(self, pairs: Any) -> Iterator[tuple[Any, int]]:
        """A read of the file's batches of the call's columns, each with the progress it makes."""
        batch_rows = int(np.clip(self.budget // (STREAM_FOOTPRINT * ROW_BYTES), MIN_BATCH_ROWS, MAX_BATCH_ROWS))
        return pairs.batches(self.columns, batch_rows, self.threads > 1, int(self.budget * READ_SHARE))  # type: ignore[no-any-return]

    def kept_batches(self, pairs: Any, read: Iterable[tuple[Any, int]] | None = None) -> Iterator[Any]:
        """The batches of read (by default a new read of the file) without rows that have no source (perhaps none
        left), advancing the progress."""
        for batch, done in self.read_batches(pairs) if read is None else read:
            self.progress.advance(done)
            self.read += done
            yield batch if self.rules.nulls_form_group else drop_missing_keys(batch, self.sources)

    def batches(self, pairs: Any, read: Iterable[tuple[Any, int]] | None = None) -> Iterator[tuple[Any, KeyColumn]]:
        """The batches of read (by default a new read of the file) without rows that have no source, none empty,
        each with its keys."""
        for kept in self.kept_batches(pairs, read):
            if kept.num_rows:
                yield kept, KeyColumn(kept.column(self.source))

    def score(self, pairs: Any, sink: Sink) -> None:
        """Scores the file the way chosen before it is read, from what is known of it: means that allow it in one
        pass whatever the order; input whose Parquet statistics show it sorted, or whose order is unknown,
        streamed while it proves sorted, the batches read handed on where the first shows it is not; other input
        held or spilled by key range."""
        ranges = pairs.row_group_ranges(self.source)
        known_sorted = ranges is not None and not any(high > low for (_, high), (low, _) in itertools.pairwise(ranges))
        means = one_pass_means(pairs.schema, self.call)
        # Sorted input streams faster than the one pass fills its states (0.67 against 1.06 s for 20M pairs of 1M
        # sources), but only statistics tell it is sorted before the states are begun.
        if means and not known_sorted:
            if not self.score_means(pairs, sink):
                # States that would stand for few rows each: the one fall back, the rows held or spilled.
                self.score_unsorted(pairs, sink, numbering=self.numbering_fits)
            return
        numbering = True
        if ranges is None or known_sorted:
            streamed = self.stream_sorted(pairs, sink)
            if streamed is True:
                return
            if streamed is False:
                # Input sorted for a while was partly scored and written: that goes, and the file is read again from
                # its start (the one fall back that reads a row twice), since holding every batch until the order
                # is sure would hold the whole file. No other way may fall back after this one.
                sink.reset()
                numbering = False
            else:
                pairs = streamed
        if not means:
            self.score_unsorted(pairs, sink, numbering=numbering)
        elif not self.score_means(pairs, sink, may_fall_back=numbering):
            self.score_unsorted(pairs, sink, numbering=False)

    def stream_sorted(self, pairs: Any, sink: Sink) -> bool | ResumedPairs:
        """Scores input sorted by source batch by batch, carrying the open run into the next batch: True once done.
        As soon as a key is out of order, the file with the batches read so far to be handed on where nothing was
        written yet, else False, with what was written to be discarded. The native entry tells whether each batch
        came sorted; the rest is checked where a batch is cut."""
        import pyarrow as pa

        from pairscores._readers import ResumedPairs

        self.progress.phase("scoring", pairs.progress_total)
        read = self.read_batches(pairs)
        # The batches read until the first write, kept to be handed on.
        taken: list[tuple[Any, int]] = []

        def recorded() -> Iterator[tuple[Any, int]]:
            for item in read:
                if not written:
                    taken.append(item)
                yield item

        written = False

        def write(frame: Any) -> None:
            nonlocal written
            written = True
            taken.clear()
            sink.write(frame)

        def out_of_order() -> bool | ResumedPairs:
            return False if written else ResumedPairs(pairs, taken, read)

        open_run: list[Any] = []
        open_key: Any = None
        for batch, keys in self.batches(pairs, recorded()):
            if open_run:
                if keys[0] < open_key:
                    return out_of_order()
                if keys[0] == open_key:
                    end = keys.count_through(open_key)
                    if not keys.all_equal(0, end, open_key):
                        return out_of_order()
                    open_run.append(batch.slice(0, end))
                    if end == batch.num_rows:
                        continue
                    batch = batch.slice(end)
                    keys = KeyColumn(batch.column(self.source))
                    if keys[0] <= open_key:
                        return out_of_order()
                write(self.score_table(pa.Table.from_batches(open_run))[0])
            size = batch.num_rows
            last = keys[size - 1]
            start = keys.count_below(last)
            if not keys.all_equal(start, size, last) or (start and not keys[start - 1] < last):
                return out_of_order()
            if start:
                frame, in_order = self.score_table(batch.slice(0, start))
                if not in_order:
                    return out_of_order()
                write(frame)
            open_run, open_key = [batch.slice(start)], last
        if open_run:
            write(self.score_table(pa.Table.from_batches(open_run))[0])
        return True

    def score_means(self, pairs: Any, sink: Sink, may_fall_back: bool = True) -> bool:
        """Scores input in any order whose scores are means, in one pass: each source's exact state filled as its
        rows come. Past the budget the states, not the rows, are spilled by hash partition of their keys and the
        table freed, the read going on; at the end each partition's states are merged on their own, and the
        partitions' means put in key order. False, with nothing written, where it may fall back and the states
        first outgrow the budget standing for too few rows each to be worth spilling."""
        try:
            return self.fill_means(pairs, sink, may_fall_back)
        finally:
            for spill in self.state_spills:
                spill.discard()

    def fill_means(self, pairs: Any, sink: Sink, may_fall_back: bool) -> bool:
        """score_means' one pass, and the merge of the states it spilled."""
        import pyarrow as pa

        kinds = [pairs.schema.field(name).type for name in self.sources]
        # Several key columns are joined into one byte string a row, natively.
        byte_keys = len(kinds) > 1 or byte_key_type(kinds[0])
        means = StreamedMeans(len(self.values), self.threads, byte_keys, self.rules.nan_is_missing)
        # What the tables of no key take already, which no spill gives back.
        self.empty_means = means.bytes()
        self.progress.phase("scoring", pairs.progress_total)
        spill: StateSpill | None = None
        added = 0
        for kept in self.kept_batches(pairs):
            added += kept.num_rows
            if kept.num_rows:
                if byte_keys:
                    keys: Any = [arrow_stream(kept.column(name)) for name in self.sources]
                else:
                    keys = plain_numbers(kept.column(self.source)).astype(np.int64, copy=False)
                data = [arrow_values(kept.column(name), name) for name in self.values]
                means.add(keys, [values for values, _ in data], [missing for _, missing in data])
            if self.states_full(means):
                if spill is None and may_fall_back and added < LEAST_ROWS_PER_SPILLED_STATE * means.key_count():
                    self.numbering_fits = self.numbering_would_fit(means, added, pairs, kept)
                    return False
                if spill is None:
                    # As many partitions as the states of the whole file would need, were every key still to come new.
                    whole = means.bytes() * pairs.progress_total / max(self.read, 1)
                    spill = self.state_spill(whole, 0)
                spill.take(means)
        names = score_names(self.values, self.scores)
        if spill is None:
            found, scores = means.finish()
            # The states go before the result is built and written, which takes as much again.
            del means
            sink.write(result_frame("pyarrow", self.sources, key_arrays(found, kinds), names, list(scores)))
            return True
        spill.take(means)
        spill.close()
        self.progress.phase("merging", spill.parts, "part")
        pieces = list(self.merged_states(means, spill, kinds, names))
        del means
        sink.write(in_key_order(pa.concat_tables(pieces), self.sources))
        return True

    def numbering_would_fit(self, means: Any, added: int, pairs: Any, batch: Any) -> bool:
        """Whether numbering the keys for the whole file would stay within its share, as estimated from the keys
        that the first added rows met and the bytes of batch's keys: a table of twice as many slots as keys, and a
        copy of each key."""
        keys = distinct_estimate(
            means.key_count(), added, pairs.rows or added * pairs.progress_total / max(self.read, 1)
        )
        key_bytes = sum(batch.column(name).nbytes for name in self.sources) / max(batch.num_rows, 1)
        slots = 2 ** int(np.ceil(np.log2(max(2 * keys, 1))))
        return bool(slots * NUMBERED_SLOT_BYTES + keys * (key_bytes + 8) <= self.budget * NUMBERING_SHARE)

    def states_full(self, means: Any) -> bool:
        """Whether the states of means outgrew their share of the budget."""
        return bool(means.bytes() - self.empty_means > self.budget * STATE_SHARE)

    def state_spill(self, whole: float, salt: int) -> StateSpill:
        """Spill files of states that would take whole bytes in memory, by enough hash partitions (by salt) that
        each partition's states fit their share of the budget, as many as there may be files open at once."""
        parts = int(np.clip(np.ceil(whole / (self.budget * STATE_SHARE)), 2, most_range_files()))
        folder = Path(tempfile.mkdtemp(prefix=f"spill-states-{salt}-", dir=self.folder))
        self.state_spills.append(StateSpill(folder, parts, len(self.values), salt))
        return self.state_spills[-1]

    def merged_states(self, means: Any, spill: StateSpill, kinds: list[Any], names: list[str]) -> Iterator[Any]:
        """The means of each partition of spilled states (means empty, and left empty), partition by partition,
        each in key order; a partition whose merged states outgrow their share is spilled again by another hash."""
        for part in range(spill.parts):
            again: StateSpill | None = None
            # The part's states take at most what their file takes, before any merges.
            whole = spill.size(part)
            for states in spill.states(part):
                means.add_states(*states)
                if self.states_full(means) and spill.salt < MAX_SPILL_DEPTH:
                    if again is None:
                        again = self.state_spill(whole, spill.salt + 1)
                    again.take(means)
            if again is not None:
                again.take(means)
                again.close()
                yield from self.merged_states(means, again, kinds, names)
                shutil.rmtree(again.folder, ignore_errors=True)
            else:
                found, scores = means.finish()
                means.clear()
                yield result_frame("pyarrow", self.sources, key_arrays(found, kinds), names, list(scores))
            if spill.salt == 0:
                self.progress.advance(1)
        shutil.rmtree(spill.folder, ignore_errors=True)

    def score_unsorted(self, pairs: Any, sink: Sink, depth: int = 0, numbering: bool = True) -> None:
        """Scores input in any order: in memory when it fits the budget, else through spill files by key range;
        byte-string keys numbered for the whole file first, where numbering allows it, falling back to their
        strings (read again) when the numbers' table outgrows its share."""
        import pyarrow as pa

        from pairscores._readers import PairFile

        kinds = [pairs.schema.field(name).type for name in self.sources]
        # The numbering drops rows without a key in any column: under rules that keep them, one column only.
        numbering = numbering and numbered_keys(kinds) and (len(kinds) == 1 or not self.rules.nulls_form_group)
        if depth == 0 and numbering and self.score_numbered(pairs, sink, kinds):
            return
        if depth == 0:
            self.progress.phase("reading", pairs.progress_total)
        self.read = 0
        held: list[tuple[Any, KeyColumn]] = []
        held_bytes = 0
        spill: Spill | None = None
        splittable = True
        for batch, keys in self.batches(pairs):
            if spill is not None:
                spill.write(batch, keys, self.threads)
                continue
            held.append((batch, keys))
            held_bytes += batch.nbytes
            if splittable and held_bytes * FOOTPRINT > self.budget:
                spill = self.start_spill(pairs, held, held_bytes, depth)
                splittable = spill is not None
                if spill is not None:
                    held = []
        if spill is None:
            if held:
                self.progress.phase("scoring")
                sink.write(self.score_table(pa.Table.from_batches([batch for batch, _ in held]))[0])
            return
        spill.close()
        if depth == 0:
            self.progress.phase("scoring", sum(spill.rows))
        for path, rows in zip(spill.paths, spill.rows, strict=True):
            if rows * spill.row_bytes * FOOTPRINT > self.budget and depth < MAX_SPILL_DEPTH:
                self.score_unsorted(PairFile(path, "ipc-stream", spill.schema, rows, rows), sink, depth + 1)
            elif rows:
                with pa.OSFile(str(path)) as file:
                    table = pa.ipc.open_stream(file).read_all()
                sink.write(self.score_table(table)[0])
                del table
            path.unlink()
            if depth == 0:
                self.progress.advance(rows)

    def score_numbered(self, pairs: Any, sink: Sink, kinds: list[Any]) -> bool:
        """Scores input in any order whose keys are numbered natively for the whole file: as int64 numbers, held or
        spilled as any such input, the scores put in the keys' order at the end; False, with nothing written, as
        soon as the key table outgrows its share of the budget."""
        share = int(self.budget * NUMBERING_SHARE)
        numbered = NumberedPairs(pairs, self.sources, self.values, self.threads, share)
        scoring = FileScoring(dataclasses.replace(self.call, sources=[numbered.number], budget=self.budget - share))
        scores = Sink(None, self.folder)
        try:
            scoring.score_unsorted(numbered, scores)
        except NumberingFull:
            for spilled in self.folder.glob("spill-*"):
                shutil.rmtree(spilled, ignore_errors=True)
            return False
        if scores.pieces:
            sink.write(numbered.in_key_order(scores.joined(), kinds))
        return True

    def start_spill(self, pairs: Any, held: list[tuple[Any, KeyColumn]], held_bytes: int, depth: int) -> Spill | None:
        """Cuts the key range by the quantiles of a sample of the rows held so far into as many ranges as the
        whole input needs to fit the budget one range at a time (at most as many as there may be files open at
        once; a range still too large is split again), and spills the held rows; None when the sample has a single
        key, which no cut can split."""
        import pyarrow as pa

        held_rows = sum(batch.num_rows for batch, _ in held)
        # Where the metadata gives no row count, the share of the file's bytes read so far stands for it.
        total_rows = pairs.rows or held_rows * max(1.0, pairs.size / max(self.read, 1))
        row_bytes = held_bytes / held_rows
        ranges = max(2, int(np.ceil(row_bytes * total_rows * FOOTPRINT / (self.budget * BUCKET_SHARE))))
        ranges = min(ranges, most_range_files())
        sample: list[Any] = []
        for _, keys in held:
            sample.extend(keys.sorted_sample(SAMPLE_SIZE * keys.size // held_rows + 1, self.rng))
        bounds: Any = sample_bounds(sample, ranges)
        if not bounds:
            return None
        numbers = held[0][1].numbers
        if numbers is not None:
            bounds = np.asarray(bounds, dtype=numbers.dtype)
        folder = Path(tempfile.mkdtemp(prefix=f"spill-{depth}-", dir=self.folder))
        schema = pa.schema([held[0][0].schema.field(name) for name in self.columns])
        spill = Spill(folder, schema, bounds, row_bytes)
        if depth == 0:
            self.progress.phase("spilling")
        for batch, keys in held:
            spill.write(batch, keys, self.threads)
        return spill


def in_key_order(scores: Any, sources: list[str]) -> Any:
    """Scores (a pyarrow Table) sorted by their key columns in turn, as the keys sort natively: numbers by value,
    strings and bytes bytewise, a prefix first."""
    import pyarrow.compute as pc

    return scores.take(pc.sort_indices(scores, sort_keys=[(name, "ascending") for name in sources]))


def score_pairs(pairs: Any, call: FileCall, sink: Sink, shown: str) -> Any:
    """Scores a pair file into sink, which gives what it finishes with, the way FileScoring.score chooses. A CSV
    file is read again, once for each column that needs a wider type than its first block showed."""
    import pyarrow as pa

    while True:
        scoring = FileScoring(call)
        try:
            scoring.score(pairs, sink)
            return sink.finish(functools.partial(scoring.empty_scores, pairs.schema))
        except pa.ArrowInvalid as error:
            # A CSV column whose later blocks need a wider type than its first: read again as that type.
            widened = pairs.widened(call.sources, call.values)
            if widened is None:
                raise ValueError(f"cannot read {shown!r}: {error}") from error
            pairs = widened
            sink.reset()
            for spilled_folder in call.folder.glob("spill-*"):
                shutil.rmtree(spilled_folder, ignore_errors=True)
        except pa.ArrowException as error:
            # A decoding thread of pyarrow's that cannot start is the error the native workers give.
            if THREAD_START_FAILURE not in str(error):
                raise
            raise MemoryError(THREAD_START_FAILURE) from error


def check_key_type(field: Any) -> None:
    """Keys are numbers, booleans, strings, bytes, dates and times, or dictionaries of those. A column of nothing
    but nulls (a header-only CSV, say) has no key to refuse: its rows are all dropped."""
    if key_class(field.type) == "other":
        raise TypeError(f"column {field.name!r} of type {field.type} cannot be a key")


def score_file(
    path: str | os.PathLike[str],
    source: str | Sequence[str] = "source",
    value: str | Sequence[str] = "value",
    score: Score | Sequence[Score] = "mean",
    *,
    output: str | os.PathLike[str] | None = None,
    memory: int | str | None = None,
    threads: int | None = None,
    progress: bool | None = None,
    format: str | None = None,
    delimiter: str | None = None,
    types: Mapping[str, str] | None = None,
) -> Any:
    """Score every source of a pair list in a file, within a memory budget whatever the file's size.

    Parameters
    ----------
    path : str or path-like
        A Parquet file or a folder of Parquet files (one dataset), a CSV or TSV file (gzip allowed), or an Arrow
        IPC file or stream (Feather). The format comes from `format`, else from the extension, else from the
        first bytes. ``"-"`` is stdin; stdin, a pipe, a FIFO or a process substitution (``/dev/fd/N``) is copied
        into the temporary folder as it is read, and read from there.
    source, value, score
        As in `score_frame`: the source column or columns (any key dtypes), the value column or columns, the
        statistic or statistics.
    output : str or path-like, optional
        Where to write the scores: Parquet for ``.parquet`` and ``.pq``, Arrow IPC for ``.arrow``, ``.feather`` and
        ``.ipc``, an Arrow IPC stream for ``.arrows``, TSV for ``.tsv`` and ``.tab``, CSV for ``.csv`` or a name
        without an extension, gzip-compressed for a further ``.gz``; another extension is refused. ``"-"`` writes
        CSV to stdout. With None the scores are returned. CSV quotes a field only where it needs it.
    memory : int or str, optional
        The memory budget, in bytes or a string like ``"2GiB"``; by default a quarter of the machine's memory.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.
    progress : bool, optional
        Whether to show a progress bar on stderr; by default when stderr is a terminal.

    format : str, optional
        The input's format, for a path whose extension doesn't say: ``"parquet"``, ``"csv"``, ``"tsv"``,
        ``"arrow"`` (an Arrow IPC file, as ``"feather"`` and ``"ipc"``) or ``"arrows"`` (an Arrow IPC stream).
    delimiter : str, optional
        The one character between CSV fields; by default a comma, a tab for TSV.
    types : mapping of str to str, optional
        CSV columns read as the types given, by pyarrow's names (``{"cell": "string"}`` keeps ``0012`` as it is
        written; ``"int64"``, ``"float32"``, ``"timestamp[ms]"``...). Other CSV columns get the types a reader of
        the whole file infers: integers past 2^63 as uint64 and integers no integer type holds as strings, never
        rounded.

    Returns
    -------
    pandas.DataFrame or None
        With output None, the scores as `score_frame` gives them for the whole file loaded as a pandas frame
        (``pyarrow`` reading it, ``to_pandas()``), bit for bit; otherwise None.

    Input sorted by source (by the source columns in turn, for several) is streamed batch by batch. Means of
    integer or string keys in any order are filled in one pass, each source's exact sum kept; past the budget
    those sums are spilled by a hash of their keys and merged back a part at a time. Other unsorted input is
    scored in memory when it fits the budget; otherwise it is split by key range (of the first source column).
    Spill files go to a temporary folder (``TMPDIR``), which is removed afterwards, also on an error, Ctrl-C,
    SIGTERM and the interpreter's exit; a call also removes the folders of processes of this machine that no
    longer run.

    Raises
    ------
    FileNotFoundError
        For a path with nothing at it.
    TypeError
        For columns of the wrong kinds, or a memory that is neither a number nor a string.
    ValueError
        For a missing column, an unknown score, a malformed row, a file in no format read here or a memory
        budget that cannot be read.
    MemoryError
        When the memory or a worker thread the work needs cannot be had.
    KeyboardInterrupt
        On Ctrl-C, once the native work has stopped and the temporary folder is removed.
    """
    from pairscores._readers import format_named, is_stream, open_pairs, spooled

    sources = names_of(source, "source")
    values = names_of(value, "value")
    scores = scores_of(score)
    threads = resolve_threads(threads)
    budget = parse_memory(memory)
    kind = None if format is None else format_named(format)
    if output is not None and os.fspath(output) != "-":
        output_format(os.fspath(output))
    stream = is_stream(path)
    shown = "stdin" if os.fspath(path) == "-" else os.fspath(path)
    shown_progress = sys.stderr.isatty() if progress is None else bool(progress)
    with temporary_folder() as folder:
        pairs = open_pairs(spooled(path, folder) if stream else path, kind, delimiter, types, shown)
        check_columns(pairs.schema.names, sources, values, scores, repr(shown))
        pairs = pairs.exact_keys(sources)
        for name in sources:
            check_key_type(pairs.schema.field(name))
        bar = Progress(shown_progress, pairs.progress_total, "rows" if pairs.rows is not None else "B")
        try:
            # The output is checked before any work: the input, a folder, or a file in a folder that does not exist,
            # is refused.
            if output is not None and os.fspath(output) != "-" and not stream:
                check_output_is_not_input(os.fspath(output), Path(path))
            sink = Sink(None if output is None else os.fspath(output), folder)
            try:
                return score_pairs(pairs, FileCall(sources, values, scores, threads, budget, folder, bar), sink, shown)
            finally:
                sink.discard()
        finally:
            bar.close()
