"""How sources compare, in the order score_frame sorts them: as numbers, as a categorical's codes, or through
pyarrow's compute functions; for pandas partitions and for the Arrow batches of a file alike. Also which rows of a
batch have a key, and the key columns of the keys that the native entry gives back as byte strings."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from pairscores._arrays import comparable_numbers
from pairscores._arrow import arrow_numbers, fixed_width_words, plain_numbers
from pairscores._ranges import partition_columns

if TYPE_CHECKING:
    import pandas as pd


def key_kind(dtype: Any) -> str:
    """How keys of a NumPy, pandas or Arrow dtype are compared and split: "numbers" (integers, floats, dates and
    times, and NumPy's bools), "codes" (a pandas categorical's codes), or "arrow" (pyarrow's compute functions:
    strings, bytes, Arrow bools, dictionaries, pandas' nullable dtypes)."""
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(dtype, pandas.CategoricalDtype):
        return "codes" if dtype.categories is not None else "arrow"
    if isinstance(dtype, np.dtype):
        return "numbers" if dtype.kind in "biufmM" else "arrow"
    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is not None and isinstance(dtype, pyarrow.DataType):
        types = pyarrow.types
        if types.is_integer(dtype) or types.is_floating(dtype) or types.is_temporal(dtype):
            return "numbers"
    return "arrow"


def comparable_keys(series: pd.Series, kind: str) -> Any:
    """The sources in the order score_frame sorts them, missing ones as None (arrow) or dropped by the caller."""
    import pyarrow as pa

    if kind == "numbers":
        return comparable_numbers(series.to_numpy())
    if kind == "codes":
        return series.cat.codes.to_numpy().astype(np.int32)
    return pa.array(series, from_pandas=True)


def present(keys: Any, series: pd.Series, kind: str) -> Any:
    """The keys of the rows that have a source (pandas' rule: NaN, NaT, None and NA are no source)."""
    missing = keys < 0 if kind == "codes" else series.isna().to_numpy()
    if not missing.any():
        return keys
    return keys[~missing] if kind != "arrow" else keys.filter(~missing)


def pc() -> Any:
    import pyarrow.compute

    return pyarrow.compute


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
        if key_kind(column.type) == "numbers":
            if pa.types.is_time(column.type):  # times of day: counts of units since midnight
                column = column.cast(pa.int64() if column.type.bit_width == 64 else pa.int32())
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


def drop_missing_keys(batch: Any, sources: list[str]) -> Any:
    """The batch without the rows that miss a key in any source column (nulls, and NaN in floats), which pandas'
    group-by drops."""
    import pyarrow as pa
    import pyarrow.compute as pc

    keep = None
    for source in sources:
        column = batch.column(source)
        floating = pa.types.is_floating(column.type)
        if column.null_count == 0 and not (floating and pc.any(pc.is_nan(column)).as_py()):
            continue
        present = pc.is_valid(column)
        if floating:
            present = pc.and_(present, pc.invert(pc.is_nan(column)))
        keep = present if keep is None else pc.and_(keep, present)
    return batch if keep is None else batch.filter(keep)


def joined_keys(offsets: npt.NDArray[np.int64], data: npt.NDArray[np.uint8], kinds: list[Any]) -> list[Any]:
    """The key columns of keys that the native entry joined into one byte string a row: each integer as a type
    byte (0x14 + n, or 0x14 - n for a negative one) and its n fewest big-endian bytes (of the ones' complement of a
    negative one's magnitude), the last column's strings or binary as they are."""
    import pyarrow as pa

    at = offsets[:-1].copy()
    last = max(len(data) - 1, 0)
    columns = []
    for kind in kinds:
        if not pa.types.is_integer(kind):
            string_offsets = np.zeros(len(at) + 1, np.int64)
            np.cumsum(offsets[1:] - at, out=string_offsets[1:])
            # The integers' bytes of each key, [offsets[k], at[k]), are left out: a byte a byte of the keys.
            edges = np.zeros(len(data) + 1, np.int8)
            np.add.at(edges, offsets[:-1], 1)
            np.add.at(edges, at, -1)
            columns.append(stored_keys(string_offsets, data[np.cumsum(edges[:-1], dtype=np.int8) == 0], kind))
            continue
        shift = data[np.minimum(at, last)].astype(np.int64) - 0x14
        size = np.abs(shift)
        stored = np.zeros(len(at), np.uint64)
        for byte in range(8):
            held = byte < size
            value = data[np.minimum(at + 1 + byte, last)].astype(np.uint64)
            stored = np.where(held, (stored << np.uint64(8)) | value, stored)
        negative = shift < 0
        full = np.where(size == 8, np.uint64(2**64 - 1), (np.uint64(1) << (8 * size).astype(np.uint64)) - np.uint64(1))
        magnitude = np.where(negative, full - stored, stored)
        at += 1 + size
        if pa.types.is_signed_integer(kind):
            # -magnitude, as -(magnitude - 1) - 1 so that -2^63 does not overflow.
            numbers = np.where(negative, -(magnitude - np.uint64(1)).astype(np.int64) - 1, magnitude.astype(np.int64))
            columns.append(arrow_numbers(numbers, pa.int64()).cast(kind))
        else:
            columns.append(arrow_numbers(magnitude, pa.uint64()).cast(kind))
    return columns


def stored_keys(offsets: npt.NDArray[np.int64], data: npt.NDArray[np.uint8], kind: Any) -> Any:
    """Byte strings that the one-pass means give as offsets into their bytes, as an Arrow array of kind (of its
    values for a dictionary, as every batch of a file is scored)."""
    import pyarrow as pa

    large = pa.Array.from_buffers(
        pa.large_binary(), len(offsets) - 1, [None, pa.py_buffer(offsets), pa.py_buffer(data)]
    )
    values = kind.value_type if pa.types.is_dictionary(kind) else kind
    if pa.types.is_string(values) or pa.types.is_large_string(values):
        large = large.cast(pa.large_string())
    return large.cast(values)
