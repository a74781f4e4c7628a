"""Per-source mean and median scores of values attached to (source, target) pairs."""

from collections.abc import Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

# What converts to float32 or int32 without an unsafe cast; every array is read flat, in C order.
_Float32Input: TypeAlias = (
    npt.NDArray[np.float32 | np.float16 | np.int8 | np.int16 | np.uint8 | np.uint16 | np.bool_] | Sequence[float]
)
_Int32Input: TypeAlias = npt.NDArray[np.int32 | np.int16 | np.int8 | np.uint16 | np.uint8 | np.bool_] | Sequence[int]
_Float32Array: TypeAlias = npt.NDArray[np.float32]
_Score: TypeAlias = str | bytes | bytearray
_Count: TypeAlias = int | np.integer[Any]

def _score_indexed(
    data: _Float32Input, source_indexes: _Int32Input, score: _Score, process_num: _Count, /
) -> tuple[_Float32Array, _Float32Array]:
    """Scores each source of a pair list sorted by source: returns (sources, scores), ascending."""

def _score_exhaustive(
    data: _Float32Input, sources_size: _Count, score: _Score, process_num: _Count, /
) -> _Float32Array:
    """Scores each of sources_size sources over the condensed vector of all their pairs."""
