from typing import Any

import numpy as np
import numpy.typing as npt
import polars as pl

import pairscores
import pairscores.dask

sources, result = pairscores.score_indexed([1.0, -2.0], np.array([0, 0], np.int64), "median", threads=2)
checked: tuple[npt.NDArray[np.integer[Any]], npt.NDArray[np.float32]] = (sources, result)
pairscores.score_indexed(np.ones(3), [0, 1, 1])
exhaustive: npt.NDArray[np.float32] = pairscores.score_exhaustive(np.ones(3), "mean", sources_size=3, threads=None)
frame: pl.DataFrame = pairscores.score_frame(pl.DataFrame({"s": [1], "v": [2.0]}), "s", "v", score="median")
pairscores.dask.score_frame(frame, threads=1)
rows: npt.NDArray[np.float32] = pairscores.score_rows(object(), "median", threads=2)
