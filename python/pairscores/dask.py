"""Dask entry point: pair lists larger than one machine, scored partition by partition.

Needs the optional extra: ``pip install 'pairscores[dask]'``.

Three ways through, chosen from the frame and one cheap look at its sources:

- sources that are the index with known divisions: each partition is scored where it is, and a source on a division
  boundary (which divisions read from file statistics leave in both partitions beside it) is joined from both;
- a source column sorted across partitions (each partition's smallest source at least the previous one's largest):
  each partition is scored where it is, and only the pairs of a source that straddles a boundary are joined;
- any other frame: each partition is split by source range, stably, and each range gathers its pieces in partition
  order, so that every source's values keep the frame's order without a column to remember it.
"""

from __future__ import annotations

import contextlib
import itertools
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from pairscores._arguments import check_columns, names_of, score_names, scores_of
from pairscores._arrays import resolve_threads
from pairscores._frames import Missing
from pairscores._frames import score_frame as score_pandas_frame
from pairscores._keys import comparable_keys, key_kind, present
from pairscores._ranges import partition_columns, sample_bounds
from pairscores._statistics import Score

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["score_frame"]

# Keys each partition contributes to the sample that places the range bounds.
SAMPLE_PER_PARTITION = 512


def result_meta(sources: list[str], names: list[str], dtypes: list[np.dtype], source_dtypes: list[Any]) -> pd.DataFrame:
    import pandas as pd

    keys = {name: pd.Series(dtype=dtype) for name, dtype in zip(sources, source_dtypes, strict=True)}
    columns = {name: pd.Series(dtype=dtype) for name, dtype in zip(names, dtypes, strict=True)}
    return pd.DataFrame({**keys, **columns})


@dataclass
class Summary:
    """A partition's sources at a glance: how many have a source, the smallest and largest, a sample."""

    count: int
    low: Any = None
    high: Any = None
    sample: list[Any] = field(default_factory=list)


def summarize(part: pd.DataFrame, source: str, kind: str, seed: int) -> Summary:
    import pyarrow.compute as pc

    series = part[source]
    keys = present(comparable_keys(series, kind), series, kind)
    count = len(keys)
    if count == 0:
        return Summary(0)
    picks = np.random.default_rng(seed).integers(0, count, min(count, SAMPLE_PER_PARTITION))
    if kind == "arrow":
        extremes = pc.min_max(keys)
        return Summary(count, extremes["min"].as_py(), extremes["max"].as_py(), keys.take(picks).to_pylist())
    return Summary(count, keys.min(), keys.max(), keys[picks].tolist())


def parquet_summaries(frame: Any, source: str) -> list[Summary] | None:
    """Each partition's smallest and largest source from the Parquet statistics, without reading a row; None when
    the frame is no plain Parquet read, or a partition has no statistics. Only for numbers: the statistics of
    strings may be truncated."""
    try:
        from dask.dataframe.dask_expr.io.parquet import ReadParquet, _collect_pq_statistics
    except ImportError:  # pragma: no cover - depends on the Dask version
        return None
    dtype = frame._meta[source].dtype
    if not isinstance(frame.expr, ReadParquet) or not (isinstance(dtype, np.dtype) and dtype.kind in "iuf"):
        return None
    try:
        statistics = _collect_pq_statistics(frame.expr, columns=[source])
    except Exception:  # statistics are a shortcut only: any failure leaves the summary pass to find the same
        return None
    summaries = []
    for partition in statistics or []:
        column: dict[str, Any] = next(
            (column for column in partition.get("columns", []) if column.get("name") == source), {}
        )
        if column.get("min") is None or column.get("max") is None:
            return None
        summaries.append(Summary(partition["num-rows"], column["min"], column["max"]))
    return summaries if len(summaries) == frame.npartitions else None


def split_by_range(part: pd.DataFrame, source: str, kind: str, bounds: Any, threads: int) -> list[pd.DataFrame]:
    """The partition's rows split by the source ranges bounds cut, each range's rows in the partition's order;
    rows without a source go to the first range, where scoring drops them."""
    import pandas as pd

    keys = comparable_keys(part[source], kind)
    if kind != "arrow" and keys.dtype != bounds.dtype:
        # Files of one frame may hold the source in different widths; keys and bounds compare in one that holds both.
        common = np.promote_types(keys.dtype, bounds.dtype)
        keys, bounds = keys.astype(common), bounds.astype(common)
    columns = [part[name].to_numpy() for name in part.columns]
    # Plain NumPy columns move with their rows in the native split itself.
    plain = all(isinstance(c, np.ndarray) and c.dtype.kind in "biufmM" for c in columns)
    moved, order, counts = partition_columns(
        keys, bounds, [np.ascontiguousarray(c) for c in columns] if plain else None, threads
    )
    if moved is not None:
        grouped = pd.DataFrame(dict(zip(part.columns, moved, strict=True)), copy=False)
    else:
        grouped = part.take(order)
    starts = np.concatenate([[0], np.cumsum(counts)])
    return [grouped.iloc[begin:end] for begin, end in itertools.pairwise(starts.tolist())]


def score_pieces(pieces: list[pd.DataFrame], sources: list[str], values: list[str], **options: Any) -> pd.DataFrame:
    """One source range gathered from every partition, in partition order, and scored."""
    import pandas as pd

    whole = pd.concat(pieces, ignore_index=True) if len(pieces) > 1 else pieces[0]
    return score_pandas_frame(whole, sources, values, **options)


def range_bounds(summaries: list[Summary], ranges: int, numbers_dtype: Any) -> Any:
    """Bounds that cut the sampled sources into about equal ranges."""
    bounds = sample_bounds(list(itertools.chain.from_iterable(summary.sample for summary in summaries)), ranges)
    if numbers_dtype is None:
        return bounds
    # The sample holds the sources of every partition, which may be wider than the frame's own dtype says.
    sampled = np.asarray(bounds)
    return sampled.astype(np.promote_types(sampled.dtype, numbers_dtype) if len(bounds) else numbers_dtype)


def shared_keys(summaries: list[Summary]) -> dict[Any, list[int]]:
    """Sources that straddle a boundary between partitions, each with the partitions it lies in, in order."""
    chains: dict[Any, list[int]] = {}
    previous: int | None = None
    for index, summary in enumerate(summaries):
        if summary.count == 0:
            continue
        if previous is not None and summaries[previous].high == summary.low:
            chain = chains.setdefault(summary.low, [previous])
            chain.append(index)
        previous = index
    return chains


def sorted_across(summaries: list[Summary]) -> bool:
    """Whether every partition's smallest source is at least the largest source of the partitions before it."""
    highs = [summary.high for summary in summaries if summary.count]
    lows = [summary.low for summary in summaries if summary.count]
    return all(high <= low for high, low in zip(highs, lows[1:], strict=False))


def without_shared(
    part: pd.DataFrame, source: str, kind: str, shared: list[Any]
) -> tuple[pd.DataFrame, list[pd.DataFrame]]:
    """The partition without the rows of its shared sources, and those rows, one frame per shared source."""
    if not shared:
        return part, []
    keys = comparable_keys(part[source], kind)
    if kind != "arrow" and len(keys) and bool(np.all(keys[1:] >= keys[:-1])):
        # A sorted partition's shared sources are its first rows and its last: slices, not copies.
        cuts = [(int(np.searchsorted(keys, key, "left")), int(np.searchsorted(keys, key, "right"))) for key in shared]
        begin = max([end for start, end in cuts if start == 0], default=0)
        end = min([start for start, end in cuts if end == len(keys)], default=len(keys))
        return part.iloc[begin : max(begin, end)], [part.iloc[start:end] for start, end in cuts]
    if kind == "arrow":
        import pyarrow.compute as pc

        masks = [pc.fill_null(pc.equal(keys, key), False).to_numpy(zero_copy_only=False) for key in shared]
    else:
        masks = [keys == key for key in shared]
    rest = np.logical_or.reduce(masks)
    return part[~rest], [part[mask] for mask in masks]


def score_sorted_partition(
    part: pd.DataFrame, shared: list[Any], sources: list[str], values: list[str], kind: str, **options: Any
) -> tuple[pd.DataFrame, list[pd.DataFrame]]:
    """A partition of a frame sorted across partitions, scored where it lies: the scores of its own sources, and
    the rows of the sources it shares with the partitions beside it (one frame each, in the order of shared), for
    the first partition that holds each to score from every partition's rows of it. One task does both, so that
    only the scores and the shared rows leave the worker."""
    rest, boundary = without_shared(part, sources[0], kind, shared)
    return score_pandas_frame(rest, sources, values, **options), boundary


def with_shared_scores(
    scored: pd.DataFrame,
    boundaries: list[list[pd.DataFrame]],
    positions: list[int],
    sources: list[str],
    values: list[str],
    **options: Any,
) -> pd.DataFrame:
    """A partition's scores, then those of the source it shares with the next partitions, from the rows each of
    them holds of it (boundaries[k][positions[k]] for the k-th partition of the chain), in partition order."""
    import pandas as pd

    pieces = [boundary[position] for boundary, position in zip(boundaries, positions, strict=True)]
    return pd.concat([scored, score_pieces(pieces, sources, values, **options)], ignore_index=True)


def score_frame(
    frame: Any,
    source: str | list[str] = "source",
    value: str | list[str] = "value",
    score: Score | list[Score] = "mean",
    *,
    missing: Missing = "skip",
    threads: int | None = None,
) -> Any:
    """Score every source of a pair list held in a Dask DataFrame, on whatever scheduler is active.

    Parameters
    ----------
    frame : dask.dataframe.DataFrame
        One row per pair, in any order and any partitioning. `source` may be a column, the index, or a list of
        columns; the first of several orders and splits the frame as one source would.
    source, value, score, missing, threads
        As in `pairscores.score_frame` on a pandas frame: keys of any kind, missing data by pandas' rules, lists
        of columns and scores. `threads` applies to each partition's scoring.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazily, one row per source, ascending by source, with the source column or columns and the scores named as
        `pairscores.score_frame` names them; computed, it equals `pairscores.score_frame` on the whole list, bit
        for bit (index aside). Sources that are the index with known divisions are scored where they lie, and the
        result keeps the input's partitions. Otherwise each partition's smallest and largest source come from the
        Parquet statistics of a plain Parquet read of numbers, or else from one small pass that also samples
        them (computed at once): a source column sorted across partitions is then scored where it lies too,
        joining only the pairs of the sources that straddle partitions; any other frame is split by source range,
        and each range gathers its pieces from every partition in order. Either way the scores are gathered into
        one partition, as a Dask groupby aggregation gathers its result.

    Raises
    ------
    ImportError
        When Dask is not installed.
    TypeError, ValueError
        As `pairscores.score_frame`, for the arguments; column contents are checked as partitions are computed.
    """
    try:
        import dask
        import dask.dataframe as dd
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("pairscores.dask needs Dask: pip install 'pairscores[dask]'") from error
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame must be a Dask DataFrame, got {type(frame).__module__}.{type(frame).__name__}")
    values = names_of(value, "value")
    scores = scores_of(score)
    workers = resolve_threads(threads)
    if missing not in ("skip", "raise"):
        raise ValueError(f"missing must be 'skip' or 'raise', got {missing!r}")
    sources = names_of(source, "source")
    # One source may be the index; the first of several orders and splits the frame.
    first = sources[0]
    source_is_index = len(sources) == 1 and first not in frame.columns and frame.index.name == first
    for name in sources:
        if not source_is_index and name not in frame.columns:
            raise ValueError(f"the frame has no column or index {name!r}; its columns are {list(frame.columns)}")
    check_columns([*frame.columns, *([first] if source_is_index else [])], sources, values, scores, "the frame")
    names = score_names(values, scores)
    # Missing data is refused by a check of the partitions as they stand, which knows each row's place in the
    # frame; the scoring itself, of pieces of partitions, then has nothing missing to skip.
    options = {"score": scores, "missing": "skip", "threads": threads}
    divisions = frame.divisions if source_is_index and frame.known_divisions else None
    if source_is_index:
        frame = frame.reset_index()
    from_statistics = parquet_summaries(frame, first)
    frame = frame[[*sources, *dict.fromkeys(name for name in values if name not in sources)]]
    for name in sources:
        frame = with_known_categories(frame, name)
    source_dtypes = [frame._meta[name].dtype for name in sources]
    meta = result_meta(sources, names, [statistic.dtype for _ in values for statistic in scores], source_dtypes)
    kind = key_kind(source_dtypes[0])
    parts = frame.to_delayed()
    if divisions is not None:
        # Divisions read from file statistics are each file's smallest and largest source, so a boundary source may
        # lie in both partitions beside it: every boundary is treated as a source the two may share.
        bounds = [Summary(1, low, high) for low, high in itertools.pairwise(divisions)]
        outputs = sorted_partitions(parts, bounds, sources, values, kind, options)
    elif from_statistics is not None and sorted_across(from_statistics):
        outputs = sorted_partitions(parts, from_statistics, sources, values, kind, options)
    else:
        summarized = [dask.delayed(summarize)(part, first, kind, index) for index, part in enumerate(parts)]
        summaries: list[Summary] = list(dask.compute(*summarized))
        if sum(summary.count for summary in summaries) == 0 or sorted_across(summaries):
            outputs = sorted_partitions(parts, summaries, sources, values, kind, options)
        else:
            numbers_dtype = None
            if kind != "arrow":
                numbers_dtype = comparable_keys(frame._meta[first], kind).dtype
            bounds = range_bounds(summaries, frame.npartitions, numbers_dtype)
            split = dask.delayed(split_by_range, nout=len(bounds) + 1)
            pieces = [split(part, first, kind, bounds, workers) for part in parts]
            outputs = [
                dask.delayed(score_pieces)([piece[index] for piece in pieces], sources, values, **options)
                for index in range(len(bounds) + 1)
            ]
    if divisions is None:
        outputs = [dask.delayed(gathered)(outputs)]
    if missing == "raise":
        found = [dask.delayed(missing_rows)(part, [*sources, *values]) for part in parts]
        check = dask.delayed(refuse_missing)(found, [*sources, *values])
        outputs = [dask.delayed(checked)(output, check) for output in outputs]
    return dd.from_delayed(outputs, meta=meta, verify_meta=False)


def missing_rows(part: pd.DataFrame, columns: list[str]) -> tuple[int, list[int | None]]:
    """The partition's length and, for each column, its first row with a missing value (pandas' rule), or None."""
    firsts: list[int | None] = []
    for name in columns:
        missing = part[name].isna().to_numpy()
        firsts.append(int(np.argmax(missing)) if missing.any() else None)
    return len(part), firsts


def refuse_missing(found: list[tuple[int, list[int | None]]], columns: list[str]) -> None:
    """Raises for the first column, in the order given, that has a missing value, naming its row in the frame."""
    for index, name in enumerate(columns):
        offset = 0
        for length, firsts in found:
            first = firsts[index]
            if first is not None:
                raise ValueError(f"column {name!r} has a missing value at row {offset + first}")
            offset += length


def checked(scores: pd.DataFrame, _check: None) -> pd.DataFrame:
    """The scores, once the check they depend on has passed."""
    return scores


def with_known_categories(frame: Any, source: str) -> Any:
    """The frame with a categorical source whose categories differ between partitions (Dask then calls them
    unknown) recoded to the union of every partition's categories, sorted: the same category has the same code in
    every partition, and the sources come out in the order of their values, as the concatenated partitions would
    sort them."""
    import pandas as pd

    series = frame[source]
    if not isinstance(series.dtype, pd.CategoricalDtype) or series.cat.known:
        return frame
    categories = pd.Index(series.cat.as_known().cat.categories)
    # Values of kinds that do not compare keep the order in which the partitions name them.
    with contextlib.suppress(TypeError):
        categories = categories.sort_values()
    dtype = pd.CategoricalDtype(categories)
    meta = frame._meta.astype({source: dtype})
    return frame.map_partitions(recoded, source, dtype, meta=meta)


def recoded(part: pd.DataFrame, source: str, dtype: Any) -> pd.DataFrame:
    """The partition with its categorical source recoded to dtype's categories, by value."""
    return part.assign(**{source: part[source].cat.set_categories(dtype.categories)})


def gathered(scores: list[pd.DataFrame]) -> pd.DataFrame:
    """The scores of every range or partition, in order, in one partition, as a Dask groupby gathers its result."""
    import pandas as pd

    return pd.concat(scores, ignore_index=True)


def sorted_partitions(
    parts: list[Any],
    summaries: list[Summary],
    sources: list[str],
    values: list[str],
    kind: str,
    options: dict[str, Any],
) -> list[Any]:
    """The graph of a frame sorted across partitions: each partition scored where it is, less its shared sources,
    which the first partition holding each scores from every partition's rows of it."""
    import dask

    chains = shared_keys(summaries)
    shared_of: dict[int, list[Any]] = {}
    for key, chain in chains.items():
        for index in chain:
            shared_of.setdefault(index, []).append(key)
    score = dask.delayed(score_sorted_partition, nout=2)
    scored = [
        score(part, shared_of.get(index, []), sources, values, kind, **options) for index, part in enumerate(parts)
    ]
    outputs = [own for own, _ in scored]
    for key, chain in chains.items():
        owner = chain[0]
        outputs[owner] = dask.delayed(with_shared_scores)(
            outputs[owner],
            [scored[index][1] for index in chain],
            [shared_of[index].index(key) for index in chain],
            sources,
            values,
            **options,
        )
    return outputs
