"""The frame entry point: a frame of any library in memory scored through the engine by its library's rules; a
DuckDB relation, a polars LazyFrame or an Arrow stream read batch by batch; a narwhals frame through the frame it
wraps."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any, Literal, TypeVar, cast

import numpy as np

from pairscores._arguments import check_columns, names_of, scores_of
from pairscores._arrays import resolve_threads
from pairscores._columns import LIBRARIES, RULES, frame_library, raise_on_missing, result_frame
from pairscores._engine import score_columns
from pairscores._statistics import Score

Frame = TypeVar("Frame")
Missing = Literal["skip", "raise"]


def score_duckdb(
    relation: Any, sources: list[str], values: list[str], score: Any, missing: Missing, threads: int, budget: int
) -> Any:
    """A DuckDB relation scored through Arrow, batch by batch within the budget: an ENUM source by its codes, in
    its declared order, as DuckDB sorts it; every source column cast back to its own type (ENUM, HUGEINT and UUID
    reach Arrow as other types)."""
    import duckdb
    import pyarrow as pa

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

    from pairscores._streams import StreamCall, score_batches

    schema = frame.collect_schema()
    check_columns(schema.names(), sources, values, scores_of(score), "the frame")
    picked = {name: schema[name] for name in dict.fromkeys([*sources, *values])}
    empty = score_frame(pl.DataFrame(schema=picked), sources, values, score, missing=missing, threads=threads)
    # 128-bit integers have no Arrow type that pyarrow reads: such values go as float64, as polars' own are read,
    # and a frame with such keys is collected whole, as keys that are held whatever the budget.
    wide = (pl.Int128, pl.UInt128)
    held_whole = any(picked[name] in wide for name in sources)
    selected = frame.select(
        pl.col(name).cast(pl.Float64) if kind in wide else pl.col(name) for name, kind in picked.items()
    )
    arrow_schema = None if held_whole else pl.DataFrame(schema=selected.collect_schema()).to_arrow().schema

    def in_memory(table: Any, keys: list[str]) -> Any:
        frame = cast(pl.DataFrame, pl.from_arrow(table))
        return score_frame(frame, keys, values, score, missing=missing, threads=threads).to_arrow()

    def batches() -> Iterator[Any]:
        # Releases before 1.34 collect no batches: the frame is collected whole.
        if not hasattr(selected, "collect_batches"):
            yield selected.collect()
            return
        yield from selected.collect_batches(chunk_size=stream_batch_rows(budget))

    def held_scores(pieces: list[Any], keys: list[str]) -> Any:
        # The pieces stay polars frames: through Arrow, every string would be converted twice.
        held = pl.concat(pieces, rechunk=False) if pieces else pl.DataFrame(schema=picked)
        return score_frame(held, keys, values, score, missing=missing, threads=threads).to_arrow()

    def scored(with_columns: Any, predicate: Any, rows: int | None, _batch_rows: int | None) -> Iterator[Any]:
        if held_whole:
            result = score_frame(
                frame.select(list(picked)).collect(), sources, values, score, missing=missing, threads=threads
            )
        else:
            call = StreamCall(
                sources,
                values,
                scores_of(score),
                RULES["polars"],
                missing == "raise",
                threads,
                budget,
                in_memory,
                piece_bytes=lambda piece: int(piece.estimated_size()),
                piece_batches=lambda piece: piece.to_arrow().to_batches(),
                held_scores=held_scores,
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

    from pairscores._streams import StreamCall, score_batches

    try:
        # A pyarrow reader is read as it is: through a stream of its own it would give its source's errors, and
        # Ctrl-C in a Python source, as ArrowInvalid.
        reader = frame if isinstance(frame, pa.RecordBatchReader) else pa.RecordBatchReader.from_stream(frame)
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
    reader = LIBRARIES[library]
    check_columns(reader.names(frame), sources, values, scores, "the frame")
    key_columns = [reader.column(frame, name) for name in sources]
    data = [reader.values(reader.column(frame, name), name) for name in values]
    keys = reader.keys(key_columns, sources)
    if missing == "raise":
        for name, column in zip(sources, key_columns, strict=True):
            raise_on_missing(reader.nulls(column), name)
        for name, values_read in zip(values, data, strict=True):
            column_missing = values_read.missing
            if values_read.nan_is_missing:
                nan = np.isnan(values_read.data)
                column_missing = nan if column_missing is None else column_missing | nan
            raise_on_missing(column_missing, name)
    result_keys, names, result, _ = score_columns(keys, data, values, scores, threads)
    return cast(Frame, result_frame(library, sources, result_keys, names, result))
