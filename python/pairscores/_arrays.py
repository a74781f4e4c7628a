"""Array entry points: conversions and checks around the native entry, and splitting of long pair lists."""

from __future__ import annotations

import itertools
import math
import os
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from pairscores._arguments import scores_of
from pairscores._engine import exhaustive_scores, score_grouped
from pairscores._statistics import FloatScore, Score, Statistic, is_one_score

INT32 = np.iinfo(np.int32)
# The most pairs one call of the module takes.
MAX_CALL_PAIRS = int(INT32.max)


def resolve_threads(threads: int | None) -> int:
    """The thread count of a call: the CPUs this process may run on when threads is None."""
    if threads is None:
        return max(1, len(os.sched_getaffinity(0)))
    if isinstance(threads, bool) or not isinstance(threads, int | np.integer):
        raise TypeError(f"threads must be an int or None, got {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return min(int(threads), MAX_CALL_PAIRS)


# The source dtypes the native entry reads in place; narrower integers are widened to int32 first.
NATIVE_SOURCE_DTYPES = tuple(np.dtype(t) for t in (np.int32, np.int64, np.uint32, np.uint64))
NATIVE_VALUE_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))


def native_values(data: npt.ArrayLike, name: str = "data") -> npt.NDArray[np.floating[Any]]:
    """One-dimensional values the native entry reads in place: float32 and float64 as they are (contiguous), any
    other real dtype converted to float32."""
    array = np.asarray(data)
    if array.dtype.kind not in "biuf":
        raise TypeError(
            f"{name} must hold real numbers (bool, integer or floating dtype), got an array of dtype {array.dtype}"
        )
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got an array of shape {array.shape}")
    if array.dtype in NATIVE_VALUE_DTYPES:
        return np.ascontiguousarray(array)
    return array.astype(np.float32)


def native_sources(source_indexes: npt.ArrayLike, name: str = "source_indexes") -> npt.NDArray[np.integer[Any]]:
    """One-dimensional integer sources the native entry reads in place: int32, int64, uint32 and uint64 as they
    are (contiguous), narrower integers widened to int32."""
    array = np.asarray(source_indexes)
    if array.size == 0 and not hasattr(source_indexes, "dtype"):
        # An empty list carries no dtype (NumPy makes it float64): it holds no source that is not an integer.
        array = array.astype(np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers (an integer dtype), got an array of dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got an array of shape {array.shape}")
    if array.dtype in NATIVE_SOURCE_DTYPES:
        return np.ascontiguousarray(array)
    return array.astype(np.int32 if array.dtype.itemsize < 4 else array.dtype.newbyteorder("="))


def comparable_numbers(numbers: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Numbers in a dtype the native entry compares in the same order: dates and times as int64 (NaT first),
    bool and narrow integers widened to int32, float16 to float32; the rest as they are, contiguous."""
    if numbers.dtype.kind in "mM":
        return numbers.view(np.int64)
    if numbers.dtype.kind in "biu" and numbers.dtype.itemsize < 4:
        return numbers.astype(np.int32)
    if numbers.dtype == np.float16:
        return numbers.astype(np.float32)
    return np.ascontiguousarray(numbers)


def call_cuts(source_indexes: npt.NDArray[np.integer[Any]], max_pairs: int) -> list[int]:
    """Positions that cut a sorted pair list into calls of at most max_pairs pairs, each at the start of a run."""
    size = source_indexes.size
    cuts = [0]
    while size - cuts[-1] > max_pairs:
        begin = cuts[-1]
        tentative = begin + max_pairs
        source = source_indexes[tentative]
        if source_indexes[tentative - 1] > source:
            raise ValueError(
                f"more than {max_pairs} pairs are scored in several calls, which needs source_indexes sorted in "
                f"non-decreasing order, but source_indexes[{tentative}] = {source} is less than "
                f"source_indexes[{tentative - 1}] = {source_indexes[tentative - 1]}"
            )
        # The start of the run that holds the tentative cut.
        cut = begin + int(np.searchsorted(source_indexes[begin:tentative], source, side="left"))
        if cut == begin:
            raise ValueError(f"source {source} has more than {max_pairs} pairs, the most one call can score")
        cuts.append(cut)
    cuts.append(size)
    return cuts


def score_sorted(
    data: npt.NDArray[np.floating[Any]],
    source_indexes: npt.NDArray[np.integer[Any]],
    statistics: list[Statistic],
    threads: int,
    max_pairs: int = MAX_CALL_PAIRS,
) -> tuple[npt.NDArray[np.integer[Any]], list[npt.NDArray[Any]]]:
    """Scores a pair list in calls of at most max_pairs pairs, cut at run boundaries when it needs several: the
    sources and one result per statistic."""
    if source_indexes.size == 0:
        return source_indexes[:0].copy(), [np.empty(0, statistic.dtype) for statistic in statistics]
    cuts = call_cuts(source_indexes, max_pairs)
    if len(cuts) > 2 and not bool(np.all(source_indexes[1:] >= source_indexes[:-1])):
        raise ValueError(
            f"more than {max_pairs} pairs are scored in several calls, which needs source_indexes sorted in "
            "non-decreasing order"
        )
    sources: list[npt.NDArray[np.integer[Any]]] = []
    results: list[list[npt.NDArray[Any]]] = []
    for begin, end in itertools.pairwise(cuts):
        indexes = source_indexes[begin:end]
        group_sources, _, result, _, _ = score_grouped([data[begin:end]], indexes, statistics, threads)
        sources.append(group_sources)
        results.append(result)
    if len(results) == 1:
        return sources[0], results[0]
    return np.concatenate(sources), [np.concatenate(pieces) for pieces in zip(*results, strict=True)]


# A list (or tuple) of scores gives a dict of results by name.
ScoreList = list[Score] | tuple[Score, ...]
Sources = npt.NDArray[np.integer[Any]]


def named_results(
    score: Score | ScoreList, statistics: list[Statistic], results: list[npt.NDArray[Any]]
) -> npt.NDArray[Any] | dict[str, npt.NDArray[Any]]:
    """The result of one score as it is; of a list of scores, a dict from each score's name ("mean", "median",
    "count", "q0.9") to its result, in the order given."""
    if is_one_score(score):
        return results[0]
    names = [statistic.name for statistic in statistics]
    for name in names:
        if names.count(name) > 1:
            raise ValueError(f"score {name!r} is listed {names.count(name)} times; list each score once")
    return dict(zip(names, results, strict=True))


@overload
def score_indexed(
    data: npt.ArrayLike, source_indexes: npt.ArrayLike, score: Literal["count"], *, threads: int | None = None
) -> tuple[Sources, npt.NDArray[np.int64]]: ...
@overload
def score_indexed(
    data: npt.ArrayLike, source_indexes: npt.ArrayLike, score: FloatScore = "mean", *, threads: int | None = None
) -> tuple[Sources, npt.NDArray[np.float32]]: ...
@overload
def score_indexed(
    data: npt.ArrayLike, source_indexes: npt.ArrayLike, score: ScoreList, *, threads: int | None = None
) -> tuple[Sources, dict[str, npt.NDArray[Any]]]: ...
@overload
def score_indexed(
    data: npt.ArrayLike, source_indexes: npt.ArrayLike, score: Score, *, threads: int | None = None
) -> tuple[Sources, npt.NDArray[Any]]: ...


def score_indexed(
    data: npt.ArrayLike,
    source_indexes: npt.ArrayLike,
    score: Score | ScoreList = "mean",
    *,
    threads: int | None = None,
) -> tuple[Sources, npt.NDArray[Any] | dict[str, npt.NDArray[Any]]]:
    """Score every source of a pair list, in any order.

    Parameters
    ----------
    data : array_like
        One value per pair, of any real dtype (bool, integer or floating); computed in float32. float32 and
        float64 are read in place, each float64 rounded to float32 as it is read (as ``astype(np.float32)``
        rounds it).
    source_indexes : array_like
        The source of each pair, of any integer dtype, in any order, as long as `data`. The pairs are grouped
        by source stably: a source's values are scored in the order they are given, exactly as after
        ``np.argsort(source_indexes, kind="stable")``.
    score : {"mean", "median", "count"}, ("quantile", q), or a list of them, default "mean"
        "mean" is the mean of the absolute values of a source's values; ("quantile", q), q in [0, 1], is the
        element at position ``floor(m * q)`` of its m signed values sorted ascending (the last for q = 1), NaN
        last, exact for the double q; "median" is the quantile 0.5, the upper middle value for even m; "count" is
        m, as int64. A list scores every one in one pass.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.

    Returns
    -------
    sources : ndarray
        The distinct sources, ascending, in the dtype of `source_indexes` (int32 for integers narrower than
        32 bits).
    scores : ndarray of float32 (int64 for "count"), or a dict of them
        One score per source, in the order of `sources`; for a list of scores, a dict from each score's name
        (``"mean"``, ``"median"``, ``"count"``, ``"q0.9"`` for ("quantile", 0.9)) to its array, in the order given.

    Raises
    ------
    TypeError
        For data that is not real, source indexes that are not integers, or threads that is not an int.
    ValueError
        For arrays that are not one-dimensional or differ in length, an unknown score, threads below 1, or more
        than 2**31 - 1 pairs that are not sorted by source.
    KeyboardInterrupt
        On Ctrl-C during the call, once every worker thread has stopped.

    Examples
    --------
    >>> import pairscores
    >>> pairscores.score_indexed([1, -2, 4, 0, 2, 7], [5, 3, 5, 9, 5, 3], "median")
    (array([3, 5, 9]), array([7., 2., 0.], dtype=float32))
    """
    statistics = scores_of(score)
    threads = resolve_threads(threads)
    values = native_values(data)
    indexes = native_sources(source_indexes)
    if values.size != indexes.size:
        raise ValueError(
            f"data and source_indexes must have one entry per pair, got {values.size} values "
            f"and {indexes.size} source indexes"
        )
    sources, results = score_sorted(values, indexes, statistics, threads)
    return sources, named_results(score, statistics, results)


def infer_sources_size(length: int) -> int:
    """The n whose condensed pair vector has length n(n - 1)/2 elements."""
    n = (1 + math.isqrt(1 + 8 * length)) // 2
    if length == 0 or n * (n - 1) // 2 != length:
        raise ValueError(
            f"a condensed pair vector of n sources has n(n - 1)/2 values, but {length} is no such length"
            + ("; pass sources_size for 0 or 1 sources" if length == 0 else "")
        )
    return n


@overload
def score_exhaustive(
    data: npt.ArrayLike, score: Literal["count"], *, sources_size: int | None = None, threads: int | None = None
) -> npt.NDArray[np.int64]: ...
@overload
def score_exhaustive(
    data: npt.ArrayLike, score: FloatScore = "mean", *, sources_size: int | None = None, threads: int | None = None
) -> npt.NDArray[np.float32]: ...
@overload
def score_exhaustive(
    data: npt.ArrayLike, score: ScoreList, *, sources_size: int | None = None, threads: int | None = None
) -> dict[str, npt.NDArray[Any]]: ...
@overload
def score_exhaustive(
    data: npt.ArrayLike, score: Score, *, sources_size: int | None = None, threads: int | None = None
) -> npt.NDArray[Any]: ...
def score_exhaustive(
    data: npt.ArrayLike,
    score: Score | ScoreList = "mean",
    *,
    sources_size: int | None = None,
    threads: int | None = None,
) -> npt.NDArray[Any] | dict[str, npt.NDArray[Any]]:
    """Score every source of a condensed pair vector (all unordered pairs of n sources).

    Parameters
    ----------
    data : array_like
        The value of every pair {i, j}, i < j, row by row, as `scipy.spatial.distance.squareform` lays it out:
        n(n - 1)/2 values of any real dtype, computed in float32.
    score : {"mean", "median", "count"}, ("quantile", q), or a list of them, default "mean"
        The statistic over the n - 1 values of the pairs of each source, as in `score_indexed`.
    sources_size : int, optional
        n; inferred from the length of `data` when not given.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.

    Returns
    -------
    ndarray of float32 (int64 for "count"), or a dict of them
        One score per source, for sources 0 to n - 1; NaN for the one source of n = 1, which has no pairs. For a
        list of scores, a dict by name, as `score_indexed` gives it.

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
    statistics = scores_of(score)
    threads = resolve_threads(threads)
    values = native_values(data).astype(np.float32, copy=False)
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
    results = [exhaustive_scores(values, sources_size, statistic, threads) for statistic in statistics]
    return named_results(score, statistics, results)
