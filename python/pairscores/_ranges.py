"""Key ranges, shared by the file spill and the Dask split: bounds cut from a sample of keys, and rows listed range
after range, stably."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from pairscores._arrow import byte_strings, plain_numbers
from pairscores._columns import key_class
from pairscores._engine import partition_byte_ranges, partition_ranges


def sample_bounds(sample: list[Any], ranges: int) -> list[Any]:
    """Ascending bounds that cut the sampled keys into about ranges equal ranges (a key's range is the number of
    bounds at or below it); none at the smallest key, and none at all when the sample holds a single key."""
    ordered = sorted(sample)
    return sorted({ordered[len(ordered) * index // ranges] for index in range(1, ranges)} - {ordered[0]})


def partition_columns(
    keys: Any, bounds: Any, columns: list[npt.NDArray[Any]] | None, threads: int
) -> tuple[list[npt.NDArray[Any]] | None, npt.NDArray[np.int64] | None, npt.NDArray[np.int64]]:
    """Rows split by the key ranges bounds cut, stably, range after range: the columns themselves moved by the
    native entry when the keys are numbers and every column is a contiguous array of fixed width (columns given),
    else the rows' order for the caller to take; and each range's count. Returns (moved, None, counts) or
    (None, order, counts)."""
    if columns is not None and isinstance(keys, np.ndarray):
        moved, counts = partition_ranges(keys, bounds, columns, threads)
        return moved, None, counts
    order, counts = range_order(keys, bounds, threads)
    return None, order, counts


def range_order(keys: Any, bounds: Any, threads: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The rows listed range after range, each range's rows in order, and each range's count. Numbers (a NumPy
    array, bounds in its dtype) are ranged by the native entry; other keys (a pyarrow array) by pyarrow's
    compares, rows without a key in the first range."""
    if isinstance(keys, np.ndarray):
        (order,), counts = partition_ranges(keys, bounds, [np.arange(len(keys))], threads)
        return order, counts
    import pyarrow as pa
    import pyarrow.compute as pc

    if key_class(keys.type) == "bytes":
        # Strings and binary are ranged natively, each key compared bytewise with the bounds by a binary search.
        bound_array = byte_strings(list(bounds))
        return partition_byte_ranges(keys, bound_array, threads)
    ranges = np.zeros(len(keys), np.uint16)
    for bound in bounds:
        ranges += plain_numbers(
            pc.cast(pc.fill_null(pc.greater_equal(keys, pa.scalar(bound, type=keys.type)), False), pa.uint8())
        )
    return np.argsort(ranges, kind="stable"), np.bincount(ranges, minlength=len(bounds) + 1)
