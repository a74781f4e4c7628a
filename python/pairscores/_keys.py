"""How sources compare, in the order score_frame sorts them: as numbers, as a categorical's codes, or through
pyarrow's compute functions; for pandas partitions and for the Arrow batches of a file alike. Also which rows of a
batch have a key, and the key columns of the keys that the one-pass means give back."""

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


def key_arrays(found: Any, kinds: list[Any]) -> list[Any]:
    """The distinct keys that the one-pass means give back, as Arrow arrays of the key columns' types (of its values
    for a dictionary, as every batch of a file is scored): an int64 array of one column's keys, or a list of the
    columns split natively, numbers as int64, uint64 or float64 and byte strings as (offsets, bytes); an empty list
    when there is no key."""
    import pyarrow as pa

    types = [kind.value_type if pa.types.is_dictionary(kind) else kind for kind in kinds]
    if isinstance(found, np.ndarray):
        found = [found]
    if not found:
        return [pa.array([], kind) for kind in types]
    columns = []
    for column, kind in zip(found, types, strict=True):
        if not isinstance(column, tuple):
            columns.append(arrow_numbers(column, pa.from_numpy_dtype(column.dtype)).cast(kind))
            continue
        offsets, data = column
        large = pa.Array.from_buffers(
            pa.large_binary(), len(offsets) - 1, [None, pa.py_buffer(offsets), pa.py_buffer(data)]
        )
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            large = large.cast(pa.large_string())
        columns.append(large.cast(kind))
    return columns
