"""Dask entry point: pair lists larger than one machine, scored partition by partition.

Needs the optional extra: ``pip install 'pairscores[dask]'``.

Building the graph computes nothing; the ways through are chosen from what the frame says of itself:

- sources that are the index with known divisions: each partition is scored where it is, and a source on a division
  boundary (which divisions read from file statistics leave in both partitions beside it) is joined from both; the
  result keeps the divisions;
- otherwise, means and counts alone: each partition gives the exact partial states of its sources' means, which
  merge losslessly, so that Dask reduces them in a tree as it reduces its own group-by sums, in any order;
- otherwise, with a median or quantile: a task summarizes every partition's sources (from the Parquet statistics
  of a plain Parquet read of numbers, when they show the sources sorted across partitions), and plans the ranges
  that each partition is split by, stably: a frame sorted across partitions keeps each partition as a range of its
  own; each range gathers its pieces in partition order, so that every source's values keep the frame's order.
"""

from __future__ import annotations

import bisect
import itertools
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from pairscores._arguments import check_columns, names_of, score_names, scores_of
from pairscores._arrays import resolve_threads
from pairscores._columns import pandas_key_input, pandas_values
from pairscores._engine import encode_keys, finish_mean_states, mean_states, merge_mean_states, used_words
from pairscores._frames import Missing
from pairscores._frames import score_frame as score_pandas_frame
from pairscores._keys import comparable_keys, key_kind, present
from pairscores._ranges import partition_columns, sample_bounds
from pairscores._statistics import Score, Statistic

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["score_frame"]

# Keys each partition contributes to the sample that places the range bounds.
SAMPLE_PER_PARTITION = 512
# Partial mean states each step of the reduction merges, as Dask's own reductions take them.
SPLIT_EVERY = 8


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


def split_by_range(
    part: pd.DataFrame, source: str, kind: str, bounds: Any, threads: int, ranges: int | None = None
) -> list[pd.DataFrame]:
    """The partition's rows split by the source ranges bounds cut, each range's rows in the partition's order, and
    empty pieces after them up to ranges; rows without a source go to the first range, where scoring drops them."""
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
    pieces = [grouped.iloc[begin:end] for begin, end in itertools.pairwise(starts.tolist())]
    return pieces + [part.iloc[:0]] * ((ranges or 0) - len(pieces))


@dataclass
class RangePlan:
    """Bounds that cut the sources into ranges (a source's range is the number of bounds at or below it), and the
    one range that each partition's sources all lie in, or None where they spread over several."""

    bounds: Any
    whole: list[int | None]


def split_by_plan(
    part: pd.DataFrame, source: str, kind: str, plan: RangePlan, index: int, ranges: int, threads: int
) -> list[pd.DataFrame]:
    """The partition split by the plan's ranges into ranges pieces; a partition within one range is that piece
    whole, uncopied."""
    whole = plan.whole[index]
    if whole is None:
        return split_by_range(part, source, kind, plan.bounds, threads, ranges)
    empty = part.iloc[:0]
    return [part if number == whole else empty for number in range(ranges)]


def score_pieces(pieces: list[pd.DataFrame], sources: list[str], values: list[str], **options: Any) -> pd.DataFrame:
    """One source range gathered from every partition, in partition order, and scored."""
    import pandas as pd

    whole = pd.concat(pieces, ignore_index=True) if len(pieces) > 1 else pieces[0]
    return score_pandas_frame(whole, sources, values, **options)


def range_bounds(summaries: list[Summary], ranges: int, numbers_dtype: Any) -> Any:
    """Bounds that cut the sampled sources into about equal ranges."""
    bounds = sample_bounds(list(itertools.chain.from_iterable(summary.sample for summary in summaries)), ranges)
    return typed_bounds(bounds, numbers_dtype)


def typed_bounds(bounds: list[Any], numbers_dtype: Any) -> Any:
    """Bounds as the split compares them: a list for keys compared through pyarrow (numbers_dtype None), else an
    array of a dtype that holds both them and the frame's sources."""
    if numbers_dtype is None:
        return bounds
    # The bounds come from the sources of every partition, which may be wider than the frame's own dtype says.
    array = np.asarray(bounds)
    return array.astype(np.promote_types(array.dtype, numbers_dtype) if len(bounds) else numbers_dtype)


def partition_bounds(summaries: list[Summary], numbers_dtype: Any) -> RangePlan:
    """The plan of a frame sorted across partitions: a range starts at each partition's smallest source, so that
    each partition is a range of its own, but for the rows of a source it shares with the one before it, which join
    that partition's range."""
    lows = [summary.low for summary in summaries if summary.count]
    return planned(summaries, typed_bounds(sorted(set(lows[1:])), numbers_dtype))


def split_bounds(summaries: list[Summary], numbers_dtype: Any) -> RangePlan:
    """The plan of the split: by the partitions themselves when they are sorted across, else about equal ranges of
    the sampled sources, as many as partitions."""
    if sorted_across(summaries):
        return partition_bounds(summaries, numbers_dtype)
    return planned(summaries, range_bounds(summaries, len(summaries), numbers_dtype))


def planned(summaries: list[Summary], bounds: Any) -> RangePlan:
    """The plan of bounds, with the range that holds each partition's smallest and largest source, where one does."""
    whole: list[int | None] = []
    for summary in summaries:
        if summary.count == 0:
            whole.append(0)
            continue
        low, high = bisect.bisect_right(bounds, summary.low), bisect.bisect_right(bounds, summary.high)
        whole.append(low if low == high else None)
    return RangePlan(bounds, whole)


def sorted_across(summaries: list[Summary]) -> bool:
    """Whether every partition's smallest source is at least the largest source of the partitions before it."""
    highs = [summary.high for summary in summaries if summary.count]
    lows = [summary.low for summary in summaries if summary.count]
    return all(high <= low for high, low in zip(highs, lows[1:], strict=False))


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
        for bit (index aside). Building it computes nothing. Sources that are the index with known divisions are
        scored where they lie, and the result keeps the input's divisions. Otherwise means and counts come from
        each partition's exact partial states, merged SPLIT_EVERY at a time into one partition, as a Dask
        group-by reduces its sums; medians and quantiles from ranges of sources split out of every partition and
        gathered in partition order, the scores of every range gathered into one partition.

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
    dtypes = [statistic.dtype for _ in values for statistic in scores]
    if source_is_index and frame.known_divisions:
        # The index is the source: each partition is scored by it where it lies, and the result keeps the divisions.
        divisions = frame.divisions
        frame = frame[list(dict.fromkeys(values))]
        meta = result_meta(sources, names, dtypes, [frame._meta.index.dtype])
        parts = frame.to_delayed()
        outputs = division_partitions(parts, first, values, divisions, options)
        outputs = checked_outputs(outputs, parts, [*sources, *values], missing)
        return dd.from_delayed(outputs, meta=meta, divisions=divisions, verify_meta=False)
    if source_is_index:
        frame = frame.reset_index()
    from_statistics = parquet_summaries(frame, first)
    frame = frame[[*sources, *dict.fromkeys(name for name in values if name not in sources)]]
    for name in sources:
        frame = with_known_categories(frame, name)
    source_dtypes = [frame._meta[name].dtype for name in sources]
    meta = result_meta(sources, names, dtypes, source_dtypes)
    kind = key_kind(source_dtypes[0])
    parts = frame.to_delayed()
    if all(statistic.kind in ("mean", "count") for statistic in scores):
        outputs = [reduced_means(parts, sources, values, scores, workers)]
    else:
        numbers_dtype = None if kind == "arrow" else comparable_keys(frame._meta[first], kind).dtype
        if from_statistics is not None and sorted_across(from_statistics):
            plan: Any = partition_bounds(from_statistics, numbers_dtype)
        else:
            summarized = [dask.delayed(summarize)(part, first, kind, index) for index, part in enumerate(parts)]
            plan = dask.delayed(split_bounds)(summarized, numbers_dtype)
        ranges = len(parts)
        split = dask.delayed(split_by_plan, nout=ranges)
        pieces = [split(part, first, kind, plan, index, ranges, workers) for index, part in enumerate(parts)]
        scored = [
            dask.delayed(score_pieces)([piece[index] for piece in pieces], sources, values, **options)
            for index in range(ranges)
        ]
        outputs = [dask.delayed(gathered)(scored)]
    outputs = checked_outputs(outputs, parts, [*sources, *values], missing)
    return dd.from_delayed(outputs, meta=meta, verify_meta=False)


def checked_outputs(outputs: list[Any], parts: list[Any], columns: list[str], missing: Missing) -> list[Any]:
    """The outputs, each once the partitions have been checked for missing data when missing is "raise"."""
    if missing != "raise":
        return outputs
    import dask

    found = [dask.delayed(missing_rows)(part, columns) for part in parts]
    check = dask.delayed(refuse_missing)(found, columns)
    return [dask.delayed(checked)(output, check) for output in outputs]


def missing_rows(part: pd.DataFrame, columns: list[str]) -> tuple[int, list[int | None]]:
    """The partition's length and, for each column, its first row with a missing value (pandas' rule), or None."""
    firsts: list[int | None] = []
    for name in columns:
        column = part.index if name not in part.columns and name == part.index.name else part[name]
        missing = np.asarray(column.isna())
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
    unknown) recoded, in the graph, to the union of every partition's categories, sorted: the same category has the
    same code in every partition, and the sources come out in the order of their values, as the concatenated
    partitions would sort them."""
    import dask
    import dask.dataframe as dd
    import pandas as pd

    series = frame[source]
    if not isinstance(series.dtype, pd.CategoricalDtype) or series.cat.known:
        return frame
    parts = frame.to_delayed()
    union = dask.delayed(category_union)([dask.delayed(categories_of)(part, source) for part in parts])
    recoded_parts = [dask.delayed(recoded)(part, source, union) for part in parts]
    return dd.from_delayed(recoded_parts, meta=frame._meta, verify_meta=False)


def categories_of(part: pd.DataFrame, source: str) -> list[Any]:
    return list(part[source].cat.categories)


def category_union(categories: list[list[Any]]) -> Any:
    """Every partition's categories, sorted; values of kinds that do not compare keep the order in which the
    partitions name them."""
    import pandas as pd

    union = pd.Index(list(dict.fromkeys(itertools.chain.from_iterable(categories))))
    try:
        return union.sort_values()
    except TypeError:
        return union


def recoded(part: pd.DataFrame, source: str, categories: Any) -> pd.DataFrame:
    """The partition with its categorical source recoded to categories, by value."""
    return part.assign(**{source: part[source].cat.set_categories(categories)})


def gathered(scores: list[pd.DataFrame]) -> pd.DataFrame:
    """The scores of every range or partition, in order, in one partition, as a Dask groupby gathers its result."""
    import pandas as pd

    return pd.concat(scores, ignore_index=True)


def indexed_frame(part: pd.DataFrame, source: str, values: list[str]) -> pd.DataFrame:
    """A partition whose index is the source as a frame with the source a column, without a copy."""
    import pandas as pd

    return pd.DataFrame({source: part.index.array, **{name: part[name].array for name in values}}, copy=False)


def rows_of(frame: pd.DataFrame, source: str, key: Any) -> pd.DataFrame:
    return frame[(frame[source] == key).to_numpy(dtype=bool, na_value=False)]


def indexed_scores(
    part: pd.DataFrame, source: str, values: list[str], high: Any, options: dict[str, Any]
) -> tuple[pd.DataFrame, pd.DataFrame | None]:
    """A partition of a frame with known divisions scored by its index, and the rows of its largest source when
    that is the next partition's division high: divisions read from file statistics are each file's smallest and
    largest source, so that source may lie in the next partition too."""
    frame = indexed_frame(part, source, values)
    scores = score_pandas_frame(frame, source, values, **options)
    if high is None or len(scores) == 0 or scores[source].iloc[-1] != high:
        return scores, None
    return scores, rows_of(frame, source, high)


def with_boundary_source(
    scores: pd.DataFrame,
    own_high_rows: pd.DataFrame | None,
    previous_high_rows: pd.DataFrame | None,
    part: pd.DataFrame,
    source: str,
    values: list[str],
    low: Any,
    options: dict[str, Any],
) -> pd.DataFrame:
    """A partition's scores, in its division [low, high): less its largest source where that is high, which the
    next partition scores, and with its smallest source low scored from the previous partition's rows of it
    joined to its own, in partition order, where the previous partition holds some."""
    import pandas as pd

    if own_high_rows is not None:
        scores = scores.iloc[:-1]
    if previous_high_rows is None:
        return scores
    own_low_rows = rows_of(indexed_frame(part, source, values), source, low)
    joined = score_pandas_frame(
        pd.concat([previous_high_rows, own_low_rows], ignore_index=True), source, values, **options
    )
    if len(scores) and scores[source].iloc[0] == low:
        scores = scores.iloc[1:]
    return pd.concat([joined, scores], ignore_index=True)


def division_partitions(
    parts: list[Any], source: str, values: list[str], divisions: tuple[Any, ...], options: dict[str, Any]
) -> list[Any]:
    """The graph of a frame whose index is the source, with known divisions: each partition scored where it lies,
    a source on a boundary that both partitions beside it hold scored from the rows of both."""
    import dask

    last = len(parts) - 1
    score = dask.delayed(indexed_scores, nout=2)
    scored = [
        score(part, source, values, divisions[index + 1] if index < last else None, options)
        for index, part in enumerate(parts)
    ]
    return [
        dask.delayed(with_boundary_source)(
            scored[index][0],
            scored[index][1],
            scored[index - 1][1] if index else None,
            part,
            source,
            values,
            divisions[index],
            options,
        )
        for index, part in enumerate(parts)
    ]


@dataclass
class MeanStates:
    """Partial states of means by source, which merge losslessly: the sources (a frame of the key columns,
    ascending), and for each value column (the first axis) and source the exact sum of magnitudes as words of
    64 bits from word first_word (the others 0), the bits of the largest infinity or NaN met, and the count."""

    keys: pd.DataFrame
    words: npt.NDArray[np.uint64]
    first_word: int
    specials: npt.NDArray[np.uint32]
    counts: npt.NDArray[np.int64]


def grouped_keys(
    frame: pd.DataFrame, sources: list[str], threads: int
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.bool_] | None, pd.DataFrame]:
    """Each row's group among the distinct sources of the frame, numbered in the order pairscores.score_frame
    sorts them, the rows without a source (or None), and the distinct sources in that order, read at each
    group's first row."""
    columns = [frame[name] for name in sources]
    codes, dropped, first_rows = encode_keys(
        [pandas_key_input(column) for column in columns],
        [f"{column.name!r} of dtype {column.dtype}" for column in columns],
        False,
        threads,
    )
    return codes, dropped, frame[sources].iloc[first_rows].reset_index(drop=True)


def trimmed_states(
    keys: pd.DataFrame, words: npt.NDArray[np.uint64], specials: npt.NDArray[np.uint32], counts: npt.NDArray[np.int64]
) -> MeanStates:
    """The states with only the words that some sum uses."""
    first, end = used_words(words)
    return MeanStates(keys, np.ascontiguousarray(words[:, :, first:end]), first, specials, counts)


def partition_states(part: pd.DataFrame, sources: list[str], values: list[str], threads: int) -> MeanStates:
    """A partition's partial mean states by source: missing data skipped as pairscores.score_frame skips it."""
    codes, dropped, keys = grouped_keys(part, sources, threads)
    columns = [pandas_values(part[name]) for name in values]
    words, specials, counts = mean_states(codes, dropped, len(keys), columns)
    return trimmed_states(keys, words, specials, counts)


def merged_states(partials: list[MeanStates], sources: list[str], threads: int) -> MeanStates:
    """The partial states of several partitions merged by source."""
    import pandas as pd

    partials = [p for p in partials if len(p.keys)] or partials[:1]
    if len(partials) == 1:
        return partials[0]
    every_key = pd.concat([p.keys for p in partials], ignore_index=True)
    codes = ordered_codes(partials, sources, threads)
    if codes is None:
        codes, _, keys = grouped_keys(every_key, sources, threads)
    else:
        keys = every_key[np.concatenate([[True], codes[1:] != codes[:-1]])].reset_index(drop=True)
    using = [p for p in partials if p.words.shape[2]]
    first = min((p.first_word for p in using), default=0)
    end = max((p.first_word + p.words.shape[2] for p in using), default=0)
    columns, rows = partials[0].counts.shape[0], len(codes)
    words = np.zeros((columns, rows, end - first), np.uint64)
    at = 0
    for p in partials:
        size = len(p.keys)
        words[:, at : at + size, p.first_word - first : p.first_word - first + p.words.shape[2]] = p.words
        at += size
    specials = np.concatenate([p.specials for p in partials], axis=1)
    counts = np.concatenate([p.counts for p in partials], axis=1)
    merged = merge_mean_states(codes, len(keys), words, first, specials, counts)
    return trimmed_states(keys, *merged)


def ordered_codes(partials: list[MeanStates], sources: list[str], threads: int) -> npt.NDArray[np.int32] | None:
    """When the partials' sources follow each other in order (as the partitions of a frame sorted across them do),
    the group of every partial's every source, a source that ends one partial and starts the next being one group;
    else None. Only the first and last source of each partial are compared, in the order the encoding sorts them."""
    import pandas as pd

    ends = pd.concat([p.keys.iloc[[0, -1]] for p in partials], ignore_index=True)
    end_codes = grouped_keys(ends, sources, threads)[0]
    if np.any(end_codes[1:] < end_codes[:-1]):
        return None
    # A partial's own sources are distinct and ascending; only its first may be the previous partial's last.
    starts_shared = np.zeros(sum(len(p.keys) for p in partials), bool)
    offsets = np.cumsum([len(p.keys) for p in partials])[:-1]
    starts_shared[offsets] = end_codes[2::2] == end_codes[1:-1:2]
    codes: npt.NDArray[np.int32] = (np.arange(len(starts_shared)) - np.cumsum(starts_shared)).astype(np.int32)
    return codes


def finished_means(states: MeanStates, values: list[str], scores: list[Statistic]) -> pd.DataFrame:
    """The scores of the states: each source's correctly rounded means and its counts, named as
    pairscores.score_frame names them."""
    import pandas as pd

    means = finish_mean_states(states.words, states.first_word, states.specials, states.counts)
    results = [states.counts[c] if statistic.is_count else means[c] for c in range(len(values)) for statistic in scores]
    names = score_names(values, scores)
    return pd.concat([states.keys, pd.DataFrame(dict(zip(names, results, strict=True)))], axis=1)


def reduced_means(
    parts: list[Any], sources: list[str], values: list[str], scores: list[Statistic], threads: int
) -> Any:
    """The graph of means and counts by tree reduction: each partition's partial states, merged SPLIT_EVERY at a
    time, and the last rounded to the means."""
    import dask

    level = [dask.delayed(partition_states)(part, sources, values, threads) for part in parts]
    while len(level) > 1:
        level = [
            dask.delayed(merged_states)(level[at : at + SPLIT_EVERY], sources, threads)
            for at in range(0, len(level), SPLIT_EVERY)
        ]
    return dask.delayed(finished_means)(level[0], values, scores)
