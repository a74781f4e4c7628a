"""Per-source mean and median scores of values attached to (source, target) pairs.

`score_indexed` and `score_exhaustive` take arrays, `score_rows` SciPy sparse matrices (neighbour graphs),
`score_frame` pandas and polars DataFrames, `score_file` pair lists in files larger than memory (also from the
command line, `pairscores score`), and `pairscores.dask.score_frame` Dask DataFrames larger than one machine; every
score comes from the package's own native entry, `pairscores._native`, over the same core as the `scores` module.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from pairscores._arrays import score_exhaustive, score_indexed
    from pairscores._files import score_file
    from pairscores._frames import score_frame
    from pairscores._sparse import score_rows
    from pairscores._statistics import Score

__all__ = ["Score", "__version__", "score_exhaustive", "score_file", "score_frame", "score_indexed", "score_rows"]


def _installed_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("pairscores")
    except PackageNotFoundError:  # run from a source tree that was never installed
        return "0+unknown"


__version__ = _installed_version()

# Each name is imported from its module when first used, so that the command line imports NumPy only once its
# signal handlers are in place.
MODULE_OF = {
    "Score": "pairscores._statistics",
    "score_exhaustive": "pairscores._arrays",
    "score_file": "pairscores._files",
    "score_frame": "pairscores._frames",
    "score_indexed": "pairscores._arrays",
    "score_rows": "pairscores._sparse",
}


def __getattr__(name: str) -> Any:
    if name not in MODULE_OF:
        raise AttributeError(f"module 'pairscores' has no attribute {name!r}")
    value = getattr(importlib.import_module(MODULE_OF[name]), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
