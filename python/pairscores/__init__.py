"""Per-source scores of values attached to (source, target) pairs: the mean of their absolute values, the median,
any quantile and the count.

`score_indexed` and `score_exhaustive` take arrays, `score_rows` SciPy sparse matrices (neighbour graphs),
`score_frame` pandas, polars, pyarrow, DuckDB and narwhals frames and Arrow streams, `score_file` pair lists in
files larger than memory (also from the command line, `pairscores score`), and `pairscores.dask.score_frame` Dask
DataFrames larger than one machine; every score comes from the package's own native entry, `pairscores._native`,
over the same core as the `scores` module. An optional library that is missing names the extra that installs it.
"""

from __future__ import annotations

import functools
import importlib
from collections.abc import Callable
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


# The extra that installs the optional libraries each entry may import, and those libraries.
EXTRA_OF = {"score_file": "files", "score_frame": "frames", "score_rows": "sparse"}
OPTIONAL_LIBRARIES = {"pandas", "polars", "pyarrow", "scipy", "tqdm", "duckdb", "dask", "distributed"}


def naming_its_extra(entry: Callable[..., Any], extra: str) -> Callable[..., Any]:
    """The entry, where an optional library it imports is missing raising an error that names the extra."""

    @functools.wraps(entry)
    def wrapper(*arguments: Any, **keywords: Any) -> Any:
        try:
            return entry(*arguments, **keywords)
        except ModuleNotFoundError as error:
            library = (error.name or "").partition(".")[0]
            if library not in OPTIONAL_LIBRARIES:
                raise
            raise ModuleNotFoundError(
                f"pairscores.{entry.__name__} needs {library} here: pip install 'pairscores[{extra}]'",
                name=error.name,
            ) from error

    return wrapper


def __getattr__(name: str) -> Any:
    if name not in MODULE_OF:
        raise AttributeError(f"module 'pairscores' has no attribute {name!r}")
    value = getattr(importlib.import_module(MODULE_OF[name]), name)
    if name in EXTRA_OF:
        value = naming_its_extra(value, EXTRA_OF[name])
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
