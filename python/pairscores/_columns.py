"""What each frame library's columns mean, in one place: its missing-data rules, how its key and value columns
are read into the engine, and how its result is built."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from pairscores._arrays import native_sources
from pairscores._arrow import arrow_numbers, arrow_stream, copied_array, key_stream
from pairscores._engine import Keys, NativeKeys, Values, arrow_values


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


def frame_library(frame: object) -> str:
    """Which library holds the frame: pandas, polars (eager or lazy), pyarrow, DuckDB, or any other that exports
    an Arrow stream."""
    import narwhals.dependencies as known

    if known.is_narwhals_dataframe(frame) or known.is_narwhals_lazyframe(frame):
        return "narwhals"
    if known.is_pandas_dataframe(frame):
        return "pandas"
    if known.is_polars_dataframe(frame):
        return "polars"
    if known.is_polars_lazyframe(frame):
        return "polars-lazy"
    if known.is_pyarrow_table(frame) or (
        type(frame).__module__.startswith("pyarrow") and type(frame).__name__ == "RecordBatch"
    ):
        return "pyarrow"
    if known.is_duckdb_relation(frame):
        return "duckdb"
    if any(is_column(frame) for is_column in (known.is_pandas_series, known.is_polars_series, is_arrow_column)):
        raise TypeError(
            f"frame must be a DataFrame or table, got the column {type(frame).__module__}.{type(frame).__name__}; "
            "pass a frame holding the source and value columns"
        )
    if hasattr(frame, "__arrow_c_stream__"):
        return "arrow"
    raise TypeError(
        "frame must be a pandas or polars DataFrame, a polars LazyFrame, a pyarrow Table or RecordBatch, a DuckDB "
        "relation, a narwhals DataFrame or LazyFrame, or an object with __arrow_c_stream__, got "
        f"{type(frame).__module__}.{type(frame).__name__}"
    )


def is_arrow_column(frame: object) -> bool:
    """A pyarrow Array or ChunkedArray that is no column of rows (a struct), which pyarrow reads as a table."""
    import sys

    pa = sys.modules.get("pyarrow")
    return pa is not None and isinstance(frame, (pa.Array, pa.ChunkedArray)) and not pa.types.is_struct(frame.type)


def raise_on_missing(missing: npt.NDArray[np.bool_] | None, name: str, first_row: int = 0) -> None:
    """missing="raise": a ValueError naming the column and the row of its first missing value, rows counted from
    first_row."""
    if missing is not None and missing.any():
        raise ValueError(f"column {name!r} has a missing value at row {first_row + int(np.argmax(missing))}")


def pandas_key_input(series: Any) -> Any:
    """A pandas key column as the native encoder reads it: NumPy integers, bool, floats, datetimes and durations in
    place (NaN and NaT missing), categoricals as their codes, Arrow-backed and nullable columns through Arrow, and
    object columns converted by pyarrow."""
    import pandas as pd

    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        codes = series.cat.codes.to_numpy()
        return (codes.astype(np.int32), codes < 0)
    if isinstance(dtype, np.dtype):
        array = series.to_numpy()
        if dtype.kind in "iub":
            return (np.ascontiguousarray(array), None)
        if dtype.kind in "mM":
            return (array.view(np.int64), np.isnat(array))
        if dtype.kind == "f":
            array = array.astype(np.float32) if dtype.itemsize < 4 else np.ascontiguousarray(array)
            return (array, np.isnan(array))
        if dtype.kind == "O":
            return object_key_input(series, array)
        raise TypeError(f"column {series.name!r} of dtype {dtype} cannot be a key")
    if isinstance(dtype, pd.DatetimeTZDtype):  # by their instants, as pandas sorts them
        instants = series.dt.tz_convert("UTC").dt.tz_localize(None).to_numpy()
        return (instants.view(np.int64), np.isnat(instants))
    if hasattr(series.array, "__arrow_array__"):
        return key_stream(series.array.__arrow_array__())
    raise TypeError(f"column {series.name!r} of dtype {dtype} cannot be a key")


def object_key_input(series: Any, array: npt.NDArray[Any]) -> Any:
    """An object column of keys, converted by pyarrow: Python ints past int64 as uint64, as pandas groups them;
    bytes and strings together, which pyarrow would make equal where pandas keeps them apart, are refused."""
    import pandas as pd
    import pyarrow as pa

    described = f"column {series.name!r} of dtype object cannot be a key"
    inferred = pd.api.types.infer_dtype(array, skipna=True)
    if inferred == "mixed" and {bytes, str} <= {type(key) for key in array}:
        raise TypeError(f"{described}: it holds both bytes and strings")
    try:
        return arrow_stream(pa.array(array, from_pandas=True))
    except OverflowError as error:
        missing = series.isna().to_numpy()
        try:
            if inferred != "integer":
                raise OverflowError(error) from error
            numbers = np.zeros(len(array), np.uint64)
            numbers[~missing] = np.array(list(array[~missing]), dtype=np.uint64)
        except OverflowError as wide:
            raise TypeError(f"{described}: its integers fit neither int64 nor uint64") from wide
        return (numbers, missing if missing.any() else None)
    except (pa.ArrowException, TypeError, ValueError) as error:
        raise TypeError(f"{described}: {error}") from error


def pandas_keys(columns: list[Any], names: list[str] | None = None) -> Keys | NativeKeys:
    """One column of plain integers, datetimes or durations is read as integers, and a categorical as its codes;
    every other column, and several columns together, are encoded natively, in pandas' own sort order. Rows without
    a key (in any column) are dropped, as pandas' group-by drops them."""
    import pandas as pd

    if len(columns) == 1:
        series = columns[0]
        dtype = series.dtype
        if isinstance(dtype, np.dtype) and dtype.kind in "iu":
            return Keys(
                native_sources(series.to_numpy(), series.name),
                None,
                RULES["pandas"].nulls_form_group,
                lambda codes: [codes.astype(dtype)],
            )
        if isinstance(dtype, pd.CategoricalDtype):
            codes = series.cat.codes.to_numpy()
            missing = codes < 0
            return Keys(
                codes.astype(np.int32),
                missing if missing.any() else None,
                RULES["pandas"].nulls_form_group,
                lambda codes: [pd.Categorical.from_codes(codes, dtype=dtype)],
            )
        if isinstance(dtype, np.dtype) and dtype.kind in "mM":
            missing = series.isna().to_numpy()
            return Keys(
                series.to_numpy().view(np.int64),
                missing if missing.any() else None,
                RULES["pandas"].nulls_form_group,
                lambda codes: [codes.view(dtype)],
            )
    inputs = [pandas_key_input(series) for series in columns]
    return NativeKeys(
        inputs,
        [f"{series.name!r} of dtype {series.dtype}" for series in columns],
        lambda c, rows, _: columns[c].iloc[rows].reset_index(drop=True),
        RULES["pandas"].nulls_form_group,
    )


# What pandas' inference calls an object column that holds numbers (and missing values) only.
NUMERIC_OBJECTS = ("integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty")


def pandas_values(series: Any, name: str | None = None) -> Values:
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
    if isinstance(dtype, pd.ArrowDtype) and dtype.kind in "biuf":  # read in place
        read = arrow_frame_values(
            series.array.__arrow_array__(), series.name, nan_is_missing=RULES["pandas"].nan_is_missing
        )
        read.nan_counts_for_means = dtype.kind == "f"
        return read
    if not isinstance(dtype, np.dtype) and dtype.kind in "biu" and hasattr(dtype, "numpy_dtype"):
        # pandas' nullable integers and booleans: rounded to float32 once, as NumPy's are, NA or not
        missing = series.isna().to_numpy()
        data = series.to_numpy(dtype=dtype.numpy_dtype, na_value=0).astype(np.float32)
        return Values(data, missing if missing.any() else None, False)
    array = series.to_numpy()
    if isinstance(array, np.ndarray) and array.dtype in (np.float32, np.float64):
        return Values(np.ascontiguousarray(array), None, RULES["pandas"].nan_is_missing)
    if isinstance(array, np.ndarray) and array.dtype.kind in "biu":
        return Values(array.astype(np.float32), None, False)
    missing = series.isna().to_numpy()
    try:
        data = series.to_numpy(dtype=np.float64, na_value=0.0)
    except (TypeError, ValueError) as error:
        raise TypeError(f"column {series.name!r} must hold real numbers, got dtype {dtype}") from error
    return Values(data, missing if missing.any() else None, RULES["pandas"].nan_is_missing)


def polars_key_input(series: Any) -> Any:
    """A polars key column as the native encoder reads it, through Arrow: an Enum as its physical codes (in the
    order of its categories), every other kind as it is."""
    import polars as pl

    dtype = series.dtype
    if dtype == pl.Object:  # Python objects have no order to group by
        raise TypeError(f"column {series.name!r} of dtype {dtype} cannot be a key")
    if isinstance(dtype, pl.Enum):
        return arrow_stream(series.to_physical())
    if dtype in (pl.Int128, pl.UInt128) or isinstance(dtype, pl.Decimal):
        # 128-bit integers have no Arrow layout the encoder reads; their dense ranks keep their order.
        return arrow_stream(series.rank("dense"))
    return arrow_stream(series)


def polars_keys(columns: list[Any], names: list[str] | None = None) -> Keys | NativeKeys:
    """One column of integers, bool, dates, datetimes or durations is read as integers; every other column, and
    several columns together, are encoded natively, in polars' own sort order. Rows without a key form a group of
    their own, first, as polars' group-by keeps them."""
    import polars as pl

    series = columns[0]
    dtype = series.dtype
    simple = (dtype.is_integer() and dtype not in (pl.Int128, pl.UInt128)) or dtype.is_temporal()
    if len(columns) == 1 and (simple or dtype == pl.Boolean):
        nulls = series.null_count()
        missing = series.is_null().to_numpy() if nulls else None
        physical = series.cast(pl.UInt8) if dtype == pl.Boolean else series.to_physical()
        codes = (physical.fill_null(0) if nulls else physical).to_numpy()

        def result(codes: npt.NDArray[Any]) -> list[Any]:
            keys = pl.Series(series.name, codes).cast(physical.dtype).cast(dtype)
            # The group of the rows without a key comes first; its code is no key.
            return [keys.scatter(0, None) if nulls else keys]

        return Keys(native_sources(codes, series.name), missing, RULES["polars"].nulls_form_group, result)
    inputs = [polars_key_input(column) for column in columns]
    return NativeKeys(
        inputs,
        [f"{column.name!r} of dtype {column.dtype}" for column in columns],
        lambda c, rows, _: columns[c].gather(rows),
        RULES["polars"].nulls_form_group,
    )


def arrow_frame_values(column: Any, name: str, nan_is_missing: bool) -> Values:
    """A value column of an Arrow-backed frame, read in place: nulls are missing values, NaN too where
    nan_is_missing."""
    data, missing = arrow_values(column, name)
    return Values(data, missing, nan_is_missing)


def polars_values(series: Any, name: str | None = None) -> Values:
    """Floats are read in place; nulls are missing values, which polars' mean and median skip, and NaN is a value."""
    import polars as pl

    if not (series.dtype.is_numeric() or series.dtype in (pl.Boolean, pl.Null)):
        raise TypeError(f"column {series.name!r} must hold real numbers, got dtype {series.dtype}")
    if isinstance(series.dtype, pl.Decimal) or series.dtype in (pl.Int128, pl.UInt128, pl.Float16):
        series = series.cast(pl.Float64)
    return arrow_frame_values(series, series.name, RULES["polars"].nan_is_missing)


def arrow_table_values(column: Any, name: str) -> Values:
    """A pyarrow column's values: decimals as float64, every other number read as it is."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if pa.types.is_decimal(column.type) or pa.types.is_float16(column.type):
        column = pc.cast(column, pa.float64())
    return arrow_frame_values(column, name, RULES["pyarrow"].nan_is_missing)


def arrow_keys(columns: list[Any], names: list[str]) -> NativeKeys:
    """Key columns of a pyarrow table, encoded natively: nulls form a group of their own, first."""
    return NativeKeys(
        [key_stream(column) for column in columns],
        [f"{name!r} of type {column.type}" for name, column in zip(names, columns, strict=True)],
        lambda c, rows, copied: (
            arrow_take(columns[c], rows) if copied is None else copied_array(copied, columns[c].type)
        ),
        RULES["pyarrow"].nulls_form_group,
    )


def arrow_take(column: Any, rows: npt.NDArray[np.int64]) -> Any:
    """The column's keys at rows, in its own type; view types, which pyarrow cannot take from, through their
    large form."""
    import pyarrow as pa

    # The rows as an Arrow array over their own buffer: pyarrow would convert a NumPy array through pandas' checks.
    indices = arrow_numbers(np.ascontiguousarray(rows, dtype=np.int64), pa.int64())
    try:
        return column.take(indices)
    except pa.ArrowNotImplementedError:
        large = pa.large_binary() if pa.types.is_binary_view(column.type) else pa.large_string()
        return column.cast(large).take(indices).cast(column.type)


def arrow_nulls(column: Any) -> npt.NDArray[np.bool_]:
    import pyarrow.compute as pc

    return np.asarray(pc.is_null(column).to_numpy(zero_copy_only=False), dtype=np.bool_)


# The classes of Arrow key types, by pyarrow's test of each, that the choices made by a key's type go by.
KEY_CLASSES = (
    ("integer", "is_integer"),
    ("boolean", "is_boolean"),
    ("bytes", "is_string"),
    ("bytes", "is_large_string"),
    ("bytes", "is_binary"),
    ("bytes", "is_large_binary"),
    ("bytes view", "is_string_view"),
    ("bytes view", "is_binary_view"),
    ("date", "is_date"),
    ("time", "is_time"),
    ("timestamp", "is_timestamp"),
    ("duration", "is_duration"),
    ("interval", "is_interval"),
    ("float", "is_floating"),
    ("decimal", "is_decimal"),
    ("null", "is_null"),
)
# Keys that sort natively as pandas and pyarrow sort them, by their numbers or their bytes.
NATIVE_ORDER_CLASSES = frozenset({"integer", "boolean", "bytes", "date", "timestamp", "duration"})


def key_class(kind: Any) -> str:
    """The class of an Arrow key type (of its values, for a dictionary); "other" for a type no key has."""
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    # pyarrow's releases before 16 test for no view type.
    return next((name for name, test in KEY_CLASSES if getattr(pa.types, test, lambda _: False)(kind)), "other")


@dataclass(frozen=True)
class Library:
    """How the engine reads the frames of one library in memory, and builds its results; the library's rules
    are RULES' entry of its name."""

    names: Callable[[Any], list[str]]
    column: Callable[[Any, str], Any]
    # The key columns, named as given.
    keys: Callable[[list[Any], list[str]], Keys | NativeKeys]
    values: Callable[[Any, str], Values]
    # Which rows of a key column have no key, for missing="raise".
    nulls: Callable[[Any], npt.NDArray[np.bool_]]
    # The result: the key columns as the keys give them back, then the score arrays, by name.
    frame: Callable[[dict[str, Any]], Any]


def pandas_frame(columns: dict[str, Any]) -> Any:
    import pandas as pd

    return pd.DataFrame(columns)


def polars_frame(columns: dict[str, Any]) -> Any:
    import polars as pl

    return pl.DataFrame(columns)


def arrow_table(columns: dict[str, Any]) -> Any:
    """Score arrays over their own buffers: pyarrow would convert them through pandas."""
    import pyarrow as pa

    arrays = {
        name: arrow_numbers(column, pa.from_numpy_dtype(column.dtype)) if isinstance(column, np.ndarray) else column
        for name, column in columns.items()
    }
    return pa.table(arrays)


# The column names and the columns of each library's frames; the keys' names and the value column's name are
# those the Series carry, for pandas and polars.
def pandas_column(frame: Any, name: str) -> Any:
    return frame[name]


def polars_column(frame: Any, name: str) -> Any:
    return frame.get_column(name)


def arrow_column(table: Any, name: str) -> Any:
    return table.column(name)


def frame_columns(frame: Any) -> list[str]:
    return list(frame.columns)


def arrow_columns(table: Any) -> list[str]:
    return list(table.column_names)


def pandas_nulls(series: Any) -> npt.NDArray[np.bool_]:
    return np.asarray(series.isna().to_numpy(), dtype=np.bool_)


def polars_nulls(series: Any) -> npt.NDArray[np.bool_]:
    return np.asarray(series.is_null().to_numpy(), dtype=np.bool_)


LIBRARIES = {
    "pandas": Library(frame_columns, pandas_column, pandas_keys, pandas_values, pandas_nulls, pandas_frame),
    "polars": Library(frame_columns, polars_column, polars_keys, polars_values, polars_nulls, polars_frame),
    "pyarrow": Library(arrow_columns, arrow_column, arrow_keys, arrow_table_values, arrow_nulls, arrow_table),
}


def result_frame(
    library: str, sources: list[str], key_columns: list[Any], names: list[str], scores: list[npt.NDArray[Any]]
) -> Any:
    """The scores as a frame of the library: the key columns under the sources' names, then the scores."""
    return LIBRARIES[library].frame(
        {**dict(zip(sources, key_columns, strict=True)), **dict(zip(names, scores, strict=True))}
    )
