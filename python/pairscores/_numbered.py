"""Byte-string keys numbered once for the whole file, so that unsorted input moves and is scored as int64 keys: the
numbers are spilled and grouped in place of the strings, and the scores are put back in the keys' order at the
end."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from pairscores._arrow import arrow_numbers, arrow_stream, plain_numbers
from pairscores._engine import StreamedMeans
from pairscores._keys import drop_missing_keys, key_arrays

# The column that carries each row's key number (with underscores added where the file has one of that name).
NUMBER = "__key_number__"
# A key's number n travels as n * SCRAMBLE (mod 2**64): an odd factor maps the numbers one to one onto words spread
# over the whole range, so that key ranges cut from a sample of them are even; numbers grow as keys appear.
SCRAMBLE = np.uint64(0x9E3779B97F4A7C15)
UNSCRAMBLE = np.uint64(pow(int(SCRAMBLE), -1, 2**64))


class NumberingFull(Exception):
    """The key table outgrew its share of the budget: the file is scored by its strings instead."""


class NumberedPairs:
    """A pair file whose batches carry each row's key number (int64, NUMBER) in place of the source columns,
    numbered by one table for the whole file, which every batches() call keeps filling."""

    def __init__(self, pairs: Any, sources: list[str], values: list[str], threads: int, most_bytes: int) -> None:
        import pyarrow as pa

        self.pairs = pairs
        self.sources = sources
        # The number column's name, unlike any of the file's.
        self.number = NUMBER
        while self.number in pairs.schema.names:
            self.number += "_"
        self.table: StreamedMeans | None = StreamedMeans(0, threads, True)
        self.most_bytes = most_bytes
        self.schema = pa.schema([pa.field(self.number, pa.int64()), *(pairs.schema.field(name) for name in values)])
        self.rows = pairs.rows
        self.size = pairs.size
        self.progress_total = pairs.progress_total

    def batches(
        self, columns: list[str], batch_rows: int, threads: bool, readahead_bytes: int
    ) -> Iterator[tuple[Any, int]]:
        """The file's batches of columns (the number and value columns) without the rows that miss a key, each with the
        progress it makes; NumberingFull once the table outgrows its share."""
        import pyarrow as pa

        values = [name for name in columns if name != self.number]
        read = [*self.sources, *(name for name in values if name not in self.sources)]
        for batch, done in self.pairs.batches(read, batch_rows, threads, readahead_bytes):
            kept = drop_missing_keys(batch, self.sources)
            keys = [arrow_stream(kept.column(name)) for name in self.sources]
            assert self.table is not None, "the keys were put in order already"
            numbers = self.table.add(keys, [], [], numbered=True)
            assert numbers is not None
            if self.table.bytes() > self.most_bytes:
                raise NumberingFull
            scrambled = (numbers.astype(np.uint64) * SCRAMBLE).view(np.int64)
            arrays = [arrow_numbers(scrambled, pa.int64()), *(kept.column(name) for name in values)]
            yield pa.RecordBatch.from_arrays(arrays, names=[self.number, *values]), done

    def in_key_order(self, scores: Any, kinds: list[Any]) -> Any:
        """The scores of the numbered keys (a table whose first column is the number, in any order) with the source
        columns in its place, in the keys' ascending order."""
        import pyarrow as pa

        if not isinstance(scores, pa.Table):
            scores = pa.Table.from_pandas(scores, preserve_index=False)
        assert self.table is not None, "the keys were put in order already"
        found, _, ranks = self.table.finish(ranked=True)
        # The table goes before the result is built, which takes about as much again.
        self.table = None
        key_columns = key_arrays(found, kinds)
        count = len(key_columns[0])
        numbers = (plain_numbers(scores.column(0).combine_chunks()).view(np.uint64) * UNSCRAMBLE).view(np.int64)
        # Each key has exactly one row of scores, unless the file changed under the reader.
        known = len(numbers) == count and bool(np.all((numbers >= 0) & (numbers < len(ranks))))
        rank: npt.NDArray[np.int64] = ranks[numbers] if known else ranks[:0]
        if not known or np.any(rank < 0) or np.bincount(rank, minlength=count).max(initial=0) > 1:
            raise RuntimeError("the keys changed while the file was read")
        order = np.empty(count, np.int64)
        order[rank] = np.arange(count)
        ordered = scores.take(arrow_numbers(order, pa.int64())).columns[1:]
        return pa.Table.from_arrays([*key_columns, *ordered], names=[*self.sources, *scores.column_names[1:]])
