"""Every call into native code: key columns and value columns as the native entry reads them and the call that
scores them whichever library they came from, and the other native entries (values read in place, key ranges,
sparse rows, mean states, streamed means)."""

from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from pairscores import _native
from pairscores._arguments import score_names
from pairscores._arrow import CopiedKeys, KeyInput, arrow_stream
from pairscores._statistics import Statistic


@dataclass
class Keys:
    """Source columns as the native entry reads them: integer codes in the columns' sort order and which rows have
    no source; and how to turn the groups' codes back into the result's key columns, one per source column."""

    codes: npt.NDArray[Any]
    missing: npt.NDArray[np.bool_] | None
    missing_is_group: bool
    result: Callable[[npt.NDArray[Any]], list[Any]]


@dataclass
class NativeKeys:
    """Key columns of any kind, as the native entry reads them (named as described in its errors), encoded in the
    call that scores them: rows without a key form a group of their own, first, when nulls_form_group, and are
    dropped otherwise. The result's key column c is take(c, rows, copied) at the first row of each group, copied
    being the keys of those rows when the column holds strings or binary (else None)."""

    inputs: list[Any]
    described: list[str]
    take: Callable[[int, npt.NDArray[np.int64], CopiedKeys | None], Any]
    nulls_form_group: bool


@dataclass
class Values:
    data: npt.NDArray[np.floating[Any]]
    missing: npt.NDArray[np.bool_] | None
    nan_is_missing: bool
    # pandas' rule for Arrow-backed floats: NaN is a value that counts and makes the mean NaN, yet quantiles skip it.
    nan_counts_for_means: bool = False


def score_columns(
    keys: Keys | NativeKeys, data: list[Values], values: list[str], scores: list[Statistic], threads: int
) -> tuple[list[Any], list[str], list[npt.NDArray[Any]], bool]:
    """Scores the value columns over the grouping of keys: the result's key columns, the score columns' names,
    their results (one array per column and score: float32 scores, int64 counts) and whether the keys came sorted,
    none missing."""
    # A column whose NaN counts for counts and means but not for quantiles is scored twice, under each rule, when
    # it has a NaN.
    twice = [column.nan_counts_for_means and bool(np.isnan(column.data).any()) for column in data]
    scored = [column for column, both in zip(data, twice, strict=True) for column in [column, *([column] * both)]]
    rules = [rule for both in twice for rule in ([True, False] if both else [None])]
    value_missing = [column.missing for column in scored]
    nan_is_missing = [
        column.nan_is_missing if rule is None else rule for column, rule in zip(scored, rules, strict=True)
    ]
    arrays = [column.data for column in scored]
    if isinstance(keys, NativeKeys):
        first_rows, first_keys, result, in_order = score_keyed(
            arrays,
            keys.inputs,
            keys.described,
            keys.nulls_form_group,
            scores,
            threads,
            value_missing,
            nan_is_missing,
        )
        key_columns = [keys.take(c, first_rows, copied) for c, copied in enumerate(first_keys)]
    else:
        group_sources, _, result, _, in_order = score_grouped(
            arrays,
            keys.codes,
            scores,
            threads,
            source_missing=keys.missing,
            missing_is_group=keys.missing_is_group,
            value_missing=value_missing,
            nan_is_missing=nan_is_missing,
        )
        key_columns = keys.result(group_sources)
    if any(twice):
        picked, at = [], 0
        for both in twice:
            for s, statistic in enumerate(scores):
                counted = both and statistic.kind in ("mean", "count")
                picked.append(result[(at + counted) * len(scores) + s])
            at += 1 + both
        result = picked
    return key_columns, score_names(values, scores), result, in_order


def score_grouped(
    values: list[npt.NDArray[np.floating[Any]]],
    sources: npt.NDArray[np.integer[Any]],
    statistics: list[Statistic],
    threads: int,
    *,
    source_missing: npt.NDArray[np.bool_] | None = None,
    missing_is_group: bool = False,
    value_missing: list[npt.NDArray[np.bool_] | None] | None = None,
    nan_is_missing: list[bool] | None = None,
    want_rows: bool = False,
) -> tuple[npt.NDArray[np.integer[Any]], npt.NDArray[np.int64] | None, list[npt.NDArray[Any]], bool, bool]:
    """One call of the native entry: the source of each group, ascending, in the dtype of sources; a row of each
    group (only when want_rows; else None); one row of results per column and
    statistic, in that order (float32 scores, int64 counts); whether the first group holds the pairs without a
    source; and whether the pairs came sorted by source, none missing."""
    scored = [statistic for statistic in statistics if not statistic.is_count]
    group_sources, rows, scores, counts, missing_group, in_order = _native.score_pairs(
        sources,
        source_missing,
        missing_is_group,
        values,
        value_missing if value_missing is not None else [None] * len(values),
        nan_is_missing if nan_is_missing is not None else [False] * len(values),
        [statistic.native for statistic in scored],
        len(scored) < len(statistics),
        threads,
        want_rows,
    )
    return group_sources, rows, result_rows(scores, counts, len(values), statistics), missing_group, in_order


def score_keyed(
    values: list[npt.NDArray[np.floating[Any]]],
    key_inputs: list[Any],
    described: list[str],
    nulls_form_group: bool,
    statistics: list[Statistic],
    threads: int,
    value_missing: list[npt.NDArray[np.bool_] | None],
    nan_is_missing: list[bool],
) -> tuple[npt.NDArray[np.int64], list[Any], list[npt.NDArray[Any]], bool]:
    """One call of the native entry that encodes the key columns (of any kind, named as described in errors) and
    scores the values by them: the first row of each group, ascending by key; the keys of those rows of each column
    of strings or binary, copied (None for other columns); one row of results per column and statistic, as
    score_grouped gives them; and whether the rows came in the keys' order, none dropped."""
    scored = [statistic for statistic in statistics if not statistic.is_count]
    try:
        first_rows, first_keys, scores, counts, in_order = _native.score_keys(
            key_inputs,
            nulls_form_group,
            values,
            value_missing,
            nan_is_missing,
            [statistic.native for statistic in scored],
            len(scored) < len(statistics),
            threads,
        )
    except TypeError as error:
        named = named_key_error(error, described)
        if named is error:
            raise
        raise named from error
    return first_rows, first_keys, result_rows(scores, counts, len(values), statistics), in_order


def result_rows(
    scores: npt.NDArray[np.float32], counts: npt.NDArray[np.int64] | None, columns: int, statistics: list[Statistic]
) -> list[npt.NDArray[Any]]:
    """The native entry's scores (a row per column and statistic other than counts) and counts (a row per column)
    as one row per column and statistic, in the order asked for."""
    scored = sum(not statistic.is_count for statistic in statistics)
    results: list[npt.NDArray[Any]] = []
    for column in range(columns):
        row = column * scored
        for statistic in statistics:
            if statistic.is_count:
                assert counts is not None  # asked for whenever a count is
                results.append(counts[column])
            else:
                results.append(scores[row])
                row += 1
    return results


def exhaustive_scores(
    values: npt.NDArray[np.float32], sources_size: int, statistic: Statistic, threads: int
) -> npt.NDArray[Any]:
    if statistic.is_count:  # every source has a value for each of its n - 1 partners
        return np.full(sources_size, max(sources_size - 1, 0), np.int64)
    if sources_size < 2:  # no pairs: a source without values scores NaN, as an empty row of score_rows does
        return np.full(sources_size, np.nan, np.float32)
    return _native.score_exhaustive(values, sources_size, statistic.native, threads)


def encode_keys(
    columns: list[KeyInput], described: list[str], nulls_form_group: bool, threads: int
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.bool_] | None, npt.NDArray[np.int64]]:
    """Dense codes of the rows' keys in the keys' order (first column first), the rows dropped for a null key (or
    None) and the first row of each group, for states kept by group across calls; a column of a kind no key can
    have is a TypeError naming it as described (its name and dtype)."""
    try:
        return _native.encode_keys(columns, nulls_form_group, threads)
    except TypeError as error:
        named = named_key_error(error, described)
        if named is error:
            raise
        raise named from error


def named_key_error(error: TypeError, described: list[str]) -> TypeError:
    """The native entry's TypeError for key column i as one naming the column as described[i] (its name and
    dtype); any other error as it is."""
    which = re.match(r"key column (\d+): (.*)", str(error))
    if which is None:
        return error
    return TypeError(f"column {described[int(which.group(1))]} cannot be a key: {which.group(2)}")


def arrow_values(column: Any, name: str) -> tuple[npt.NDArray[np.floating[Any]], npt.NDArray[np.bool_] | None]:
    """A value column's numbers (floats in place, other numbers as float32) and its null values (or None)."""
    try:
        return _native.arrow_values(arrow_stream(column))
    except TypeError as error:
        raise TypeError(f"column {name!r} must hold real numbers: {error}") from error


def partition_byte_ranges(keys: Any, bounds: Any, threads: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The rows of a pyarrow column of strings or binary listed range after range by the byte-string bounds (a
    pyarrow array), each key compared bytewise, and each range's count."""
    return _native.partition_byte_ranges(arrow_stream(keys), arrow_stream(bounds), threads)


def score_csr_rows(
    indptr: npt.NDArray[np.integer[Any]], values: npt.NDArray[np.floating[Any]], scored: list[Statistic], threads: int
) -> list[npt.NDArray[np.float32]]:
    """One row of scores per statistic, none a count, over the rows of a CSR matrix."""
    return (
        list(_native.score_rows(indptr, values, [statistic.native for statistic in scored], threads)) if scored else []
    )


def mean_states(
    codes: npt.NDArray[np.int32],
    dropped: npt.NDArray[np.bool_] | None,
    groups: int,
    columns: list[Values],
) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint32], npt.NDArray[np.int64]]:
    """The exact mean states of the value columns by group: sums' words, specials and counts."""
    return _native.mean_states(
        codes,
        dropped,
        groups,
        [column.data for column in columns],
        [column.missing for column in columns],
        # pandas' rule for Arrow-backed floats: a NaN counts, and makes the mean NaN.
        [column.nan_is_missing and not column.nan_counts_for_means for column in columns],
    )


def used_words(words: npt.NDArray[np.uint64]) -> tuple[int, int]:
    """The first and one past the last of the words (columns, groups, words) of exact sums that some sum uses: two or
    three of six for most data, the others 0 in every state."""
    used = np.flatnonzero(words.any(axis=(0, 1)))
    return (int(used[0]), int(used[-1]) + 1) if len(used) else (0, 0)


# The native entries that need no more than their own arguments: columns moved into key ranges stably; mean states
# of several pieces merged by group, and rounded to their correctly rounded means; means of keys added batch by
# batch, as the file engine streams them.
partition_ranges = _native.partition_ranges
merge_mean_states = _native.merge_mean_states
finish_mean_states = _native.finish_mean_states
StreamedMeans = _native.StreamedMeans
