"""Dask entry point: pair lists larger than one machine, scored partition by partition.

Needs the optional extra: ``pip install 'pairscores[dask]'``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from pairscores._arrays import Score, as_source_indexes, as_values, check_score, resolve_threads
from pairscores._frames import pandas_column, pandas_scores, score_columns

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["score_frame"]

# The column that remembers each row's place in the whole frame, (partition << PLACE_ROW_BITS) | row, so that a
# source's values are scored in their original order after a shuffle has moved them.
PLACE = "__pairscores_place"
PLACE_ROW_BITS = 40


def result_meta(source: str, value: str, source_dtype: Any) -> pd.DataFrame:
    import pandas as pd

    return pd.DataFrame({source: pd.Series(dtype=source_dtype), value: pd.Series(dtype=np.float32)})


def scored(
    sources: npt.ArrayLike,
    values: npt.ArrayLike,
    source: str,
    value: str,
    score: Score,
    threads: int | None,
    source_dtype: Any,
) -> pd.DataFrame:
    result_sources, result = score_columns(sources, values, source, value, score, threads)
    return pandas_scores(result_sources, result, source, value, source_dtype)


def score_indexed_partition(
    part: pd.DataFrame, source: str, value: str, score: Score, threads: int | None
) -> pd.DataFrame:
    """A partition that holds every pair of its sources, the sources being its index."""
    sources = part.index.to_numpy()
    return scored(sources, pandas_column(part, value), source, value, score, threads, sources.dtype)


def with_place(
    part: pd.DataFrame, source: str, value: str, partition_info: dict[str, Any] | None = None
) -> pd.DataFrame:
    import pandas as pd

    number = partition_info["number"] if partition_info is not None else 0
    # What crosses the network is kept narrow: int32 sources, float32 values, one int64 place.
    return pd.DataFrame(
        {
            source: as_source_indexes(pandas_column(part, source), source),
            value: as_values(pandas_column(part, value), value),
            PLACE: (np.int64(number) << PLACE_ROW_BITS) | np.arange(len(part), dtype=np.int64),
        }
    )


def score_placed_partition(
    part: pd.DataFrame, source: str, value: str, score: Score, threads: int | None, source_dtype: Any
) -> pd.DataFrame:
    """A partition after the shuffle: its pairs back in their original order, by source."""
    sources = part[source].to_numpy()
    values = part[value].to_numpy()
    place = part[PLACE].to_numpy()
    if place.size > 1 and not bool(np.all(place[1:] > place[:-1])):
        back = np.argsort(place, kind="stable")  # the shuffle delivered pieces out of the frame's order
        sources, values = sources[back], values[back]
    if 0 < sources.size < 2**32:
        # One sort of unique 64-bit keys (the source above, the place below) costs well under half of a lexsort.
        offsets = (sources.astype(np.int64) - sources.min()).astype(np.uint64)
        order = np.argsort((offsets << np.uint64(32)) | np.arange(sources.size, dtype=np.uint64))
        sources, values = sources[order], values[order]
    elif sources.size:
        order = np.argsort(sources, kind="stable")
        sources, values = sources[order], values[order]
    return scored(sources, values, source, value, score, threads, source_dtype)


def sorted_by_source(part: pd.DataFrame, source: str) -> pd.DataFrame:
    return part.sort_values(source, kind="stable").reset_index(drop=True)


def score_frame(
    frame: Any,
    source: str = "source",
    value: str = "value",
    score: Score = "mean",
    *,
    threads: int | None = None,
) -> Any:
    """Score every source of a pair list held in a Dask DataFrame, on whatever scheduler is active.

    Parameters
    ----------
    frame : dask.dataframe.DataFrame
        One row per pair, in any order and any partitioning. `source` may be a column or the index.
    source, value, score, threads
        As in `pairscores.score_frame`; `threads` applies to each partition's scoring.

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
    score = check_score(score)
    if threads is not None:
        resolve_threads(threads)
    source_is_index = source not in frame.columns and frame.index.name == source
    if not source_is_index and source not in frame.columns:
        raise ValueError(f"the frame has no column or index {source!r}; its columns are {list(frame.columns)}")
    if value not in frame.columns:
        raise ValueError(f"the frame has no column {value!r}; its columns are {list(frame.columns)}")
    source_dtype = frame.index.dtype if source_is_index else frame[source].dtype
    meta = result_meta(source, value, source_dtype)
    if source_is_index and frame.known_divisions:
        return frame.map_partitions(
            score_indexed_partition, source, value, score, threads, meta=meta, clear_divisions=True
        )
    if source_is_index:
        frame = frame.reset_index()
    placed_meta = result_meta(source, value, np.int32).assign(**{PLACE: np.int64(0)}).iloc[:0]
    placed = frame[[source, value]].map_partitions(with_place, source, value, meta=placed_meta)
    shuffled = placed.shuffle(on=source, npartitions=frame.npartitions)
    scores = shuffled.map_partitions(score_placed_partition, source, value, score, threads, source_dtype, meta=meta)
    return scores.repartition(npartitions=1).map_partitions(sorted_by_source, source, meta=meta)
