"""What each frame library counts as missing data in its own group-by, in one table, so that every way into the
engine (a frame in memory, a file, a stream read batch by batch) follows the same rules."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class MissingRules:
    # Whether a NaN value is missing, as pandas skips it; else a value that makes its source's mean NaN.
    nan_is_missing: bool
    # Whether the rows without a key form a group of their own, first; else they are dropped, as pandas drops them.
    nulls_form_group: bool


PANDAS = MissingRules(nan_is_missing=True, nulls_form_group=False)
ARROW = MissingRules(nan_is_missing=False, nulls_form_group=True)

# By library: files are scored as pandas scores them once loaded; polars, pyarrow and DuckDB keep NaN as a value
# and a group for the rows without a key.
RULES = {"pandas": PANDAS, "polars": ARROW, "pyarrow": ARROW, "duckdb": ARROW, "arrow": ARROW, "file": PANDAS}
