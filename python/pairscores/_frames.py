"""Frame entry point for pandas and polars DataFrames: keys of any dtype, missing data as each library treats it,
several scores and value columns over one grouping."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypeVar, cast

import numpy as np
import numpy.typing as npt

from pairscores._arguments import check_columns, names_of, score_names, scores_of
from pairscores._arrays import native_sources, resolve_threads, score_grouped
from pairscores._statistics import Score, Statistic

Frame = TypeVar("Frame")
Missing = Literal["skip", "raise"]


@dataclass
class Keys:
    """A source column as the native entry reads it: integer codes in the column's sort order and which rows have
    no source; and how to turn the groups' codes (or, when needs_rows, a row of each group) back into the result's
    key column."""

    codes: npt.NDArray[Any]
    missing: npt.NDArray[np.bool_] | None
    missing_is_group: bool
    result: Callable[[npt.NDArray[Any], npt.NDArray[np.int64] | None], Any]
    needs_rows: bool = False


@dataclass
class Values:
    data: npt.NDArray[np.floating[Any]]
    missing: npt.NDArray[np.bool_] | None
    nan_is_missing: bool


def frame_library(frame: object) -> str:
    library = type(frame).__module__.split(".")[0]
    if library not in ("pandas", "polars") or type(frame).__name__ != "DataFrame":
        raise TypeError(
            f"frame must be a pandas or polars DataFrame, got {type(frame).__module__}.{type(frame).__name__}"
        )
    return library


def raise_on_missing(missing: npt.NDArray[np.bool_] | None, name: str) -> None:
    if missing is not None and missing.any():
        raise ValueError(f"column {name!r} has a missing value at row {int(np.argmax(missing))}")


def pandas_keys(series: Any) -> Keys:
    """Plain integers, datetimes and durations are read as integers, categoricals as their codes; every other dtype
    (bool, strings, nullable integers, floats) becomes codes in pandas' own sort order. Rows without a key are
    dropped, as pandas' group-by drops them."""
    import pandas as pd

    dtype = series.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "iu":
        return Keys(native_sources(series.to_numpy(), series.name), None, False, lambda codes, _: codes.astype(dtype))
    if isinstance(dtype, pd.CategoricalDtype):
        codes = series.cat.codes.to_numpy()
        missing = codes < 0
        return Keys(
            codes.astype(np.int32),
            missing if missing.any() else None,
            False,
            lambda codes, _: pd.Categorical.from_codes(codes, dtype=dtype),
        )
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        missing = series.isna().to_numpy()
        return Keys(
            series.to_numpy().view(np.int64),
            missing if missing.any() else None,
            False,
            lambda codes, _: codes.view(dtype),
        )
    try:
        codes, uniques = pd.factorize(series, sort=True, use_na_sentinel=True)
    except (TypeError, NotImplementedError) as error:  # lists, dicts, structs: keys pandas cannot sort and group
        raise TypeError(f"column {series.name!r} of dtype {dtype} cannot be a key: {error}") from error
    missing = codes < 0
    return Keys(codes, missing if missing.any() else None, False, lambda codes, _: uniques.take(codes))


# What pandas' inference calls an object column that holds numbers (and missing values) only.
NUMERIC_OBJECTS = ("integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty")


def pandas_values(series: Any) -> Values:
    """Floats are read in place; NaN, None and NA are missing values, which pandas' mean and median skip. Only real
    numbers are values: complex numbers, dates and times, strings (numeric or not) and categoricals are refused, as
    pandas' own group-by mean refuses them."""
    import pandas as pd

    dtype = series.dtype
    real = (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)) and not (
        pd.api.types.is_complex_dtype(dtype) or isinstance(dtype, pd.CategoricalDtype)
    )
    if isinstance(dtype, np.dtype) and dtype.kind == "O":
        real = pd.api.types.infer_dtype(series, skipna=True) in NUMERIC_OBJECTS
    if not real:
        raise TypeError(f"column {series.name!r} must hold real numbers, got dtype {dtype}")
    array = series.to_numpy()
    if isinstance(array, np.ndarray) and array.dtype in (np.float32, np.float64):
        return Values(np.ascontiguousarray(array), None, True)
    if isinstance(array, np.ndarray) and array.dtype.kind in "biu":
        return Values(array.astype(np.float32), None, False)
    missing = series.isna().to_numpy()
    try:
        data = series.to_numpy(dtype=np.float64, na_value=0.0)
    except (TypeError, ValueError) as error:
        raise TypeError(f"column {series.name!r} must hold real numbers, got dtype {dtype}") from error
    return Values(data, missing if missing.any() else None, True)


def polars_keys(series: Any) -> Keys:
    """Integers, bool, dates, datetimes and durations are read as integers; every other dtype becomes dense codes
    in polars' own sort order. Rows without a key form a group of their own, first, as polars' group-by keeps
    them."""
    import polars as pl

    dtype = series.dtype
    if dtype == pl.Object:  # polars panics on Python objects it is asked to rank
        raise TypeError(f"column {series.name!r} of dtype {dtype} cannot be a key")
    nulls = series.null_count()
    missing = series.is_null().to_numpy() if nulls else None
    if (dtype.is_integer() and dtype not in (pl.Int128, pl.UInt128)) or dtype.is_temporal() or dtype == pl.Boolean:
        physical = series.cast(pl.UInt8) if dtype == pl.Boolean else series.to_physical()
        codes = (physical.fill_null(0) if nulls else physical).to_numpy()

        def result(codes: npt.NDArray[Any], _: Any) -> Any:
            keys = pl.Series(series.name, codes).cast(physical.dtype).cast(dtype)
            # The group of the rows without a key comes first; its code is no key.
            return keys.scatter(0, None) if nulls else keys

        return Keys(native_sources(codes, series.name), missing, True, result)
    ranks = series.rank("dense")
    codes = (ranks.fill_null(0) if nulls else ranks).to_numpy()
    return Keys(native_sources(codes, series.name), missing, True, lambda _, rows: series.gather(rows), True)


def polars_values(series: Any) -> Values:
    """Floats are read in place; nulls are missing values, which polars' mean and median skip, and NaN is a value."""
    import polars as pl

    if series.dtype == pl.Null:  # nothing but nulls: every value is missing
        return Values(np.zeros(len(series), np.float32), np.ones(len(series), np.bool_), False)
    if not (series.dtype.is_numeric() or series.dtype == pl.Boolean):
        raise TypeError(f"column {series.name!r} must hold real numbers, got dtype {series.dtype}")
    nulls = series.null_count()
    missing = series.is_null().to_numpy() if nulls else None
    array = (series.fill_null(0) if nulls else series).to_numpy()
    if array.dtype in (np.float32, np.float64):
        return Values(np.ascontiguousarray(array), missing, False)
    return Values(array.astype(np.float32), missing, False)


def score_frame(
    frame: Frame,
    source: str = "source",
    value: str | Sequence[str] = "value",
    score: Score | Sequence[Score] = "mean",
    *,
    missing: Missing = "skip",
    threads: int | None = None,
) -> Frame:
    """Score every source of a pair list held in a pandas or polars DataFrame.

    Parameters
    ----------
    frame : pandas.DataFrame or polars.DataFrame
        One row per pair, in any order.
    source : str, default "source"
        The column of sources, of any dtype the frame's library groups by: integers of any width and sign, bool,
        strings, categoricals, dates, datetimes and durations.
    value : str or list of str, default "value"
        The column (or columns) of values: any real dtype, computed in float32; float32 and float64 are read in
        place.
    score : {"mean", "median", "count"}, ("quantile", q), or a list of them, default "mean"
        The statistics, as in `score_indexed`; "count" counts the values that are not missing. A source's values
        are scored in the frame's order, exactly as after a stable sort by source.
    missing : {"skip", "raise"}, default "skip"
        "skip" treats missing data as the frame's library does in its own group-by mean and median: pandas skips
        NaN, None and NA values and drops rows without a source; polars skips null values (NaN is a value) and
        keeps the rows without a source as a group of their own, first. A source with no value left scores NaN.
        "raise" refuses any missing source or value with a ValueError naming the column and the first row.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.

    Returns
    -------
    pandas.DataFrame or polars.DataFrame
        A frame of the same library with one row per source, ascending as the library sorts that column (a
        categorical by its categories' order, observed ones only): the column `source` in its own dtype, then
        the float32 scores (int64 counts). With one value column and one score the scores keep the value column's
        name; otherwise they are named ``f"{column}_{score}"`` (a quantile's score as ``q0.9``), columns in the
        order given and each column's scores in the order given.

    Raises
    ------
    TypeError
        For a frame that is neither, or columns of the wrong kinds.
    ValueError
        For a missing column, an unknown score or missing rule, missing data with ``missing="raise"``, or
        threads below 1.
    KeyboardInterrupt
        On Ctrl-C during the call, once every worker thread has stopped.

    Examples
    --------
    >>> import pandas as pd, pairscores
    >>> frame = pd.DataFrame({"source": ["b", "a", "b", "a"], "value": [4.0, 1.0, -2.0, -2.0]})
    >>> pairscores.score_frame(frame)
      source  value
    0      a    1.5
    1      b    3.0
    >>> pairscores.score_frame(frame, score=["mean", "median"])
      source  value_mean  value_median
    0      a         1.5           1.0
    1      b         3.0           4.0
    """
    library = frame_library(frame)
    values = names_of(value, "value")
    scores = scores_of(score)
    if missing not in ("skip", "raise"):
        raise ValueError(f"missing must be 'skip' or 'raise', got {missing!r}")
    threads = resolve_threads(threads)
    check_columns(list(frame.columns), source, values, scores, "the frame")  # type: ignore[attr-defined]
    if library == "pandas":
        keys = pandas_keys(frame[source])  # type: ignore[index]
        data = [pandas_values(frame[name]) for name in values]  # type: ignore[index]
    else:
        keys = polars_keys(frame.get_column(source))  # type: ignore[attr-defined]
        data = [polars_values(frame.get_column(name)) for name in values]  # type: ignore[attr-defined]
    if missing == "raise":
        raise_on_missing(keys.missing, source)
        for name, column in zip(values, data, strict=True):
            column_missing = column.missing
            if column.nan_is_missing:
                nan = np.isnan(column.data)
                column_missing = nan if column_missing is None else column_missing | nan
            raise_on_missing(column_missing, name)
    key_column, names, result, _ = score_columns(keys, data, values, scores, threads)
    if library == "pandas":
        import pandas as pd

        return cast(Frame, pd.DataFrame({source: key_column, **dict(zip(names, result, strict=True))}))
    import polars as pl

    return pl.DataFrame(  # type: ignore[return-value]
        [key_column.alias(source), *(pl.Series(name, row) for name, row in zip(names, result, strict=True))]
    )


def score_columns(
    keys: Keys, data: list[Values], values: list[str], scores: list[Statistic], threads: int
) -> tuple[Any, list[str], list[npt.NDArray[Any]], bool]:
    """Scores the value columns over the grouping of keys: the result's key column, the score columns' names,
    their results (one array per column and score: float32 scores, int64 counts) and whether the keys came sorted,
    none missing."""
    group_sources, rows, result, _, in_order = score_grouped(
        [column.data for column in data],
        keys.codes,
        scores,
        threads,
        source_missing=keys.missing,
        missing_is_group=keys.missing_is_group,
        value_missing=[column.missing for column in data],
        nan_is_missing=[column.nan_is_missing for column in data],
        want_rows=keys.needs_rows,
    )
    return keys.result(group_sources, rows), score_names(values, scores), result, in_order
