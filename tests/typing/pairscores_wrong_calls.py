# Each wrong line names the error codes mypy must report for it.
import numpy as np
import polars as pl

import pairscores

data = np.ones(6)
source_indexes = np.zeros(6, np.int64)

pairscores.score_indexed(data, source_indexes, "sum")  # E: call-overload
pairscores.score_indexed(data, source_indexes, "mean", 2)  # E: call-overload
pairscores.score_indexed(data, source_indexes, threads="2")  # E: call-overload
pairscores.score_indexed(data)  # E: call-overload
count: int = pairscores.score_exhaustive(data)  # E: assignment
pairscores.score_exhaustive(data, "mean", 4)  # E: call-overload
pairscores.score_exhaustive(data, sources_size=4.0)  # E: call-overload
frame: pl.DataFrame = pairscores.score_frame(pl.DataFrame(), score="max")  # E: arg-type
pairscores.score_rows(data, "mode")  # E: call-overload
# The command line's name of a quantile, which the functions refuse as well.
pairscores.score_indexed(data, source_indexes, "q0.9")  # E: call-overload
