"""Per-source mean and median scores of values attached to (source, target) pairs.

`score_indexed` and `score_exhaustive` take arrays, `score_rows` SciPy sparse matrices (neighbour graphs),
`score_frame` pandas and polars DataFrames, `score_file` pair lists in files larger than memory (also from the
command line, `pairscores score`), and `pairscores.dask.score_frame` Dask DataFrames larger than one machine; every
score comes from the package's own native entry, `pairscores._native`, over the same core as the `scores` module.
"""

from pairscores._arrays import score_exhaustive, score_indexed
from pairscores._files import score_file
from pairscores._frames import score_frame
from pairscores._sparse import score_rows
from pairscores._statistics import Score

__all__ = ["Score", "score_exhaustive", "score_file", "score_frame", "score_indexed", "score_rows"]
