"""The engine's side of a call: key columns and value columns as the native entry reads them, and the one call
that scores them, whichever library they came from."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from pairscores._arguments import score_names
from pairscores._arrays import score_grouped, score_keyed
from pairscores._arrow import CopiedKeys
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
