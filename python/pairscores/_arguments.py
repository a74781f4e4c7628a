"""The arguments every frame entry takes, checked one way: the source and value columns, the scores, and the names
of the result's columns, which must not clash with one another."""

from __future__ import annotations

from collections import Counter
from collections.abc import Iterable, Sequence
from typing import Any

from pairscores._statistics import SCORE_FORMS, Score, Statistic, is_one_score, statistic_of


def names_of(argument: str | Sequence[str], what: str) -> list[str]:
    """A column name or a non-empty list of them."""
    if isinstance(argument, str):
        return [argument]
    names = list(argument) if isinstance(argument, Iterable) else None
    if not names or not all(isinstance(name, str) for name in names):
        raise TypeError(f"{what} must be a column name (a str) or a non-empty list of them, got {argument!r}")
    return names


def scores_of(score: Score | Sequence[Score]) -> list[Statistic]:
    """A score or a non-empty list of them, each named once."""
    if is_one_score(score):
        return [statistic_of(score)]
    if not isinstance(score, Iterable) or isinstance(score, (bytes, bytearray, memoryview)):
        raise TypeError(f"score must be {SCORE_FORMS}, or a non-empty list of them, got {score!r}")
    statistics = [statistic_of(name) for name in score]
    if not statistics:
        raise ValueError(f"score must be {SCORE_FORMS}, or a non-empty list of them, got {score!r}")
    return statistics


def score_names(values: list[str], scores: list[Statistic]) -> list[str]:
    """The result's score columns: the value column's own name for one column and one score, otherwise
    ``f"{column}_{score}"`` (a quantile's score as ``q0.9``), columns in the order given and each column's scores
    in the order given."""
    if len(values) == 1 and len(scores) == 1:
        return [values[0]]
    return [f"{value}_{score.name}" for value in values for score in scores]


def check_columns(
    columns: Sequence[Any], source: str | list[str], values: list[str], scores: list[Statistic], where: str
) -> None:
    """Every named column is in columns exactly once, no source is also a value or named twice, and no result
    column takes a source's name or another result column's."""
    sources = [source] if isinstance(source, str) else source
    counts = Counter(columns)
    for name in [*sources, *values]:
        if name not in counts:
            raise ValueError(f"{where} has no column {name!r}; its columns are {list(columns)}")
        if counts[name] > 1:
            raise ValueError(f"{where} has {counts[name]} columns named {name!r}; name them apart first")
    for name in sources:
        if name in values:
            raise ValueError(f"column {name!r} cannot be both the source and a value")
    if len(set(sources)) < len(sources):
        raise ValueError(f"the source columns {sources} name a column more than once")
    seen = set(sources)
    for name in score_names(values, scores):
        if name in seen:
            raise ValueError(
                f"the score column {name!r} would take the name of "
                + ("the source column" if name in sources else "another score column")
                + "; rename a column or list each value once"
            )
        seen.add(name)
