# Each line's comment names the result type mypy must reveal for it.
from typing import reveal_type

import numpy as np

import pairscores

data = np.ones(6)
source_indexes = np.zeros(6, np.int64)

reveal_type(pairscores.score_indexed(data, source_indexes, "count")[1])  # R: int64
reveal_type(pairscores.score_indexed(data, source_indexes)[1])  # R: float32
reveal_type(pairscores.score_indexed(data, source_indexes, ("quantile", 0.9))[1])  # R: float32
reveal_type(pairscores.score_indexed(data, source_indexes, ["median", "count"])[1])  # R: dict
reveal_type(pairscores.score_exhaustive(data, "count"))  # R: int64
reveal_type(pairscores.score_exhaustive(data, "median"))  # R: float32
reveal_type(pairscores.score_rows(object(), "count"))  # R: int64
reveal_type(pairscores.score_rows(object(), ("mean", ("quantile", 0.1))))  # R: dict
