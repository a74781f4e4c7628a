"""Array entry points: conversions and checks around the `scores` module, and splitting of long pair lists."""

from __future__ import annotations

import itertools
import math
import os
from typing import Literal

import numpy as np
import numpy.typing as npt

import scores

Score = Literal["mean", "median"]
SCORES = ("mean", "median")

INT32 = np.iinfo(np.int32)
# The most pairs one call of the module takes.
MAX_CALL_PAIRS = int(INT32.max)
# Float32 represents every integer up to this magnitude exactly.
EXACT_FLOAT32_INTEGER = 2**24


def resolve_threads(threads: int | None) -> int:
    """The thread count of a call: the CPUs this process may run on when threads is None."""
    if threads is None:
        return max(1, len(os.sched_getaffinity(0)))
    if isinstance(threads, bool) or not isinstance(threads, int | np.integer):
        raise TypeError(f"threads must be an int or None, got {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return min(int(threads), MAX_CALL_PAIRS)


def check_score(score: object) -> Score:
    if not isinstance(score, str) or score not in SCORES:
        raise ValueError(f"score must be 'mean' or 'median', got {score!r}")
    return score  # type: ignore[return-value]


def as_values(data: npt.ArrayLike, name: str = "data") -> npt.NDArray[np.float32]:
    """One-dimensional float32 values from any real array (bool, integers, floats); a float32 array is not copied."""
    array = np.asarray(data)
    if array.dtype.kind not in "biuf":
        raise TypeError(
            f"{name} must hold real numbers (bool, integer or floating dtype), got an array of dtype {array.dtype}"
        )
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got an array of shape {array.shape}")
    return array.astype(np.float32, copy=False)


def as_source_indexes(source_indexes: npt.ArrayLike, name: str = "source_indexes") -> npt.NDArray[np.int32]:
    """One-dimensional int32 source indexes from any integer array whose values fit int32."""
    array = np.asarray(source_indexes)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers (an integer dtype), got an array of dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got an array of shape {array.shape}")
    may_overflow = array.dtype.itemsize > 4 or array.dtype == np.uint32
    if may_overflow and array.size and (array.min() < INT32.min or array.max() > INT32.max):
        raise ValueError(
            f"{name} must lie within the int32 range [{INT32.min}, {INT32.max}], "
            f"got values in [{array.min()}, {array.max()}]"
        )
    return array.astype(np.int32, copy=False)


def call_cuts(source_indexes: npt.NDArray[np.int32], max_pairs: int) -> list[int]:
    """Positions that cut the pair list into calls of at most max_pairs pairs, each at the start of a run."""
    size = source_indexes.size
    cuts = [0]
    while size - cuts[-1] > max_pairs:
        begin = cuts[-1]
        tentative = begin + max_pairs
        source = source_indexes[tentative]
        if source_indexes[tentative - 1] > source:
            raise ValueError(
                f"source_indexes must be sorted in non-decreasing order, but source_indexes[{tentative}] = {source} "
                f"is less than source_indexes[{tentative - 1}] = {source_indexes[tentative - 1]}"
            )
        # The start of the run that holds the tentative cut.
        cut = begin + int(np.searchsorted(source_indexes[begin:tentative], source, side="left"))
        if cut == begin:
            raise ValueError(f"source {source} has more than {max_pairs} pairs, the most one call can score")
        cuts.append(cut)
    cuts.append(size)
    return cuts


def exact_sources(rounded: npt.NDArray[np.float32], source_indexes: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]:
    """The distinct sources as int32: the module's float32 sources where those are exact, else the run starts."""
    if rounded.size == 0 or np.abs(rounded).max() < EXACT_FLOAT32_INTEGER:
        return rounded.astype(np.int32)
    starts = np.flatnonzero(source_indexes[1:] != source_indexes[:-1]) + 1
    return np.concatenate([source_indexes[:1], source_indexes[starts]])


def score_sorted(
    data: npt.NDArray[np.float32],
    source_indexes: npt.NDArray[np.int32],
    score: Score,
    threads: int,
    max_pairs: int = MAX_CALL_PAIRS,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]:
    """Scores a sorted pair list in calls of at most max_pairs pairs, cut at run boundaries."""
    if source_indexes.size == 0:
        return np.empty(0, np.int32), np.empty(0, np.float32)
    cuts = call_cuts(source_indexes, max_pairs)
    sources: list[npt.NDArray[np.int32]] = []
    results: list[npt.NDArray[np.float32]] = []
    for begin, end in itertools.pairwise(cuts):
        indexes = source_indexes[begin:end]
        rounded, result = scores._score_indexed(data[begin:end], indexes, score, threads)
        sources.append(exact_sources(rounded, indexes))
        results.append(result)
    if len(results) == 1:
        return sources[0], results[0]
    return np.concatenate(sources), np.concatenate(results)


def score_indexed(
    data: npt.ArrayLike,
    source_indexes: npt.ArrayLike,
    score: Score = "mean",
    *,
    threads: int | None = None,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]:
    """Score every source of a pair list sorted by source.

    Parameters
    ----------
    data : array_like
        One value per pair, of any real dtype (bool, integer or floating); computed in float32.
    source_indexes : array_like
        The source of each pair, of any integer dtype with values in the int32 range, sorted in non-decreasing
        order, as long as `data`.
    score : {"mean", "median"}, default "mean"
        "mean" is the mean of the absolute values of a source's values; "median" is the element at position
        ``m // 2`` of its m signed values sorted ascending (the upper middle one for even m), NaN last.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.

    Returns
    -------
    sources : ndarray of int32
        The distinct sources, ascending.
    scores : ndarray of float32
        One score per source, in the order of `sources`.

    Raises
    ------
    TypeError
        For data that is not real, source indexes that are not integers, or threads that is not an int.
    ValueError
        For arrays that are not one-dimensional or differ in length, source indexes outside int32 or not sorted,
        an unknown score, threads below 1, or one source with more than 2**31 - 1 pairs.

    Examples
    --------
    >>> import pairscores
    >>> pairscores.score_indexed([1, -2, 4, 0, 2, 7], [3, 3, 5, 5, 5, 9], "median")
    (array([3, 5, 9], dtype=int32), array([1., 2., 7.], dtype=float32))
    """
    score = check_score(score)
    threads = resolve_threads(threads)
    values = as_values(data)
    indexes = as_source_indexes(source_indexes)
    if values.size != indexes.size:
        raise ValueError(
            f"data and source_indexes must have one entry per pair, got {values.size} values "
            f"and {indexes.size} source indexes"
        )
    return score_sorted(values, indexes, score, threads)


def infer_sources_size(length: int) -> int:
    """The n whose condensed pair vector has length n(n - 1)/2 elements."""
    n = (1 + math.isqrt(1 + 8 * length)) // 2
    if length == 0 or n * (n - 1) // 2 != length:
        raise ValueError(
            f"a condensed pair vector of n sources has n(n - 1)/2 values, but {length} is no such length"
            + ("; pass sources_size for 0 or 1 sources" if length == 0 else "")
        )
    return n


def score_exhaustive(
    data: npt.ArrayLike,
    score: Score = "mean",
    *,
    sources_size: int | None = None,
    threads: int | None = None,
) -> npt.NDArray[np.float32]:
    """Score every source of a condensed pair vector (all unordered pairs of n sources).

    Parameters
    ----------
    data : array_like
        The value of every pair {i, j}, i < j, row by row, as `scipy.spatial.distance.squareform` lays it out:
        n(n - 1)/2 values of any real dtype, computed in float32.
    score : {"mean", "median"}, default "mean"
        The statistic over the n - 1 values of the pairs of each source, as in `score_indexed`.
    sources_size : int, optional
        n; inferred from the length of `data` when not given.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.

    Returns
    -------
    ndarray of float32
        One score per source, for sources 0 to n - 1.

    Raises
    ------
    TypeError
        For data that is not real, or a sources_size or threads that is not an int.
    ValueError
        For a length that is no n(n - 1)/2 (or not that of `sources_size`), a negative sources_size, an unknown
        score, or threads below 1.

    Examples
    --------
    >>> import pairscores
    >>> pairscores.score_exhaustive([1, -2, 4])
    array([1.5, 2.5, 3. ], dtype=float32)
    """
    score = check_score(score)
    threads = resolve_threads(threads)
    values = as_values(data)
    if sources_size is None:
        sources_size = infer_sources_size(values.size)
    elif isinstance(sources_size, bool) or not isinstance(sources_size, int | np.integer):
        raise TypeError(f"sources_size must be an int or None, got {type(sources_size).__name__}")
    sources_size = int(sources_size)
    if sources_size < 0:
        raise ValueError(f"sources_size must be at least 0, got {sources_size}")
    if values.size != sources_size * (sources_size - 1) // 2:
        raise ValueError(
            f"{sources_size} sources have {sources_size * (sources_size - 1) // 2} pairs, "
            f"but data holds {values.size} values"
        )
    if sources_size > INT32.max:
        raise ValueError(f"sources_size must be at most {INT32.max}, got {sources_size}")
    if sources_size == 0:
        return np.empty(0, np.float32)
    return scores._score_exhaustive(values, sources_size, score, min(threads, sources_size))
