"""The scores the package computes, one way of naming them in Python: "mean", "median", "count" and
("quantile", q) for any q in [0, 1]; the command line names a quantile "q0.9", as its result column is named."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import Literal

import numpy as np

Score = Literal["mean", "median", "count"] | tuple[Literal["quantile"], float]
# The scores whose results are float32: every one but the count, which is int64.
FloatScore = Literal["mean", "median"] | tuple[Literal["quantile"], float]
NAMED = ("mean", "median", "count")
SCORE_FORMS = "'mean', 'median', 'count' or ('quantile', q) with q in [0, 1]"
# The same as the command line takes them.
TYPED_FORMS = "mean, median, count or a quantile as q0.9 (q in [0, 1])"
# "q0.9", the name a quantile's column takes, also names the quantile where only a string fits (the command line).
QUANTILE_NAME = re.compile(r"q(\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?)")


@dataclass(frozen=True)
class Statistic:
    """One score: kind is "mean", "quantile" (the median is the quantile 0.5) or "count"."""

    kind: str
    q: float = 0.5
    label: str = ""

    @property
    def name(self) -> str:
        """The suffix of its result column: "mean", "median", "count" or "q0.9"."""
        return self.label or f"q{self.q!r}"

    @property
    def native(self) -> tuple[str, float]:
        """The statistic as the native entry takes it."""
        return (self.kind, self.q)

    @property
    def is_count(self) -> bool:
        return self.kind == "count"

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(np.int64) if self.is_count else np.dtype(np.float32)


MEAN = Statistic("mean", 0.0, "mean")
MEDIAN = Statistic("quantile", 0.5, "median")
COUNT = Statistic("count", 0.0, "count")


def quantile(q: object, given: object) -> Statistic:
    if isinstance(q, bool) or not isinstance(q, int | float | np.integer | np.floating):
        raise TypeError(f"a quantile's q must be a real number, got {given!r}")
    value = float(q)
    if math.isnan(value) or not 0.0 <= value <= 1.0:
        raise ValueError(f"a quantile's q must be in [0, 1], got {value!r} in {given!r}")
    return Statistic("quantile", value)


def is_quantile_pair(score: object) -> bool:
    return isinstance(score, tuple | list) and len(score) == 2 and score[0] == "quantile"


def is_one_score(score: object) -> bool:
    """Whether score names one statistic, rather than being a list of them."""
    return isinstance(score, str | Statistic) or (isinstance(score, tuple) and is_quantile_pair(score))


def statistic_of(score: object) -> Statistic:
    """The statistic a score names; TypeError for a score of the wrong kind, ValueError for a wrong value."""
    if isinstance(score, Statistic):
        return score
    if isinstance(score, str):
        if score in NAMED:
            return {"mean": MEAN, "median": MEDIAN, "count": COUNT}[score]
        match = QUANTILE_NAME.fullmatch(score)
        hint = f"; write ('quantile', {float(match.group(1))!r}) for {score!r}" if match is not None else ""
        raise ValueError(f"score must be {SCORE_FORMS}, got {score!r}{hint}")
    if is_quantile_pair(score):
        return quantile(score[1], score)  # type: ignore[index]
    raise TypeError(f"score must be {SCORE_FORMS}, got {score!r}")


def statistic_named(text: str) -> Statistic:
    """The statistic a score named as the command line names it: mean, median, count or q0.9."""
    match = QUANTILE_NAME.fullmatch(text)
    if match is not None:
        return quantile(float(match.group(1)), text)
    if text not in NAMED:
        raise ValueError(f"score must be {TYPED_FORMS}, got {text!r}")
    return statistic_of(text)
