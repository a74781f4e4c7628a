"""Frame entry point for pandas and polars DataFrames: keys of any dtype, missing data as each library treats it,
several scores and value columns over one grouping."""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypeVar, cast

import numpy as np
import numpy.typing as npt

from pairscores._arguments import check_columns, names_of, score_names, scores_of
from pairscores._arrays import native_sources, resolve_threads, score_grouped, score_keyed
from pairscores._arrow import CopiedKeys, arrow_numbers, arrow_stream, arrow_values, copied_array, key_stream
from pairscores._rules import RULES
from pairscores._statistics import Score, Statistic

Frame = TypeVar("Frame")
Missing = Literal["skip", "raise"]


@dataclass
class Keys:
    """Source columns as the native entry reads them: integer codes in the columns' sort order and which rows have
    no source; and how to turn the groups' codes back into the result's key columns, one per source column."""

    codes: npt.NDArray[Any]
    missing: npt.NDArray[np.bool_] | None
    missing_is_group: bool
    result: Callable[[npt.NDArray[Any]], list[Any]]


@dataclass
class NativeKeys:
    """Key columns of any kind, as the native entry reads them (named as described in its errors), encoded in the
    call that scores them: rows without a key form a group of their own, first, when nulls_form_group, and are
    dropped otherwise. The result's key column c is take(c, rows, copied) at the first row of each group, copied
    being the keys of those rows when the column holds strings or binary (else None)."""

    inputs: list[Any]
    described: list[str]
    take: Callable[[int, npt.NDArray[np.int64], CopiedKeys | None], Any]
    nulls_form_group: bool


@dataclass
class Values:
    data: npt.NDArray[np.floating[Any]]
    missing: npt.NDArray[np.bool_] | None
    nan_is_missing: bool
    # pandas' rule for Arrow-backed floats: NaN is a value that counts and makes the mean NaN, yet quantiles skip it.
    nan_counts_for_means: bool = False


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


def raise_on_missing(missing: npt.NDArray[np.bool_] | None, name: str) -> None:
    if missing is not None and missing.any():
        raise ValueError(f"column {name!r} has a missing value at row {int(np.argmax(missing))}")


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


def pandas_keys(columns: list[Any]) -> Keys | NativeKeys:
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


def polars_keys(columns: list[Any]) -> Keys | NativeKeys:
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


def polars_values(series: Any) -> Values:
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


def score_duckdb(
    relation: Any, sources: list[str], values: list[str], score: Any, missing: Missing, threads: int, budget: int
) -> Any:
    """A DuckDB relation scored through Arrow, batch by batch within the budget: an ENUM source by its codes, in
    its declared order, as DuckDB sorts it; every source column cast back to its own type (ENUM, HUGEINT and UUID
    reach Arrow as other types)."""
    import duckdb
    import pyarrow as pa

    from pairscores._rules import RULES
    from pairscores._streams import StreamCall, score_batches

    def quoted(name: str) -> str:
        return '"' + name.replace('"', '""') + '"'

    types = dict(zip(relation.columns, relation.types, strict=True))
    projected = relation.project(", ".join(quoted(name) for name in dict.fromkeys([*sources, *values])))
    # Releases before 1.4 name the reader fetch_arrow_reader.
    to_reader = getattr(projected, "to_arrow_reader", None) or projected.fetch_arrow_reader
    reader = to_reader(stream_batch_rows(budget))
    enums = [name for name in sources if types[name].id == "enum"]
    # DuckDB hands every batch the whole ENUM, in its order, as the dictionary: the indices are the codes.
    dictionaries = {name: pa.array([], reader.schema.field(name).type.value_type) for name in enums}
    schema = reader.schema
    for name in enums:
        field = schema.field(name)
        schema = schema.set(schema.get_field_index(name), field.with_type(field.type.index_type))

    def batches() -> Iterator[Any]:
        for batch in reader:
            for name in enums:
                column = batch.column(name)
                dictionaries[name] = column.dictionary
                batch = batch.set_column(batch.schema.get_field_index(name), name, column.indices)
            yield batch

    def in_memory(table: Any, keys: list[str]) -> Any:
        return score_frame(table, keys, values, score, missing=missing, threads=threads)

    call = StreamCall(
        sources, values, scores_of(score), RULES["duckdb"], missing == "raise", threads, budget, in_memory
    )
    result = score_batches(batches(), schema, call)
    for name, dictionary in dictionaries.items():
        index = result.schema.get_field_index(name)
        result = result.set_column(index, name, dictionary.take(result.column(name)))
    recast = ", ".join(
        f"CAST({quoted(name)} AS {types[name]}) AS {quoted(name)}" if name in sources else quoted(name)
        for name in result.column_names
    )
    return on_connection_of(relation, result, recast) or duckdb.from_arrow(result).project(recast)


def stream_batch_rows(budget: int) -> int:
    """Rows of a batch asked of a stream within the budget, as the file engine sizes its batches."""
    from pairscores._files import MAX_BATCH_ROWS, MIN_BATCH_ROWS, ROW_BYTES, STREAM_FOOTPRINT

    return int(np.clip(budget // (STREAM_FOOTPRINT * ROW_BYTES), MIN_BATCH_ROWS, MAX_BATCH_ROWS))


def on_connection_of(relation: Any, table: Any, columns: str) -> Any:
    """The table as a relation on the connection of relation, so that the two can be joined: DuckDB finds the
    table by its variable's name, from the query's own frame, and holds it for as long as the relation lives. None
    where the connection looks no Python variable up (python_enable_replacements off)."""
    import duckdb

    pairscores_scored_table = table  # noqa: F841 (read by DuckDB, by its name)
    try:
        scores = relation.query("pairscores_input", f"SELECT {columns} FROM pairscores_scored_table")
    except duckdb.CatalogException:
        return None
    return scores.set_alias("scores")


def score_lazy(
    frame: Any, sources: list[str], values: list[str], score: Any, missing: Missing, threads: int, budget: int
) -> Any:
    """A polars LazyFrame scored when it is collected, its batches read by polars' streaming engine within the
    budget: the columns and their kinds are checked now, on an empty frame of the same schema, which also gives
    the result's schema."""
    import polars as pl
    from polars.io.plugins import register_io_source

    from pairscores._rules import RULES
    from pairscores._streams import StreamCall, score_batches

    schema = frame.collect_schema()
    check_columns(schema.names(), sources, values, scores_of(score), "the frame")
    picked = {name: schema[name] for name in dict.fromkeys([*sources, *values])}
    empty = score_frame(pl.DataFrame(schema=picked), sources, values, score, missing=missing, threads=threads)
    arrow_schema = pl.DataFrame(schema=picked).to_arrow().schema

    def in_memory(table: Any, keys: list[str]) -> Any:
        frame = cast(pl.DataFrame, pl.from_arrow(table))
        return score_frame(frame, keys, values, score, missing=missing, threads=threads).to_arrow()

    def batches() -> Iterator[Any]:
        selected = frame.select(list(picked))
        # Releases before 1.34 collect no batches: the frame is collected whole.
        if not hasattr(selected, "collect_batches"):
            yield from selected.collect().to_arrow().to_batches()
            return
        for collected in selected.collect_batches(chunk_size=stream_batch_rows(budget)):
            yield from collected.to_arrow().to_batches()

    def scored(with_columns: Any, predicate: Any, rows: int | None, _batch_rows: int | None) -> Iterator[Any]:
        call = StreamCall(
            sources, values, scores_of(score), RULES["polars"], missing == "raise", threads, budget, in_memory
        )
        table = score_batches(batches(), arrow_schema, call)
        result = cast(pl.DataFrame, pl.from_arrow(table)).cast(empty.schema)
        if predicate is not None:
            result = result.filter(predicate)
        if with_columns is not None:
            result = result.select(with_columns)
        yield result if rows is None else result.head(rows)

    return register_io_source(scored, schema=empty.schema)


def score_narwhals(
    frame: Any, sources: list[str], values: list[str], score: Any, missing: Missing, threads: int, memory: Any
) -> Any:
    """A narwhals DataFrame or LazyFrame scored through the frame it wraps, the result wrapped by the same
    narwhals namespace (stable or not); a LazyFrame over Dask through pairscores.dask."""
    import narwhals.dependencies as known

    namespace = narwhals_namespace(frame)
    native = namespace.to_native(frame)
    if known.is_dask_dataframe(native):
        from pairscores.dask import score_frame as score_dask

        scored = score_dask(native, sources, values, score, missing=missing, threads=threads)
    else:
        scored = score_frame(native, sources, values, score, missing=missing, threads=threads, memory=memory)
    return namespace.from_native(scored)


def score_arrow_stream(
    frame: Any, sources: list[str], values: list[str], score: Any, missing: Missing, threads: int, budget: int
) -> Any:
    """Any other object that exports an Arrow stream (a RecordBatchReader, say), read once, batch by batch within
    the budget: a pyarrow Table of the scores, under pyarrow's rules."""
    import pyarrow as pa

    from pairscores._rules import RULES
    from pairscores._streams import StreamCall, score_batches

    try:
        reader = pa.RecordBatchReader.from_stream(frame)
    except (pa.ArrowException, TypeError, ValueError) as error:
        raise TypeError(
            "frame must export a stream of rows (a struct of columns) through __arrow_c_stream__, got "
            f"{type(frame).__module__}.{type(frame).__name__}, whose stream pyarrow cannot read as a table: {error}"
        ) from error
    check_columns(reader.schema.names, sources, values, scores_of(score), "the frame")

    def in_memory(table: Any, keys: list[str]) -> Any:
        return score_frame(table, keys, values, score, missing=missing, threads=threads)

    columns = list(dict.fromkeys([*sources, *values]))
    schema = pa.schema([reader.schema.field(name) for name in columns])
    batches = (batch.select(columns) for batch in reader)
    call = StreamCall(sources, values, scores_of(score), RULES["arrow"], missing == "raise", threads, budget, in_memory)
    return score_batches(batches, schema, call)


def narwhals_namespace(frame: Any) -> Any:
    """The narwhals module whose frames frame is one of: a stable API's, or narwhals' own."""
    import importlib

    import narwhals

    for name in ("narwhals.stable.v1", "narwhals.stable.v2"):
        try:
            stable = importlib.import_module(name)
        except ImportError:
            continue
        if isinstance(frame, (stable.DataFrame, stable.LazyFrame)):
            return stable
    return narwhals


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


def score_frame(
    frame: Frame,
    source: str | Sequence[str] = "source",
    value: str | Sequence[str] = "value",
    score: Score | Sequence[Score] = "mean",
    *,
    missing: Missing = "skip",
    threads: int | None = None,
    memory: int | str | None = None,
) -> Frame:
    """Score every source of a pair list held in a frame: pandas, polars, pyarrow, DuckDB, narwhals or any Arrow
    stream.

    Parameters
    ----------
    frame : DataFrame, LazyFrame, Table, relation or Arrow stream
        One row per pair, in any order: a pandas DataFrame, a polars DataFrame or LazyFrame, a pyarrow Table or
        RecordBatch, a DuckDB relation, a narwhals DataFrame or LazyFrame, or any object that exports an Arrow
        stream (``__arrow_c_stream__``, such as a ``pyarrow.RecordBatchReader``). The result is a frame of the
        same library.
    source : str or list of str, default "source"
        The column of sources, of any dtype the frame's library groups by: integers of any width and sign, bool,
        strings, categoricals, dates, datetimes and durations; or a list of columns, each distinct combination of
        their values a source.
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
    memory : int or str, optional
        For a DuckDB relation, a polars LazyFrame or an Arrow stream, which are read batch by batch: the memory
        budget, in bytes or a string like ``"2GiB"``; by default a quarter of the machine's memory. Input that
        fits it is scored in memory; past it, the batches are written once to a temporary folder (``TMPDIR``)
        and scored there as `score_file` scores a file, with the same result. Sources of floats, categoricals,
        dictionaries or decimals are held in memory whatever the budget. A frame already in memory is scored
        in place.

    Returns
    -------
    DataFrame, LazyFrame, Table or relation
        A frame of the same library (a pyarrow Table for a RecordBatch or an Arrow stream): for a polars LazyFrame
        a LazyFrame scored when it is collected, for a DuckDB relation a relation on the same connection, for a
        narwhals frame one of the same kind. One row per source, ascending as the library sorts that column (a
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
    sources = names_of(source, "source")
    values = names_of(value, "value")
    scores = scores_of(score)
    if missing not in ("skip", "raise"):
        raise ValueError(f"missing must be 'skip' or 'raise', got {missing!r}")
    threads = resolve_threads(threads)
    from pairscores._files import parse_memory

    budget = parse_memory(memory)
    if library == "narwhals":
        return cast(Frame, score_narwhals(frame, sources, values, score, missing, threads, memory))
    if library == "polars-lazy":
        return cast(Frame, score_lazy(frame, sources, values, score, missing, threads, budget))
    if library == "duckdb":
        check_columns(frame.columns, sources, values, scores, "the frame")  # type: ignore[attr-defined]
        return cast(Frame, score_duckdb(frame, sources, values, score, missing, threads, budget))
    if library == "arrow":
        return cast(Frame, score_arrow_stream(frame, sources, values, score, missing, threads, budget))
    if library == "pyarrow":
        import pyarrow as pa

        if isinstance(frame, pa.RecordBatch):
            frame = cast(Frame, pa.Table.from_batches([frame]))
    columns = list(frame.column_names if library in ("pyarrow", "arrow") else frame.columns)  # type: ignore[attr-defined]
    check_columns(columns, sources, values, scores, "the frame")
    key_nulls: list[npt.NDArray[np.bool_] | None]
    if library == "pandas":
        key_columns = [frame[name] for name in sources]  # type: ignore[index]
        data = [pandas_values(frame[name]) for name in values]  # type: ignore[index]
        key_nulls = [column.isna().to_numpy() for column in key_columns] if missing == "raise" else []
        keys = pandas_keys(key_columns)
    elif library == "polars":
        key_columns = [frame.get_column(name) for name in sources]  # type: ignore[attr-defined]
        data = [polars_values(frame.get_column(name)) for name in values]  # type: ignore[attr-defined]
        key_nulls = [column.is_null().to_numpy() for column in key_columns] if missing == "raise" else []
        keys = polars_keys(key_columns)
    else:
        key_columns = [frame.column(name) for name in sources]  # type: ignore[attr-defined]
        data = [arrow_table_values(frame.column(name), name) for name in values]  # type: ignore[attr-defined]
        key_nulls = [arrow_nulls(column) for column in key_columns] if missing == "raise" else []
        keys = arrow_keys(key_columns, sources)
    if missing == "raise":
        for name, nulls in zip(sources, key_nulls, strict=True):
            raise_on_missing(nulls, name)
        for name, column in zip(values, data, strict=True):
            column_missing = column.missing
            if column.nan_is_missing:
                nan = np.isnan(column.data)
                column_missing = nan if column_missing is None else column_missing | nan
            raise_on_missing(column_missing, name)
    result_keys, names, result, _ = score_columns(keys, data, values, scores, threads)
    if library == "pandas":
        import pandas as pd

        return cast(
            Frame,
            pd.DataFrame({**dict(zip(sources, result_keys, strict=True)), **dict(zip(names, result, strict=True))}),
        )
    if library == "polars":
        import polars as pl

        return pl.DataFrame(  # type: ignore[return-value]
            [
                *(key.alias(name) for name, key in zip(sources, result_keys, strict=True)),
                *(pl.Series(name, row) for name, row in zip(names, result, strict=True)),
            ]
        )
    import pyarrow as pa

    return cast(
        Frame,
        pa.table({**dict(zip(sources, result_keys, strict=True)), **dict(zip(names, result, strict=True))}),
    )


def score_columns(
    keys: Keys | NativeKeys, data: list[Values], values: list[str], scores: list[Statistic], threads: int
) -> tuple[list[Any], list[str], list[npt.NDArray[Any]], bool]:
    """Scores the value columns over the grouping of keys: the result's key columns, the score columns' names,
    their results (one array per column and score: float32 scores, int64 counts) and whether the keys came sorted,
    none missing."""
    # A column whose NaN counts for counts and means but not for quantiles is scored twice, under each rule, when
    # it has a NaN.
    twice = [column.nan_counts_for_means and bool(np.isnan(column.data).any()) for column in data]
    scored = [column for column, both in zip(data, twice, strict=True) for column in [column, *([column] * both)]]
    rules = [rule for both in twice for rule in ([True, False] if both else [None])]
    value_missing = [column.missing for column in scored]
    nan_is_missing = [
        column.nan_is_missing if rule is None else rule for column, rule in zip(scored, rules, strict=True)
    ]
    arrays = [column.data for column in scored]
    if isinstance(keys, NativeKeys):
        first_rows, first_keys, result, in_order = score_keyed(
            arrays,
            keys.inputs,
            keys.described,
            keys.nulls_form_group,
            scores,
            threads,
            value_missing,
            nan_is_missing,
        )
        key_columns = [keys.take(c, first_rows, copied) for c, copied in enumerate(first_keys)]
    else:
        group_sources, _, result, _, in_order = score_grouped(
            arrays,
            keys.codes,
            scores,
            threads,
            source_missing=keys.missing,
            missing_is_group=keys.missing_is_group,
            value_missing=value_missing,
            nan_is_missing=nan_is_missing,
        )
        key_columns = keys.result(group_sources)
    if any(twice):
        picked, at = [], 0
        for both in twice:
            for s, statistic in enumerate(scores):
                counted = both and statistic.kind in ("mean", "count")
                picked.append(result[(at + counted) * len(scores) + s])
            at += 1 + both
        result = picked
    return key_columns, score_names(values, scores), result, in_order
