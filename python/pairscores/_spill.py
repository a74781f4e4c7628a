"""Keys of a batch compared as pandas sorts them, and spill files by key range: each range's rows in file order, so
that each source's values keep the order of the file."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from pairscores._arrays import comparable_numbers
from pairscores._arrow import arrow_numbers, plain_numbers
from pairscores._ranges import partition_columns


class KeyColumn:
    """A batch's keys (none missing), compared in the order pandas sorts them: numbers through NumPy and the
    native entry, other keys through pyarrow's compute functions."""

    def __init__(self, column: Any) -> None:
        import pyarrow as pa

        self.size = len(column)
        self.arrow = column
        self.numbers: npt.NDArray[Any] | None = None
        # Read as NumPy views of their buffers (pyarrow's to_numpy would import pandas): temporal keys as their
        # counts of units, which compare as the keys do.
        if pa.types.is_time(column.type):  # times of day: counts of units since midnight
            self.numbers = plain_numbers(column.cast(pa.int64() if column.type.bit_width == 64 else pa.int32()))
        elif pa.types.is_integer(column.type) or pa.types.is_floating(column.type) or pa.types.is_temporal(column.type):
            self.numbers = plain_numbers(column)

    def __getitem__(self, index: int) -> Any:
        return self.numbers[index] if self.numbers is not None else self.arrow[index].as_py()

    def scalar(self, key: Any) -> Any:
        """A key as an Arrow scalar of the column's type (compute functions would convert it through pandas' checks)."""
        import pyarrow as pa

        return pa.scalar(key, type=self.arrow.type)

    def count_below(self, key: Any) -> int:
        """Rows with a key below key, when the keys are sorted."""
        if self.numbers is not None:
            return int(np.searchsorted(self.numbers, key, side="left"))
        return int(pc().sum(pc().less(self.arrow, self.scalar(key))).as_py() or 0)

    def count_through(self, key: Any) -> int:
        """Rows with a key at most key, when the keys are sorted."""
        if self.numbers is not None:
            return int(np.searchsorted(self.numbers, key, side="right"))
        return int(pc().sum(pc().less_equal(self.arrow, self.scalar(key))).as_py() or 0)

    def all_equal(self, begin: int, end: int, key: Any) -> bool:
        if self.numbers is not None:
            return bool(np.all(self.numbers[begin:end] == key))
        return bool(
            pc().all(pc().equal(self.arrow.slice(begin, end - begin), self.scalar(key))).as_py() in (True, None)
        )

    def partition(self, batch: Any, bounds: Any, threads: int) -> tuple[Any, npt.NDArray[np.int64]]:
        """The batch's rows split by the key ranges bounds cut, stably, range after range, and each range's count
        (a key's range is the number of bounds at or below it). Numbers are split by the native entry, which moves
        the columns of fixed width itself and the row numbers of the others."""
        import pyarrow as pa

        if self.numbers is None:
            keys, fixed = self.arrow, None
        else:
            keys, bounds = comparable_numbers(self.numbers), comparable_numbers(bounds)
            words = [fixed_width_words(column) for column in batch.columns]
            present = [column for column in words if column is not None]
            fixed = present if len(present) == len(words) else None
        moved, order, counts = partition_columns(keys, bounds, fixed, threads)
        if moved is None:
            assert order is not None  # given whenever the columns are not moved
            return batch.take(arrow_numbers(order, pa.int64())), counts
        arrays = [
            pa.Array.from_buffers(column.type, len(column), [None, pa.py_buffer(data)])
            for column, data in zip(batch.columns, moved, strict=True)
        ]
        return pa.RecordBatch.from_arrays(arrays, schema=batch.schema), counts

    def sorted_sample(self, size: int, rng: np.random.Generator) -> list[Any]:
        picks = rng.integers(0, self.size, min(size, self.size))
        if self.numbers is not None:
            return list(np.sort(self.numbers[picks]))
        import pyarrow as pa

        sample = self.arrow.take(arrow_numbers(picks.astype(np.int64), pa.int64()))
        return sample.take(pc().sort_indices(sample)).to_pylist()  # type: ignore[no-any-return]


def fixed_width_words(column: Any) -> npt.NDArray[Any] | None:
    """The elements of a column of fixed width with none missing as unsigned words of that width, without a copy;
    None for other columns."""
    import pyarrow as pa

    width = column.type.bit_width if pa.types.is_primitive(column.type) else 0
    if column.null_count or width not in (8, 16, 32, 64):
        return None
    words = np.frombuffer(column.buffers()[1], dtype=f"u{width // 8}")
    return words[column.offset : column.offset + len(column)]


def pc() -> Any:
    import pyarrow.compute

    return pyarrow.compute


class Spill:
    """Spill files, one Arrow IPC stream per key range, each keeping its rows in file order."""

    def __init__(self, folder: Path, schema: Any, bounds: Any, row_bytes: float) -> None:
        import pyarrow as pa

        self.schema = schema
        self.bounds = bounds
        self.row_bytes = row_bytes
        self.paths = [folder / f"range-{index}.arrows" for index in range(len(bounds) + 1)]
        self.rows = [0] * len(self.paths)
        self.files = [pa.OSFile(str(path), "wb") for path in self.paths]
        self.writers = [pa.ipc.new_stream(file, schema) for file in self.files]

    def write(self, batch: Any, keys: KeyColumn, threads: int) -> None:
        grouped, counts = keys.partition(batch, self.bounds, threads)
        begin = 0
        for index, count in enumerate(counts.tolist()):
            if count:
                self.writers[index].write_batch(grouped.slice(begin, count))
                self.rows[index] += count
                begin += count

    def close(self) -> None:
        for writer, file in zip(self.writers, self.files, strict=True):
            writer.close()
            file.close()
