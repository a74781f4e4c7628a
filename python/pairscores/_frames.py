"""Frame entry point for pandas and polars DataFrames."""

from __future__ import annotations

from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

from pairscores._arrays import Score, as_source_indexes, as_values, check_score, resolve_threads, score_sorted

Frame = TypeVar("Frame")


def stable_source_order(
    data: npt.NDArray[np.float32], source_indexes: npt.NDArray[np.int32]
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int32]]:
    """The pairs sorted by source, stably, so each source keeps its values in their order; sorted input as it is."""
    if source_indexes.size < 2 or bool(np.all(source_indexes[1:] >= source_indexes[:-1])):
        return data, source_indexes
    order = np.argsort(source_indexes, kind="stable")
    return data[order], source_indexes[order]


def score_columns(
    sources: npt.ArrayLike, values: npt.ArrayLike, source: str, value: str, score: Score, threads: int | None
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]:
    """Scores two frame columns, in any order of sources."""
    score = check_score(score)
    threads = resolve_threads(threads)
    data, source_indexes = stable_source_order(as_values(values, value), as_source_indexes(sources, source))
    return score_sorted(data, source_indexes, score, threads)


def pandas_scores(
    sources: npt.NDArray[np.int32], result: npt.NDArray[np.float32], source: str, value: str, source_dtype: Any
) -> Any:
    """The scores as a pandas frame: the sources in the source column's own dtype, then the scores."""
    import pandas as pd

    return pd.DataFrame({source: sources.astype(source_dtype, copy=False), value: result})


def frame_library(frame: object) -> str:
    library = type(frame).__module__.split(".")[0]
    if library not in ("pandas", "polars") or type(frame).__name__ != "DataFrame":
        raise TypeError(
            f"frame must be a pandas or polars DataFrame, got {type(frame).__module__}.{type(frame).__name__}"
        )
    return library


def pandas_column(frame: Any, name: str) -> npt.NDArray[Any]:
    if name not in frame.columns:
        raise ValueError(f"the frame has no column {name!r}; its columns are {list(frame.columns)}")
    column = frame[name]
    if column.isna().any():
        raise ValueError(f"column {name!r} has missing values")
    return column.to_numpy()


def polars_column(frame: Any, name: str) -> npt.NDArray[Any]:
    if name not in frame.columns:
        raise ValueError(f"the frame has no column {name!r}; its columns are {frame.columns}")
    column = frame.get_column(name)
    if column.null_count():
        raise ValueError(f"column {name!r} has missing values")
    return column.to_numpy()


def score_frame(
    frame: Frame,
    source: str = "source",
    value: str = "value",
    score: Score = "mean",
    *,
    threads: int | None = None,
) -> Frame:
    """Score every source of a pair list held in a pandas or polars DataFrame.

    Parameters
    ----------
    frame : pandas.DataFrame or polars.DataFrame
        One row per pair, in any order.
    source : str, default "source"
        The column of source indexes: integers within the int32 range, no missing values.
    value : str, default "value"
        The column of values: any real dtype, computed in float32, no missing values.
    score : {"mean", "median"}, default "mean"
        The statistic, as in `score_indexed`. Rows are first sorted by source, stably, so a mean sums each
        source's values in the frame's order.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.

    Returns
    -------
    pandas.DataFrame or polars.DataFrame
        A frame of the same library with one row per source, ascending: the column `source` (its own dtype) and
        the column `value` with the float32 scores.

    Raises
    ------
    TypeError
        For a frame that is neither, or columns of the wrong kinds.
    ValueError
        For a missing column, missing values, source indexes outside int32, an unknown score, or threads below 1.

    Examples
    --------
    >>> import pandas as pd, pairscores
    >>> frame = pd.DataFrame({"source": [5, 3, 5, 3], "value": [4.0, 1.0, -2.0, -2.0]})
    >>> pairscores.score_frame(frame)
       source  value
    0       3    1.5
    1       5    3.0
    """
    library = frame_library(frame)
    column = pandas_column if library == "pandas" else polars_column
    source_column = column(frame, source)
    sources, result = score_columns(source_column, column(frame, value), source, value, score, threads)
    if library == "pandas":
        return pandas_scores(sources, result, source, value, source_column.dtype)  # type: ignore[no-any-return]
    import polars as pl

    source_dtype = frame.schema[source]  # type: ignore[attr-defined]
    return pl.DataFrame({source: pl.Series(sources).cast(source_dtype), value: pl.Series(result)})  # type: ignore[return-value]
