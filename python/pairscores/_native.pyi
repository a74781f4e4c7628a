# The package's native entry (native/src/package): grouping and scoring without the interpreter lock.
from collections.abc import Callable
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

def score_pairs(
    sources: npt.NDArray[np.integer[Any]],
    source_missing: npt.NDArray[np.bool_] | None,
    missing_is_group: bool,
    values: list[npt.NDArray[np.floating[Any]]],
    value_missing: list[npt.NDArray[np.bool_] | None],
    nan_is_missing: list[bool],
    scores: list[tuple[str, float]],
    want_counts: bool,
    threads: int,
    want_rows: bool,
) -> tuple[
    npt.NDArray[np.integer[Any]],
    npt.NDArray[np.int64] | None,
    npt.NDArray[np.float32],
    npt.NDArray[np.int64] | None,
    bool,
    bool,
]: ...
def partition_ranges(
    keys: npt.NDArray[Any], bounds: npt.NDArray[Any], columns: list[npt.NDArray[Any]], threads: int
) -> tuple[list[npt.NDArray[Any]], npt.NDArray[np.int64]]: ...
def score_rows(
    indptr: npt.NDArray[np.integer[Any]],
    values: npt.NDArray[np.floating[Any]],
    scores: list[tuple[str, float]],
    threads: int,
) -> npt.NDArray[np.float32]: ...
def score_exhaustive(
    data: npt.NDArray[np.float32], sources_size: int, score: tuple[str, float], threads: int
) -> npt.NDArray[np.float32]: ...
def partition_byte_ranges(
    keys: Any, bounds: Any, threads: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def score_keys(
    key_columns: list[Any],
    nulls_form_group: bool,
    values: list[npt.NDArray[np.floating[Any]]],
    value_missing: list[npt.NDArray[np.bool_] | None],
    nan_is_missing: list[bool],
    scores: list[tuple[str, float]],
    want_counts: bool,
    threads: int,
) -> tuple[
    npt.NDArray[np.int64],
    list[tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8], npt.NDArray[np.bool_] | None] | None],
    npt.NDArray[np.float32],
    npt.NDArray[np.int64] | None,
    bool,
]: ...
def encode_keys(
    columns: list[Any], nulls_form_group: bool, threads: int
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.bool_] | None, npt.NDArray[np.int64]]: ...
def arrow_values(column: Any) -> tuple[npt.NDArray[np.floating[Any]], npt.NDArray[np.bool_] | None]: ...

# Keys as StreamedMeans.finish gives them: int64 keys, or for byte-string keys their columns, each of int64, uint64
# or float64 keys, or of byte strings as (offsets, bytes).
StreamedKeys = npt.NDArray[np.int64] | list[npt.NDArray[Any] | tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8]]]

# Keys of spilled states: int64 keys, or byte strings (as several key columns are joined) as (offsets, bytes).
SpilledKeys = npt.NDArray[np.int64] | tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8]]

class StreamedMeans:
    def __init__(self, columns: int, threads: int, byte_keys: bool = False, nan_is_missing: bool = True) -> None: ...
    def add(
        self,
        keys: npt.NDArray[np.int64] | Any,
        values: list[npt.NDArray[np.floating[Any]]],
        missing: list[npt.NDArray[np.bool_] | None],
        numbered: bool = False,
    ) -> npt.NDArray[np.int64] | None: ...
    def bytes(self) -> int: ...
    def key_count(self) -> int: ...
    def spill(
        self,
        parts: int,
        salt: int,
        write: Callable[
            [int, SpilledKeys, npt.NDArray[np.uint64], npt.NDArray[np.uint32], npt.NDArray[np.int64]], object
        ],
    ) -> None: ...
    def clear(self) -> None: ...
    def add_states(
        self,
        keys: SpilledKeys,
        words: npt.NDArray[np.uint64],
        first_word: int,
        specials: npt.NDArray[np.uint32],
        counts: npt.NDArray[np.int64],
    ) -> None: ...
    @overload
    def finish(self, ranked: Literal[False] = False) -> tuple[StreamedKeys, npt.NDArray[np.float32]]: ...
    @overload
    def finish(self, ranked: Literal[True]) -> tuple[StreamedKeys, npt.NDArray[np.float32], npt.NDArray[np.int64]]: ...

# Mean states by group: words (columns, groups, width) uint64 of the exact sums, specials and counts (columns, groups).
MeanStateArrays = tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint32], npt.NDArray[np.int64]]

def mean_states(
    codes: npt.NDArray[np.int32],
    dropped: npt.NDArray[np.bool_] | None,
    groups: int,
    values: list[npt.NDArray[np.floating[Any]]],
    value_missing: list[npt.NDArray[np.bool_] | None],
    nan_is_missing: list[bool],
) -> MeanStateArrays: ...
def merge_mean_states(
    codes: npt.NDArray[np.int32],
    groups: int,
    words: npt.NDArray[np.uint64],
    first_word: int,
    specials: npt.NDArray[np.uint32],
    counts: npt.NDArray[np.int64],
) -> MeanStateArrays: ...
def finish_mean_states(
    words: npt.NDArray[np.uint64], first_word: int, specials: npt.NDArray[np.uint32], counts: npt.NDArray[np.int64]
) -> npt.NDArray[np.float32]: ...
