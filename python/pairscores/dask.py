"""Dask entry point: pair lists larger than one machine, scored partition by partition.

Needs the optional extra: ``pip install 'pairscores[dask]'``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from pairscores._arrays import check_score, resolve_threads
from pairscores._frames import Missing, names_of, scores_of
from pairscores._frames import score_frame as score_pandas_frame

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["score_frame"]

# The column that remembers each row's place in the whole frame, (partition << PLACE_ROW_BITS) | row, so that a
# source's values are scored in their original order after a shuffle has moved them.
PLACE = "__pairscores_place"
PLACE_ROW_BITS = 40


def result_meta(source: str, names: list[str], source_dtype: Any) -> pd.DataFrame:
    import pandas as pd

    return pd.DataFrame(
        {source: pd.Series(dtype=source_dtype), **{name: pd.Series(dtype=np.float32) for name in names}}
    )


def score_indexed_partition(part: pd.DataFrame, source: str, values: list[str], **options: Any) -> pd.DataFrame:
    """A partition that holds every pair of its sources, the sources being its index."""
    return score_pandas_frame(part.rename_axis(source).reset_index(), source, values, **options)


def with_place(part: pd.DataFrame, partition_info: dict[str, Any] | None = None) -> pd.DataFrame:
    number = partition_info["number"] if partition_info is not None else 0
    return part.assign(**{PLACE: (np.int64(number) << PLACE_ROW_BITS) | np.arange(len(part), dtype=np.int64)})


def score_placed_partition(part: pd.DataFrame, source: str, values: list[str], **options: Any) -> pd.DataFrame:
    """A partition after the shuffle: its pairs back in their original order, then grouped stably by source."""
    place = part[PLACE].to_numpy()
    if place.size > 1 and not bool(np.all(place[1:] > place[:-1])):
        part = part.iloc[np.argsort(place, kind="stable")]  # the shuffle delivered pieces out of the frame's order
    return score_pandas_frame(part, source, values, **options)


def sorted_by_source(part: pd.DataFrame, source: str) -> pd.DataFrame:
    return part.sort_values(source, kind="stable").reset_index(drop=True)


def score_frame(
    frame: Any,
    source: str = "source",
    value: str | list[str] = "value",
    score: str | list[str] = "mean",
    *,
    missing: Missing = "skip",
    threads: int | None = None,
) -> Any:
    """Score every source of a pair list held in a Dask DataFrame, on whatever scheduler is active.

    Parameters
    ----------
    frame : dask.dataframe.DataFrame
        One row per pair, in any order and any partitioning. `source` may be a column or the index.
    source, value, score, missing, threads
        As in `pairscores.score_frame` on a pandas frame; `threads` applies to each partition's scoring.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazily, one row per source with the columns `source` and `value` (float32 scores), ascending by source;
        computed, it equals `pairscores.score_frame` on the whole list, bit for bit (index aside). When the
        sources are the index with known divisions, every source already lies in one partition: nothing is
        shuffled, and the result keeps the input's partitions. Otherwise the pairs are shuffled by source, each
        remembering its place so that a source's values are scored in their original order, and the scores are
        gathered into one partition, as a Dask groupby aggregation gathers its result.

    Raises
    ------
    ImportError
        When Dask is not installed.
    TypeError, ValueError
        As `pairscores.score_frame`, for the arguments; column contents are checked as partitions are computed.
    """
    try:
        import dask.dataframe as dd
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("pairscores.dask needs Dask: pip install 'pairscores[dask]'") from error
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame must be a Dask DataFrame, got {type(frame).__module__}.{type(frame).__name__}")
    values = names_of(value, "value")
    scores = scores_of(score)  # type: ignore[arg-type]
    if threads is not None:
        resolve_threads(threads)
    check_score(scores[0])
    source_is_index = source not in frame.columns and frame.index.name == source
    if not source_is_index and source not in frame.columns:
        raise ValueError(f"the frame has no column or index {source!r}; its columns are {list(frame.columns)}")
    for name in values:
        if name not in frame.columns:
            raise ValueError(f"the frame has no column {name!r}; its columns are {list(frame.columns)}")
    source_dtype = frame.index.dtype if source_is_index else frame[source].dtype
    names = [values[0]] if len(values) == 1 and len(scores) == 1 else [f"{v}_{s}" for v in values for s in scores]
    meta = result_meta(source, names, source_dtype)
    options = {"score": scores, "missing": missing, "threads": threads}
    if source_is_index and frame.known_divisions:
        return frame[values].map_partitions(
            score_indexed_partition, source, values, **options, meta=meta, clear_divisions=True
        )
    if source_is_index:
        frame = frame.reset_index()
    placed_meta = frame[[source, *values]]._meta.assign(**{PLACE: np.int64(0)})
    placed = frame[[source, *values]].map_partitions(with_place, meta=placed_meta)
    shuffled = placed.shuffle(on=source, npartitions=frame.npartitions)
    scored = shuffled.map_partitions(score_placed_partition, source, values, **options, meta=meta)
    return scored.repartition(npartitions=1).map_partitions(sorted_by_source, source, meta=meta)
